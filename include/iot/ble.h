/* The exported contract of libIotSvr, one section of iot_api.h: the BLE link. */
#ifndef IOT_SECTION_BLE_H
#define IOT_SECTION_BLE_H

#include "iot/core.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ============================================================================= BLE link ======= */
/* The BLE MCU UART /dev/ttyHSL2: port, write paths and the request/answer call (2 s). */
IOT_API int32_t OpenMCUCom(void);
IOT_API int32_t CloseMCUCom(void);
IOT_API int32_t write_com(const uint8_t* data, int32_t len);
IOT_API int32_t write_data_to_mcu(const uint8_t* data, int32_t len);
IOT_API int32_t request_mcu_data(uint16_t msg_id, const uint8_t* frame, int32_t len, int32_t wait,
                                 uint8_t* reply); /* reply: 256 bytes; answer length or 0 */
/* Receive dispatch and routing between the app (0x04), the BLE MCU (0x07) and the bus. */
IOT_API int32_t local_OpenCPU_frame(const uint8_t* frame, int32_t len);
IOT_API int32_t router_app_frame(const uint8_t* frame, int32_t len);
IOT_API int32_t router_ble_data(const uint8_t* frame, int32_t len);
IOT_API int32_t post_BlePackageProtocol(const uint8_t* frame, int32_t len); /* 0, or -1: not sent */
/* Notifications confirmed by the BLE MCU: 1 when confirmed, else 0. */
IOT_API int32_t notify_ble_ctl_key_line(int32_t level);
IOT_API int32_t notify_ble_ready_to_sleep(void);
IOT_API int32_t set_power_key_line(intptr_t flag);
IOT_API uint8_t* get_iot_ble_proto_info(void);
/* '^' commands to the BLE MCU. */
IOT_API int32_t get_bt_mac_info_cmd(void);
IOT_API int32_t forward_date_lte2bt(const uint8_t* data, int32_t len); /* at most 200 bytes */
IOT_API int32_t sent2bt(const uint8_t* data, int32_t len);
IOT_API int32_t get_bt_mac_info(uint8_t* out); /* 6 bytes */
IOT_API int32_t handle_bt_mac_info(const uint8_t* answer);
IOT_API int32_t iot_get_bt_mac(void);
IOT_API int32_t get_bt_name_info(void);
IOT_API int32_t iot_get_battery_info(void);
/* The data buffer thread: blocks of at most 47 bytes for the loader's BLE data callback. */
IOT_API int32_t bt_msg_arrived_handle(const uint8_t* data, int32_t len);
IOT_API int32_t ble_recv_thread_create(void);
IOT_API int32_t ble_recv_thread_destroy(void);
IOT_API int32_t ble_read_thread_create(void);
IOT_API int32_t ble_read_thread_destroy(void);
/* The BLE MCU's watchdog over the module. */
IOT_API int32_t iot_ctl_mcu_watchdog(int32_t on);
IOT_API int32_t mcu_ping_init(void);
IOT_API int32_t ping_timer(void);
IOT_API int32_t ping_set_timeout(void);
IOT_API int32_t ping_enable(void);
IOT_API int32_t ping_disable(void);
IOT_API void dp410_timer(void);
IOT_API int32_t get_ping_status(void);

#ifdef __cplusplus
}
#endif

#endif /* IOT_SECTION_BLE_H */
