/*
 * Talks to the modem peer over two Unix stream sockets found beneath the directory named by
 * IOT_SYSROOT. A request opens its own connection, writes one line, waits for one line back and
 * closes. Events arrive on a single detached thread, started by the first subscribe, which
 * reconnects whenever the socket closes and hands each complete line to the registered handlers.
 * The handler table, the wish line and the started flag are shared between subscribers and that
 * thread under one mutex. Callers build request fields with encode and pick answers apart with
 * value and number.
 */
#include "peer_link.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace peer_link {
namespace {

constexpr int kRequestTimeoutMs = 5000;

bool socket_path(const char* tail, char* out, size_t size) {
  const char* root = getenv("IOT_SYSROOT");
  if (!root || !*root) return false;
  int n = snprintf(out, size, "%s/%s", root, tail);
  // snprintf returns the length it wanted to write, so a result equal to size already means a cut
  // path, which is refused rather than connected to.
  return n > 0 && static_cast<size_t>(n) < size;
}

// Returns a connected descriptor that the caller must close, or -1. A timeout of 0 leaves reads
// and writes blocking without limit, as the event reader needs.
int connect_to(const char* tail, int timeout_ms) {
  struct sockaddr_un sa;
  memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  if (!socket_path(tail, sa.sun_path, sizeof sa.sun_path)) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (timeout_ms > 0) {
    // Splits milliseconds into seconds and microseconds: 1500 gives 1 s and 500000 us.
    struct timeval tv = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::mutex handlers_lock;
event_handler handlers[4];
int handler_count = 0;
bool reader_started = false;
char wanted[64];  // "want KINDS\n", sent first on every connection

// The table is copied so that handlers run without the mutex; a handler that calls subscribe would
// otherwise deadlock.
void dispatch(const char* line) {
  event_handler copy[4];
  int n;
  {
    std::lock_guard<std::mutex> g(handlers_lock);
    n = handler_count;
    memcpy(copy, handlers, sizeof copy);
  }
  for (int i = 0; i < n; ++i) copy[i](line);
}

void* reader(void*) {
  {
    char name[16] = "events";
    std::lock_guard<std::mutex> g(handlers_lock);
    if (strlen(wanted) > 5) {
      // Skips "want ", so "want dsi\n" names the thread "dsi-events". Linux limits a thread name
      // to 16 bytes with its NUL, hence the array size.
      const char* kind = wanted + 5;
      snprintf(name, sizeof name, "%.*s-events", int(strcspn(kind, " \n")), kind);
    }
    pthread_setname_np(pthread_self(), name);
  }
  for (;;) {
    int fd = connect_to("run/modem/events.sock", 0);
    if (fd < 0) {
      struct timespec ts = {1, 0};  // the peer is not there (yet): look again in a second
      nanosleep(&ts, nullptr);
      continue;
    }
    {
      std::lock_guard<std::mutex> g(handlers_lock);
      size_t len = strlen(wanted);
      if (len && write(fd, wanted, len) != static_cast<ssize_t>(len)) {
        close(fd);
        continue;
      }
    }
    char buf[8192];  // a whole NMEA burst at once
    size_t fill = 0;
    for (;;) {
      // One byte stays free for the NUL that strchr and strlen below rely on.
      ssize_t n = read(fd, buf + fill, sizeof buf - 1 - fill);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      fill += static_cast<size_t>(n);
      buf[fill] = 0;
      char* start = buf;
      char* nl;
      while ((nl = strchr(start, '\n')) != nullptr) {
        *nl = 0;
        if (nl > start && nl[-1] == '\r') nl[-1] = 0;
        if (*start) dispatch(start);
        start = nl + 1;
      }
      // What follows the last newline is an unfinished line; it moves to the front and the next
      // read appends to it.
      fill = strlen(start);
      memmove(buf, start, fill);
      // With a full buffer the next read would ask for 0 bytes, return 0 and look like a closed
      // connection.
      if (fill == sizeof buf - 1) fill = 0;  // a line longer than any event: drop it
    }
    close(fd);
    struct timespec ts = {1, 0};
    nanosleep(&ts, nullptr);
  }
  return nullptr;
}

}  // namespace

bool request(const char* line, char* reply, size_t size) {
  if (size) reply[0] = 0;
  int fd = connect_to("run/modem.sock", kRequestTimeoutMs);
  if (fd < 0) {
    if (size) snprintf(reply, size, "modem peer not reachable");
    return false;
  }
  char out[2048];
  int len = snprintf(out, sizeof out, "%s\n", line);
  if (len <= 0 || static_cast<size_t>(len) >= sizeof out || write(fd, out, len) != len) {
    close(fd);
    return false;
  }
  char in[2048];
  size_t fill = 0;
  // Ends at a newline, a full buffer, end of stream or a timeout; without a newline the request
  // fails.
  while (fill < sizeof in - 1) {
    ssize_t n = read(fd, in + fill, sizeof in - 1 - fill);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    fill += static_cast<size_t>(n);
    if (memchr(in, '\n', fill)) break;
  }
  close(fd);
  in[fill] = 0;
  char* nl = strchr(in, '\n');
  if (!nl) return false;
  *nl = 0;
  bool ok = strncmp(in, "ok", 2) == 0 && (in[2] == 0 || in[2] == ' ');
  // "ok a=1" yields "a=1", a bare "ok" yields an empty text, "error busy" yields "busy", and other
  // text is passed on whole.
  const char* rest = ok ? (in[2] ? in + 3 : in + 2) : (strncmp(in, "error ", 6) == 0 ? in + 6 : in);
  if (size) snprintf(reply, size, "%s", rest);
  return ok;
}

bool value(const char* text, const char* key, char* out, size_t size) {
  if (size) out[0] = 0;
  size_t klen = strlen(key);
  const char* p = text;
  while (p && *p) {
    while (*p == ' ') ++p;
    // Keys are compared only at the start of a word and must be followed by '=', so "ip" does not
    // match "ip6=...".
    if (strncmp(p, key, klen) == 0 && p[klen] == '=') {
      p += klen + 1;
      size_t o = 0;
      while (*p && *p != ' ') {
        char c = *p++;
        if (c == '%' && hexval(p[0]) >= 0 && hexval(p[1]) >= 0) {
          c = static_cast<char>(hexval(p[0]) * 16 + hexval(p[1]));
          p += 2;
        }
        // Input is still consumed once out is full, so a long value is cut but the key counts as
        // found.
        if (o + 1 < size) out[o++] = c;
      }
      if (size) out[o] = 0;
      return true;
    }
    p = strchr(p, ' ');
  }
  return false;
}

int64_t number(const char* text, const char* key, int64_t fallback) {
  char buf[32];
  if (!value(text, key, buf, sizeof buf) || !buf[0]) return fallback;
  char* end = nullptr;
  // Base 0 accepts prefixes: "0x10" is 16 and "010" is 8. Trailing characters, as in "12ab", give
  // the fallback.
  long long v = strtoll(buf, &end, 0);
  return (end && *end == 0) ? v : fallback;
}

void encode(const char* text, char* out, size_t size) {
  static const char kHex[] = "0123456789ABCDEF";
  size_t o = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    bool plain = *p > ' ' && *p < 0x7F && *p != '%' && *p != '=';
    size_t need = plain ? 1 : 3;
    // Stops before an escape that would not fit whole with the NUL: "a b" into 4 bytes gives "a",
    // not "a%2".
    if (o + need >= size) break;
    if (plain) {
      out[o++] = static_cast<char>(*p);
    } else {
      out[o++] = '%';
      out[o++] = kHex[*p >> 4];
      out[o++] = kHex[*p & 15];
    }
  }
  if (size) out[o] = 0;
}

void subscribe(event_handler handler, const char* kinds) {
  std::lock_guard<std::mutex> g(handlers_lock);
  if (handler_count < 4) handlers[handler_count++] = handler;
  if (kinds && kinds[0]) {
    size_t used = strlen(wanted);
    if (used == 0) {
      snprintf(wanted, sizeof wanted, "want %s\n", kinds);
    } else if (used + strlen(kinds) + 1 < sizeof wanted) {  // one more kind list on the line
      // The old newline becomes the separator: "want dsi\n" plus "loc" becomes "want dsi loc\n".
      wanted[used - 1] = ' ';
      memcpy(wanted + used, kinds, strlen(kinds));
      wanted[used + strlen(kinds)] = '\n';
      wanted[used + strlen(kinds) + 1] = 0;
    }
  }
  if (!reader_started) {
    reader_started = true;
    pthread_t t;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, 64 * 1024);
    // Clearing the flag on failure lets a later subscribe try again.
    if (pthread_create(&t, &attr, reader, nullptr) != 0) reader_started = false;
    pthread_attr_destroy(&attr);
  }
}

}  // namespace peer_link
