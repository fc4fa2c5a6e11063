// The low-power policy. While the bike stands off and still the box switches GNSS off and closes
// the controller link; it leaves low power when the bike is switched on or moves, or when the
// cloud says so. Once a day at local midnight it opens the link briefly to read the three packs'
// state of charge, and a peripheral update opens it for its duration. The link is closed in low
// power only while neither of them holds it; leaving low power meanwhile leaves it open.
#include <atomic>
#include <cstdio>
#include <ctime>

#include "link/link.h"
#include "gnss/gnss.h"
#include "platform/platform.h"
#include "power/power.h"
#include "state/state.h"
#include "core/core.h"

namespace {
constexpr int32_t kLowPowerReportInterval = 120;
std::atomic<int32_t> soc_read_flag{0};
constexpr uint8_t kPacks[3] = {0x05, 0x15, 0x25};

// The mode's link actions and the holders' opening and closing run under this lock, so that a
// holder's close never lands after an exit's reopening, nor an entry's close inside a hold.
mutex_type link_mutex() {
  static mutex_type m = [] {
    int32_t status = 0;
    return Thread_create_mutex(&status);
  }();
  return m;
}
int32_t link_holders = 0;  // under link_mutex
}  // namespace

extern "C" {

int32_t get_low_power_report_interval(int32_t) { return kLowPowerReportInterval; }
int32_t set_soc_read_status(int32_t v) {
  soc_read_flag.store(v);
  return 0;
}
int32_t get_soc_read_status(void) { return soc_read_flag.load(); }

int32_t enter_lowPower_cfg(void) {
  gps_module_ctl(0);
  Thread_lock_mutex(link_mutex());
  if (link_holders == 0 && get_lowPower_status() == 1) close_lock_uart_task();
  Thread_unlock_mutex(link_mutex());
  return 0;
}

int32_t exit_lowPower_cfg(void) {
  gps_module_ctl(1);
  Thread_lock_mutex(link_mutex());
  open_lock_uart_task();
  com_uart_read_thread_create();
  Thread_unlock_mutex(link_mutex());
  return 0;
}

int32_t lowpower_link_hold(void) {
  Thread_lock_mutex(link_mutex());
  link_holders++;
  if (get_lowPower_status() == 1) open_lock_uart_task();
  Thread_unlock_mutex(link_mutex());
  return 0;
}

int32_t lowpower_link_release(void) {
  Thread_lock_mutex(link_mutex());
  if (link_holders > 0) link_holders--;
  if (link_holders == 0 && get_lowPower_status() == 1) close_lock_uart_task();
  Thread_unlock_mutex(link_mutex());
  return 0;
}

int32_t lowPower_ctl(int32_t request) {
  if (request == 1 && get_lowPower_status() == 0) {
    printf(" --- lowPower_enable--- ");
    iot_state::set_lowpower_flag(1);
    set_LowPowerStatus(1);
    return enter_lowPower_cfg();
  }
  if (request != 1 && get_lowPower_status() == 1) {
    printf(" --- lowPower_disable --- ");
    iot_state::set_lowpower_flag(0);
    set_LowPowerStatus(0);
    return exit_lowPower_cfg();
  }
  return request;
}

int32_t read_battery_soc(uint8_t address) {
  uint8_t frame[16];
  const int32_t n = iot_link::build_frame(frame, sizeof frame, address, TOREL_ADDR_IOT, 0xF507,
                                         nullptr, 0);
  return n > 0 ? dev_send_to_GD32(frame, n) : 0;
}

void* lowPower_soc_loop(void*) {
  Thread_set_name("lowpower");
  printf("lowPower_soc_loop \r");
  lowpower_link_hold();
  plat_sleep(6);
  for (int32_t pass = 1; pass <= 3; ++pass) {
    for (uint8_t pack : kPacks) {
      read_battery_soc(pack);
      plat_sleep(1);
    }
    printf("read_cnt = %d\r\n", int(pass));
  }
  lowpower_link_release();  // closes the link only while the box is still in low power
  set_soc_read_status(0);
  printf("exit lowPower_handle_loop\r");
  return nullptr;
}

int32_t check_lowPower(void) {
  if (get_lowPower_status() == 0) return 0;
  const time_t now = plat_time(nullptr);
  struct tm tm;
  if (!plat_localtime_r(&now, &tm)) return 0;
  printf("tm_hour = %d\r\n", tm.tm_hour);
  printf("tm_min = %d\r\n", tm.tm_min);
  if (tm.tm_hour == 0 && tm.tm_min == 0 && tm.tm_sec <= 9) {
    printf("tm_sec = %d\r\n", tm.tm_sec);
    if (get_soc_read_status() == 0) {
      set_soc_read_status(1);
      Thread_start(lowPower_soc_loop, nullptr);
    }
  }
  return 0;
}

}  // extern "C"
