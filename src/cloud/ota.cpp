// Cloud OTA orchestration: an OTA request names the unit to update and carries the reversed
// download address; the image is downloaded over HTTP, handed to the unit's flashing operation
// (or installed as the other copy of the box's own library), and the result is answered on the
// OTA response topic.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ble/ble_link.h"
#include "cloud/cloud.h"
#include "cloud/records.h"
#include "platform/platform.h"
#include "update/update.h"

namespace iot_cloud {
namespace {

constexpr int32_t kAddressMax = 255;
constexpr int32_t kHostMax = 63;
constexpr int32_t kPathMax = 127;

enum Target : uint8_t { kMotor = 1, kDisplay = 3, kOpenCpu = 6, kBle = 7, kGd32 = 8 };

// The address text: printable characters without blanks only (it goes into a request line).
bool address_ok(const uint8_t* text, int32_t n) {
  if (n <= 0 || n > kAddressMax) return false;
  for (int32_t i = 0; i < n; i++)
    if (text[i] <= 0x20 || text[i] >= 0x7F) return false;
  return true;
}

// The answer on the OTA response topic, offered again for up to 3 seconds when refused.
void answer(const char* id, const uint8_t* request, uint8_t result) {
  uint8_t* out = response_buffer();
  int32_t out_len = 0;
  if (!build_ota_response(request, result, out, &out_len)) return;
  printf("hex_len = %d\r\n", out_len * 2);
  const int64_t start = plat_uptime_ms();
  while (send_response(kOtaResponseTopic, id, out, out_len) != 1) {
    printf(" \r\n mqtt_post failed \r");
    if (plat_uptime_ms() - start >= 3000) return;
    plat_sleep(1);
    if (plat_uptime_ms() - start > 3000) return;
  }
}

struct Plan {
  const char* start_line;
  int32_t tries;
  const char* end_line;
};

const char* image_file(uint8_t target, uint8_t model) {
  switch (target) {
    case kMotor: return model == 1 ? "/iot/conf/MK26.hex" : "/iot/conf/K14.hex";
    case kDisplay:
      return model == 1 ? "/iot/conf/HC17_CAN.hex"
                        : model == 3 ? "/iot/conf/HD52_CAN.hex" : "/iot/conf/HC19_CAN.hex";
    case kBle: return "/iot/conf/ble_dfu_package.zip";
    case kGd32: return "/iot/conf/GD32.hex";
  }
  return nullptr;
}

int32_t flash(uint8_t target, uint8_t model) {
  switch (target) {
    case kMotor: return handle_ota_motor_task(model);
    case kDisplay: return handle_ota_diaplay_task(model);
    case kBle: return handle_ota_ble_task();
    case kGd32: return handle_ota_gd_task();
  }
  return 0;
}

// The library copy a new image goes to: never the one the slot file names, nor the one the loader
// starts when there is no slot file.
void library_target(char* out, size_t size) {
  char slot[65];
  if (!get_so_libiot(slot)) printf("get_so_libiot()=0  \r");
  iot_update::other_copy(out, size);
}

void run_task(const char* id, const uint8_t* request, int32_t length, const Plan& plan) {
  if (length < int32_t(sizeof(OtaHeader))) return;
  OtaHeader h;
  memcpy(&h, request, sizeof h);
  printf("%s", plan.start_line);
  printf("IoTVersion =%x \r\n", unsigned(h.IoTVersion[0] << 24 | h.IoTVersion[1] << 16 |
                                          h.IoTVersion[2] << 8 | h.IoTVersion[3]));
  printf("TargetAddress =%d \r\n", int(h.TargetAddress));
  printf("dataValidLength =%d \r\n", int(h.dataValidLength));
  const int32_t avail = length - int32_t(sizeof h);
  int32_t body_len = h.dataValidLength <= avail ? h.dataValidLength : avail;
  if (body_len <= 0) {
    printf(" ## body_len = 0 \r");
    return;
  }
  const uint8_t target = h.TargetAddress;
  uint8_t model = 0;
  if (target == kMotor || target == kDisplay) {
    const int32_t at = int32_t(sizeof h) + h.dataValidLength;
    model = at < length ? request[at] : 0;
    printf("mcu_id[0] = %d \r\n", int(model));
  }
  uint8_t url[kAddressMax + 1];
  int32_t n = 0;
  uint8_t* body = get_request_cmdValue(request + sizeof h, body_len, &n);
  // Addresses that do not fit the buffers, or with characters a request line must not carry,
  // are refused before anything is downloaded.
  if (!address_ok(body, n)) {
    printf("## ota address refused \r\n");
    answer(id, request, 0);
    return;
  }
  memcpy(url, body, size_t(n));
  ReverseTab(url, n);
  url[n] = 0;
  printf("url_Info = %s \r\n", reinterpret_cast<char*>(url));

  char file[96];
  char lib_target[64] = {0};
  int32_t result = 0;
  bool downloaded = false;
  for (int32_t t = 0; t < plan.tries; t++) {
    char imei[20];
    if (!read_imei(imei)) {
      result = 0;
      continue;
    }
    char host[kHostMax + 1];
    char path[kPathMax + 2];
    int32_t port = 0;
    if (get_url_info(reinterpret_cast<char*>(url), host, &port, path) != 0) {
      result = -1;
      continue;
    }
    printf("port: %d\r\n", int(port));
    printf("hostip: %s\r\n", host);
    printf("querybuf: %s\r\n", path);
    if (target == kOpenCpu) {
      library_target(lib_target, sizeof lib_target);
      snprintf(file, sizeof file, "%s.new", lib_target);
    } else {
      snprintf(file, sizeof file, "%s", image_file(target, model));
    }
    uint8_t digest[16];
    result = http_get(host, uint16_t(port), path, file, digest);
    if (result == 1) {
      downloaded = true;
      break;
    }
    printf("## download failed \r");
    plat_sleep(1);
  }

  if (downloaded && target != kOpenCpu) {
    printf("## ready_to_upgrade \r");
    if (target != kBle) iot_update::owe_cloud_answer(id, request);
    result = flash(target, model);
    printf(plan.end_line, int(result));
    // An image stays while its node may still be in its bootloader (flashed again at start).
    if (!iot_update::image_kept(file)) system_remove_file(file);
  } else if (downloaded) {
    // A new copy is taken only when it is a library of this box; otherwise the slot stays.
    if (!iot_update::install_library_file(file, lib_target) || set_so_libiot(lib_target) != 1) {
      system_remove_file(file);
      downloaded = false;
      result = 0;
    }
  } else if (target != kOpenCpu) {
    result = 0;
  }
  answer(id, request, uint8_t(result));
  if (target == kOpenCpu && downloaded) {
    set_systerm_backup(1);
    printf("ready to restart \r");
    plat_sleep(1);
    reboot_system_now();
  }
}

const Plan kMotorPlan = {" ## OTA_MC \r", 3, "ota_motor_end = %d \r\n"};
const Plan kDisplayPlan = {" ## OTA_Display \r", 3, "ota_display_end = %d \r\n"};
const Plan kOpenCpuPlan = {" ## OTA_OPENCPU \r", 5, ""};
const Plan kBlePlan = {" ## OTA_BLE \r", 3, "ota_ble_end = %d \r\n"};
const Plan kGdPlan = {" ## OTA_GD32 \r", 3, "ota_gd_end = %d \r\n"};

}  // namespace
}  // namespace iot_cloud

using namespace iot_cloud;

extern "C" {

int32_t get_url_info(const char* address, char* host_out, int32_t* port_out, char* path_out) {
  if (!address || !host_out || !port_out || !path_out) return -1;
  const char* rest = strstr(address, "://");
  if (rest) {
    rest += 3;
  } else {
    const size_t cut = strcspn(address, ":/");
    if (address[cut] == 0) return -1;
    rest = address + cut + 1;
    while (*rest == '/') ++rest;
  }
  const size_t host_part = strcspn(rest, "/");
  if (host_part == 0) return -1;
  const char* colon = static_cast<const char*>(memchr(rest, ':', host_part));
  const size_t host_len = colon ? size_t(colon - rest) : host_part;
  if (host_len == 0 || host_len > size_t(kHostMax)) return -1;
  int32_t port = 80;
  if (colon) {
    const char* p = colon + 1;
    const char* end = rest + host_part;
    if (p == end || end - p > 5) return -1;
    port = 0;
    for (; p < end; ++p) {
      if (*p < '0' || *p > '9') return -1;
      port = port * 10 + (*p - '0');
    }
    if (port <= 0 || port > 65535) return -1;
  }
  const char* tail = rest + host_part;
  if (*tail == '/' && tail[1] != 0) {
    if (strlen(tail) > size_t(kPathMax)) return -1;
    snprintf(path_out, size_t(kPathMax) + 1, "%s", tail);
  } else {
    path_out[0] = 0;
  }
  memcpy(host_out, rest, host_len);
  host_out[host_len] = 0;
  *port_out = port;
  return 0;
}

int32_t handle_MC_ota_task(const char* id, const uint8_t* r, int32_t n) {
  run_task(id, r, n, kMotorPlan);
  return 0;
}
int32_t handle_Display_ota_task(const char* id, const uint8_t* r, int32_t n) {
  run_task(id, r, n, kDisplayPlan);
  return 0;
}
int32_t handle_openCPU_ota_task(const char* id, const uint8_t* r, int32_t n) {
  run_task(id, r, n, kOpenCpuPlan);
  return 0;
}
int32_t handle_ble_ota_task(const char* id, const uint8_t* r, int32_t n) {
  run_task(id, r, n, kBlePlan);
  return 0;
}
int32_t handle_GD32_ota_task(const char* id, const uint8_t* r, int32_t n) {
  run_task(id, r, n, kGdPlan);
  return 0;
}

int32_t iot_ota_task_handle(const char* id, const uint8_t* request, int32_t length) {
  if (!request || length < int32_t(sizeof(OtaHeader))) return 0;
  set_communication_mode(4);
  switch (request[8]) {
    case kMotor: handle_MC_ota_task(id, request, length); break;
    case kDisplay: handle_Display_ota_task(id, request, length); break;
    case kOpenCpu: handle_openCPU_ota_task(id, request, length); break;
    case kBle: handle_ble_ota_task(id, request, length); break;
    case kGd32: handle_GD32_ota_task(id, request, length); break;
    default: break;
  }
  set_communication_mode(0);
  return 0;
}

}  // extern "C"
