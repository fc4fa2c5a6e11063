// The NMEA field reader, the GSV working copy and the degrees-minutes conversion on any text:
// the first byte picks the comma to read after and which outputs are present. Every output is
// exactly 32 bytes, so a write past one is caught by the sanitizer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gnss/nmea.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t knob = data[0];
  std::vector<char> text(data + 1, data + size);
  text.push_back('\0');
  std::vector<char> out[4];
  char* ptr[4];
  for (int i = 0; i < 4; ++i) {
    out[i].assign(gnss::kFieldSize, '\0');
    ptr[i] = (knob >> (4 + i)) & 1 ? out[i].data() : nullptr;
  }
  if (get_offset_value_list(text.data(), knob & 0x0F, ptr[0], ptr[1], ptr[2], ptr[3]) == 1) {
    for (int i = 0; i < 4; ++i)
      if (ptr[i] && out[i][gnss::kFieldSize - 1] != '\0') abort();
  }
  std::vector<char> work(gnss::kGsvWorkSize);
  if (dx410_change_gpgsv_data(text.data(), work.data()) == 1 &&
      strnlen(work.data(), work.size()) >= work.size())
    abort();
  name_text_2_float(text.data(), knob % 4);
  check_data_invalid(text.data());
  return 0;
}
