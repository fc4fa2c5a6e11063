// The service tool's requests to the box over the controller link: entries of the controller
// link's dispatch table (frame, length) -> 0 handled, -1 when the request was not one to answer.
#pragma once
#include <cstdint>

#include "core/core.h"

namespace factory {
int32_t handle_cmd_imei_msg(const uint8_t* frame, int32_t len);
int32_t handle_cmd_activation(const uint8_t* frame, int32_t len);
int32_t handle_cmd_model_msg(const uint8_t* frame, int32_t len);
int32_t handle_cmd_url(const uint8_t* frame, int32_t len);
int32_t handle_cmd_sn_msg(const uint8_t* frame, int32_t len);
int32_t handle_cmd_app_version(const uint8_t* frame, int32_t len);
int32_t handle_cmd_iccid_msg(const uint8_t* frame, int32_t len);
int32_t handle_cmd_lte_network(const uint8_t* frame, int32_t len);
int32_t handle_cmd_4g_signal(const uint8_t* frame, int32_t len);
int32_t handle_cmd_gps_signal(const uint8_t* frame, int32_t len);
int32_t handle_cmd_gps_longitude_latitude(const uint8_t* frame, int32_t len);
int32_t handle_cmd_gyroscope(const uint8_t* frame, int32_t len);
int32_t handle_cmd_gsensor(const uint8_t* frame, int32_t len);
int32_t handle_satellites_count(const uint8_t* frame, int32_t len);
int32_t handle_pcba_can_test(const uint8_t* frame, int32_t len);
int32_t handle_cmd_common_interval(const uint8_t* frame, int32_t len);
int32_t handle_cmd_tidy_interval(const uint8_t* frame, int32_t len);
int32_t handle_cmd_sleep_interval(const uint8_t* frame, int32_t len);
int32_t handle_cmd_battery_interval(const uint8_t* frame, int32_t len);
int32_t handle_cmd_order_number(const uint8_t* frame, int32_t len);
int32_t handle_cmd_backup_bms_model(const uint8_t* frame, int32_t len);
int32_t handle_cmd_backup_bms_capacity(const uint8_t* frame, int32_t len);
int32_t handle_cmd_kelo_hardware_version(const uint8_t* frame, int32_t len);
int32_t handle_cmd_auto_lock_id(const uint8_t* frame, int32_t len);
}  // namespace factory

extern "C" {
// The service-port side of the factory and service requests, started at start-up.
int32_t init_torel_ecu(void);
}
