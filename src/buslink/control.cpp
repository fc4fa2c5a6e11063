// Vehicle commands: motor lock, light, the display's password skip, and bike power with the key
// line that the BLE MCU switches. Each command repeats its request until the node confirms the
// value or the attempts run out.
#include <atomic>
#include <cstring>

#include "ble/ble.h"
#include "buslink/buslink.h"
#include "platform/platform.h"
#include "state/state.h"

using namespace iot_link;  // the link layer's frame and UART link

namespace buslink {
namespace {

constexpr int32_t kCommandAttempts = 10;
constexpr int32_t kCommandWaitS = 1;
constexpr int32_t kPowerAttempts = 3;
constexpr int32_t kPowerWaitS = 5;
constexpr uint8_t kPowerNone = 3;

// The awaited power value: 2 waiting for power-on, 0 for power-off, 3 nothing awaited.
std::atomic<uint8_t> system_power{kPowerNone};

// Lock, light and password skip: 10 attempts of 1 s; confirmed when the answer has the command's
// id and its payload byte 0 equals the requested value. status_bit < 0: no status bit.
int32_t confirmed_command(uint8_t dst, uint16_t id, const uint8_t* body, uint16_t* result,
                          int status_bit) {
  if (!body) {
    if (result) *result = 0;
    return 0;
  }
  uint8_t frame[kFrameMin + 2];
  const uint8_t payload[2] = {body[0], body[1]};
  const int32_t total = build_frame(frame, sizeof frame, dst, TOREL_ADDR_IOT, id, payload, 2);
  int32_t ok = 0;
  for (int32_t attempt = 0; attempt < kCommandAttempts && !ok; attempt++) {
    uint8_t answer[kRespBuf];
    memset(answer, 0, sizeof answer);
    const int32_t got = request_lock_com(id, frame, total, kCommandWaitS, answer);
    if (got > kFrameMin && frame_id(answer) == id && (answer[5] | answer[6]) != 0 &&
        answer[7] == body[0]) {
      if (status_bit >= 0) iot_state::status1_set_bit(status_bit, (body[0] & 1) != 0);
      ok = 1;
    }
  }
  if (result) *result = uint16_t(ok);
  return ok;
}

// One power attempt: key line raised and confirmed, then the display's status broadcast with the
// awaited value within 5 s.
bool power_attempt(const uint8_t* frame, uint8_t want, int32_t* result) {
  if (notify_ble_ctl_key_line(1) != 1) return false;
  uint8_t answer[kRespBuf];
  memset(answer, 0, sizeof answer);
  const int32_t got = request_lock_com(0xF107, frame, kFrameMin, kPowerWaitS, answer);
  if (got > kFrameMin && frame_id(answer) == 0xF107 && (answer[5] | answer[6]) != 0 &&
      answer[7] == want) {
    *result = 1;
    return true;
  }
  *result = 0;
  return false;
}

}  // namespace
}  // namespace buslink

using namespace buslink;

extern "C" {

int32_t set_system_power(uint8_t v) {
  system_power.store(v);
  return 1;
}
uint8_t get_system_power(void) { return system_power.load(); }

int32_t get_ctrl_lock_info(const uint8_t* body, uint16_t* result) {
  return confirmed_command(TOREL_ADDR_MOTOR, 0x011A, body, result, 1);
}

int32_t get_ctrl_light_info(const uint8_t* body, uint16_t* result) {
  return confirmed_command(TOREL_ADDR_HMI, 0x0119, body, result, 3);
}

int32_t ctrl_display_skip_password_input(const uint8_t* body, uint16_t* result) {
  return confirmed_command(TOREL_ADDR_HMI, 0xF60F, body, result, -1);
}

int32_t get_ctrl_ecu_info(const uint8_t* body, uint16_t* result) {
  if (!body) {
    if (result) *result = 0;
    return 0;
  }
  if (get_lowPower_status() == 1) {
    open_lock_uart_task();
    com_uart_read_thread_create();
    plat_sleep(5);
  }
  const uint8_t on = body[0] != 0 ? 1 : 0;
  if (get_BikeOnStatus() == on) {
    if (result) *result = 1;
    return 1;
  }
  uint8_t frame[kFrameMin];
  build_frame(frame, sizeof frame, TOREL_ADDR_HMI, TOREL_ADDR_IOT, 0xF107, nullptr, 0);
  int32_t res = 0;
  const uint8_t want = on ? 2 : 0;
  set_system_power(want);
  for (int32_t attempt = 0; attempt < kPowerAttempts; attempt++) {
    if (power_attempt(frame, want, &res)) {
      iot_state::status1_set_bit(0, on != 0);
      break;
    }
  }
  set_system_power(kPowerNone);
  if (notify_ble_ctl_key_line(0) != 1 && notify_ble_ctl_key_line(0) != 1)
    mlog(1, "## set_key_line_failed \r");
  if (result) *result = uint16_t(res);
  return res;
}

}  // extern "C"
