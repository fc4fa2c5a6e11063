// Fuzz target: the HEX line splitter and both record readers. The first byte chooses the target
// whose loader reads the rest as its image file (under a temporary root); the rest is also read
// as one record by each reader into buffers sized exactly to the capacity given, so any write
// past a capacity is caught by the sanitizer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz_root.h"
#include "iot_api.h"
#include "platform/platform.h"
#include "update/update.h"

namespace {

struct Loader {
  const char* file;
  int32_t (*load)(void);
};

const Loader kLoaders[] = {
    {"/iot/conf/HD52_CAN.hex", OnOpenHD52FirmwareButtonClick},
    {"/iot/conf/HC19_CAN.hex", OnOpenHC19FirmwareButtonClick},
    {"/iot/conf/GD32.hex", OnOpenGd32FirmwareButtonClick},
    {"/iot/conf/K14.hex", OnOpenControllerFirmwareButtonClick},
    {"/iot/conf/MK26.hex", OnOpenMK26FirmwareButtonClick},
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_root::make("iot-fuzz-ihex");
  mLogInit(0, 0);
  iot_update::set_loader_wait_for_tests(0);
  iot_mkdirs("/iot/conf");
  if (!freopen("/dev/null", "w", stdout)) abort();  // the loaders' messages
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t knob = data[0];
  const char* text = reinterpret_cast<const char*>(data + 1);
  const int32_t len = size - 1 > 4096 ? 4096 : int32_t(size - 1);

  // Record readers: capacities from 0 to 255 bytes (units for hex_parse).
  const int32_t cap = knob;
  std::vector<uint8_t> bytes(size_t(cap) ? size_t(cap) : 1);
  uint8_t type = 0;
  uint16_t offset = 0;
  int32_t count = cap;
  if (hex8bit_parse(text, len, &type, &offset, bytes.data(), &count) == 1 &&
      (count < 0 || count > cap))
    abort();
  std::vector<uint16_t> units(size_t(cap) ? size_t(cap) : 1);
  count = cap;
  if (hex_parse(text, len, &type, &offset, units.data(), &count) == 1 &&
      (count < 0 || count > 2 * cap))
    abort();

  // The splitter and the placing of records, through one target's loader.
  const Loader& l = kLoaders[knob % (sizeof kLoaders / sizeof kLoaders[0])];
  if (write_buf2file(l.file, data + 1, int32_t(size - 1)) < 0) return 0;
  l.load();
  return 0;
}
