// Platform low-power services. Outside the device build the seam runs the alarm timer on the
// boot-time clock (an alarm clock would program the host's wake-up alarm) and says so once.
#include "sdk/lpm/kx_lpm.h"

#include <fcntl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "iot_api.h"
#include "platform/platform.h"

namespace kx_lpm {
namespace {

constexpr uint32_t kWaitS = 3;
constexpr const char* kAutosleep = "/sys/power/autosleep";
constexpr const char* kUsbOnline = "/sys/devices/78d9000.usb/power_supply/usb/online";
constexpr const char* kUsbLockCmd =
    "cat /sys/kernel/debug/wakeup_sources | grep msm_otg  | awk '{print($6)}'";

std::atomic<kx_lpm_handler_t> app_handler{nullptr};
std::atomic<bool> monitor_running{false};
std::atomic<bool> alarm_note_said{false};

constexpr const char* kNames[] = {
    "KX_MDM_WAKEUP_NEW_SMS",   "KX_MDM_VOICE_NEW_CALL",   "KX_MDM_VOICE_CALL_END",
    "KX_MDM_MCU_GPIO_SUSPEND", "KX_MDM_MCU_GPIO_RESUME", "KX_MDM_RTC_ALARM",
};

void* monitor_loop(void* arg) {
  int fd = int(intptr_t(arg));
  for (;;) {
    fd_set r;
    FD_ZERO(&r);
    FD_SET(fd, &r);
    struct timeval tv = {kWaitS, 0};
    int rc = plat_select(fd + 1, &r, nullptr, nullptr, &tv);
    if (rc < 0) {
      if (errno == EINTR) continue;
      printf("select error %d\n", errno);
      plat_sleep(kWaitS);  // a failing wait must not turn into a spin
      continue;
    }
    if (rc == 0) continue;
    char buf[5] = {0};
    ssize_t n = read(fd, buf, 4);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      printf("Read Plm Event Falied, errno:%d", errno);
      monitor_running = false;
      return nullptr;
    }
    dispatch_event(buf, int32_t(n));
  }
}

// Writes text to a sysfs node that must exist; -1 when it does not or the write fails.
int32_t write_autosleep(const char* text) {
  if (plat_access(kAutosleep, F_OK) != 0) {
    printf("Sysfs node '/sys/power/autosleep' does not exist!");
    return -1;
  }
  int fd = plat_open(kAutosleep, O_WRONLY);
  if (fd < 0) {
    printf("open sysfs node '/sys/power/autosleep' error!");
    return -1;
  }
  size_t len = strlen(text);
  bool ok = write(fd, text, len) == ssize_t(len);
  close(fd);
  if (!ok) {
    printf("Failed to write '%s' to sysfs node '/sys/power/autosleep'!\n", text);
    return -1;
  }
  return 0;
}

// Releases the USB controller's wake-up source when it holds one and no host is connected.
void usb_lock_check(void) {
  plat_syslog(LOG_LOCAL7 | LOG_DEBUG, "kx_lpm: usb lock check start");
  char word[32] = {0};
  FILE* p = plat_popen(kUsbLockCmd, "r");
  bool got = false;
  if (p) {
    got = fgets(word, sizeof word, p) != nullptr;
    plat_pclose(p);
  }
  char* w = word;
  while (*w && isspace(static_cast<unsigned char>(*w))) ++w;
  if (!got || !*w) {
    plat_syslog(LOG_LOCAL7 | LOG_DEBUG, "kx_lpm: no usb lock");
    return;
  }
  if (atoi(w) == 1) return;
  char online[8] = {0};
  FILE* f = plat_fopen(kUsbOnline, "r");
  if (!f) return;
  bool read_ok = fgets(online, sizeof online, f) != nullptr;
  fclose(f);
  if (!read_ok || atoi(online) != 0 || !isdigit(static_cast<unsigned char>(online[0]))) return;
  plat_syslog(LOG_LOCAL7 | LOG_DEBUG, "%s:suspend usb lock.\n", __func__);
  plat_system("echo 1 > /sys/devices/virtual/android_usb/android0/dusb");
  plat_system("echo 0 > /sys/devices/virtual/android_usb/android0/dusb");
}

}  // namespace

const char* event_name(int32_t event) {
  return event >= 1 && event <= 6 ? kNames[event - 1] : nullptr;
}

int32_t parse_event(const char* text, int32_t length) {
  int32_t v = 0;
  int32_t i = 0;
  if (!text) return 0;
  if (length > 4) length = 4;
  while (i < length && (text[i] == ' ' || text[i] == '\t')) ++i;
  for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) v = v * 10 + (text[i] - '0');
  return v;
}

void dispatch_event(const char* text, int32_t length) {
  int32_t id = parse_event(text, length);
  const char* name = event_name(id);
  if (!name) {
    printf("read id is default.");
    return;
  }
  kx_lpm_handler_t h = app_handler.load();
  if (h) h(id);
  printf("read id is %d, event %s.\n", int(id), name);
}

}  // namespace kx_lpm

using namespace kx_lpm;

extern "C" {

int32_t KX_Lpm_Init(kx_lpm_handler_t handler) {
  app_handler = handler;
  if (monitor_running) return 0;  // the running monitor now calls the new handler
  struct stat st;
  if (plat_stat(kEventPipe, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    if (plat_mkfifo(kEventPipe, 0777) != 0 && errno != EEXIST) {
      printf("Failed to Create Pipe, errno:%d", errno);
      return -1;
    }
  }
  // Open for reading and writing, so that the pipe never reports end of file.
  int fd = plat_open(kEventPipe, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    printf("Open Pipe File %s Failed, errno:%d", kEventPipe, errno);
    return -1;
  }
  monitor_running = true;
  if (!Thread_start(monitor_loop, reinterpret_cast<void*>(intptr_t(fd)))) {
    monitor_running = false;
    close(fd);
    printf("Failed to Create Pthread, errno:%d", errno);
    return -1;
  }
  return 0;
}

int32_t KX_Posix_Timer_Enable(timer_t* timer_id, kx_timer_callback_t callback, int32_t value,
                              int32_t seconds, int32_t periodic) {
  if (!timer_id || !callback) {
    printf("Posix Time Param is NUll.");
    return -1;
  }
  if (periodic > 1 || periodic < 0) {
    printf("Param timer_id is Invalid, peridic");
    return -1;
  }
  if (!plat_is_device() && !alarm_note_said.exchange(true)) {
    printf("alarm timer: the boot-time clock stands in for the alarm clock in this build\n");
  }
  struct sigevent ev;
  memset(&ev, 0, sizeof ev);
  ev.sigev_notify = SIGEV_THREAD;
  ev.sigev_notify_function = callback;
  ev.sigev_value.sival_int = value;
  if (plat_timer_create(CLOCK_BOOTTIME_ALARM, &ev, timer_id) != 0) {
    printf("Failed to Create Timer, errno:%d", errno);
    return -1;
  }
  struct itimerspec its;
  memset(&its, 0, sizeof its);
  its.it_value.tv_sec = seconds;
  if (periodic == 1) its.it_interval.tv_sec = seconds;
  if (plat_timer_settime(*timer_id, 0, &its, nullptr) != 0) {
    printf("Failed to Settime, errno:%d", errno);
    return -1;
  }
  return 0;
}

int32_t KX_Posix_Timer_Disable(timer_t timer_id) { return timer_delete(timer_id); }

int32_t KX_Autosleep_Enable(void) {
  usb_lock_check();
  return write_autosleep("mem");
}

}  // extern "C"
