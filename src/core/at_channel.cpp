// The AT channel: one command and its reply at a time on the modem's AT port.
//
// The port is opened for every command and closed after the reply. One lock, created at start-up
// by init_lte_common, serialises every exchange; nothing is sent before it exists.
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include "core/core.h"
#include "platform/platform.h"

namespace {

std::atomic<mutex_type> at_lock{nullptr};

// Reads that find nothing although the port reported data, in a row, before the exchange ends
// (a port that keeps reporting data it never delivers must not keep the thread spinning).
constexpr int32_t kMaxEmptyReads = 8;

// The channel lock for the length of one exchange.
class ChannelLock {
 public:
  ChannelLock() : m_(at_lock.load()) {
    if (m_) Thread_lock_mutex(m_);
  }
  ~ChannelLock() {
    if (m_) Thread_unlock_mutex(m_);
  }
  ChannelLock(const ChannelLock&) = delete;
  ChannelLock& operator=(const ChannelLock&) = delete;
  bool held() const { return m_ != nullptr; }

 private:
  mutex_type m_;
};

// The port for the length of one exchange.
class Port {
 public:
  Port() : fd_(plat_open(iot_core::kAtDevice, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {}
  ~Port() {
    if (fd_ >= 0) ::close(fd_);
  }
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Waits up to seconds for the port to become readable: true when it did.
bool wait_readable(int fd, int32_t seconds) {
  fd_set rfds;
  FD_ZERO(&rfds);
  FD_SET(fd, &rfds);
  struct timeval tv;
  tv.tv_sec = seconds < 0 ? 0 : seconds;
  tv.tv_usec = 0;
  return plat_select(fd + 1, &rfds, nullptr, nullptr, &tv) > 0;
}

// One exchange; the caller holds the channel lock.
int32_t exchange(const char* cmd, char* reply, int32_t size, int32_t seconds, bool log_silence,
                 const char* fn, bool* whole) {
  Port port;
  if (port.fd() < 0) {
    mlog(0, "%d/%s -- open[%s] failed\n", __LINE__, fn, iot_core::kAtDevice);
    return 0;
  }
  if (port.fd() >= FD_SETSIZE) {
    mlog(0, "%d/%s -- open[%s] failed\n", __LINE__, fn, iot_core::kAtDevice);
    return 0;
  }
  // Whatever the modem sent after the previous exchange ended is not a reply to this command.
  tcflush(port.fd(), TCIFLUSH);

  const size_t len = strlen(cmd);
  int32_t ret = iot_core::at_write_whole(port.fd(), cmd, len) ? int32_t(len) : -1;

  iot_core::AtCollector c;
  iot_core::at_collect_begin(&c, cmd, reply, size);
  int32_t empty_reads = 0;
  bool failed = false;
  while (iot_core::at_collect_room(&c) > 0) {
    if (!wait_readable(port.fd(), seconds)) {
      if (log_silence) mlog(0, "%d/%s --%s---\n", __LINE__, fn, cmd);
      break;
    }
    ssize_t n = ::read(port.fd(), c.buf + c.fill, size_t(iot_core::at_collect_room(&c)));
    if (n <= 0) {
      // Nothing after all: wait again. A port that has gone away (end of file, an I/O error)
      // ends the exchange, and the exchange has failed.
      bool transient = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
      if (!transient) {
        ret = int32_t(n);
        failed = true;
        break;
      }
      if (++empty_reads >= kMaxEmptyReads) break;
      continue;
    }
    empty_reads = 0;
    if (!iot_core::at_collect_take(&c, int32_t(n))) break;
  }
  // A reply that filled the buffer counts as whole too: what the buffer holds is its beginning,
  // as the modem sent it, only the end did not fit.
  if (whole) *whole = !failed && (c.whole || (c.size > 0 && c.fill >= c.size - 1));
  // The bytes of the reply kept in the buffer; without any, what was written (a silent modem).
  if (!failed && c.fill > 0) ret = c.fill;
  return ret;
}

int32_t locked_exchange(const char* cmd, char* reply, int32_t size, int32_t seconds,
                        bool log_silence, const char* fn, bool* whole) {
  if (whole) *whole = false;
  ChannelLock lock;
  if (!lock.held()) {
    mlog(0, "%d/%s -- no AT channel yet\n", __LINE__, fn);
    return 0;
  }
  if (!cmd || !reply) {
    mlog(0, "%d/%s --\n", __LINE__, fn);
    return 0;
  }
  return exchange(cmd, reply, size, seconds, log_silence, fn, whole);
}

// Unsolicited result codes the modem may send at any time, also in the middle of a reply.
constexpr const char* const kUnsolicited[] = {
    "RING",    "+CRING:", "+CREG:", "+CGREG:", "+CEREG:", "+CMTI:", "+CMT:",
    "+CDS:",   "+CBM:",   "+CLIP:", "+CUSD:",  "+CGEV:",  "+CIEV:", "+QIND",
    "+CTZV:",  "+NITZ",   "+PSUTTZ",
};

bool starts_with(const char* text, size_t len, const char* word) {
  size_t n = strlen(word);
  return len >= n && memcmp(text, word, n) == 0;
}

bool starts_with_nocase(const char* text, size_t len, const char* word, size_t n) {
  if (n == 0 || len < n) return false;
  for (size_t i = 0; i < n; i++)
    if (tolower(static_cast<unsigned char>(text[i])) != tolower(static_cast<unsigned char>(word[i])))
      return false;
  return true;
}

// The reply prefix of the command's own answer ("+CREG" of "AT+CREG?\r\n"): a line with it is
// the reply even when the same text also comes unsolicited.
void own_prefix(const char* cmd, const char** prefix, size_t* len) {
  const char* p = cmd;
  if ((p[0] == 'A' || p[0] == 'a') && (p[1] == 'T' || p[1] == 't')) p += 2;
  size_t n = strcspn(p, "=?\r\n");
  *prefix = p;
  *len = n;
}

enum class LineKind { kOther, kFinal, kUnsolicited };

// What one complete line of the reply is (its line end and any line noise before it ignored).
LineKind classify(const char* cmd, const char* line, size_t len) {
  while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) len--;
  while (len > 0) {
    unsigned char ch = static_cast<unsigned char>(*line);
    if (ch >= 0x20 && ch < 0x7f) break;
    line++;
    len--;
  }
  if ((len == 2 && memcmp(line, "OK", 2) == 0) || (len == 5 && memcmp(line, "ERROR", 5) == 0) ||
      starts_with(line, len, "+CME ERROR:") || starts_with(line, len, "+CMS ERROR:"))
    return LineKind::kFinal;
  const char* own;
  size_t own_len;
  own_prefix(cmd, &own, &own_len);
  if (starts_with_nocase(line, len, own, own_len)) return LineKind::kOther;
  for (const char* u : kUnsolicited)
    if (starts_with(line, len, u)) return LineKind::kUnsolicited;
  return LineKind::kOther;
}

}  // namespace

namespace iot_core {

bool at_channel_create_lock() {
  if (at_lock.load()) return true;
  int32_t status = 0;
  mutex_type m = Thread_create_mutex(&status);
  if (!m) return false;
  mutex_type expected = nullptr;
  if (!at_lock.compare_exchange_strong(expected, m)) Thread_destroy_mutex(m);
  return true;
}

bool at_channel_ready() { return at_lock.load() != nullptr; }

bool at_write_whole(int fd, const char* data, size_t len) {
  constexpr int32_t kMaxWaits = 20;
  size_t done = 0;
  int32_t waits = 0;
  while (done < len) {
    const ssize_t n = ::write(fd, data + done, len - done);
    if (n > 0) {
      done += size_t(n);
      waits = 0;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || ++waits > kMaxWaits) return false;
    fd_set wfds;
    FD_ZERO(&wfds);
    FD_SET(fd, &wfds);
    struct timeval tv = {1, 0};
    const int rc = plat_select(fd + 1, nullptr, &wfds, nullptr, &tv);
    if (rc == 0) return false;  // no room for a second: the modem does not read
    // Room on the line but the write still failed: another writer has the port for a moment.
    if (rc > 0 && waits > 1) plat_sleep_ms(1);
  }
  return true;
}

int32_t at_exchange(const char* cmd, char* reply, int32_t size, int32_t seconds, bool log_silence,
                    bool* whole) {
  return locked_exchange(cmd, reply, size, seconds, log_silence, "exec_at", whole);
}

void at_collect_begin(AtCollector* c, const char* cmd, char* buf, int32_t size) {
  uint32_t len = uint32_t(strlen(cmd));
  c->cmd = cmd;
  c->echo_len = len > 3 ? len - 3 : len;
  c->buf = buf;
  c->size = size < 0 ? 0 : size;
  c->fill = 0;
  c->scan = 0;
  c->dropped = 0;
  c->whole = false;
  if (c->size > 0) c->buf[0] = '\0';
}

int32_t at_collect_room(const AtCollector* c) {
  if (c->whole || c->size <= 0) return 0;
  return c->size - 1 - c->fill;
}

bool at_collect_take(AtCollector* c, int32_t n) {
  int32_t room = at_collect_room(c);
  if (n > room) n = room;
  if (n > 0) c->fill += n;
  // Every complete line not yet looked at: an unsolicited one goes, a final one ends the reply.
  while (!c->whole) {
    const void* nl = memchr(c->buf + c->scan, '\n', size_t(c->fill - c->scan));
    if (!nl) break;
    int32_t end = int32_t(static_cast<const char*>(nl) - c->buf) + 1;
    int32_t start = c->scan;
    LineKind kind = classify(c->cmd, c->buf + start, size_t(end - start));
    if (kind == LineKind::kUnsolicited && c->dropped + (end - start) <= kAtMaxDropped) {
      // The modem sends it as "\r\nTEXT\r\n": the empty line before it goes too.
      if (start >= 2 && c->buf[start - 2] == '\r' && c->buf[start - 1] == '\n' &&
          (start == 2 || c->buf[start - 3] == '\n'))
        start -= 2;
      memmove(c->buf + start, c->buf + end, size_t(c->fill - end));
      c->dropped += end - start;
      c->fill -= end - start;
      c->scan = start;
      continue;
    }
    if (kind == LineKind::kFinal) c->whole = true;
    c->scan = end;
  }
  if (c->size > 0) c->buf[c->fill] = '\0';
  return at_collect_room(c) > 0;
}

}  // namespace iot_core

extern "C" {

int32_t exec_at(const char* cmd, char* reply, int32_t size) {
  return locked_exchange(cmd, reply, size, iot_core::kAtSilenceSeconds, false, __func__,
                         nullptr);
}

int32_t exec_at_timeout(const char* cmd, char* reply, int32_t size, int32_t seconds) {
  return locked_exchange(cmd, reply, size, seconds, true, __func__, nullptr);
}

}  // extern "C"
