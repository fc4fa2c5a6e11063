// The composition root's face: the supervisor's pass, which tests drive directly instead of
// waiting a second, and the links' frame-handler tables. Everything else of box/ is the library's
// exported entry (include/iot_api.h).
#pragma once
#include <cstddef>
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
// One entry of a link's frame-handler table: a message id and its handler.
typedef int32_t (*frame_handler_t)(const uint8_t* frame, int32_t len);
struct handle_item_t {
  uint16_t msg_id;
  frame_handler_t handler;
};
constexpr int32_t kHandleItems = 80;
constexpr int32_t kBleHandleItems = 36;
// The controller link's frame handlers by message id.
extern const handle_item_t handle_item[kHandleItems];
// The BLE link's handlers of the frames addressed to the box, by message id.
extern const handle_item_t ble_handle_item[kBleHandleItems];

// Hands the frame to the first handler of table for id; an id the table lacks is ignored.
template <size_t N>
void dispatch_by_id(const handle_item_t (&table)[N], uint16_t id, const uint8_t* frame,
                    int32_t len) {
  for (const handle_item_t& item : table) {
    if (item.msg_id == id) {
      item.handler(frame, len);
      return;
    }
  }
}
}  // namespace iot_box
