// Sleep and wake control of the module while it runs from its backup battery: wake locks and
// autosleep, the sleep and wake sequences, the backup-battery state machine and its alarm.
#pragma once
#include <csignal>
#include <cstdint>

// Backup-battery states (m_lpm).
enum iot_lpm_state_t : int32_t {
  IOT_LPM_BEGIN = 0,
  IOT_LPM_WAITING_NET_GPS = 1,
  IOT_LPM_SLEEPING = 2,
  IOT_LPM_MAIN_BATTERY = 3,
};

extern "C" {
int32_t Kx_wakelock_create(const char* name, int32_t name_len);
int32_t Kx_wakelock_lock(const char* name, int32_t size);
int32_t Kx_wakelock_unlock(const char* name, int32_t size);
int32_t Kx_autosleep_enable(void);
int32_t Kx_autosleep_disable(void);
void disable_usb(void);
void enable_usb(void);
int32_t goto_sleep(void);
int32_t disable_sleep(void);
void kx_wakeup_hander(int32_t event);
void posix_timer_hander(union sigval value);
void* dp410_backup_battery_handle(void* arg);
}

namespace iot_sleep {
constexpr const char* kLockKey = "LPM_LOCK_KEY";
constexpr int32_t kWaitFixS = 360;      // longest wait for a position fix after a wake-up
constexpr uint32_t kPassS = 5;          // the backup-battery thread's rhythm
constexpr int64_t kClockSetAfter = 1619693336;  // a clock past this has been set

// One pass of the backup-battery thread; fix is 1 when a position fix is available.
void lpm_step(int32_t fix);
int32_t sleeping(void);
int32_t rtc_disabled(void);
}  // namespace iot_sleep
