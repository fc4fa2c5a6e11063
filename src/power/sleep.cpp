// Sleep and wake control. The kernel's power interfaces are plain files under the root in a
// world build (the seam maps /sys); the radio, data connection and watchdog calls are those of
// their subsystems.
#include "power/sleep.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <mutex>

#include "gnss/gnss.h"
#include "power/power.h"
#include "platform/platform.h"
#include "sdk/sdk.h"
#include "core/core.h"
#include "ble/ble.h"
#include "cellular/cellular.h"
#include "config/config.h"

// Bytes 0 and 1 form a little-endian word and byte 3 is a flag; iot_check_main_battery_mode uses
// these three. All zero at start, which counts as main battery.
uint8_t mBakBatInfo[6];

namespace iot_sleep {
namespace {

using board::kWakeLock;
using board::kWakeUnlock;
constexpr int32_t kLockBuf = 24;

std::atomic<int32_t> m_lpm{IOT_LPM_MAIN_BATTERY};
std::atomic<int32_t> sys_sleeping{0};
std::atomic<int32_t> m_disable_rtc{0};
std::atomic<int64_t> wait_start{0};
std::atomic<bool> started{false};
timer_t wake_timer;
// The sleep and wake sequences run whole, one at a time: the backup-battery pass, the alarm, the
// platform events and the exported entry points may ask for them at the same moment.
std::recursive_mutex sequence_lock;

void radio(bool on) {
  if (on) {
    network_set_airplane_off();
  } else {
    network_set_airplane_on();
  }
}

void data_connection(int32_t on) { lte_connect_ctl(on); }

void watchdog_ping(int32_t on) { iot_ctl_mcu_watchdog(on); }

using board::node_exists;

// Writes len bytes of an existing node (whole, from the start): 0 open failed, -1 write failed,
// 1 written.
int32_t write_node(const char* path, const void* data, size_t len) {
  return int32_t(board::write_node(path, data, len, board::Node::kExisting));
}

void wake_actions_after_event(void) {
  // Sleep is undone first because that takes the radio out of airplane mode, which the data
  // connection needs. When the box was not sleeping, only the connection is requested.
  disable_sleep();
  data_connection(1);
}

// A box still asleep when its machine returns to state 3 has nothing left to wake it (the
// alarm reports nothing in state 3): it wakes here, as after an alarm.
void wake_for_main_battery(const char* why) {
  std::lock_guard<std::recursive_mutex> hold(sequence_lock);
  if (sys_sleeping != 1) return;
  mlog(2, "%d/%s main battery online, wake up (%s)\n", __LINE__, __func__, why);
  printf("\n\n\n\n\n%d/%s Wakeup success <<<<<<<<< main battery \n\n\n\n\n\n\n\n", __LINE__,
         __func__);
  disable_sleep();
  data_connection(1);
  watchdog_ping(1);
}

// The backup-battery record is written by the loader's thread while this library reads it: each
// byte is read on its own (acquire), and the whole record twice until two reads agree, so that a
// record half old, half new is never taken.
void read_backup_record(uint8_t out[6]) {
  auto read_once = [](uint8_t* r) {
    for (size_t i = 0; i < sizeof mBakBatInfo; i++)
      r[i] = __atomic_load_n(&mBakBatInfo[i], __ATOMIC_ACQUIRE);
  };
  read_once(out);
  for (int tries = 0; tries < 8; tries++) {
    uint8_t again[sizeof mBakBatInfo];
    read_once(again);
    if (memcmp(again, out, sizeof again) == 0) return;
    memcpy(out, again, sizeof again);
  }
}

}  // namespace

int32_t sleeping(void) { return sys_sleeping; }
int32_t rtc_disabled(void) { return m_disable_rtc; }

void lpm_step(int32_t fix) {
  if (iot_check_main_battery_mode() == 1 || check_factory_booting() == 0 || m_disable_rtc == 1) {
    m_lpm = IOT_LPM_MAIN_BATTERY;
    wake_for_main_battery("pass");
    return;
  }
  if (m_lpm == IOT_LPM_MAIN_BATTERY) m_lpm = IOT_LPM_BEGIN;
  switch (m_lpm.load()) {
    case IOT_LPM_BEGIN:
      data_connection(1);
      m_lpm = IOT_LPM_WAITING_NET_GPS;
      wait_start = int64_t(plat_time(nullptr));
      mlog(2, "%d/%s, IOT_LPM_BEGIN \n", __LINE__, __func__);
      break;
    case IOT_LPM_WAITING_NET_GPS: {
      int64_t now = int64_t(plat_time(nullptr));
      // The clock was set meanwhile: count from now.
      if (now > kClockSetAfter && wait_start < kClockSetAfter) wait_start = now;
      int64_t elapsed = now - wait_start;
      printf("Waiting goto sleep %lu/%d  ******\n", (unsigned long)(elapsed < 0 ? 0 : elapsed),
             int(kWaitFixS));
      if (elapsed > kWaitFixS) {
        plat_sleep(1);
        data_connection(0);
        watchdog_ping(0);
        mlog(2, "%d/%s, IOT_LPM_WAITING_NET_GPS timeout, goto sleep \n", __LINE__, __func__);
        m_lpm = IOT_LPM_SLEEPING;
        goto_sleep();
      } else if (fix == 1) {
        plat_sleep(1);
        data_connection(0);
        m_lpm = IOT_LPM_SLEEPING;
        watchdog_ping(0);
        goto_sleep();
        mlog(2, "%d/%s, LPW Submit success ... ..., goto Sleep\n", __LINE__, __func__);
      } else {
        mlog(2, "%d/%s, IOT_LPM_WAITING_NET_GPS waiting GPS ok \n", __LINE__, __func__);
      }
      break;
    }
    case IOT_LPM_SLEEPING:
      watchdog_ping(0);
      goto_sleep();
      break;
    default:
      break;
  }
}

}  // namespace iot_sleep

using namespace iot_sleep;

extern "C" {

int32_t iot_check_main_battery_mode(void) {
  uint8_t rec[sizeof mBakBatInfo];
  read_backup_record(rec);
  uint16_t word = uint16_t(rec[0] | (rec[1] << 8));
  return (word != 0 && rec[3] == 1) ? 0 : 1;
}

// name_len excludes the trailing NUL, unlike the size taken by the lock and unlock calls.
int32_t Kx_wakelock_create(const char* name, int32_t name_len) {
  if (!name || name_len <= 0) return 0;
  if (!node_exists(kWakeLock)) {
    mlog(0, "Sysfs node '/sys/power/wake_lock' does not exist!");
    return 0;
  }
  // The name and a timeout of 1000 ns, in a 24-byte buffer with trailing NULs.
  char buf[kLockBuf] = {0};
  int n = snprintf(buf, sizeof buf, "%.*s 1000", int(name_len), name);
  // " 1000" takes 5 characters and the NUL one, so names up to 18 characters fit. A longer one is
  // refused rather than cut, as a cut text would lose its timeout.
  if (n < 0 || n >= kLockBuf) return 0;
  int32_t rc = write_node(kWakeLock, buf, sizeof buf);
  if (rc == 0) mlog(0, "open sysfs node '/sys/power/wake_lock' error!");
  if (rc < 0) mlog(0, "Failed to write '%s' to sysfs node '/sys/power/wake_lock'!", buf);
  return rc == 1 ? 1 : 0;
}

// Writes a lock name (size = its length + 1) to a wake-lock node in a 24-byte buffer; the three
// formats are the node's missing, open-failure and write-failure lines.
static int32_t write_lock_name(const char* node, const char* name, int32_t size,
                               const char* missing, const char* open_error,
                               const char* write_error) {
  if (!name || size <= 0 || size > kLockBuf) return 0;
  if (!node_exists(node)) {
    mlog(0, missing, node);
    return 0;
  }
  char buf[kLockBuf] = {0};
  // size includes the NUL: "LPM_LOCK_KEY" needs 13. Passing 12 would write "LPM_LOCK_KE", which
  // names a different lock.
  snprintf(buf, size_t(size), "%s", name);
  int32_t rc = write_node(node, buf, sizeof buf);
  if (rc == 0) mlog(0, open_error, node);
  if (rc < 0) mlog(0, write_error, buf, node);
  return rc == 1 ? 1 : 0;
}

int32_t Kx_wakelock_lock(const char* name, int32_t size) {
  return write_lock_name(kWakeLock, name, size, "Sysfs node %s does not exist!\n",
                         "open sysfs node %s error!\n", "Failed to write '%s' to sysfs node '%s'!");
}

int32_t Kx_wakelock_unlock(const char* name, int32_t size) {
  return write_lock_name(kWakeUnlock, name, size, "Sysfs node %s does not exist!",
                         "open sysfs node %s error!",
                         "Failed to write '%s' to sysfs node '%s'!");
}

static int32_t write_autosleep(bool on) {
  const char* text = on ? "mem" : "off";
  switch (board::set_autosleep(on)) {
    case board::Write::kDone:
      return 1;
    case board::Write::kMissing:
      mlog(0, "Sysfs node '/sys/power/autosleep' does not exist!");
      break;
    case board::Write::kOpenFailed:
      mlog(0, "open sysfs node '/sys/power/autosleep' error!");
      break;
    case board::Write::kWriteFailed:
      mlog(0, "Failed to write '%s' to sysfs node '/sys/power/autosleep'!", text);
      break;
  }
  return 0;
}

int32_t Kx_autosleep_enable(void) { return write_autosleep(true); }
int32_t Kx_autosleep_disable(void) { return write_autosleep(false); }

void disable_usb(void) {
  board::set_usb_gadget("0", true);
  printf("\n\n\n\n\n%d/%s >>>>>>>>>>>--- ENTRY -------------\r\n\r\n", __LINE__, __func__);
}

void enable_usb(void) {
  board::set_usb_gadget("1", false);
  printf("\n\n\n\n\n%d/%s >>>>>>>>>>>--- ENTRY -------------\r\n\r\n", __LINE__, __func__);
}

int32_t goto_sleep(void) {
  std::lock_guard<std::recursive_mutex> hold(sequence_lock);
  radio(false);
  Kx_wakelock_unlock(kLockKey, int32_t(strlen(kLockKey)) + 1);
  Kx_autosleep_enable();
  sys_sleeping = 1;
  if (get_enable_check_nv() == 1) disable_usb();
  printf("\n\n\n\n\n%d/%s >>>>>>>>>>>>>>>>>>>goto sleep success\n\n\n\n\n\n\n\n", __LINE__,
         __func__);
  return 1;
}

int32_t disable_sleep(void) {
  std::lock_guard<std::recursive_mutex> hold(sequence_lock);
  if (sys_sleeping != 1) return 0;
  radio(true);
  Kx_wakelock_lock(kLockKey, int32_t(strlen(kLockKey)) + 1);
  sys_sleeping = 0;
  Kx_autosleep_disable();
  return 1;
}

void kx_wakeup_hander(int32_t event) {
  const char* name = kx_lpm::event_name(event);
  if (name) {
    mlog(2, "read id is %d, event %s.\n", int(event), name);
  } else {
    mlog(2, "read id is default.\n");
  }
  printf("\n\n%d/%s Wakeup entry <<<<<<<<< %d \n\n", __LINE__, __func__, int(event));
  // Events outside this range are logged but wake nothing. The test relies on the order of the
  // event constants.
  if (event < KX_MDM_MCU_GPIO_SUSPEND || event > KX_MDM_RTC_ALARM) return;
  watchdog_ping(1);
  printf("\n\n\n\n\n%d/%s Wakeup success <<<<<<<<< %d \n\n\n\n\n\n\n\n", __LINE__, __func__,
         int(event));
  // Only a sleeping machine restarts at BEGIN. A wait already running keeps its start time, and
  // the main-battery state is left alone.
  int32_t expected = IOT_LPM_SLEEPING;
  m_lpm.compare_exchange_strong(expected, IOT_LPM_BEGIN);
  wake_actions_after_event();
}

void posix_timer_hander(union sigval) {
  mlog(2, "%d/%s entry.\n", __LINE__, __func__);
  if (m_lpm == IOT_LPM_MAIN_BATTERY) {
    mlog(2, "%d/%s main battery online, don't report.\n", __LINE__, __func__);
    wake_for_main_battery("alarm");
    return;
  }
  int32_t expected = IOT_LPM_SLEEPING;
  m_lpm.compare_exchange_strong(expected, IOT_LPM_BEGIN);
  printf("\n\n\n\n\n%d/%s Wakeup success <<<<<<<<< rtc \n\n\n\n\n\n\n\n", __LINE__, __func__);
  disable_sleep();
  data_connection(1);
  watchdog_ping(1);
}

int32_t mcu_force_disable_sleeping(void) {
  // Unlike the wake callbacks this sets BEGIN from any state, so a running wait starts over. On
  // main battery the next lpm_step parks it again.
  m_lpm = IOT_LPM_BEGIN;
  disable_sleep();
  data_connection(1);
  mlog(2, "%d/%s,mcu_force_disable_sleeping \n", __LINE__, __func__);
  printf("\n\n\n\n\n%d/%s MCU PING force Wakeup success <<<<<<<<< rtc \n\n\n\n\n\n\n\n", __LINE__,
         __func__);
  return 1;
}

int32_t get_lpm_status(void) { return m_lpm; }

void* dp410_backup_battery_handle(void*) {
  Thread_set_name("backup-battery");
  for (;;) {
    iot_gps_info_t info;
    memset(&info, 0, sizeof info);
    // The return value of iot_get_gps_info serves as the fix; lpm_step accepts only 1.
    lpm_step(iot_get_gps_info(&info));
    plat_sleep(kPassS);
  }
  return nullptr;
}

int32_t init_lpm(void) {
  sys_sleeping = 0;
  int32_t minutes = get_backupbattery_interval();
  // Minutes become seconds: 30 gives 1800. Zero, negative or overflowing values (above 35791394)
  // give 0, which means no alarm.
  int32_t period = (minutes > 0 && minutes <= INT32_MAX / 60) ? minutes * 60 : 0;
  printf("%s *** mBackupBattery_interval:%d \n", __func__, int(period));
  // Only the first call registers the wake handler and starts the alarm and the thread. Later
  // calls just clear the sleeping flag and write the lock again, so a changed interval does not
  // reach the running alarm.
  if (!started.exchange(true)) {
    KX_Lpm_Init(kx_wakeup_hander);
    if (period > 4) {
      m_disable_rtc = 0;
      if (KX_Posix_Timer_Enable(&wake_timer, posix_timer_hander, 0, period, 1) != 0) {
        m_disable_rtc = 1;  // no wake-up alarm: the box must not go to sleep for ever
      }
    } else {
      m_disable_rtc = 1;
    }
    // Started last, so that the thread's first pass already sees whether an alarm exists.
    Thread_start(dp410_backup_battery_handle, nullptr);
  }
  int32_t rc = Kx_wakelock_create(kLockKey, int32_t(strlen(kLockKey)));
  if (rc == 0) mlog(0, "init_lpm Create wake lock error!\n");
  return rc;
}

}  // extern "C"
