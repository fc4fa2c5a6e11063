// The composition root's face: the supervisor's pass, which tests drive directly instead of
// waiting a second, and the links' frame-handler tables. Everything else of box/ is the library's
// exported entry (include/iot_api.h).
#pragma once
#include <cstdint>

#include "ble/ble.h"
#include "buslink/buslink.h"
#include "core/core.h"

namespace iot_box {
// One pass of the supervisor loop: the checks, the one-second sleep (when sleep is true) and the
// log retention run after every 21600th pass; pass is the loop's pass counter (starts at 1).
void supervisor_pass(int32_t& pass, bool sleep);
// The update requests of the controller link (0xF434 from the service tool, 0x0007 the library
// update's frames), entries of handle_item.
int32_t handle_cmd_update(const uint8_t* frame, int32_t len);
int32_t handle_bootMessage(const uint8_t* frame, int32_t len);
// The controller link's frame handlers by message id.
extern const buslink::handle_item_t handle_item[buslink::kHandleItems];
// The BLE link's handlers of the frames addressed to the box, by message id.
extern const ble::ble_handle_item_t ble_handle_item[ble::kBleHandleItems];
}  // namespace iot_box
