// Fuzz target: the HEX line splitter, the whole-image check and both record readers, in memory.
// The first byte chooses the target whose loader reads the rest as its file's text; the rest is
// also read as one record by each reader into buffers sized exactly to the capacity given, so
// any write past a capacity is caught by the sanitizer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "iot_api.h"
#include "update/update.h"

namespace {

using iot_update::HexTarget;
const HexTarget kTargets[] = {HexTarget::HD52, HexTarget::HC19, HexTarget::GD32, HexTarget::K14,
                              HexTarget::MK26};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!freopen("/dev/null", "w", stdout)) abort();  // the loaders' messages
  mLogInit(0, 0);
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

  // The check, the splitter and the placing of records, as one target's loader runs them.
  const HexTarget t = kTargets[knob % (sizeof kTargets / sizeof kTargets[0])];
  iot_update::load_hex_text(t, data + 1, uint32_t(size - 1));
  return 0;
}
