// SLIP of the BLE module update: random bytes are decoded into an output of a random capacity
// (exactly sized, so the sanitizer sees any write past it); a packet that decodes is encoded and
// decoded again unchanged, and random requests survive encoding and decoding.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "iot_api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t capacity = data[0];  // 0 .. 255 bytes of output
  data += 1;
  size -= 1;
  if (size > 4096) size = 4096;
  std::vector<uint8_t> in(data, data + size);  // exactly sized input
  std::vector<uint8_t> out(capacity ? capacity : 1);
  uint32_t n = capacity;
  if (decode_slip(out.data(), &n, in.data(), uint32_t(in.size())) == 0) {
    if (n > capacity) abort();
    if (n <= 128) {
      std::vector<uint8_t> enc(2 * n + 1);
      uint32_t en = uint32_t(enc.size());
      if (encode_slip(enc.data(), &en, out.data(), n) != 0) abort();
      std::vector<uint8_t> back(n ? n : 1);
      uint32_t bn = n;
      if (decode_slip(back.data(), &bn, enc.data(), en) != 0 || bn != n) abort();
      if (n && memcmp(back.data(), out.data(), n) != 0) abort();
    }
  }
  // The input as a request: encoded into an output of the random capacity.
  const uint32_t len = uint32_t(size < 200 ? size : 200);
  std::vector<uint8_t> enc(capacity ? capacity : 1);
  uint32_t en = capacity;
  if (encode_slip(enc.data(), &en, in.data(), len) == 0) {
    if (len > 128 || en > capacity || en == 0 || enc[en - 1] != 0xC0) abort();
    std::vector<uint8_t> back(len ? len : 1);
    uint32_t bn = len;
    if (decode_slip(back.data(), &bn, enc.data(), en) != 0 || bn != len) abort();
    if (len && memcmp(back.data(), in.data(), len) != 0) abort();
  }
  return 0;
}
