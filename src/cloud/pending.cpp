// What the cloud link calls in subsystems that are not built yet.
//
// The OTA handler (cloud-driven updates) answers nothing until the update orchestration exists.
// The data call, the radio switch and the low-power switch belong to the cellular, SDK and power
// subsystems; until they exist these weak stand-ins apply, and their real definitions replace
// them without an edit here:
// - data call and its address (world build only): the world's loopback network stands for the
//   data connection, so the session runs; on the device nothing is up;
// - the radio switch sends "AT+CFUN=0" / "AT+CFUN=1" as the network supervision does;
// - low power is never entered.
#include <cstdio>
#include <cstring>

#include "cloud/cloud.h"
#include "platform/platform.h"

extern "C" {

int32_t iot_ota_task_handle(const char*, const uint8_t*, int32_t) {
  printf(" ota not available \r\n");
  return 0;
}

__attribute__((weak)) int32_t get_lte_data_status(void) { return plat_is_device() ? 0 : 1; }

__attribute__((weak)) int32_t KX_WWAN_GetIPAddr(int32_t profile, void* info) {
  if (!info || profile < 1 || profile > 8) return -1;
  uint8_t* rec = static_cast<uint8_t*>(info);
  memset(rec, 0, 1032);
  if (plat_is_device()) return -1;
  rec[0] = 1;  // IPv4 present: 127.0.0.1 (family 2 at the storage's start, address at its 9th byte)
  rec[2] = 2;
  rec[10] = 127;
  rec[13] = 1;
  return 0;
}

__attribute__((weak)) int32_t release_lte(void) {
  printf("%d/%s --\n", __LINE__, __func__);
  return 1;
}

static int32_t radio(const char* cmd) {
  char reply[128];
  memset(reply, 0, sizeof reply);
  if (exec_at(cmd, reply, sizeof reply - 4) <= 0) return -1;
  return strstr(reply, "OK") ? 0 : -1;
}

__attribute__((weak)) int32_t network_set_airplane_on(void) { return radio("AT+CFUN=0\r\n"); }
__attribute__((weak)) int32_t network_set_airplane_off(void) { return radio("AT+CFUN=1\r\n"); }

__attribute__((weak)) int32_t lowPower_ctl(int32_t) { return 0; }

}  // extern "C"
