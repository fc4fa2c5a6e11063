// The modem's AT channel: one command and its reply at a time on the modem's AT port, below
// every subsystem (the modem's queries and NV checks use it, and so do the restart's and the
// power-off's fall-backs on the modem's own reset and power-off). The exported exchanges,
// exec_at and exec_at_timeout, are declared in iot/core.h; this header adds the channel's lock,
// the exchange with its outcome, and the reply collector split from the port's I/O (the fuzz
// targets and the tests reach it here).
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/board.h"

namespace iot_core {

// The AT port as the device knows it.
constexpr const char* kAtDevice = board::kAtPort;
// Silence that ends an exchange, in seconds.
constexpr int32_t kAtSilenceSeconds = 2;

// Creates the AT channel lock once (later calls leave it in place). true when it exists.
bool at_channel_create_lock();
// true once the AT channel lock exists.
bool at_channel_ready();

// Writes len bytes to the AT port's fd (non-blocking) whole: true when all went. The port has more
// than one writer (the SDK's own sender takes no lock), and a non-blocking write that meets
// another writer fails at once although the line has room, as does one on a full line until the
// modem reads: such a write waits for room (a second at most each time) and goes on.
bool at_write_whole(int fd, const char* data, size_t len);

// ---- collecting one reply (no I/O) -----------------------------------------------------------
// The reply to a command is collected chunk by chunk into the caller's buffer, which always stays
// NUL-terminated inside its size (a reply that fills it is cut one byte short). The reply is whole
// once a line holding a final result code has come ("OK", "ERROR", "+CME ERROR: ...",
// "+CMS ERROR: ..."); until then every chunk is kept, however the modem split it and whatever line
// noise came with it. Unsolicited result codes ("RING", "+CREG: 1", "+QIND...") that arrive before
// or inside the reply are taken out again, with the empty line before them, so that the echo of
// the command stays at the start of the buffer and the reply right behind it (up to
// kAtMaxDropped bytes of them: a modem that sends nothing else fills the buffer and so ends the
// exchange). A full buffer ends the exchange too.
constexpr int32_t kAtMaxDropped = 512;
struct AtCollector {
  const char* cmd;     // the command as sent
  uint32_t echo_len;   // length of the modem's echo of the command (the text less its last 3)
  char* buf;           // the caller's reply buffer
  int32_t size;        // usable size of the buffer, the terminator included (never negative)
  int32_t fill;        // where the next chunk is read to (buf[fill] is the terminator)
  int32_t scan;        // start of the first line not yet looked at
  int32_t dropped;     // bytes of unsolicited result codes taken out so far
  bool whole;          // the final result code has come
};
void at_collect_begin(AtCollector* c, const char* cmd, char* buf, int32_t size);
// Space left for the next read: c->buf + c->fill, at_collect_room(c) bytes.
int32_t at_collect_room(const AtCollector* c);
// Takes the n bytes just read at c->buf + c->fill (1 <= n <= room). true when the exchange goes
// on (no final result code yet and room left in the buffer).
bool at_collect_take(AtCollector* c, int32_t n);

// One exchange as exec_at_timeout makes it (seconds of silence end it, log_silence logs each such
// end); *whole (when given) tells whether the reply ended with its final result code or filled
// the buffer (false when silence ended it, or the port failed).
int32_t at_exchange(const char* cmd, char* reply, int32_t size, int32_t seconds, bool log_silence,
                    bool* whole);

}  // namespace iot_core
