// The communication mode's time limit, the per-second supervision of the controller link and the
// vehicle (check_sys_status), and the mode requests of the controller link (its update requests
// are the composition root's: they start the updates of other subsystems). The mode itself is the
// box-wide status's (state/).
#include <atomic>
#include <cstring>

#include "ble/ble.h"
#include "buslink/buslink.h"
#include "cloud/cloud.h"
#include "platform/platform.h"
#include "config/config.h"
#include "state/state.h"

using namespace iot_link;  // the link layer's frame and UART link

namespace buslink {
namespace {

constexpr uint32_t kModeLimit = 3600;       // seconds outside mode 0 on an activated box
constexpr uint32_t kSysStatusSilence = 9;   // above: no system status for 10 s
constexpr uint32_t kSocSilence = 119;       // above: no state of charge for 120 s

uint32_t communication_mode_cnt = 0;

// Last reported values (events are posted on change).
uint8_t sys_pwr_status = 0;
uint8_t motor_light_status = 0;
uint8_t auto_lock_status = 0;
uint8_t motor_lock_status = 0;

std::atomic<uint32_t> posted[16];

void post_event(int32_t type) {
  if (type >= 0 && type < 16) posted[type].fetch_add(1);
  post_iot_event_trigger_message(type);
}

// Ages the vehicle records by one second and counts the packs present. The supervisor alone
// clears the records; under the records' lock, so that no frame's write is wiped: one that the
// handler took in before this pass has reset its counter, one after it lands in the cleared record.
void age_records() {
  RecordLock hold;
  if (sys_status_count.fetch_add(1) + 1 > kSysStatusSilence) {
    clear_motor_record();
    clear_Bits_motor();
  }
  battery_info_t* b = battery_info_get_protocol();
  if (bms_status_count[0].fetch_add(1) + 1 > kSocSilence) clear_battery_record();
  for (int i = 1; i < 3; i++)
    if (bms_status_count[i].fetch_add(1) + 1 > kSocSilence) b->present[i] = 0xFF;

  const uint32_t sum = uint32_t(b->present[0]) + b->present[1] + b->present[2];
  b->battery_count = sum == 511 ? 1 : sum == 257 ? 2 : sum == 3 ? 3 : 0;
}

void report_change(uint8_t* last, uint8_t now, int32_t event) {
  if (*last == now) return;
  *last = now;
  post_event(event);
}


}  // namespace

uint32_t events_posted(int32_t type) {
  return type >= 0 && type < 16 ? posted[type].load() : 0;
}

int32_t handle_cmd_test_mode(const uint8_t* f, int32_t len) {
  const FrameView v{f, len};
  mlog(1, "## handle_cmd_test_mode  \r");
  if (v.dst() != TOREL_ADDR_IOT) return 0;
  uint8_t value;
  if (v.n() > 0 && get_workingMode() != 1) {
    set_communication_mode(v.pb(0) != 0 ? 3 : 0);
    value = v.pb(0);
  } else {
    value = get_communication_mode();
  }
  send_answer_value(v, value);
  return 0;
}

int32_t handle_factory_mode(const uint8_t* f, int32_t len) {
  const FrameView v{f, len};
  if (v.n() == 0) return -1;
  if (v.dst() != TOREL_ADDR_IOT) return 0;
  if (v.pb(0) != 0) {
    set_communication_mode(2);
    mlog(1, " [factory_mode] start factory mode  \r");
  } else {
    set_communication_mode(0);
    mlog(1, " [factory_mode] end factory mode \r");
  }
  send_answer_value(v, v.pb(0));
  return 0;
}

int32_t handle_slave_master_mode(const uint8_t* f, int32_t len) {
  const FrameView v{f, len};
  if (v.n() == 0) return -1;
  if (v.dst() == TOREL_ADDR_TOOL) {
    if (v.src() == TOREL_ADDR_MOTOR || v.src() == TOREL_ADDR_HMI) capture_answer(f, len);
  } else if (v.dst() == TOREL_ADDR_IOT) {
    set_communication_mode(v.pb(0) == 1 ? 1 : 0);
    send_answer_value(v, v.pb(0));
  }
  return 0;
}


}  // namespace buslink

using namespace buslink;

extern "C" {

int32_t check_communication_mode(void) {
  if (get_communication_mode() == 0) {
    communication_mode_cnt = 0;
    return 0;
  }
  if (++communication_mode_cnt >= kModeLimit) {
    set_communication_mode(0);
    communication_mode_cnt = 0;
  }
  return 0;
}

int32_t check_sys_status(void) {
  if (get_workingMode() == 1) {
    iot_state::status1_set_bit(2, true);
  } else {
    iot_state::status1_set_bit(2, false);
    if (get_TestMode() != 3) return 0;
  }

  age_records();

  report_change(&sys_pwr_status, get_BikeOnStatus(), 4);
  report_change(&motor_light_status, get_MotorLightStatus(), 5);
  report_change(&auto_lock_status, uint8_t(get_auto_lock_status()), 7);
  report_change(&motor_lock_status, get_MotorLockStatus(), 8);

  check_communication_mode();
  return 0;
}

}  // extern "C"
