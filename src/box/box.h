// The composition root's face: the supervisor's pass, which tests drive directly instead of
// waiting a second. Everything else of box/ is the library's exported entry (include/iot_api.h).
#pragma once
#include <cstdint>

#include "buslink/buslink.h"
#include "core/core.h"

namespace iot_box {
// One pass of the supervisor loop: the checks, the one-second sleep (when sleep is true) and the
// log retention run after every 21600th pass; pass is the loop's pass counter (starts at 1).
void supervisor_pass(int32_t& pass, bool sleep);
// The controller link's frame handlers by message id.
extern const buslink::handle_item_t handle_item[buslink::kHandleItems];
}  // namespace iot_box
