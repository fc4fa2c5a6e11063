// BLE link operations that other subsystems call (the controller link routes app frames, reads
// the BLE MCU's version, switches the key line and starts the BLE MCU update through them).
#pragma once
#include <cstdint>

#include "iot_api.h"

extern "C" {
// A valid controller-link frame addressed to the phone app (0x04): 0, or -1 when not sent.
int32_t router_ble_data(const uint8_t* frame, int32_t len);
// Wraps a frame for the phone app and writes it to the BLE MCU: 0, or -1 when no app is
// connected (nothing sent).
int32_t post_BlePackageProtocol(const uint8_t* frame, int32_t len);
// Has the BLE MCU set the bike's key line to level: 1 when it confirmed, else 0.
int32_t notify_ble_ctl_key_line(int32_t level);
// Request/answer call of the BLE link: answer length copied into reply (256 bytes), or 0.
int32_t request_mcu_data(uint16_t msg_id, const uint8_t* frame, int32_t len, int32_t wait,
                         uint8_t* reply);
// Updates the BLE MCU from "/iot/conf/ble_dfu_package.zip": 1 on success, else 0.
int32_t handle_ota_ble_task(void);
}
