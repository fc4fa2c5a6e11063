// Threading primitives beyond the exported ones.
#pragma once
#include <cstdint>

#include "iot_api.h"

// Waits on c for up to ms milliseconds unless ready(arg) already holds. ready is evaluated under
// the condition's own mutex, which Thread_signal_cond also takes, so a change published before
// the signal is never missed between the check and the wait (a plain Thread_wait_ms_cond would
// sleep through it: a signal with no waiter is lost). Returns 0 when ready or signalled, the
// time-out code otherwise.
int32_t Thread_wait_ms_cond_unless(cond_type c, int32_t ms, bool (*ready)(void*), void* arg);

// Names the calling thread (at most 15 characters are kept), so that a technician's `top -H` or
// `ps -T` on the box, and the kernel's per-thread counters, tell the box's threads apart.
void Thread_set_name(const char* name);
