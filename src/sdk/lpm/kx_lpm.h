// Platform low-power services: the wake-up event monitor on the platform's named pipe, the alarm
// timer that also runs across suspend, and the kernel's autosleep switch.
#pragma once
#include <csignal>
#include <cstdint>
#include <ctime>

// Wake-up events as the platform writes them into the pipe (decimal text).
enum kx_mdm_event_t : int32_t {
  KX_MDM_WAKEUP_NEW_SMS = 1,
  KX_MDM_VOICE_NEW_CALL = 2,
  KX_MDM_VOICE_CALL_END = 3,
  KX_MDM_MCU_GPIO_SUSPEND = 4,
  KX_MDM_MCU_GPIO_RESUME = 5,
  KX_MDM_RTC_ALARM = 6,
};

typedef void (*kx_lpm_handler_t)(int32_t event);
typedef void (*kx_timer_callback_t)(union sigval value);

extern "C" {
// Starts the monitor thread with handler (a second call replaces the handler); 0 or -1.
int32_t KX_Lpm_Init(kx_lpm_handler_t handler);
// Arms an alarm timer: first expiry after seconds, again every seconds when periodic is 1.
int32_t KX_Posix_Timer_Enable(timer_t* timer_id, kx_timer_callback_t callback, int32_t value,
                              int32_t seconds, int32_t periodic);
int32_t KX_Posix_Timer_Disable(timer_t timer_id);
// Releases the USB controller's wake-up source when no USB host is connected, then writes
// "mem" to /sys/power/autosleep; 0 or -1.
int32_t KX_Autosleep_Enable(void);
}

namespace kx_lpm {
constexpr const char* kEventPipe = "/tmp/wakemsgid_fifo";
// The event name of a number 1 to 6, nullptr for any other.
const char* event_name(int32_t event);
// The leading decimal number of up to four bytes of pipe text (0 when there is none).
int32_t parse_event(const char* text, int32_t length);
// Handles one read of the pipe as the monitor thread does (prints and calls the handler).
void dispatch_event(const char* text, int32_t length);
}  // namespace kx_lpm
