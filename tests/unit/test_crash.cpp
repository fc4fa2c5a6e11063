// The crash log: every fault signal is logged and ends the box with status 1, also when the
// faulting thread's stack is used up or another thread holds a lock the C library or the clock
// needs; the log is capped; the time of the header is formatted without the C library.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "core/crash.h"
#include "iot_api.h"
#include "platform/platform.h"
#include "testroot.h"
#include "core/core.h"

namespace {

const char* const kVersionLine = "\n--- DX413.R22Q.v1.2.2.1.2023.11.21 ---\n";
const std::string kLog = "/iot/log/iot_seg.txt";

// Runs body in a child process that installs the handler first, and returns its wait status.
// The child's alarm ends a child that hangs (the fault this guards against), so that a test
// fails instead of blocking: the handler's own watchdog is longer than this one's.
int run_child(void (*body)()) {
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    alarm(5);
    init_platform_sig();
    body();
    _exit(77);  // the body was to crash
  }
  int status = -1;
  waitpid(pid, &status, 0);
  return status;
}

// The crash entries of the log after offset: (signal line, number of stack lines) of each.
struct Entry {
  int sig;
  int frames;
};
std::vector<Entry> entries(const std::string& log) {
  std::vector<Entry> out;
  size_t pos = 0;
  while ((pos = log.find(kVersionLine, pos)) != std::string::npos) {
    size_t sig = log.find("--- sig_num:", pos);
    size_t entry = log.find("--- sigsegv_handler ---entry---\n", pos);
    size_t end = log.find("--- sigsegv_handler ---end---\n", pos);
    if (sig == std::string::npos || entry == std::string::npos || end == std::string::npos) break;
    std::string stack = log.substr(entry, end - entry);
    out.push_back({atoi(log.c_str() + sig + 12), int(std::count(stack.begin(), stack.end(), '\n')) - 1});
    pos = end;
  }
  return out;
}

void raise_segv() { raise(SIGSEGV); }
void raise_bus() { raise(SIGBUS); }
void raise_ill() { raise(SIGILL); }
void raise_fpe() { raise(SIGFPE); }
void call_abort() { abort(); }
volatile uintptr_t g_bad_address = 16;  // in the unmapped first page, not null (UBSan checks that)
void bad_write() { *reinterpret_cast<volatile int*>(g_bad_address) = 1; }

// The handler, the signal trampoline and the faulting function. The 32-bit ARM unwinder stops
// at the trampoline: there the walk holds the handler and the trampoline only.
#if defined(__arm__)
constexpr int kMinFaultFrames = 2;
#else
constexpr int kMinFaultFrames = 3;
#endif

TEST(Crash, EveryFaultSignalIsLoggedAndEndsWithStatusOne) {
  testroot::mkdirs("/iot/log");
  struct Case {
    const char* name;
    void (*body)();
    int sig;
  } cases[] = {{"SIGSEGV raised", raise_segv, SIGSEGV}, {"bad write", bad_write, SIGSEGV},
               {"SIGBUS", raise_bus, SIGBUS},           {"SIGILL", raise_ill, SIGILL},
               {"SIGFPE", raise_fpe, SIGFPE},           {"abort", call_abort, SIGABRT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = testroot::read_file(kLog).size();
    int status = run_child(c.body);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::string log = testroot::read_file(kLog).substr(before);
    auto e = entries(log);
    ASSERT_EQ(e.size(), 1u) << log;
    EXPECT_EQ(e[0].sig, c.sig) << log;
    EXPECT_GE(e[0].frames, kMinFaultFrames) << log;
    EXPECT_LE(e[0].frames, 20) << log;
  }
}

// ---- a thread whose stack is used up --------------------------------------------------------

volatile bool g_deeper = true;  // always: the recursion ends only at the end of the stack

int recurse(volatile char* prev, int depth) {
  volatile char frame[512];
  frame[0] = char(depth);
  if (prev) frame[1] = prev[0];
  if (!g_deeper) return frame[1];
  return recurse(frame, depth + 1) + frame[1];
}

void* overflow_thread(void*) {
  recurse(nullptr, 0);
  return nullptr;
}

void overflow_in_a_thread() {
  Thread_start(overflow_thread, nullptr);
  pause();
}

void overflow_on_the_main_thread() { recurse(nullptr, 0); }

TEST(Crash, AStackOverflowIsLogged) {
  testroot::mkdirs("/iot/log");
  struct Case {
    const char* name;
    void (*body)();
  } cases[] = {{"a started thread", overflow_in_a_thread},
               {"the installing thread", overflow_on_the_main_thread}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = testroot::read_file(kLog).size();
    int status = run_child(c.body);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    auto e = entries(testroot::read_file(kLog).substr(before));
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].sig, SIGSEGV);
    EXPECT_GE(e[0].frames, 1);
  }
}

// ---- a fault while another thread holds a lock ----------------------------------------------

std::atomic<bool> g_locked{false};

void* hold_stdout(void*) {
  flockfile(stdout);
  g_locked = true;
  pause();
  return nullptr;
}

// Another thread holds the lock of standard output: the handler neither prints nor flushes.
void fault_while_stdout_is_locked() {
  printf("pending console text");  // a flush would need the lock
  Thread_start(hold_stdout, nullptr);
  while (!g_locked) usleep(1000);
  raise(SIGSEGV);
}

void* read_the_clock(void*) {
  for (;;) plat_time(nullptr);
  return nullptr;
}

// The fault hits a thread inside the box's clock (which holds the clock's lock most of the time):
// the handler does not read the clock through it.
void fault_inside_the_clock() {
  pthread_t t;
  pthread_create(&t, nullptr, read_the_clock, nullptr);
  usleep(20000);
  pthread_kill(t, SIGSEGV);
  pause();
}

TEST(Crash, AFaultUnderAHeldLockIsLoggedAndDoesNotHang) {
  testroot::mkdirs("/iot/log");
  struct Case {
    const char* name;
    void (*body)();
    int runs;
  } cases[] = {{"stdout locked", fault_while_stdout_is_locked, 1},
               {"inside the clock", fault_inside_the_clock, 8}};
  for (const auto& c : cases) {
    for (int i = 0; i < c.runs; i++) {
      SCOPED_TRACE(std::string(c.name) + " run " + std::to_string(i));
      size_t before = testroot::read_file(kLog).size();
      int status = run_child(c.body);
      ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
      EXPECT_EQ(WEXITSTATUS(status), 1);
      EXPECT_EQ(entries(testroot::read_file(kLog).substr(before)).size(), 1u);
    }
  }
}

// ---- the cap ----------------------------------------------------------------------------------

TEST(Crash, TheLogIsCapped) {
  const std::string old_copy = "/iot/log/iot_seg.txt.1";
  struct Case {
    size_t size;
    bool moved;
  } cases[] = {{1000, false}, {size_t(iot_core::kCrashLogCap), false},
               {size_t(iot_core::kCrashLogCap) + 1, true}, {3 * size_t(iot_core::kCrashLogCap), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string earlier(c.size, 'x');
    testroot::write_file(kLog, earlier);
    testroot::write_file(old_copy, "older");
    int status = run_child(raise_segv);
    ASSERT_TRUE(WIFEXITED(status));
    std::string log = testroot::read_file(kLog);
    EXPECT_EQ(entries(log).size(), 1u);
    if (c.moved) {
      EXPECT_EQ(testroot::read_file(old_copy), earlier);  // one older copy, the one before dropped
      EXPECT_LT(log.size(), 4096u);
    } else {
      EXPECT_EQ(testroot::read_file(old_copy), "older");
      EXPECT_EQ(log.compare(0, earlier.size(), earlier), 0);
    }
  }
  // A crash loop keeps each of the two files within the cap and one entry, and the entries of
  // the last crashes are all there.
  testroot::write_file(kLog, "");
  testroot::write_file(old_copy, "");
  // Entries differ in size from build to build (frames, mappings): the loop runs to half as far
  // again past the cap, counted in first entries.
  ASSERT_TRUE(WIFEXITED(run_child(raise_segv)));
  const size_t one = testroot::read_file(kLog).size();
  ASSERT_GT(one, 0u);
  const size_t crashes = size_t(iot_core::kCrashLogCap) * 3 / 2 / one + 1;
  for (size_t i = 1; i < crashes; i++) ASSERT_TRUE(WIFEXITED(run_child(raise_segv)));
  std::string log = testroot::read_file(kLog), older = testroot::read_file(old_copy);
  EXPECT_GT(older.size(), 0u);  // the loop went past the cap
  EXPECT_LE(log.size(), size_t(iot_core::kCrashLogCap) + one);
  EXPECT_LE(older.size(), size_t(iot_core::kCrashLogCap) + one);
  EXPECT_GE(entries(log).size() + entries(older).size(), size_t(iot_core::kCrashLogCap / one));
}

// ---- the header's time ------------------------------------------------------------------------

TEST(Crash, HeaderTimeMatchesTheCLibrary) {
  const int64_t times[] = {0,          59,         86399,      86400,     951782400 /* 2000-02-29 */,
                           1700000000, 2147483647, 2147483648, 4102444800 /* 2100-01-01 */,
                           -1,         253402300799 /* 9999-12-31 */};
  const int32_t offsets[] = {0, 3600, -5 * 3600, 8 * 3600 + 1800};
  for (int64_t t : times) {
    for (int32_t off : offsets) {
      time_t shifted = time_t(t + off);
      struct tm tm;
      ASSERT_NE(gmtime_r(&shifted, &tm), nullptr);
      char want[64];
      asctime_r(&tm, want);
      char got[32];
      EXPECT_EQ(iot_core::crash_ctime(t, off, got), strlen(want)) << t << " " << off;
      EXPECT_STREQ(got, want) << t << " " << off;
    }
  }
}

TEST(Crash, HeaderClockFollowsTheBoxClock) {
  init_platform_sig();
  struct timeval tv = {1700000000, 0};
  ASSERT_EQ(plat_settimeofday(&tv), 0);
  iot_core::crash_log_refresh();
  int64_t now = iot_core::crash_clock_now();
  EXPECT_GE(now, 1700000000);
  EXPECT_LE(now, 1700000000 + 5);
}

}  // namespace
