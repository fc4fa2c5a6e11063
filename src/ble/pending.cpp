// Placeholder until the BLE link is built. init_mcu_usart reports 1 so that the start-up goes on
// to the controller link; nothing is written to the BLE MCU.
#include "ble/ble_link.h"
#include "core/subsystems.h"

extern "C" {
int32_t init_mcu_usart(void) { return 1; }
int32_t mcu_bt_init(void) { return 1; }
int32_t mcu_bt_deinit(void) { return 1; }
int32_t disconnect_bt_device(void) { return 0; }
int32_t reboot_bt_device(void) { return 0; }
int32_t write_data_to_bluetooth(const uint8_t*, int32_t) { return 0; }
void dev_bluetooth_recv_handler(const uint8_t*, int32_t) {}
// No phone app is reachable and the BLE MCU answers nothing: frames for the app are not sent,
// the key line is never confirmed, no request is answered and no update runs.
int32_t router_ble_data(const uint8_t*, int32_t) { return -1; }
int32_t post_BlePackageProtocol(const uint8_t*, int32_t) { return -1; }
int32_t notify_ble_ctl_key_line(int32_t) { return 0; }
int32_t request_mcu_data(uint16_t, const uint8_t*, int32_t, int32_t, uint8_t*) { return 0; }
int32_t handle_ota_ble_task(void) { return 0; }
}
