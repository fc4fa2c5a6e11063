// The crash log: the fault handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT, and the
// alternate signal stacks it runs on.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>

namespace iot_core {

// Largest crash log kept: a bigger one is moved aside at the next start (see crash_log_install).
constexpr int64_t kCrashLogCap = 64 * 1024;
// The crash log and the one older copy kept beside it.
constexpr const char* kCrashLogPath = "/iot/log/iot_seg.txt";
constexpr const char* kCrashLogOldPath = "/iot/log/iot_seg.txt.1";
// Size of the alternate signal stack of each thread.
constexpr size_t kAltStackSize = 64 * 1024;

// Prepares everything the fault handler needs and installs it: the crash log opened for
// appending (first moved to kCrashLogOldPath when it is over kCrashLogCap), the time base, the
// stack walker loaded, an alternate signal stack for the calling thread, and the handler for the
// five fault signals. May run again (tests).
void crash_log_install();
// The ctime text of t ("Thu Jan  1 00:00:00 1970\n"), local time being utc_offset seconds ahead
// of UTC, formatted without the C library (it runs inside the fault handler). out holds 26
// bytes at least; returns the length written (25), with a terminating zero.
size_t crash_ctime(int64_t t, int32_t utc_offset, char* out);
// The box's clock in seconds as the fault handler reads it: from the time base and the uptime,
// with no lock taken.
int64_t crash_clock_now();

// An alternate signal stack for the calling thread for as long as the object lives, so that the
// fault handler also runs when the thread's own stack is used up. An alternate stack that is
// already set and big enough (a sanitizer's) is kept; otherwise buf is used and the previous
// setting comes back when the object ends.
class AltSignalStack {
 public:
  AltSignalStack(void* buf, size_t size);
  ~AltSignalStack();
  AltSignalStack(const AltSignalStack&) = delete;
  AltSignalStack& operator=(const AltSignalStack&) = delete;

 private:
  bool installed_ = false;
  void* old_sp_ = nullptr;
  size_t old_size_ = 0;
  int old_flags_ = 0;
};

}  // namespace iot_core
