// The entries of every subsystem that the start-up sequence, the supervisor loop, the command
// words and the device-operations table call. Each subsystem defines its own entries in its own
// folder; until a subsystem is built its folder holds a placeholder (pending.cpp) whose entries
// give that subsystem's failure or "not available" result, never a pretended success.
#pragma once
#include <cstdint>

#include "iot_api.h"
#include "cellular/cellular.h"

extern "C" {
// ---- motion sensing (motion/) ----
int32_t init_lte_gpio(void);
int32_t init_lna_gpio(void);
int32_t init_can_gpio(void);
int32_t sensor_mdm_init(void);
int32_t get_mdm_measure_gsensor_info(iot_gsensor_info_t* info);
int32_t get_mdm_gyroscope_info(iot_gyroscope_info_t* info);
int32_t set_mdm_measure_gsensor_para_cmd(int32_t level);
int32_t get_mdm_measure_gsensor_para(void);
int32_t iot_set_mcu_locked_mdm(int32_t flag);

// ---- BLE link (ble/; the rest of its operations are exported, include/iot_api.h) ----
int32_t init_mcu_usart(void);
// Once a supervisor pass: a BLE UART that did not open at start is tried again now and then.
int32_t retry_mcu_usart(void);
int32_t mcu_bt_init(void);
int32_t mcu_bt_deinit(void);
int32_t disconnect_bt_device(void);
int32_t reboot_bt_device(void);

// ---- controller link (buslink/) ----
int32_t init_lock_usart(void);
int32_t check_sys_status(void);

// ---- factory and service requests (factory/, update/) ----
int32_t init_torel_ecu(void);

// ---- positioning (gnss/) ----
int32_t init_gps(void);

// ---- cloud link (cloud/) ----
int32_t init_torel_handle(void);
int32_t init_mqtt(void);
int32_t check_mqtt_connected(void);
int32_t init_dx410x(void);
// Takes up a peripheral update that a cut interrupted (on a thread of its own): 1 when one runs.
int32_t resume_peripheral_update(void);

// ---- power management (power/) ----
int32_t check_lowPower(void);

// ---- time synchronisation (timesync/) ----
int32_t load_sntp(void);
}
