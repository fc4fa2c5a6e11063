// The BLE MCU's watchdog over the module: '^' frames with command 0xFF, a sub-command and a
// 16-bit value (high byte first), and the armed flag.
#include <atomic>

#include "ble/ble.h"
#include "platform/platform.h"

namespace {

constexpr uint8_t kCmdWatchdog = 0xFF;
constexpr uint16_t kTimeoutS = 60;

std::atomic<int32_t> mPing_enable{0};

int32_t watchdog_frame(uint8_t sub, uint16_t value) {
  const uint8_t data[3] = {sub, uint8_t(value >> 8), uint8_t(value & 0xFF)};
  uint8_t f[9];
  const int32_t n = ble::build_caret_frame(f, sizeof f, kCmdWatchdog, data, 3);
  write_data_to_mcu(f, n);
  return 1;
}

}  // namespace

extern "C" {

int32_t ping_timer(void) { return watchdog_frame(0xFF, kTimeoutS); }
int32_t ping_set_timeout(void) { return watchdog_frame(0xA0, kTimeoutS); }
int32_t ping_enable(void) { return watchdog_frame(0xB1, kTimeoutS); }
int32_t ping_disable(void) { return watchdog_frame(0xB0, 1); }

int32_t mcu_ping_init(void) {
  ping_set_timeout();
  plat_sleep_ms(500);
  ping_enable();
  mPing_enable.store(1);
  return 1;
}

int32_t iot_ctl_mcu_watchdog(int32_t on) {
  if (on) {
    mcu_ping_init();
    plat_sleep_ms(100);
    ping_timer();
    plat_sleep_ms(100);
    ping_timer();
  } else {
    mPing_enable.store(0);
    ping_disable();
  }
  return 1;
}

void dp410_timer(void) {
  if (mPing_enable.load() == 1) ping_timer();
}

int32_t get_ping_status(void) { return mPing_enable.load(); }

}  // extern "C"
