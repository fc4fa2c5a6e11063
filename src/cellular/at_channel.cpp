// The AT channel: one command and its reply at a time on the modem's AT port.
//
// The port is opened for every command and closed after the reply. One lock, created at start-up
// by init_lte_common, serialises every exchange; nothing is sent before it exists.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include "cellular/cellular.h"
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
  Port() : fd_(plat_open(iot_cellular::kAtDevice, O_RDWR | O_NOCTTY | O_NONBLOCK)) {}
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
                 const char* fn) {
  Port port;
  if (port.fd() < 0) {
    mlog(0, "%d/%s -- open[%s] failed\n", __LINE__, fn, iot_cellular::kAtDevice);
    return 0;
  }
  if (port.fd() >= FD_SETSIZE) {
    mlog(0, "%d/%s -- open[%s] failed\n", __LINE__, fn, iot_cellular::kAtDevice);
    return 0;
  }
  // Whatever the modem sent after the previous exchange ended is not a reply to this command.
  tcflush(port.fd(), TCIFLUSH);

  const size_t len = strlen(cmd);
  int32_t ret = int32_t(::write(port.fd(), cmd, len));

  iot_cellular::AtCollector c;
  iot_cellular::at_collect_begin(&c, cmd, reply, size);
  int32_t empty_reads = 0;
  while (iot_cellular::at_collect_room(&c) > 0) {
    if (!wait_readable(port.fd(), seconds)) {
      if (log_silence) mlog(0, "%d/%s --%s---\n", __LINE__, fn, cmd);
      break;
    }
    ssize_t n = ::read(port.fd(), c.buf + c.fill, size_t(iot_cellular::at_collect_room(&c)));
    ret = int32_t(n);
    if (n <= 0) {
      // Nothing after all: wait again. A port that has gone away (end of file, an I/O error)
      // ends the exchange.
      bool transient = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
      if (!transient || ++empty_reads >= kMaxEmptyReads) break;
      continue;
    }
    empty_reads = 0;
    if (!iot_cellular::at_collect_take(&c, int32_t(n))) break;
  }
  return ret;
}

int32_t locked_exchange(const char* cmd, char* reply, int32_t size, int32_t seconds,
                        bool log_silence, const char* fn) {
  ChannelLock lock;
  if (!lock.held()) {
    mlog(0, "%d/%s -- no AT channel yet\n", __LINE__, fn);
    return 0;
  }
  if (!cmd || !reply) {
    mlog(0, "%d/%s --\n", __LINE__, fn);
    return 0;
  }
  return exchange(cmd, reply, size, seconds, log_silence, fn);
}

}  // namespace

namespace iot_cellular {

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

void at_collect_begin(AtCollector* c, const char* cmd, char* buf, int32_t size) {
  uint32_t len = uint32_t(strlen(cmd));
  c->cmd = cmd;
  c->echo_len = len > 3 ? len - 3 : len;
  c->buf = buf;
  c->size = size < 0 ? 0 : size;
  c->fill = 0;
}

int32_t at_collect_room(const AtCollector* c) { return c->size - c->fill; }

bool at_collect_take(AtCollector* c, int32_t n) {
  if (n <= 0) return true;
  if (n > at_collect_room(c)) n = at_collect_room(c);
  const char* chunk = c->buf + c->fill;
  bool echo = uint32_t(n) >= c->echo_len && memcmp(chunk, c->cmd, c->echo_len) == 0;
  if (!echo) return false;
  c->fill += n;
  return at_collect_room(c) > 0;
}

}  // namespace iot_cellular

extern "C" {

int32_t exec_at(const char* cmd, char* reply, int32_t size) {
  return locked_exchange(cmd, reply, size, iot_cellular::kAtSilenceSeconds, false, __func__);
}

int32_t exec_at_timeout(const char* cmd, char* reply, int32_t size, int32_t seconds) {
  return locked_exchange(cmd, reply, size, seconds, true, __func__);
}

}  // extern "C"
