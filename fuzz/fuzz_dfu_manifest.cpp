// The manifest matcher of the BLE module update: random text (exactly sized, not terminated) is
// matched against the image patterns. A manifest that is taken gives one to three images of the
// known types whose file names are terminated, fit their buffers and stand in the text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dfu/dfu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  std::vector<char> text(data, data + size);
  iot_dfu::dfu_object_t objects[iot_dfu::kMaxImages];
  int32_t count = -1;
  const int32_t rc = iot_dfu::dfu_parse_manifest(text.data(), uint32_t(text.size()), objects,
                                                 &count);
  if (rc != 0) {
    if (count != 0) abort();
    return 0;
  }
  if (count < 1 || count > iot_dfu::kMaxImages) abort();
  const std::string whole(text.begin(), text.end());
  for (int32_t i = 0; i < count; ++i) {
    const iot_dfu::dfu_object_t& o = objects[i];
    if (o.type < 1 || o.type > 4) abort();
    for (const char* name : {o.bin_file, o.dat_file}) {
      const size_t n = strnlen(name, iot_dfu::kNameMax);
      if (n >= iot_dfu::kNameMax) abort();
      if (whole.find(std::string("\"") + name + "\"") == std::string::npos) abort();
    }
  }
  return 0;
}
