// SNTP client: at start-up one thread asks the configured time servers in turn, sets the box's
// clock from the first good reply and ends.
//
// The request is the standard 48-byte client message (version 1, mode 3, our clock as transmit
// time); a standard server drops a longer request as one with an authenticator it cannot check.
#include "timesync/timesync.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/platform.h"
#include "core/core.h"
#include "config/config.h"

namespace iot_sntp {
namespace {

// Four host names, five addresses, one more host name.
constexpr const char* kDefaultServers[kServerCount] = {
    "0.pool.ntp.org", "1.pool.ntp.org", "2.pool.ntp.org", "3.pool.ntp.org",
    "216.239.35.0",   "216.239.35.4",   "216.239.35.8",   "216.239.35.12",
    "162.159.200.1",  "pool.ntp.org",
};
constexpr uint16_t kNtpPort = 123;
constexpr int32_t kWaits = 3;
constexpr uint32_t kWaitMs = 1000;

thread_type sntp_thread = nullptr;

uint32_t be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Splits "host" or "host:port"; false for an empty host, a host too long or a bad port.
bool split_server(const char* server, char* host, size_t size, uint16_t* port) {
  if (!server || !*server) return false;
  const char* colon = strchr(server, ':');
  size_t n = colon ? size_t(colon - server) : strlen(server);
  if (n == 0 || n >= size) return false;
  memcpy(host, server, n);
  host[n] = '\0';
  *port = kNtpPort;
  if (colon) {
    char* end = nullptr;
    errno = 0;
    long p = strtol(colon + 1, &end, 10);
    if (errno || end == colon + 1 || *end || p < 1 || p > 65535) return false;
    *port = uint16_t(p);
  }
  return true;
}

// Waits up to ms for the socket to become readable: 1 readable, 0 time-out, -1 error.
int wait_readable(int fd, uint32_t ms) {
  fd_set r;
  FD_ZERO(&r);
  FD_SET(fd, &r);
  struct timeval tv = {time_t(ms / 1000), suseconds_t((ms % 1000) * 1000)};
  int rc;
  do {
    rc = plat_select(fd + 1, &r, nullptr, nullptr, &tv);
  } while (rc < 0 && errno == EINTR);
  return rc > 0 ? 1 : rc;
}

// Reads one datagram into buf[0..room) when it comes from the server. Returns its whole length
// (which may exceed room), 0 for a datagram from elsewhere (dropped), -1 on an error.
ssize_t read_from_server(int fd, uint8_t* buf, size_t room, const sockaddr_in& server) {
  sockaddr_in from;
  socklen_t flen = sizeof from;
  memset(&from, 0, sizeof from);
  ssize_t n = recvfrom(fd, buf, room, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &flen);
  if (n < 0) return -1;
  if (flen < sizeof from || from.sin_family != AF_INET ||
      from.sin_addr.s_addr != server.sin_addr.s_addr || from.sin_port != server.sin_port) {
    return 0;
  }
  return n == 0 ? 0 : n;
}

// The exchange on an open socket; the caller closes it.
int32_t exchange(int fd, const sockaddr_in& addr, const char* host, int32_t hours) {
  uint8_t request[kRequestSize] = {0};
  request[0] = 0x0B;  // leap 0, version 1, mode 3 (client)
  uint32_t now = uint32_t(int64_t(plat_time(nullptr)) + kNtpUnixDelta);
  request[40] = uint8_t(now >> 24);
  request[41] = uint8_t(now >> 16);
  request[42] = uint8_t(now >> 8);
  request[43] = uint8_t(now);
  if (send(fd, request, sizeof request, 0) != ssize_t(sizeof request)) return 0;

  uint8_t reply[kReplyMax + 1];
  for (int32_t wait = 0; wait < kWaits; ++wait) {
    int ready = wait_readable(fd, kWaitMs);
    if (ready < 0) return 0;
    if (ready == 0) continue;
    ssize_t got = read_from_server(fd, reply, sizeof reply, addr);
    if (got < 0) return 0;  // refused or failed: nobody answers here
    if (got == 0) continue;
    if (got > kReplyMax) {
      mlog(1, "%d:%s   host:%s reply too long \n", __LINE__, __func__, host);
      return 0;
    }
    if (got < kReplyMin && wait_readable(fd, kWaitMs) == 1) {
      ssize_t more = read_from_server(fd, reply + got, sizeof reply - size_t(got), addr);
      if (more > 0) got += more;
    }
    if (got > kReplyMax) {
      mlog(1, "%d:%s   host:%s reply too long \n", __LINE__, __func__, host);
      return 0;
    }
    if (got < kReplyMin) return 0;
    return handle_reply(reply, int32_t(got), host, hours);
  }
  return 0;
}

}  // namespace

const char* default_server(int32_t i) {
  return i >= 0 && i < kServerCount ? kDefaultServers[i] : "";
}

void server_key(int32_t i, char* out, int32_t size) {
  snprintf(out, size_t(size), "SntpServer%d", int(i + 1));
}

void server_at(int32_t i, char* out, int32_t size) {
  if (!out || size <= 0) return;
  char key[24];
  server_key(i, key, sizeof key);
  iniGetString("IotCfg", key, out, size, default_server(i));
}

int64_t ntp_to_unix(uint32_t ntp_seconds) {
  if (ntp_seconds == 0) return -1;
  // Times with the top bit clear lie in the era that begins in 2036.
  int64_t unix_s = (ntp_seconds & 0x80000000u) ? int64_t(ntp_seconds) - kNtpUnixDelta
                                               : int64_t(ntp_seconds) + 4294967296LL -
                                                     kNtpUnixDelta;
  if (unix_s < kEarliestUnix) return -1;
  if (sizeof(time_t) < 8 && unix_s > INT32_MAX) return -1;
  return unix_s;
}

int32_t handle_reply(const uint8_t* reply, int32_t length, const char* host, int32_t hours) {
  if (!reply || length < kReplyMin || length > kReplyMax) return 0;
  if (!host) host = "";
  uint8_t mode = reply[0] & 0x07;
  if (mode != 4 && mode != 5) {
    mlog(1, "%d:%s   host:%s mode error \n", __LINE__, __func__, host);
    char dump[kReplyMin * 3 + (kReplyMin / 16) * 2 + 1];
    size_t pos = 0;
    for (int32_t i = 0; i < kReplyMin; ++i) {
      pos += size_t(snprintf(dump + pos, sizeof dump - pos, "%02x ", reply[i]));
      if (i % 16 == 15) pos += size_t(snprintf(dump + pos, sizeof dump - pos, "\r\n"));
    }
    mlog(0, "%s", dump);
    return 0;
  }
  int64_t unix_s = ntp_to_unix(be32(reply + 40));
  if (hours < -24 || hours > 24) unix_s = -1;
  if (unix_s >= 0) unix_s += int64_t(hours) * 3600;
  if (unix_s < 0 || (sizeof(time_t) < 8 && unix_s > INT32_MAX)) {
    mlog(1, "%d:%s   host:%s transmit time error \n", __LINE__, __func__, host);
    return 0;
  }
  struct timeval tv = {time_t(unix_s), 0};
  if (plat_settimeofday(&tv) != 0) {
    mlog(0, "%d:%s   host:%s settimeofday \n", __LINE__, __func__, host);
    return 0;
  }
  mlog(1, "%d:%s   host:%s get time ok \n", __LINE__, __func__, host);
  return 1;
}

int32_t sntp_pass(void) {
  for (int32_t i = 0; i < kServerCount; ++i) {
    char server[kServerMax];
    server_at(i, server, sizeof server);
    if (server[0] && sntp_start(server, 0)) return 1;
  }
  return 0;
}

}  // namespace iot_sntp

using namespace iot_sntp;

extern "C" {

int32_t sntp_start(const char* server, int32_t hours) {
  char host[kServerMax];
  uint16_t port = 0;
  if (!split_server(server, host, sizeof host, &port)) return 0;
  // The name is resolved with getaddrinfo (gethostbyname's static result is shared by threads).
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  struct addrinfo* res = nullptr;
  if (plat_getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return 0;
  sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  bool v4 = res->ai_family == AF_INET && res->ai_addrlen >= sizeof addr;
  if (v4) memcpy(&addr, res->ai_addr, sizeof addr);
  freeaddrinfo(res);
  if (!v4) return 0;
  addr.sin_port = htons(port);
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  int32_t ok = 0;
  if (plat_connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    ok = exchange(fd, addr, server, hours);
  }
  close(fd);
  return ok;
}

void* stnp_handle_loop(void*) {
  Thread_set_name("sntp");
  while (!sntp_pass()) plat_sleep(kPassPauseS);
  return nullptr;
}

int32_t load_sntp(void) {
  if (sntp_thread) return 1;
  sntp_thread = Thread_start(stnp_handle_loop, nullptr);
  return sntp_thread ? 1 : 0;
}

}  // extern "C"
