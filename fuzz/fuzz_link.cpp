// Fuzz target: the controller link's receive side. Each input is taken two ways:
//  - as a byte stream through frame assembly, validation, the FIFO and the handler's second
//    assembly into the dispatcher (the path of every byte from the controller UART);
//  - as one frame with its CRC and end byte repaired, handed straight to the dispatcher, so that
//    every handler sees arbitrary ids, addresses, lengths and payloads.
// No UART is opened; answers and forwards go to the device-operations slots of a table that
// discards them. Update requests are left out (they start update threads), and the box's
// restart after an activation is refused by the platform layer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "buslink/buslink.h"
#include "fuzz_box.h"
#include "iot_api.h"
#include "platform/platform.h"

namespace {

int32_t discard(const uint8_t*, int32_t len) { return len; }

void fuzz_dispatch(const uint8_t* frame, int32_t len) {
  if (len >= 5 && iot_link::frame_id(frame) == 0xF434) return;
  dev_GD32_recv_handler(frame, len);
}

dev_opencpu_ops_t table;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  (void)argc;
  (void)argv;
  fuzz_box::start("iot-fuzz-link", "[IotCfg]\nWorkingMode=0\n");
  table.send_to_GD32 = discard;
  table.send_to_bluetooth = discard;
  table.GD32_recv_register = opencpu_GD32_recv_register;
  dev_opencpu_register(&table);
  dev_GD32_recv_register(fuzz_dispatch);
  buslink::link_state_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The stream path: reader-side assembly into the FIFO, then the handler's drain.
  iot_link::Assembler a;
  iot_link::assembler_reset(&a);
  for (size_t i = 0; i < size; i++) {
    buslink::reader_take_byte(&a, data[i]);
    if ((i & 0x3FF) == 0x3FF) buslink::lock_uart_handle();  // the FIFO holds 2047 bytes
  }
  buslink::lock_uart_handle();

  // The frame path: the input as one frame, its CRC and end byte made right.
  if (size >= 7 && size <= size_t(iot_link::kFrameMax) - 3) {
    uint8_t frame[iot_link::kFrameMax];
    memcpy(frame, data, size);
    const int32_t total = int32_t(size) + 3;
    frame[0] = iot_link::kFrameStart;
    frame[5] = uint8_t(size - 7);  // the length field agrees with the input's length
    frame[6] = 0;
    iot_link::seal_frame(frame, total);
    if (check_torel_msg_valid(frame, total) != 1) abort();
    fuzz_dispatch(frame, total);
    // A frame whose length field does not agree with its length must be ignored safely.
    frame[6] = data[size - 1];
    fuzz_dispatch(frame, total);
  }
  return 0;
}
