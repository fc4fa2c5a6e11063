// Platform low-power services. Outside the device build the seam runs the alarm timer on the
// boot-time clock (an alarm clock would program the host's wake-up alarm) and says so once.
#include "sdk/lpm/kx_lpm.h"

#include <fcntl.h>
#include <sys/select.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/core.h"
#include "platform/platform.h"

namespace kx_lpm {
namespace {

constexpr uint32_t kWaitS = 3;
using board::kUsbOnline;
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
    if (n <= 0) {
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      printf("Read Plm Event Falied, errno:%d", n < 0 ? errno : 0);
      monitor_running = false;
      return nullptr;
    }
    dispatch_event(buf, int32_t(n));
  }
}

// Switches autosleep on; -1 when the node is missing or the write fails.
int32_t autosleep_on(void) {
  switch (board::set_autosleep(true)) {
    case board::Write::kDone:
      return 0;
    case board::Write::kMissing:
      printf("Sysfs node '/sys/power/autosleep' does not exist!");
      break;
    case board::Write::kOpenFailed:
      printf("open sysfs node '/sys/power/autosleep' error!");
      break;
    case board::Write::kWriteFailed:
      printf("Failed to write '%s' to sysfs node '/sys/power/autosleep'!\n", "mem");
      break;
  }
  return -1;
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
  board::release_usb_wakeup();
}

// ---- alarm timers ----
// Each timer has a waiter thread of its own: the timer signals that thread (and no other), the
// thread takes the signal with sigwaitinfo and starts a new thread per expiry that runs the
// callback. Every thread is started with the runtime core's thread operation.
constexpr int32_t kMaxAlarms = 8;

struct alarm_slot_t {
  std::atomic<bool> used{false};
  std::atomic<bool> stop{false};
  timer_t id{};
  pid_t tid = 0;
  kx_timer_callback_t callback = nullptr;
  int32_t value = 0;
  int32_t seconds = 0;
  int32_t periodic = 0;
  int ready_fd = -1;  // the waiter writes its set-up result here
};
alarm_slot_t alarms[kMaxAlarms];

int alarm_signal(void) { return SIGRTMIN + 2; }

void* alarm_fire(void* arg) {
  auto* slot = static_cast<alarm_slot_t*>(arg);
  union sigval v;
  v.sival_int = slot->value;
  if (!slot->stop) slot->callback(v);
  return nullptr;
}

// Sets the timer up on this thread and reports 1 or 0 through the slot's pipe.
bool alarm_setup(alarm_slot_t* slot) {
  struct sigevent ev;
  memset(&ev, 0, sizeof ev);
  ev.sigev_notify = SIGEV_THREAD_ID;
  ev.sigev_signo = alarm_signal();
  ev.sigev_value.sival_ptr = slot;
  ev._sigev_un._tid = slot->tid;  // sigev_notify_thread_id
  if (plat_timer_create(CLOCK_BOOTTIME_ALARM, &ev, &slot->id) != 0) {
    printf("Failed to Create Timer, errno:%d", errno);
    return false;
  }
  struct itimerspec its;
  memset(&its, 0, sizeof its);
  its.it_value.tv_sec = slot->seconds;
  if (slot->periodic == 1) its.it_interval.tv_sec = slot->seconds;
  if (plat_timer_settime(slot->id, 0, &its, nullptr) != 0) {
    printf("Failed to Settime, errno:%d", errno);
    timer_delete(slot->id);
    return false;
  }
  return true;
}

void* alarm_waiter(void* arg) {
  auto* slot = static_cast<alarm_slot_t*>(arg);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, alarm_signal());
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  slot->tid = gettid();
  char ok = alarm_setup(slot) ? 1 : 0;
  ssize_t w;
  do {
    w = write(slot->ready_fd, &ok, 1);
  } while (w < 0 && errno == EINTR);
  if (!ok) return nullptr;  // the caller frees the slot
  for (;;) {
    siginfo_t si;
    int sig = sigwaitinfo(&set, &si);
    if (sig < 0 && errno == EINTR) continue;
    if (sig < 0 || slot->stop) break;
    if (!Thread_start(alarm_fire, slot)) printf("Failed to Create Pthread, errno:%d", errno);
  }
  slot->used = false;
  return nullptr;
}

bool start_alarm(timer_t* timer_id, kx_timer_callback_t callback, int32_t value,
                 int32_t seconds, int32_t periodic) {
  alarm_slot_t* slot = nullptr;
  for (auto& a : alarms) {
    bool expected = false;
    if (a.used.compare_exchange_strong(expected, true)) {
      slot = &a;
      break;
    }
  }
  if (!slot) {
    printf("Failed to Create Timer, errno:%d", EAGAIN);
    return false;
  }
  slot->stop = false;
  slot->callback = callback;
  slot->value = value;
  slot->seconds = seconds;
  slot->periodic = periodic;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    slot->used = false;
    return false;
  }
  slot->ready_fd = fds[1];
  char ok = 0;
  if (Thread_start(alarm_waiter, slot)) {
    ssize_t r;
    do {
      r = read(fds[0], &ok, 1);
    } while (r < 0 && errno == EINTR);
    if (r != 1) ok = 0;
  } else {
    printf("Failed to Create Pthread, errno:%d", errno);
  }
  close(fds[0]);
  close(fds[1]);
  if (!ok) {
    slot->used = false;
    return false;
  }
  *timer_id = slot->id;
  return true;
}

int32_t stop_alarm(timer_t id) {
  for (auto& a : alarms) {
    if (!a.used || a.stop || a.id != id) continue;
    a.stop = true;
    int32_t rc = timer_delete(id);
    // Wake the waiter so that it ends (the signal goes to that thread only).
    syscall(SYS_tgkill, getpid(), a.tid, alarm_signal());
    return rc;
  }
  return timer_delete(id);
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
  if (plat_stat(kEventPipe, &st) != 0) {
    if (plat_mkfifo(kEventPipe, 0777) != 0 && errno != EEXIST) {
      printf("Failed to Create Pipe, errno:%d", errno);
      return -1;
    }
  } else if (!S_ISFIFO(st.st_mode)) {
    printf("Failed to Create Pipe, errno:%d", EEXIST);  // another file holds its name
    return -1;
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
  return start_alarm(timer_id, callback, value, seconds, periodic) ? 0 : -1;
}

int32_t KX_Posix_Timer_Disable(timer_t timer_id) { return stop_alarm(timer_id); }

int32_t KX_Autosleep_Enable(void) {
  usb_lock_check();
  return autosleep_on();
}

}  // extern "C"
