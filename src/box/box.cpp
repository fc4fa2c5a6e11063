// The composition root: the library's entry, the start-up sequence, the supervisor loop, the
// device-operations table registered at entry with the operations that reach into the
// subsystems, and the command words. The one place that knows every subsystem.
#include "box/box.h"

#include <cstdio>
#include <cstring>

#include "ble/ble.h"
#include "buslink/buslink.h"
#include "cellular/cellular.h"
#include "cloud/cloud.h"
#include "config/config.h"
#include "core/core.h"
#include "factory/factory.h"
#include "gnss/gnss.h"
#include "motion/motion.h"
#include "platform/platform.h"
#include "power/power.h"
#include "timesync/timesync.h"

namespace {

using iot_core::kAppVersion;
using iot_core::kSdkVersion;

constexpr int32_t kRetentionPasses = 21600;
constexpr size_t kMaxCommandText = 256;
int32_t lib_load_iotsvr_name_type = 0;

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

// The library's restart: the BLE module first (a command word), then the process ends and the
// loader starts the library again.
void* reload_app_delay(void*) {
  execute_command("force_reboot_bt");
  plat_sleep(5);
  plat_exit(0);
}

}  // namespace

namespace iot_box {
void supervisor_pass(int32_t& pass, bool sleep) {
  iot_core::act_on_user_signals();
  iot_core::crash_log_refresh();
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
}  // namespace iot_box

extern "C" {

// ---- the operations of dev_opencpu that reach into the subsystems ------------------------------
int32_t opencpu_init(void) {
  all_init();
  return 0;
}

int32_t opencpu_get_gsensor_info(iot_gsensor_info_t* info) {
  return get_mdm_measure_gsensor_info(info);
}
int32_t opencpu_get_gyroscope_info(iot_gyroscope_info_t* info) {
  return get_mdm_gyroscope_info(info);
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

int32_t get_lib_load_iotsvr_name_type(void) { return lib_load_iotsvr_name_type; }

void reload_app(void) { Thread_start(reload_app_delay, nullptr); }

int32_t factory_test_init(void) {
  printf("%d/%s **************** factory test init ****************\n", __LINE__, __func__);
  return 1;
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
  for (;;) iot_box::supervisor_pass(pass, true);
}

}  // extern "C"
