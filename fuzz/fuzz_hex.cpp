// Hex text codec of the cloud records: random bytes go to text and back with random text
// capacities, and random text (odd lengths, non-hex characters) is decoded. Every buffer is sized
// exactly, so any read or write past it is caught by the sanitizer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "iot_api.h"

namespace {

bool is_upper_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

int32_t hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the text capacity (from none to more than enough).
  const uint32_t knob = uint32_t(data[0]) | uint32_t(data[1]) << 8;
  data += 2;
  size -= 2;
  if (size > 65536) size = 65536;
  const int32_t count = int32_t(size);

  // Bytes -> text -> bytes.
  const int32_t capacity = int32_t(knob % (2 * uint32_t(count) + 3));
  std::vector<char> text(size_t(capacity) + 1);
  char* t = text.data();
  const int32_t written = at_hex_to_chars(data, count, t, capacity);
  const int32_t expect_bytes = capacity < 2 * count ? capacity / 2 : count;
  if (written != 2 * expect_bytes) abort();
  for (int32_t i = 0; i < written; ++i)
    if (!is_upper_hex(t[i])) abort();

  std::vector<uint8_t> back(size_t(expect_bytes) + 1);
  if (written > 0) {
    if (at_chars_to_hex(t, back.data(), written) != expect_bytes) abort();
    if (std::memcmp(back.data(), data, size_t(expect_bytes)) != 0) abort();
  }
  // One character short: an odd length decodes nothing.
  if (written > 0) {
    std::memset(back.data(), 0xA5, back.size());
    if (at_chars_to_hex(t, back.data(), written - 1) != 0) abort();
    if (back[0] != 0xA5) abort();
  }

  // The input itself as text: decodes to half its length, or 0 for odd lengths and at the first
  // non-hex character, with the bytes before that character in place.
  const char* raw = reinterpret_cast<const char*>(data);
  std::vector<uint8_t> out(size / 2 + 1, 0xA5);
  const int32_t got = at_chars_to_hex(raw, out.data(), count);
  if (count % 2 != 0) {
    if (got != 0 || out[0] != 0xA5) abort();
  } else {
    int32_t good = 0;
    while (good < count / 2 && hex_value(raw[2 * good]) >= 0 && hex_value(raw[2 * good + 1]) >= 0)
      ++good;
    if (got != (good == count / 2 ? count / 2 : 0)) abort();
    for (int32_t i = 0; i < good; ++i)
      if (out[size_t(i)] != uint8_t(hex_value(raw[2 * i]) << 4 | hex_value(raw[2 * i + 1])))
        abort();
    if (out[size_t(good)] != 0xA5) abort();
  }

  // Reversing twice restores the bytes.
  std::vector<uint8_t> rev(data, data + size);
  ReverseTab(rev.data(), count);
  if (size > 0 && rev[0] != data[size - 1]) abort();
  ReverseTab(rev.data(), count);
  if (size > 0 && std::memcmp(rev.data(), data, size) != 0) abort();
  return 0;
}
