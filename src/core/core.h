// The runtime core's face, below every other folder: with the exported runtime (iot/core.h:
// logging, codecs, FIFO, CRC, threads, system services, the modem's AT channel, the
// device-operations table's forwarders) the AT channel's lock and reply collector
// (core/at_channel.h), the whole-file writers, the stored receive callbacks, the version texts,
// the user signals' handling, the crash log's refresh and the threading primitives beyond the
// exported ones.
#pragma once
#include <cstdint>

#include "core/at_channel.h"
#include "core/board.h"
#include "core/byteorder.h"
#include "iot/core.h"

extern "C" {
// Callbacks stored by the registration slots; the receiving subsystems call them for every
// message or validated frame they receive (null until registered).
extern mqtt_recv_cb_t mqtt_callback;
extern data_recv_cb_t bluetooth_recv_cb;
extern data_recv_cb_t GD32_recv_cb;
extern data_recv_cb_t ecu_recv_cb;
}

namespace iot_core {
// The version texts.
extern const char* const kAppVersion;
extern const char* const kSdkVersion;
// Does what SIGUSR1 and SIGUSR2 asked since the last call (their handlers only note them): the
// line of each, and for SIGUSR2 both log families at level 2, type 0. Runs first in every
// supervisor pass.
void act_on_user_signals();
// The library load type for the path the loader started: 1 (first copy), 2 (second), 0.
int32_t load_type_for(const char* path);
// Forgets the registered table and the loader callbacks (for tests of a fresh entry).
void reset_for_tests();
// Refreshes the time base the handler reads (the box's clock against its uptime, and the local
// time offset) and reopens the crash log when it could not be opened before. The supervisor
// calls it on every pass.
void crash_log_refresh();

// ---- whole-file writes ----
// Writes data to path through a temporary file in the same folder (created with mode), flushed and
// synced, then renamed over path. Returns 1 on success; on failure path is untouched and the
// temporary file removed. The settings file and its last good copy are rewritten so.
int32_t write_file_atomic(const char* path, const char* tmp_path, const void* data,
                          int32_t length, int mode = 0600);
// The same with the temporary file path + ".tmp"; for the small state files beside the settings
// (tag files, the USB mode file, the pending update), which other tools read: mode 0644.
int32_t replace_file(const char* path, const void* data, int32_t length, int mode = 0644);
}  // namespace iot_core

// ---- threading primitives beyond the exported ones ----
// Waits on c for up to ms milliseconds unless ready(arg) already holds. ready is evaluated under
// the condition's own mutex, which Thread_signal_cond also takes, so a change published before
// the signal is never missed between the check and the wait (a plain Thread_wait_ms_cond would
// sleep through it: a signal with no waiter is lost). Returns 0 when ready or signalled, the
// time-out code otherwise.
int32_t Thread_wait_ms_cond_unless(cond_type c, int32_t ms, bool (*ready)(void*), void* arg);

// Names the calling thread (at most 15 characters are kept), so that a technician's `top -H` or
// `ps -T` on the box, and the kernel's per-thread counters, tell the box's threads apart.
void Thread_set_name(const char* name);
