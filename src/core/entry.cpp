// The runtime core's part of the entry: the registration of the device-operations table and its
// forwarders, the stored receive callbacks, the loader's callbacks, signal handling with the
// crash log, the IMEI word and the version texts.
#include "core/core.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/crash.h"
#include "platform/platform.h"

extern "C" {
// Brings the device software up and then keeps it running. call_iotmain registers the dev_opencpu
// table, stores the receive handlers through it, runs all_init through its init slot and then
// repeats supervisor_pass without end. The dev_ functions reach the opencpu_ operations only
// through the registered table, so registration has to come first. Signal handlers and the
// supervisor share two atomic flags: a handler sets one, and the next pass clears it and does the
// work.
mqtt_recv_cb_t mqtt_callback = nullptr;
data_recv_cb_t bluetooth_recv_cb = nullptr;
data_recv_cb_t GD32_recv_cb = nullptr;
data_recv_cb_t ecu_recv_cb = nullptr;
}

namespace iot_core {
const char* const kAppVersion = "DX413.R22Q.v1.2.2.1.2023.11.21";
const char* const kSdkVersion = "iot_torel_V1.2.2.1-2023.04.10";
}  // namespace iot_core

namespace {

using iot_core::kAppVersion;
using iot_core::kSdkVersion;

// Null means that no table is registered; the forwarders then return 0.
dev_opencpu_ops_t* g_registered_ops = nullptr;
iot_cb_t g_iot_cb = {nullptr, nullptr};
int g_ecu_fd = -1;  // the service-port UART; the system itself never opens it

// SIGUSR1 and SIGUSR2 only note their arrival (a signal handler may not print or take locks);
// the supervisor's next pass does what they ask.
std::atomic<int32_t> g_usr1_pending{0};
std::atomic<int32_t> g_usr2_pending{0};
static_assert(std::atomic<int32_t>::is_always_lock_free, "signal flags must be lock-free");

// The flags hold no count: several signals of one kind arriving before the next pass are handled
// as one.
void SignalUser_Handle(int sig) {
  if (sig == SIGUSR2)
    g_usr2_pending.store(1);
  else
    g_usr1_pending.store(1);
}

// True when text is 1 to 19 decimal digits (trailing line-end characters allowed) whose value
// fits a signed 64-bit number.
bool parse_imei(const char* text, int64_t* out) {
  // The scan stops after 32 characters, which bounds the read while leaving room for 19 digits and
  // a line ending.
  size_t n = strnlen(text, 32);
  while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ')) n--;
  if (n == 0 || n > 19) return false;
  int64_t v = 0;
  for (size_t i = 0; i < n; i++) {
    if (text[i] < '0' || text[i] > '9') return false;
    int d = text[i] - '0';
    // Tested before the multiplication, because signed overflow is undefined. With v =
    // 922337203685477580 a next digit of 7 gives exactly INT64_MAX and passes; for 8 the limit
    // drops to 922337203685477579 and the text is refused. The output is written only after every
    // digit has passed.
    if (v > (INT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

}  // namespace

namespace iot_core {
void act_on_user_signals() {
  // exchange reads and clears the flag in one step, so a signal arriving at this moment is either
  // handled now or kept for the next pass.
  if (g_usr1_pending.exchange(0))
    printf("%d%s sig_num:%d\n", __LINE__, "SignalUser_Handle", SIGUSR1);
  if (g_usr2_pending.exchange(0)) {
    printf("%d%s sig_num:%d\n", __LINE__, "SignalUser_Handle", SIGUSR2);
    mLogInit(2, 0);
    iot_log_init(2, 0);
  }
}

int32_t load_type_for(const char* path) {
  if (!path) return 0;
  // The 21 characters compared leave out the terminating zero, so this is a prefix match: a path
  // ending in "libIotSvr.so.1" also gives 1. The two prefixes differ right after "libIotSvr" ('.'
  // against 'E'), so the order of the tests does not matter.
  if (strncmp(path, "/iot/lib/libIotSvr.so", 21) == 0) return 1;
  if (strncmp(path, "/iot/lib/libIotSvrEx.so", 23) == 0) return 2;
  return 0;
}

void reset_for_tests() {
  g_registered_ops = nullptr;
  g_iot_cb = {nullptr, nullptr};
  mqtt_callback = nullptr;
  bluetooth_recv_cb = GD32_recv_cb = ecu_recv_cb = nullptr;
}
}  // namespace iot_core

extern "C" {

// ---- table registration and forwarders ---------------------------------------------------------
int32_t dev_opencpu_register(dev_opencpu_ops_t* table) {
  // The first table wins: another one is refused with 0 until dev_opencpu_unregister runs. Only
  // the pointer is kept, so the table must outlive its registration.
  if (g_registered_ops || !table) return 0;
  g_registered_ops = table;
  return 1;
}

int32_t dev_opencpu_unregister(void) {
  if (g_registered_ops) {
    // deinit runs while the table is still registered, so the dev_ forwarders keep working during
    // it.
    if (g_registered_ops->deinit) g_registered_ops->deinit();
    g_registered_ops = nullptr;
  }
  return 1;
}

// Expands to a return statement, so it has to be the last thing in a function body. A missing
// table or a null slot gives 0, which a caller cannot tell from an operation that itself returned
// 0.
#define FORWARD(slot, ...) \
  return (g_registered_ops && g_registered_ops->slot) ? g_registered_ops->slot(__VA_ARGS__) : 0

int32_t dev_opencpu_init(void) { FORWARD(init); }
int32_t dev_opencpu_deinit(void) { FORWARD(deinit); }
int32_t dev_mqtt_connect(mqtt_conf_t* conf) { FORWARD(mqtt_connect, conf); }
int32_t dev_mqtt_disconnect(void) { FORWARD(mqtt_disconnect); }
int32_t dev_mqtt_pub(const uint8_t* data, int32_t length) { FORWARD(mqtt_pub, data, length); }
int32_t dev_mqtt_post(const char* topic, const uint8_t* data, int32_t length) {
  FORWARD(mqtt_post, topic, data, length);
}
int32_t dev_mqtt_recv_register(mqtt_recv_cb_t cb) { FORWARD(mqtt_recv_register, cb); }
int32_t dev_send_to_bluetooth(const uint8_t* data, int32_t length) {
  FORWARD(send_to_bluetooth, data, length);
}
int32_t dev_send_to_GD32(const uint8_t* data, int32_t length) {
  FORWARD(send_to_GD32, data, length);
}
int32_t dev_send_to_ECU(const uint8_t* data, int32_t length) {
  FORWARD(send_to_ECU, data, length);
}
int32_t dev_bluetooth_recv_register(data_recv_cb_t cb) { FORWARD(bluetooth_recv_register, cb); }
int32_t dev_GD32_recv_register(data_recv_cb_t cb) { FORWARD(GD32_recv_register, cb); }
int32_t dev_ECU_recv_register(data_recv_cb_t cb) { FORWARD(ECU_recv_register, cb); }
int32_t dev_get_gsensor_info(iot_gsensor_info_t* info) { FORWARD(get_gsensor_info, info); }
int32_t dev_get_gyroscope_info(iot_gyroscope_info_t* info) { FORWARD(get_gyroscope_info, info); }

#undef FORWARD

// ---- the operations of dev_opencpu -------------------------------------------------------------
int32_t opencpu_deinit(void) { return 0; }
int32_t opencpu_mqtt_disconnect(void) { return 0; }

int32_t opencpu_mqtt_recv_register(mqtt_recv_cb_t cb) {
  // One slot only: a new callback replaces the earlier one, and null puts back the unregistered
  // state.
  mqtt_callback = cb;
  return 0;
}
int32_t opencpu_bluetooth_recv_register(data_recv_cb_t cb) {
  bluetooth_recv_cb = cb;
  return 0;
}
int32_t opencpu_GD32_recv_register(data_recv_cb_t cb) {
  GD32_recv_cb = cb;
  return 0;
}
int32_t opencpu_ECU_recv_register(data_recv_cb_t cb) {
  ecu_recv_cb = cb;
  return 0;
}

int32_t write_data_to_ecu(const uint8_t* data, int32_t length) {
  if (!data || length <= 0) return 0;
  dhex("write_data_to_ecu", data, uint32_t(length));
  // With no descriptor open the call ends here with 0, after the dhex call.
  if (g_ecu_fd < 0) return 0;
  ssize_t n = write(g_ecu_fd, data, size_t(length));
  // Returns the number of bytes the system took, which may be less than length; a write error (-1)
  // becomes 0.
  return n > 0 ? int32_t(n) : 0;
}

void dev_ECU_recv_handler(const uint8_t* data, int32_t length) {
  (void)data;
  (void)length;
}

int32_t set_imei(const char* text) {
  int64_t v = 0;
  // A refused text leaves gimei unchanged.
  if (!text || !parse_imei(text, &v)) {
    printf("imei --------- invalid ------\r\n");
    return 0;
  }
  gimei = v;
  printf("imei --------- [%s] ------[%lld]-\r\n", text, (long long)gimei);
  return 1;
}

int64_t getimei(void) { return gimei; }

// The answer depends on the argument alone; nothing is switched here.
int32_t iot_onoff_pwr(int32_t flag) { return flag == 0 ? 1 : 0; }
int32_t iot_get_onoff_pwr(int32_t type) { return (type == 5 || type == 9) ? 1 : 0; }

// out has no size parameter, so the caller must provide room for the longest text: kSdkVersion, 29
// characters plus the terminator. Type 2 reports success without touching out, which may then even
// be null.
int32_t iot_get_ver(int32_t type, char* out) {
  const char* text = nullptr;
  switch (type) {
    case 1: text = "torel_v1.0.0"; break;
    case 2: return 1;  // nothing written
    case 3: text = kSdkVersion; break;
    case 4: case 5: case 7: case 8: case 9: text = "NA"; break;
    case 6: text = "dx413_main_V1.0.0"; break;
    default: return 0;
  }
  if (!out) return 0;
  memcpy(out, text, strlen(text) + 1);
  return 1;
}

int32_t init_cb(const iot_cb_t* cbs) {
  if (!cbs) return 0;
  // The structure is copied, so the caller need not keep its own. A null argument leaves the
  // earlier callbacks in place.
  g_iot_cb = *cbs;
  return 1;
}

int32_t cb_bt_msg(const uint8_t* data, int32_t length) {
  if (data && g_iot_cb.bt_msg_cb) return g_iot_cb.bt_msg_cb(data, length);
  return 0;
}

int32_t cb_event_msg(void* ptr, int32_t value) {
  // A value of 0 is not delivered: the event callback is called only with a non-null pointer and a
  // nonzero value.
  if (ptr && value && g_iot_cb.event_msg_cb) return g_iot_cb.event_msg_cb(ptr, value);
  return 0;
}

// ---- signals and the crash log -----------------------------------------------------------------
int32_t init_platform_sig(void) {
  iot_core::crash_log_install();
  signal(SIGTERM, SIG_IGN);
  // With SIGPIPE ignored, writing to a connection closed by the other side returns an error
  // instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGQUIT, SIG_IGN);
  signal(SIGUSR1, SignalUser_Handle);
  signal(SIGUSR2, SignalUser_Handle);
  return 1;
}

int32_t disable_oom_score_adj(void) {
  char cmd[64];
  // In oom_adj, -17 exempts a process from the kernel's out-of-memory killer. The process id is
  // spelled out because /proc/self inside a shell would mean the shell. Even a ten-digit id gives
  // 37 characters, well within the buffer.
  snprintf(cmd, sizeof cmd, "echo '-17' > /proc/%d/oom_adj", int(getpid()));
  return execute_cmd_ignore_output(cmd);
}

}  // extern "C"
