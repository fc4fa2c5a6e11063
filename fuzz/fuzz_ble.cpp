// Fuzz target: the BLE link's receive side. Each input is taken three ways:
//  - as a byte stream through the reader's frame assembly (with the '^' answers recognised beside
//    it), validation, the FIFO and the handler's second assembly into the receiver;
//  - as one frame with its CRC and end byte repaired, handed straight to the receiver, so that
//    the presence count, the routing and every entry of the box's table see arbitrary ids,
//    addresses, lengths and payloads (also with a length field that disagrees with its bytes);
//  - as a frame to wrap in a BLE package, and as data for the '^' forwarding frame.
// No UART is opened; writes go to device-operations slots that discard them. The server switch's
// restart is refused by the platform layer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ble/ble.h"
#include "fuzz_box.h"
#include "iot_api.h"
#include "platform/platform.h"

namespace {

int32_t discard(const uint8_t*, int32_t len) { return len; }

dev_opencpu_ops_t table;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  (void)argc;
  (void)argv;
  fuzz_box::start("iot-fuzz-ble",
                  "[IotCfg]\nWorkingMode=1\nMqttHost=127.0.0.1\nMqttPort=1883\nMqttPing=60\n"
                  "MqttUserName=box\nMqttUserPass=pw\n");
  table.send_to_GD32 = discard;
  table.send_to_bluetooth = discard;
  table.bluetooth_recv_register = opencpu_bluetooth_recv_register;
  dev_opencpu_register(&table);
  dev_bluetooth_recv_register(dev_bluetooth_recv_handler);
  ble::state_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  iot_link::UartLink& link = ble::link();
  // The stream path.
  iot_link::Assembler a;
  iot_link::assembler_reset(&a);
  for (size_t i = 0; i < size; i++) {
    ble::caret_take_byte(data[i]);
    iot_link::uart_link_take_byte(&link, &a, data[i]);
    if ((i & 0xFF) == 0xFF) iot_link::uart_link_drain(&link);  // the FIFO holds 255 bytes
  }
  iot_link::uart_link_drain(&link);

  // The frame path, with the app present and absent in turn.
  ble::iot_ble.store(size & 1);
  if (size >= 7 && size <= size_t(iot_link::kFrameMax) - 3) {
    uint8_t frame[iot_link::kFrameMax];
    memcpy(frame, data, size);
    const int32_t total = int32_t(size) + 3;
    frame[0] = iot_link::kFrameStart;
    frame[5] = uint8_t(size - 7);
    frame[6] = 0;
    iot_link::seal_frame(frame, total);
    if (check_torel_msg_valid(frame, total) != 1) abort();
    // The server switch would restart the box (refused here, then the modem's reset): left out.
    const bool server = iot_link::frame_id(frame) == 0xF42E && frame[5] > 0;
    if (!server) dev_bluetooth_recv_handler(frame, total);
    router_ble_data(frame, total);
    frame[6] = data[size - 1];  // a length field that disagrees with the bytes
    dev_bluetooth_recv_handler(frame, total);
    router_app_frame(frame, total);
    // Packages: the length the caller gives, whatever it is.
    post_BlePackageProtocol(frame, int32_t(data[0]) + int32_t(data[1]));
  }
  forward_date_lte2bt(data, int32_t(size));
  if (size >= 11) handle_bt_mac_info(data);
  return 0;
}
