// Library entry: the device-operations table and its forwarders, the start-up sequence, the
// supervisor loop, signal handling with the crash log, the command words and the iot_ API.
#include "core/entry.h"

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
#include "core/subsystems.h"
#include "platform/platform.h"

extern "C" {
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

constexpr int32_t kRetentionPasses = 21600;
constexpr size_t kMaxCommandText = 256;

int32_t lib_load_iotsvr_name_type = 0;
dev_opencpu_ops_t* g_registered_ops = nullptr;
iot_cb_t g_iot_cb = {nullptr, nullptr};
int g_ecu_fd = -1;  // the service-port UART; the system itself never opens it

// The table registered at entry.
dev_opencpu_ops_t dev_opencpu = {
    opencpu_init,
    opencpu_deinit,
    opencpu_mqtt_connect,
    opencpu_mqtt_disconnect,
    opencpu_mqtt_pub,
    opencpu_mqtt_post,
    opencpu_mqtt_recv_register,
    write_data_to_bluetooth,
    write_data_to_GD,
    write_data_to_ecu,
    opencpu_bluetooth_recv_register,
    opencpu_GD32_recv_register,
    opencpu_ECU_recv_register,
    opencpu_get_gsensor_info,
    opencpu_get_gyroscope_info,
};

int32_t init_dx410(void) { return 1; }

void init_delay(void) {
  iot_set_measure_gsensor(1, 10, 60);
  int32_t level = 0, a = 0, b = 0;
  iot_get_measure_gsensor(&level, &a, &b);
  printf("iot_get_measure_gsensor: %d - %d/%d/%d\n", level, level, a, b);
}

// SIGUSR1 and SIGUSR2 only note their arrival (a signal handler may not print or take locks);
// the supervisor's next pass does what they ask.
std::atomic<int32_t> g_usr1_pending{0};
std::atomic<int32_t> g_usr2_pending{0};
static_assert(std::atomic<int32_t>::is_always_lock_free, "signal flags must be lock-free");

void SignalUser_Handle(int sig) {
  if (sig == SIGUSR2)
    g_usr2_pending.store(1);
  else
    g_usr1_pending.store(1);
}

// True when text is 1 to 19 decimal digits (trailing line-end characters allowed) whose value
// fits a signed 64-bit number.
bool parse_imei(const char* text, int64_t* out) {
  size_t n = strnlen(text, 32);
  while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ')) n--;
  if (n == 0 || n > 19) return false;
  int64_t v = 0;
  for (size_t i = 0; i < n; i++) {
    if (text[i] < '0' || text[i] > '9') return false;
    int d = text[i] - '0';
    if (v > (INT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

}  // namespace

namespace iot_core {
void act_on_user_signals() {
  if (g_usr1_pending.exchange(0))
    printf("%d%s sig_num:%d\n", __LINE__, "SignalUser_Handle", SIGUSR1);
  if (g_usr2_pending.exchange(0)) {
    printf("%d%s sig_num:%d\n", __LINE__, "SignalUser_Handle", SIGUSR2);
    mLogInit(2, 0);
    iot_log_init(2, 0);
  }
}

void supervisor_pass(int32_t& pass, bool sleep) {
  act_on_user_signals();
  crash_log_refresh();
  check_sys_status();
  pass++;
  check_lte_network();
  check_mqtt_connected();
  check_lowPower();
  check_disk_statfs();
  retry_mcu_usart();
  if (sleep) plat_sleep(1);
  if (pass > kRetentionPasses) {
    clean_dir_log();
    pass = 0;
  }
}

int32_t load_type_for(const char* path) {
  if (!path) return 0;
  if (strncmp(path, "/iot/lib/libIotSvr.so", 21) == 0) return 1;
  if (strncmp(path, "/iot/lib/libIotSvrEx.so", 23) == 0) return 2;
  return 0;
}

void reset_for_tests() {
  g_registered_ops = nullptr;
  g_iot_cb = {nullptr, nullptr};
  mqtt_callback = nullptr;
  bluetooth_recv_cb = GD32_recv_cb = ecu_recv_cb = nullptr;
  lib_load_iotsvr_name_type = 0;
}
}  // namespace iot_core

extern "C" {

// ---- table registration and forwarders ---------------------------------------------------------
int32_t dev_opencpu_register(dev_opencpu_ops_t* table) {
  if (g_registered_ops || !table) return 0;
  g_registered_ops = table;
  return 1;
}

int32_t dev_opencpu_unregister(void) {
  if (g_registered_ops) {
    if (g_registered_ops->deinit) g_registered_ops->deinit();
    g_registered_ops = nullptr;
  }
  return 1;
}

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
int32_t opencpu_init(void) {
  all_init();
  return 0;
}
int32_t opencpu_deinit(void) { return 0; }
int32_t opencpu_mqtt_disconnect(void) { return 0; }

int32_t opencpu_mqtt_recv_register(mqtt_recv_cb_t cb) {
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

int32_t opencpu_get_gsensor_info(iot_gsensor_info_t* info) {
  return get_mdm_measure_gsensor_info(info);
}
int32_t opencpu_get_gyroscope_info(iot_gyroscope_info_t* info) {
  return get_mdm_gyroscope_info(info);
}

int32_t write_data_to_ecu(const uint8_t* data, int32_t length) {
  if (!data || length <= 0) return 0;
  dhex("write_data_to_ecu", data, uint32_t(length));
  if (g_ecu_fd < 0) return 0;
  ssize_t n = write(g_ecu_fd, data, size_t(length));
  return n > 0 ? int32_t(n) : 0;
}

void dev_ECU_recv_handler(const uint8_t* data, int32_t length) {
  (void)data;
  (void)length;
}

// ---- command words -----------------------------------------------------------------------------
int32_t execute_command(const char* text) {
  if (!text) return 0;
  size_t len = strnlen(text, kMaxCommandText + 1);
  if (len == 0 || len > kMaxCommandText) return 0;
  if (strcmp(text, "execute_start") == 0) {
    printf("%d/%s -----------------\r\n", __LINE__, __func__);
    printf("%d/%s -----------------\r\n", __LINE__, __func__);
  } else if (strcmp(text, "force_disconnect_bt") == 0) {
    disconnect_bt_device();
  } else if (strcmp(text, "force_reboot_bt") == 0) {
    reboot_bt_device();
  } else if (strcmp(text, "app_init_success") == 0) {
    app_init_success();
  } else if (strncmp(text, "set_imei", 8) == 0) {
    // the number starts after "set_imei" and one separator character
    return set_imei(len > 9 ? text + 9 : "");
  }
  return 0;
}

int32_t set_imei(const char* text) {
  int64_t v = 0;
  if (!text || !parse_imei(text, &v)) {
    printf("imei --------- invalid ------\r\n");
    return 0;
  }
  gimei = v;
  printf("imei --------- [%s] ------[%lld]-\r\n", text, (long long)gimei);
  return 1;
}

int64_t getimei(void) { return gimei; }

// ---- the exported iot_ API ---------------------------------------------------------------------
int32_t init_iot(void* arg) {
  (void)arg;
  init_lte_gpio();
  init_lna_gpio();
  init_can_gpio();
  sensor_mdm_init();
  if (init_mcu_usart() != 1) {
    // The bike's bus does not depend on the BLE MCU: the controller link starts all the same and
    // the supervisor tries the BLE UART again.
    printf("## init_mcu_usart failed\r");
    fflush(stdout);
    mlog(1, "## init_mcu_usart failed, tried again later\r\n");
  }
  int32_t ret = init_lock_usart();
  ret |= init_torel_ecu();
  ret |= mcu_bt_init();
  ret |= init_gps();
  ret |= init_dx410();
  if (ret == IOT_SUCCESS) {
    printf("%s/%s SDK Version:%s\n", __DATE__, __TIME__, kSdkVersion);
    return 1;
  }
  printf("## ret != IOT_SUCCESS\r");
  fflush(stdout);
  return 0;
}

int32_t init_iotsdk(void* arg) { return init_iot(arg); }

int32_t free_iot(void) {
  mcu_bt_deinit();
  return 1;
}

int32_t iot_onoff_pwr(int32_t flag) { return flag == 0 ? 1 : 0; }
int32_t iot_get_onoff_pwr(int32_t type) { return (type == 5 || type == 9) ? 1 : 0; }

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
  g_iot_cb = *cbs;
  return 1;
}

int32_t cb_bt_msg(const uint8_t* data, int32_t length) {
  if (data && g_iot_cb.bt_msg_cb) return g_iot_cb.bt_msg_cb(data, length);
  return 0;
}

int32_t cb_event_msg(void* ptr, int32_t value) {
  if (ptr && value && g_iot_cb.event_msg_cb) return g_iot_cb.event_msg_cb(ptr, value);
  return 0;
}

int32_t iot_set_measure_gsensor(int32_t level, int32_t a, int32_t b) {
  (void)a;
  (void)b;
  set_mdm_measure_gsensor_para_cmd(level);
  return 1;
}

int32_t iot_get_measure_gsensor(int32_t* level, int32_t* a, int32_t* b) {
  (void)a;
  (void)b;
  if (level) *level = get_mdm_measure_gsensor_para();
  return 1;
}

int32_t iot_get_gsensor_info(iot_gsensor_info_t* info) { return get_mdm_measure_gsensor_info(info); }

int32_t iot_get_gyroscope_info(iot_gyroscope_info_t* info) {
  return get_mdm_gyroscope_info(info) == 1 ? 1 : 0;
}

int32_t iot_set_mcu_locked(intptr_t flag) {
  iot_set_mcu_locked_mdm(flag ? 1 : 0);
  return 1;
}

int32_t get_lib_load_iotsvr_name_type(void) { return lib_load_iotsvr_name_type; }

int32_t factory_test_init(void) {
  printf("%d/%s **************** factory test init ****************\n", __LINE__, __func__);
  return 1;
}

// ---- signals and the crash log -----------------------------------------------------------------
int32_t init_platform_sig(void) {
  iot_core::crash_log_install();
  signal(SIGTERM, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGQUIT, SIG_IGN);
  signal(SIGUSR1, SignalUser_Handle);
  signal(SIGUSR2, SignalUser_Handle);
  return 1;
}

int32_t disable_oom_score_adj(void) {
  char cmd[64];
  snprintf(cmd, sizeof cmd, "echo '-17' > /proc/%d/oom_adj", int(getpid()));
  return execute_cmd_ignore_output(cmd);
}

// ---- entry, start-up and supervision -----------------------------------------------------------
int32_t all_init(void) {
  printf("IoT Version:%s\r\nLoad ...\r\n", kAppVersion);
  mLogInit(2, 1);
  mLogInit(2, 2);
  iot_log_init(2, 2);
  init_iotsdk(nullptr);
  factory_test_init();
  init_iotconfig();
  init_torel_handle();
  if (get_lte_ftm_mode() == 1) {
    // RF calibration: the modem stays free for the factory's tools; nothing else runs.
    for (;;) {
      plat_sleep(1);
      printf(" \r\n----------lte calibration ...\r");
      fflush(stdout);
    }
  }
  init_platform_sig();
  init_lte_common();
  init_lte();
  init_mqtt();
  init_dx410x();
  resume_peripheral_update();
  load_sntp();
  init_delay();
  clean_dir_log();
  load_auth_data_from_file();
  load_sn_info();
  load_csq();
  check_default_nv();
  disable_oom_score_adj();
  execute_command("app_init_success");
  return 0;
}

void call_iotmain(const char* path) {
  plat_init();  // a world build without a root of its own stops here
  lib_load_iotsvr_name_type = 0;
  if (!path || !*path) {
    printf("call_iotmain error .");
    plat_exit(0);
  }
  lib_load_iotsvr_name_type = iot_core::load_type_for(path);
  printf("Runing lib:%s,nt[%d]\n", path, lib_load_iotsvr_name_type);

  dev_opencpu_register(&dev_opencpu);
  dev_mqtt_recv_register(dev_yun_recv_handler);
  dev_GD32_recv_register(dev_GD32_recv_handler);
  dev_ECU_recv_register(dev_ECU_recv_handler);
  dev_bluetooth_recv_register(dev_bluetooth_recv_handler);

  dev_opencpu_init();

  int32_t pass = 1;
  for (;;) iot_core::supervisor_pass(pass, true);
}

}  // extern "C"
