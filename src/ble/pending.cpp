// Placeholder until the BLE link is built. init_mcu_usart reports 1 so that the start-up goes on
// to the controller link; nothing is written to the BLE MCU.
#include "core/subsystems.h"

extern "C" {
int32_t init_mcu_usart(void) { return 1; }
int32_t mcu_bt_init(void) { return 1; }
int32_t mcu_bt_deinit(void) { return 1; }
int32_t disconnect_bt_device(void) { return 0; }
int32_t reboot_bt_device(void) { return 0; }
int32_t write_data_to_bluetooth(const uint8_t*, int32_t) { return 0; }
void dev_bluetooth_recv_handler(const uint8_t*, int32_t) {}
}
