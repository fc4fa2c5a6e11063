// Cloud OTA orchestration: an OTA request names the unit to update and carries the reversed
// download address; the image is downloaded over HTTP, handed to the unit's flashing operation
// (or installed as the other copy of the box's own library), and the result is answered on the
// OTA response topic.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cloud/cloud.h"
#include "cloud/records.h"
#include "core/core.h"
#include "dfu/dfu.h"
#include "platform/platform.h"
#include "update/update.h"
#include "state/state.h"
#include "config/config.h"

namespace iot_cloud {
namespace {

// Longest address accepted; run_task's buffer adds one byte for the terminator.
constexpr int32_t kAddressMax = 255;
constexpr int32_t kHostMax = 63;
// Counts the leading slash; with the terminator a path fills the 128 bytes that callers of
// get_url_info must provide.
constexpr int32_t kPathMax = 127;

enum Target : uint8_t { kMotor = 1, kDisplay = 3, kOpenCpu = 6, kBle = 7, kGd32 = 8 };

// The address text: printable characters without blanks only (it goes into a request line).
bool address_ok(const uint8_t* text, int32_t n) {
  if (n <= 0 || n > kAddressMax) return false;
  for (int32_t i = 0; i < n; i++)
    if (text[i] <= 0x20 || text[i] >= 0x7F) return false;
  return true;
}

void release_update_slot();

// The answer on the OTA response topic, offered again for up to 3 seconds when refused. The
// record is built in a buffer of its own: the worker answers beside the receive thread.
void post_answer(const char* id, const uint8_t* request, uint8_t result) {
  uint8_t out[sizeof(OtaResponse)];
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

// An update's own answer: from here on the next request is taken (it runs once this one has
// returned), so a cloud that sends the next update on this answer is never refused.
void answer(const char* id, const uint8_t* request, uint8_t result) {
  release_update_slot();
  post_answer(id, request, result);
}

// What differs between the update targets: the log lines and the number of download attempts.
// end_line is used as a printf format and takes one int, the flashing result.
struct Plan {
  const char* start_line;
  int32_t tries;
  const char* end_line;
};

// Model values without a case of their own, including the 0 used when the request has no model
// byte, fall to the last name in each line. The library target gets nullptr because run_task
// builds that name itself.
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
  // The slot is read here for the log line only; a failed read does not stop other_copy from
  // choosing.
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
  // The body is read from the request itself (the worker's own copy), never from the body
  // buffer that the receive thread's handlers share.
  const uint8_t* body = request + sizeof h;
  const int32_t n = body_len;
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
// The end line stays empty because only the flashing branch prints it, and the library target does
// not go there.
const Plan kOpenCpuPlan = {" ## OTA_OPENCPU \r", 5, ""};
const Plan kBlePlan = {" ## OTA_BLE \r", 3, "ota_ble_end = %d \r\n"};
const Plan kGdPlan = {" ## OTA_GD32 \r", 3, "ota_gd_end = %d \r\n"};

// ---- the update worker ----
// Updates run on a thread of their own, beside the receive thread, so that commands and queries
// are answered while a download or a flash takes its time. One update at a time: the slot holds
// a request from the moment it is taken until its answer goes out; a request that finds the slot
// taken is refused.
struct UpdateJob {
  char id[kIdSize];
  uint8_t request[kRecordSize];
  int32_t length;
};

// Under g_update_mutex: the request waiting for the worker, whether the slot is taken, and the
// number of the request that took it last.
UpdateJob g_job;
bool g_slot_taken = false;
uint32_t g_job_number = 0;
uint32_t g_running = 0;                 // the worker's own: the number of the request it runs
std::atomic<bool> g_job_ready{false};   // read under the condition's mutex by the worker
mutex_type g_update_mutex = nullptr;
cond_type g_update_cond = nullptr;
thread_type g_worker = nullptr;

// Idle, the worker sleeps on its condition; this bound only keeps the time-out inside 32 bits.
constexpr int32_t kIdleWaitMs = 0x7FFFFFFF;

// Frees the slot unless a newer request has taken it since the running one was answered. Without
// the worker (an update run in place) the slot was never taken.
void release_update_slot() {
  if (!g_update_mutex || g_running == 0) return;
  Thread_lock_mutex(g_update_mutex);
  if (g_job_number == g_running) g_slot_taken = false;
  Thread_unlock_mutex(g_update_mutex);
}

void run_update(const char* id, const uint8_t* request, int32_t length) {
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
}

bool job_ready(void*) { return g_job_ready.load(); }

void* update_worker(void*) {
  Thread_set_name("cloud-update");
  for (;;) {
    Thread_wait_ms_cond_unless(g_update_cond, kIdleWaitMs, job_ready, nullptr);
    if (!g_job_ready.exchange(false)) continue;
    // The update runs on its own copy: once answered, the slot takes the next request.
    UpdateJob job;
    Thread_lock_mutex(g_update_mutex);
    job = g_job;
    g_running = g_job_number;
    Thread_unlock_mutex(g_update_mutex);
    run_update(job.id, job.request, job.length);
    release_update_slot();
    g_running = 0;
  }
  return nullptr;
}

// Starts the worker at the first update request; false when it cannot run.
bool worker_running() {
  int32_t status = 0;
  if (!g_update_mutex) g_update_mutex = Thread_create_mutex(&status);
  if (!g_update_cond) g_update_cond = Thread_create_cond(&status);
  if (!g_update_mutex || !g_update_cond) return false;
  if (!g_worker) g_worker = Thread_start(update_worker, nullptr);
  return g_worker != nullptr;
}

bool known_target(uint8_t target) {
  return target == kMotor || target == kDisplay || target == kOpenCpu || target == kBle ||
         target == kGd32;
}

// A request that finds an update running: refused with result 0. What would get no answer
// anyway (another target, an empty body) gets none.
void refuse_busy(const char* id, const uint8_t* request, int32_t length) {
  OtaHeader h;
  memcpy(&h, request, sizeof h);
  const int32_t avail = length - int32_t(sizeof h);
  if (!known_target(h.TargetAddress) || h.dataValidLength == 0 || avail <= 0) return;
  printf(" ## ota refused: an update is running \r\n");
  post_answer(id, request, 0);
}

}  // namespace
}  // namespace iot_cloud

using namespace iot_cloud;

extern "C" {

// Splits the address without changing it. Each check that can return -1 comes before the first
// write, so a refused address leaves all three outputs untouched.
int32_t get_url_info(const char* address, char* host_out, int32_t* port_out, char* path_out) {
  if (!address || !host_out || !port_out || !path_out) return -1;
  const char* rest = strstr(address, "://");
  if (rest) {
    rest += 3;
  } else {
    // Without "://", everything up to the first ':' or '/' is dropped as the scheme, and further
    // slashes are skipped: "http:/h/a.bin" leaves "h/a.bin". An address with neither character is
    // refused.
    const size_t cut = strcspn(address, ":/");
    if (address[cut] == 0) return -1;
    rest = address + cut + 1;
    while (*rest == '/') ++rest;
  }
  const size_t host_part = strcspn(rest, "/");
  if (host_part == 0) return -1;
  // The search stops at the first slash, so a colon inside the path is not taken for a port.
  const char* colon = static_cast<const char*>(memchr(rest, ':', host_part));
  const size_t host_len = colon ? size_t(colon - rest) : host_part;
  if (host_len == 0 || host_len > size_t(kHostMax)) return -1;
  int32_t port = 80;
  if (colon) {
    const char* p = colon + 1;
    const char* end = rest + host_part;
    // At most five digits keeps the sum below within int32_t. "h:8080/a" gives 8080; "h:/a",
    // "h:0/a" and "h:70000/a" are refused, and a host without a colon gets 80.
    if (p == end || end - p > 5) return -1;
    port = 0;
    for (; p < end; ++p) {
      if (*p < '0' || *p > '9') return -1;
      port = port * 10 + (*p - '0');
    }
    if (port <= 0 || port > 65535) return -1;
  }
  const char* tail = rest + host_part;
  // The path keeps its leading slash; a missing path or a lone "/" gives empty text.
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

// Like the four handlers after it, returns 0 whatever happened; the outcome reaches the cloud only
// through the answer that run_task sends.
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
  if (!id || length > kRecordSize || strlen(id) >= size_t(kIdSize)) return 0;
  if (!worker_running()) {
    // Without a worker the update runs here, as it must run somewhere.
    run_update(id, request, length);
    return 0;
  }
  Thread_lock_mutex(g_update_mutex);
  const bool taken = g_slot_taken;
  if (!taken) {
    g_slot_taken = true;
    if (++g_job_number == 0) g_job_number = 1;
    memset(&g_job, 0, sizeof g_job);
    memcpy(g_job.id, id, strlen(id));
    memcpy(g_job.request, request, size_t(length));
    g_job.length = length;
  }
  Thread_unlock_mutex(g_update_mutex);
  if (taken) {
    refuse_busy(id, request, length);
    return 0;
  }
  g_job_ready.store(true);
  Thread_signal_cond(g_update_cond);
  return 0;
}

}  // extern "C"
