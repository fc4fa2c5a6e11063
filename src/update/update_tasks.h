// Firmware update operations started from the controller link.
#pragma once
#include <cstdint>

extern "C" {
// One command of the box's own update received in a link frame; answers by itself on the link
// selected (0 service port, 1 controller link, 2 BLE link). Returns 0.
int32_t handle_opencpu_upgrade_task(int32_t link, const uint8_t* frame, int32_t length);
// Switches to the other library copy and reboots: 1, or 0 when it cannot.
int32_t handle_update_opencpu_task(void);
// Updates the controller MCU from "/iot/conf/GD32.hex": 1 on success, else 0.
int32_t handle_ota_gd_task(void);
}
