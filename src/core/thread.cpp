// Threading primitives: every thread, mutex and condition of the system is made here.
// Waits are relative durations on the monotonic clock (through the platform layer), so a wall
// clock that jumps (it reads 1970 until SNTP sets it) never shortens or stretches a time-out.
#include <cerrno>
#include <cstdlib>
#include <new>
#include <pthread.h>

#include "core/crash.h"
#include "core/core.h"
#include "platform/platform.h"

struct cond_type_struct {
  pthread_cond_t cond;
  pthread_mutex_t mutex;
};

namespace {
constexpr size_t kThreadStack = 2 * 1024 * 1024;

struct ThreadStart {
  thread_fn fn;
  void* arg;
};

// Every thread runs its function with an alternate signal stack at the top of its own stack, so
// that the fault handler can log a thread whose stack is used up (the stack grows away from it).
void* thread_main(void* p) {
  ThreadStart start = *static_cast<ThreadStart*>(p);
  delete static_cast<ThreadStart*>(p);
  alignas(16) char alt_stack[iot_core::kAltStackSize];
  iot_core::AltSignalStack alt(alt_stack, sizeof alt_stack);
  return start.fn(start.arg);
}

void unlock_on_cancel(void* m) { pthread_mutex_unlock(static_cast<pthread_mutex_t*>(m)); }
}

void Thread_set_name(const char* name) {
  if (!name) return;
  char cut[16];
  size_t n = 0;
  while (n < sizeof cut - 1 && name[n]) {
    cut[n] = name[n];
    ++n;
  }
  cut[n] = 0;
  pthread_setname_np(pthread_self(), cut);
}

extern "C" {

thread_type Thread_start(thread_fn fn, void* arg) {
  if (!fn) return nullptr;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, kThreadStack);
  auto* start = new (std::nothrow) ThreadStart{fn, arg};
  if (!start) {
    pthread_attr_destroy(&attr);
    return nullptr;
  }
  pthread_t t;
  int rc = pthread_create(&t, &attr, thread_main, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    return nullptr;
  }
  static_assert(sizeof(pthread_t) <= sizeof(thread_type), "pthread_t must fit a handle");
  return reinterpret_cast<thread_type>(t);
}

int32_t Thread_cancel(thread_type t) {
  if (!t) return -1;
  return pthread_cancel(reinterpret_cast<pthread_t>(t));
}

mutex_type Thread_create_mutex(int32_t* status) {
  auto* m = new (std::nothrow) pthread_mutex_t;
  int rc = m ? pthread_mutex_init(m, nullptr) : ENOMEM;
  if (status) *status = rc;
  if (rc != 0) {
    delete m;
    return nullptr;
  }
  return m;
}

int32_t Thread_lock_mutex(mutex_type m) {
  return m ? pthread_mutex_lock(static_cast<pthread_mutex_t*>(m)) : EINVAL;
}

int32_t Thread_unlock_mutex(mutex_type m) {
  return m ? pthread_mutex_unlock(static_cast<pthread_mutex_t*>(m)) : EINVAL;
}

int32_t Thread_destroy_mutex(mutex_type m) {
  if (!m) return EINVAL;
  auto* pm = static_cast<pthread_mutex_t*>(m);
  int rc = pthread_mutex_destroy(pm);
  delete pm;
  return rc;
}

cond_type Thread_create_cond(int32_t* status) {
  auto* c = new (std::nothrow) cond_type_struct;
  int rc = c ? plat_cond_init(&c->cond) : ENOMEM;
  if (rc == 0) rc = pthread_mutex_init(&c->mutex, nullptr);
  if (status) *status = rc;
  if (rc != 0) {
    delete c;
    return nullptr;
  }
  return c;
}

int32_t Thread_signal_cond(cond_type c) {
  if (!c) return EINVAL;
  pthread_mutex_lock(&c->mutex);
  int rc = pthread_cond_signal(&c->cond);
  pthread_mutex_unlock(&c->mutex);
  return rc;
}

int32_t Thread_wait_ms_cond(cond_type c, int32_t ms) {
  if (!c) return EINVAL;
  if (ms < 0) ms = 0;
  pthread_mutex_lock(&c->mutex);
  // A thread cancelled inside the wait (the links stop their threads so) must not leave the
  // condition's mutex locked behind it.
  int rc;
  pthread_cleanup_push(unlock_on_cancel, &c->mutex);
  rc = plat_cond_wait_ms(&c->cond, &c->mutex, uint32_t(ms));
  pthread_cleanup_pop(0);
  pthread_mutex_unlock(&c->mutex);
  return rc;
}

}  // extern "C"

int32_t Thread_wait_ms_cond_unless(cond_type c, int32_t ms, bool (*ready)(void*), void* arg) {
  if (!c) return EINVAL;
  if (ms < 0) ms = 0;
  pthread_mutex_lock(&c->mutex);
  int rc = 0;
  if (!ready || !ready(arg)) {
    pthread_cleanup_push(unlock_on_cancel, &c->mutex);
    rc = plat_cond_wait_ms(&c->cond, &c->mutex, uint32_t(ms));
    pthread_cleanup_pop(0);
  }
  pthread_mutex_unlock(&c->mutex);
  return rc;
}

extern "C" {

int32_t Thread_wait_cond(cond_type c, int32_t seconds) {
  if (seconds < 0) seconds = 0;
  if (seconds > 2000000) seconds = 2000000;  // keeps the millisecond value inside 32 bits
  return Thread_wait_ms_cond(c, seconds * 1000);
}

int32_t Thread_destroy_cond(cond_type c) {
  if (!c) return EINVAL;
  pthread_cond_destroy(&c->cond);
  pthread_mutex_destroy(&c->mutex);
  delete c;
  return 0;
}

}  // extern "C"
