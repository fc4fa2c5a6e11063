// What the cloud link calls in subsystems that are not built yet.
//
// The OTA handler (cloud-driven updates) answers nothing until the update orchestration exists.
// The low-power switch belongs to the low-power policy; until it exists this weak stand-in
// applies (low power is never entered), and its real definition replaces it without an edit
// here.
#include <cstdio>

#include "cloud/cloud.h"

extern "C" {

int32_t iot_ota_task_handle(const char*, const uint8_t*, int32_t) {
  printf(" ota not available \r\n");
  return 0;
}

__attribute__((weak)) int32_t lowPower_ctl(int32_t) { return 0; }

}  // extern "C"
