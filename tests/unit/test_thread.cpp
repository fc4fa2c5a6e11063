// Threading primitives: detached threads with a large stack, plain mutexes, and conditions whose
// timed waits end on a signal or after the time-out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <pthread.h>
#include <thread>

#include "core/core.h"
#include "iot_api.h"
#include "platform/platform.h"

namespace {

using Clock = std::chrono::steady_clock;

double elapsed_ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

// Waits on the monotonic clock are divided by IOT_TIME_SCALE (1 unless a test run sets it).
double host_ms(double box_ms) { return box_ms / plat_time_scale(); }

TEST(ThreadCond, WaitWithoutSignalTimesOutAfterTwoSeconds) {
  int32_t st = -1;
  cond_type c = Thread_create_cond(&st);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(st, 0);
  auto t0 = Clock::now();
  EXPECT_EQ(Thread_wait_cond(c, 2), THREAD_TIMEOUT);
  double ms = elapsed_ms(t0);
  EXPECT_GE(ms, host_ms(2000) - 5);
  EXPECT_LT(ms, host_ms(2000) + 500);
  Thread_destroy_cond(c);
}

TEST(ThreadCond, MillisecondWaitTimesOut) {
  int32_t st = -1;
  cond_type c = Thread_create_cond(&st);
  ASSERT_NE(c, nullptr);
  auto t0 = Clock::now();
  EXPECT_EQ(Thread_wait_ms_cond(c, 100), THREAD_TIMEOUT);
  double ms = elapsed_ms(t0);
  EXPECT_GE(ms, host_ms(100) - 2);
  EXPECT_LT(ms, host_ms(100) + 400);
  Thread_destroy_cond(c);
}

// A signal given while nobody waits is lost, so the signaller repeats it until the waiter is
// through; the waiter must return 0 long before its time-out.
TEST(ThreadCond, SignalledWaitReturnsPromptly) {
  int32_t st = -1;
  cond_type c = Thread_create_cond(&st);
  ASSERT_NE(c, nullptr);
  std::atomic<bool> woke{false};
  std::thread signaller([&] {
    while (!woke.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      Thread_signal_cond(c);
    }
  });
  auto t0 = Clock::now();
  int32_t rc = Thread_wait_cond(c, 10);
  double ms = elapsed_ms(t0);
  woke = true;
  signaller.join();
  EXPECT_EQ(rc, 0);
  EXPECT_LT(ms, 1000.0);
  Thread_destroy_cond(c);
}

TEST(ThreadCond, SignalWithoutWaiterIsLost) {
  int32_t st = -1;
  cond_type c = Thread_create_cond(&st);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(Thread_signal_cond(c), 0);
  EXPECT_EQ(Thread_wait_ms_cond(c, 50), THREAD_TIMEOUT);
  Thread_destroy_cond(c);
}

struct StartProbe {
  std::atomic<int> runs{0};
  void* seen_arg = nullptr;
  size_t stack = 0;
  bool detached = false;
  cond_type done = nullptr;
};

void* probe_entry(void* arg) {
  auto* p = static_cast<StartProbe*>(arg);
  p->seen_arg = arg;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &p->stack);
    int state = 0;
    pthread_attr_getdetachstate(&attr, &state);
    p->detached = state == PTHREAD_CREATE_DETACHED;
    pthread_attr_destroy(&attr);
  }
  p->runs.fetch_add(1);
  // Keep signalling until the starter has seen it (a signal without a waiter is lost).
  while (p->runs.load() == 1) {
    Thread_signal_cond(p->done);
    plat_sleep_ms(5);
  }
  p->runs.store(3);  // its last touch of the probe
  return nullptr;
}

TEST(ThreadStart, RunsTheFunctionDetachedWithItsArgumentAndALargeStack) {
  StartProbe probe;
  int32_t st = -1;
  probe.done = Thread_create_cond(&st);
  ASSERT_NE(probe.done, nullptr);
  thread_type t = Thread_start(probe_entry, &probe);
  ASSERT_NE(t, nullptr);
  auto t0 = Clock::now();
  while (probe.runs.load() == 0 && elapsed_ms(t0) < 5000) Thread_wait_ms_cond(probe.done, 100);
  ASSERT_EQ(probe.runs.load(), 1);
  EXPECT_EQ(probe.seen_arg, &probe);
  EXPECT_GE(probe.stack, size_t(2) * 1024 * 1024);
  EXPECT_TRUE(probe.detached);
  probe.runs = 2;  // lets the thread end
  while (probe.runs.load() != 3) plat_sleep_ms(5);
  Thread_destroy_cond(probe.done);
}

TEST(ThreadStart, RefusesAnEmptyFunction) { EXPECT_EQ(Thread_start(nullptr, nullptr), nullptr); }

void* blocked_entry(void* arg) {
  auto* running = static_cast<std::atomic<int>*>(arg);
  running->store(1);
  for (;;) plat_sleep_ms(1000);  // a cancellation point, as in the reader and poller loops
  return nullptr;
}

#if defined(__SANITIZE_ADDRESS__)
#define IOT_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define IOT_UNDER_ASAN 1
#endif
#endif

TEST(ThreadStart, StartedThreadCanBeCancelled) {
#ifdef IOT_UNDER_ASAN
  // AddressSanitizer reports a false stack overflow when a cancelled thread is torn down
  // (google/sanitizers#1399).
  GTEST_SKIP() << "thread cancellation is not supported under AddressSanitizer";
#endif
  static std::atomic<int> running{0};
  thread_type t = Thread_start(blocked_entry, &running);
  ASSERT_NE(t, nullptr);
  while (running.load() == 0) plat_sleep_ms(5);
  EXPECT_EQ(Thread_cancel(t), 0);
  EXPECT_EQ(Thread_cancel(nullptr), -1);
  plat_sleep_ms(50);  // the thread ends at its next cancellation point
}

void* waiting_entry(void* arg) {
  auto* c = static_cast<cond_type>(arg);
  Thread_wait_cond(c, 100);
  return nullptr;
}

TEST(ThreadCond, CancelledWaiterLeavesTheConditionUsable) {
#ifdef IOT_UNDER_ASAN
  GTEST_SKIP() << "thread cancellation is not supported under AddressSanitizer";
#endif
  int32_t status = -1;
  cond_type c = Thread_create_cond(&status);
  ASSERT_EQ(status, 0);
  thread_type t = Thread_start(waiting_entry, c);
  ASSERT_NE(t, nullptr);
  plat_sleep_ms(50);  // the waiter is inside its wait
  EXPECT_EQ(Thread_cancel(t), 0);
  plat_sleep_ms(50);
  // a signal after the cancel must not block on a mutex the cancelled thread kept
  std::atomic<bool> done{false};
  std::thread signaller([&] {
    Thread_signal_cond(c);
    done = true;
  });
  for (int i = 0; i < 100 && !done; i++) plat_sleep_ms(10);
  EXPECT_TRUE(done.load());
  if (done) {
    signaller.join();
  } else {
    signaller.detach();
  }
}

TEST(ThreadMutex, SerialisesTwoThreads) {
  int32_t st = -1;
  mutex_type m = Thread_create_mutex(&st);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(st, 0);
  uint32_t counter = 0;  // plain: only the mutex protects it
  auto work = [&] {
    for (int i = 0; i < 200000; ++i) {
      Thread_lock_mutex(m);
      counter = counter + 1;
      Thread_unlock_mutex(m);
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(counter, 400000u);
  EXPECT_EQ(Thread_destroy_mutex(m), 0);
}

TEST(ThreadMutex, IsNotRecursive) {
  int32_t st = -1;
  mutex_type m = Thread_create_mutex(&st);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(Thread_lock_mutex(m), 0);
  // An ordinary mutex held by this thread cannot be taken again.
  EXPECT_NE(pthread_mutex_trylock(static_cast<pthread_mutex_t*>(m)), 0);
  EXPECT_EQ(Thread_unlock_mutex(m), 0);
  EXPECT_EQ(Thread_destroy_mutex(m), 0);
}

}  // namespace

namespace {
bool flag_set(void* arg) { return static_cast<std::atomic<bool>*>(arg)->load(); }
}  // namespace

TEST(ThreadCond, WaitUnlessReadyDoesNotSleepThroughAnEarlierSignal) {
  int32_t status = -1;
  cond_type c = Thread_create_cond(&status);
  ASSERT_EQ(status, 0);
  std::atomic<bool> ready{true};
  // The state changed and its signal went out before the waiter got to its wait: no waiting.
  Thread_signal_cond(c);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Thread_wait_ms_cond_unless(c, 2000, flag_set, &ready), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  // Not ready: it waits its time-out, or until signalled.
  ready = false;
  EXPECT_EQ(Thread_wait_ms_cond_unless(c, 50, flag_set, &ready), THREAD_TIMEOUT);
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ready = true;
    Thread_signal_cond(c);
  });
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Thread_wait_ms_cond_unless(c, 5000, flag_set, &ready), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2000));
  t.join();
  Thread_destroy_cond(c);
}
