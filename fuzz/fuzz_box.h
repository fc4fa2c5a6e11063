// A box for a fuzz target that runs the library's links: a temporary root (removed however the
// run ends), the kernel restart refused, the settings file with the given text loaded, and the
// console thrown away (the frame dumps would only slow the run down).
#pragma once

#include <cstdio>
#include <cstdlib>

#include "fuzz_root.h"
#include "iot_api.h"
#include "platform/platform.h"

namespace fuzz_box {

// Call first in LLVMFuzzerInitialize; aborts when a step fails.
inline void start(const char* root_prefix, const char* settings) {
  fuzz_root::make(root_prefix);
  plat_reset_for_tests();
  plat_set_refuse_reboot(true);
  plat_mkdir("/iot", 0755);
  plat_mkdir("/iot/conf", 0755);
  FILE* fp = plat_fopen("iot/conf/iot.ini", "w");
  if (!fp) abort();
  fputs(settings, fp);
  fclose(fp);
  init_iotconfig();
  if (!freopen("/dev/null", "w", stdout)) abort();
}

}  // namespace fuzz_box
