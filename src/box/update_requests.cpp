// The update requests that arrive on the controller link (the service tool's 0xF434 and the
// library update's frames, 0x0007): the composition root hands each to the subsystem that runs
// it (the library update, the controller MCU's update, the BLE module's update).
#include <atomic>

#include "box/box.h"
#include "buslink/buslink.h"
#include "dfu/dfu.h"
#include "state/state.h"
#include "platform/platform.h"
#include "update/update.h"

namespace iot_box {

using namespace buslink;

namespace {

constexpr const char* kBlePackage = "/iot/conf/ble_dfu_package.zip";
constexpr const char* kGdImage = "/iot/conf/GD32.hex";

// An update from local storage runs on its own thread (its requests are answered through the
// handler thread, which must stay free); one at a time.
std::atomic<bool> local_update_running{false};

// The result frame of an update from local storage, for the service tool.
void send_update_result(uint8_t result) {
  uint8_t out[16];
  const int32_t total = iot_link::build_frame(out, sizeof out, TOREL_ADDR_TOOL, TOREL_ADDR_IOT, 0xF434,
                                    &result, 1);
  dev_send_to_GD32(out, total);
}

void* handle_usb_update_ble_task(void*) {
  const int32_t result = handle_ota_ble_task();
  system_remove_file(kBlePackage);
  send_update_result(uint8_t(result));
  local_update_running.store(false);
  return nullptr;
}

void* handle_usb_update_gd_task(void*) {
  iot_update::owe_tool_answer();
  const int32_t result = handle_ota_gd_task();
  // The controller image that was read is removed (the BLE package is not this task's), unless
  // the controller may still be in its bootloader (flashed again at start).
  if (!iot_update::image_kept(kGdImage)) system_remove_file(kGdImage);
  plat_sleep(5);
  send_update_result(uint8_t(result));
  local_update_running.store(false);
  return nullptr;
}

}  // namespace

int32_t handle_cmd_update(const uint8_t* f, int32_t len) {
  const iot_link::FrameView v{f, len};
  if (get_communication_mode() == 0 || v.n() == 0) return 0;
  if (v.dst() != TOREL_ADDR_IOT) return 0;
  uint8_t result = 0;
  // A tool that asks again while an update from storage runs starts nothing more: the request
  // was taken, and the running update answers when it ends.
  const uint8_t target = v.pb(0);
  if ((target == 7 || target == 8) && local_update_running.exchange(true)) {
    mlog(1, "## update already running \r");
    return 0;
  }
  switch (target) {
    case 7:
      Thread_start(handle_usb_update_ble_task, nullptr);
      return 0;
    case 8:
      Thread_start(handle_usb_update_gd_task, nullptr);
      return 0;
    case 6:
      result = uint8_t(handle_update_opencpu_task());
      break;
    default:
      result = 0;
      break;
  }
  send_answer(v, &result, 1);
  return 0;
}

int32_t handle_bootMessage(const uint8_t* f, int32_t len) {
  const iot_link::FrameView v{f, len};
  if (v.n() > 0) {
    if (v.dst() == TOREL_ADDR_IOT && v.src() != TOREL_ADDR_GD32) {
      handle_opencpu_upgrade_task(1, f, len);
    } else if (v.dst() == TOREL_ADDR_IOT || v.dst() == TOREL_ADDR_TOOL) {
      capture_answer(f, len);
    }
    return 0;
  }
  if (v.dst() == TOREL_ADDR_IOT) send_answer_value(v, get_communication_mode() == 4 ? 0 : 1);
  return 0;
}

}  // namespace iot_box
