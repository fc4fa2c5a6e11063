// Hexadecimal text form of the cloud records (two upper-case digits per byte, high half first)
// and the in-place byte reversal that turns little-endian fields into the records' big-endian
// order and back.
#include "core/core.h"

namespace {

constexpr char kDigits[] = "0123456789ABCDEF";

int32_t nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

extern "C" {

int32_t at_hex_to_chars(const uint8_t* bytes, int32_t count, char* text, int32_t capacity) {
  if (!bytes || !text || count <= 0 || capacity < 2) return 0;
  int32_t n = count;
  if (int64_t(capacity) < 2 * int64_t(count)) n = capacity / 2;
  for (int32_t i = 0; i < n; ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return 2 * n;
}

int32_t at_chars_to_hex(const char* text, uint8_t* bytes, int32_t length) {
  if (!text || !bytes || length <= 0 || (length & 1)) return 0;
  int32_t n = length / 2;
  for (int32_t i = 0; i < n; ++i) {
    int32_t hi = nibble(text[2 * i]);
    int32_t lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return 0;  // the bytes decoded so far stay in the output
    bytes[i] = uint8_t((hi << 4) | lo);
  }
  return n;
}

void ReverseTab(uint8_t* bytes, int32_t length) {
  if (!bytes || length < 2) return;
  for (int32_t i = 0, j = length - 1; i < j; ++i, --j) {
    uint8_t t = bytes[i];
    bytes[i] = bytes[j];
    bytes[j] = t;
  }
}

}  // extern "C"
