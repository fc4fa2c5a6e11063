// The NV check's reply handling: one of the checks runs against a modem whose replies (to the
// read, the fix and the reads after it) are the input. Every check gives one of its results, and
// no reply, however cut, split or filled, makes one read or write out of bounds.
//
// Input: one byte choosing the check, then the modem's replies in the order of the commands
// (see fuzz_replies).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "at_fuzz_modem.h"

namespace {

struct Check {
  int32_t (*run)(void);
  int32_t lowest, highest;
};

int32_t nv_common() { return check_nv_common("6828", "1"); }
int32_t efs_common() { return check_efs_common("/nv/item_files/modem/mmode/ue_usage_setting", "01"); }

const Check kChecks[] = {
    {check_ps, 0, 2},          {check_nvburs, 0, 2},          {check_cgdcont, 0, 2},
    {check_gps_ldm, 0, 2},     {check_data_qos, 0, 2},        {disable_ims, 0, 2},
    {check_lte_calibration, 0, 1}, {check_PCBA_test1, 0, 1},  {check_PCBA_test2, 0, 1},
    {nv_common, 0, 2},         {efs_common, 0, 2},
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The checks' console lines would only slow the fuzzer down.
  if (!freopen("/dev/null", "w", stdout)) return 0;
  FuzzModem::get();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  FuzzModem& modem = FuzzModem::get();
  const Check& check = kChecks[data[0] % (sizeof kChecks / sizeof kChecks[0])];
  modem.script(fuzz_replies(data + 1, size - 1));
  int32_t r = check.run();
  modem.settle();
  if (r < check.lowest || r > check.highest) abort();
  return 0;
}
