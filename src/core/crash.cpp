// The crash log. The fault handler runs in a process whose state is unknown (a lock of the
// clock, the C library's stdio or the memory allocator may be held by the faulting code), so it
// uses only what was prepared before: a descriptor of the crash log opened at installation, a
// time base read from atomics, text formatted by hand into its own buffer, plain descriptor
// writes, and the exit system call (no stdio flush: the console's buffered text is lost). It runs on an alternate signal stack, so that a thread whose own stack is
// used up is logged as well. A watchdog alarm ends the process should the stack walk itself
// block.
#include "core/crash.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/core.h"
#include "platform/platform.h"

namespace iot_core {
namespace {

constexpr int kMaxFrames = 20;
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// An alternate stack already set (by a sanitizer) is kept when it has at least this size.
constexpr size_t kMinAltStack = 32 * 1024;
// Seconds the handler may take before the default action of SIGALRM ends the process.
constexpr unsigned kWatchdogSeconds = 10;

std::atomic<int> g_crash_fd{-1};
// The box's clock in milliseconds minus its uptime in milliseconds, and the local time offset.
std::atomic<int64_t> g_clock_base_ms{0};
std::atomic<int32_t> g_utc_offset{0};
std::atomic<bool> g_installed{false};
std::atomic<bool> g_crashing{false};
std::atomic<bool> g_main_stack_taken{false};
static_assert(std::atomic<int64_t>::is_always_lock_free, "the handler reads the time base");
static_assert(std::atomic<int>::is_always_lock_free, "the handler reads the descriptor");

// The alternate stack of the thread that installs the handler (the loader's thread).
alignas(16) char g_main_alt_stack[kAltStackSize];

// A text built by hand in a fixed buffer (async-signal-safe); what does not fit is cut.
class Text {
 public:
  void add(const char* s) {
    while (*s && n_ < sizeof buf_) buf_[n_++] = *s++;
  }
  void add(const char* s, size_t len) {
    for (size_t i = 0; i < len && n_ < sizeof buf_; i++) buf_[n_++] = s[i];
  }
  void dec(int64_t v) {
    char digits[24];
    size_t k = 0;
    uint64_t u = v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v);
    do {
      digits[k++] = char('0' + u % 10);
      u /= 10;
    } while (u);
    if (v < 0) add("-");
    while (k > 0) add(&digits[--k], 1);
  }
  void hex(uintptr_t v) {
    char digits[2 * sizeof v];
    size_t k = 0;
    do {
      digits[k++] = "0123456789abcdef"[v & 0xf];
      v >>= 4;
    } while (v);
    while (k > 0) add(&digits[--k], 1);
  }
  // Copies the text (cut to cap - 1) and a terminating zero into out; returns its length.
  size_t copy_to(char* out, size_t cap) const {
    size_t k = n_ < cap - 1 ? n_ : cap - 1;
    memcpy(out, buf_, k);
    out[k] = 0;
    return k;
  }
  void write_to(int fd) const {
    const char* p = buf_;
    size_t left = n_;
    while (left > 0) {
      ssize_t w = write(fd, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return;
      p += w;
      left -= size_t(w);
    }
  }

 private:
  char buf_[1024];
  size_t n_ = 0;
};

// The header of a crash entry: "\n--- VERSION ---\nCTIME --- SECONDS \n".
void add_header(Text* t) {
  int64_t now = crash_clock_now();
  char when[32];
  crash_ctime(now, g_utc_offset.load(), when);
  t->add("\n--- ");
  t->add(kAppVersion);
  t->add(" ---\n");
  t->add(when);
  t->add(" --- ");
  t->dec(now);
  t->add(" \n");
}

// Opens the crash log for appending; one over the cap is first moved to the older copy (the one
// before it is dropped), so that crashes in a loop cannot fill the disk.
void open_crash_log() {
  struct stat st;
  if (plat_stat(kCrashLogPath, &st) == 0 && st.st_size > kCrashLogCap)
    plat_rename(kCrashLogPath, kCrashLogOldPath);
  int fd = plat_open(kCrashLogPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  int old = g_crash_fd.exchange(fd);
  if (old >= 0 && old != fd) close(old);
}

void crash_handler(int sig, siginfo_t* info, void* ctx) {
  (void)ctx;
  // A second thread that faults meanwhile waits for the first to end the process.
  if (g_crashing.exchange(true)) {
    for (;;) pause();
  }
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGALRM, &dfl, nullptr);
  alarm(kWatchdogSeconds);
  int fd = g_crash_fd.load();
  if (fd >= 0) {
    Text head;
    add_header(&head);
    head.add("--- sig_num:");
    head.dec(sig);
    head.add(" code:");
    head.dec(info ? info->si_code : 0);
    head.add(" addr:0x");
    head.hex(info ? reinterpret_cast<uintptr_t>(info->si_addr) : 0);
    head.add(" ---\n--- sigsegv_handler ---entry---\n");
    head.write_to(fd);
    // One "%s\n" line per frame, written straight to the descriptor (nothing is allocated).
    void* frames[kMaxFrames];
    int n = backtrace(frames, kMaxFrames);
    if (n > 0) backtrace_symbols_fd(frames, n, fd);
    Text end;
    end.add("--- sigsegv_handler ---end---\n");
    end.write_to(fd);
  }
  // The exit system call itself: a sanitizer's _exit would flush stdio first, under its lock.
  syscall(SYS_exit_group, 1);
  _exit(1);
}

}  // namespace

size_t crash_ctime(int64_t t, int32_t utc_offset, char* out) {
  static const char kDays[] = "SunMonTueWedThuFriSat";
  static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  int64_t local = t + utc_offset;
  int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  int64_t secs = local - days * 86400;
  int64_t weekday = (days % 7 + 11) % 7;  // 1970-01-01 was a Thursday
  // Civil date from the day count (proleptic Gregorian calendar).
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t day = doy - (153 * mp + 2) / 5 + 1;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

  Text text;
  text.add(kDays + 3 * weekday, 3);
  text.add(" ");
  text.add(kMonths + 3 * (month - 1), 3);
  text.add(day < 10 ? "  " : " ");
  text.dec(day);
  const int64_t hms[] = {secs / 3600, secs / 60 % 60, secs % 60};
  for (int i = 0; i < 3; i++) {
    text.add(i == 0 ? " " : ":");
    if (hms[i] < 10) text.add("0");
    text.dec(hms[i]);
  }
  text.add(" ");
  text.dec(year);
  text.add("\n");
  return text.copy_to(out, 26);
}

int64_t crash_clock_now() { return (g_clock_base_ms.load() + plat_uptime_ms()) / 1000; }

void crash_log_refresh() {
  struct timeval tv;
  if (plat_gettimeofday(&tv) == 0) {
    int64_t wall_ms = int64_t(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
    g_clock_base_ms.store(wall_ms - plat_uptime_ms());
    time_t now = tv.tv_sec;
    struct tm tm;
    if (plat_localtime_r(&now, &tm)) g_utc_offset.store(int32_t(tm.tm_gmtoff));
  }
  if (g_installed.load() && g_crash_fd.load() < 0) open_crash_log();
}

void crash_log_install() {
  // backtrace() loads its unwinder on first use; do that now, not inside the fault handler.
  void* warm[2];
  backtrace(warm, 2);
  open_crash_log();
  crash_log_refresh();
  if (!g_main_stack_taken.exchange(true)) {
    // Kept for the life of the process (the installing thread runs the supervisor for ever).
    static AltSignalStack main_stack(g_main_alt_stack, sizeof g_main_alt_stack);
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = crash_handler;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  // A second fault inside the handler meets a blocked signal: the kernel ends the process.
  for (int sig : kFaultSignals) sigaddset(&sa.sa_mask, sig);
  for (int sig : kFaultSignals) sigaction(sig, &sa, nullptr);
  g_installed.store(true);
}

AltSignalStack::AltSignalStack(void* buf, size_t size) {
  stack_t cur;
  if (sigaltstack(nullptr, &cur) == 0 && !(cur.ss_flags & SS_DISABLE) && cur.ss_size >= kMinAltStack)
    return;
  stack_t ss;
  memset(&ss, 0, sizeof ss);
  ss.ss_sp = buf;
  ss.ss_size = size;
  stack_t old;
  memset(&old, 0, sizeof old);
  if (sigaltstack(&ss, &old) != 0) return;
  installed_ = true;
  old_sp_ = old.ss_sp;
  old_size_ = old.ss_size;
  old_flags_ = old.ss_flags;
}

AltSignalStack::~AltSignalStack() {
  if (!installed_) return;
  stack_t ss;
  memset(&ss, 0, sizeof ss);
  ss.ss_sp = old_sp_;
  ss.ss_size = old_size_;
  ss.ss_flags = old_flags_ & SS_DISABLE;
  sigaltstack(&ss, nullptr);
}

}  // namespace iot_core

extern "C" int32_t mlog_seg(int32_t header_flag, const char* fmt, ...) {
  using namespace iot_core;
  // Outside the fault handler: the crash log's descriptor when it is open, else the file opened
  // for this one write; an oversized log is moved aside first.
  crash_log_refresh();
  int fd = g_crash_fd.load();
  bool own = false;
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0 && st.st_size > kCrashLogCap) {
    open_crash_log();
    fd = g_crash_fd.load();
  }
  if (fd < 0) {
    fd = plat_open(kCrashLogPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    own = true;
  }
  if (fd < 0) return 0;
  Text text;
  if (header_flag > 0) add_header(&text);
  if (fmt) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n > 0) text.add(buf, size_t(n) < sizeof buf ? size_t(n) : sizeof buf - 1);
  }
  text.write_to(fd);
  if (own) close(fd);
  return 1;
}
