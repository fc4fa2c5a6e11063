// The DFU responses the box reads from the BLE module: random bytes as they come off the line
// are cut at the first END, SLIP-decoded into the 128-byte receive buffer and checked against
// each request opcode. A response that is taken starts 0x60, the opcode and the success result.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "iot_api.h"
#include "dfu/dfu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > iot_dfu::kSlipBufSize) size = iot_dfu::kSlipBufSize;  // what the box buffers
  std::vector<uint8_t> raw(data, data + size);
  std::vector<uint8_t> rsp(iot_dfu::kRecvBufSize);
  uint32_t n = uint32_t(rsp.size());
  if (decode_slip(rsp.data(), &n, raw.data(), uint32_t(raw.size())) != 0) return 0;
  if (n > rsp.size()) abort();
  std::vector<uint8_t> exact(rsp.begin(), rsp.begin() + n);  // exactly sized for the check
  static const uint8_t kOps[] = {0x01, 0x02, 0x03, 0x04, 0x06, 0x07, 0x09};
  for (uint8_t op : kOps) {
    if (iot_dfu::dfu_check_response(op, exact.data(), n) == 0) {
      if (n < 3 || exact[0] != 0x60 || exact[1] != op || exact[2] != 0x01) abort();
    }
  }
  return 0;
}
