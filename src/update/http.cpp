// The HTTP/1.1 download client of the firmware images: one GET into a file, MD5 of the bytes
// stored, and the first-block fetch for the loader.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "update/update.h"

namespace iot_update {
namespace {

constexpr int32_t kRequestMax = 511;
constexpr int64_t kHeaderLimitMs = 21000;

// A socket, its resolver result and the file, released on every way out.
struct Conn {
  int fd = -1;
  struct addrinfo* res = nullptr;
  FILE* fp = nullptr;
  ~Conn() {
    if (fp) fclose(fp);
    if (fd >= 0) close(fd);
    if (res) freeaddrinfo(res);
  }
};

bool wait_readable(int fd, int seconds) {
  fd_set r;
  FD_ZERO(&r);
  FD_SET(fd, &r);
  struct timeval tv = {seconds, 0};
  return plat_select(fd + 1, &r, nullptr, nullptr, &tv) > 0;
}

// Connects (non-blocking, 5 s for writability, then blocking again) and sends the request.
// lib_info selects the console lines of the first-block fetch.
bool open_and_request(Conn& c, const char* host, uint16_t port, const char* path, bool lib_info) {
  c.fd = socket(AF_INET, SOCK_STREAM, 0);
  if (c.fd < 0) {
    if (lib_info)
      printf("%d:%s - socket failed \n", __LINE__, __func__);
    else
      printf("---socket error!\n");
    return false;
  }
  if (lib_info) printf("%d:%s - socket OK \n", __LINE__, __func__);
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  if (plat_getaddrinfo(host, nullptr, &hints, &c.res) != 0 || !c.res ||
      c.res->ai_addrlen < sizeof(sockaddr_in)) {
    printf("%d:%s - getaddrinfo %s  failed\n", __LINE__, __func__, host);
    return false;
  }
  sockaddr_in addr;
  memcpy(&addr, c.res->ai_addr, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (lib_info) printf("## serv_addr.sin_port = %d\r\n", int(addr.sin_port));

  const int flags = fcntl(c.fd, F_GETFL, 0);
  fcntl(c.fd, F_SETFL, flags | O_NONBLOCK);
  const int rc = plat_connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (lib_info) printf(rc == -1 ? "## socket connect failed\r" : "## socket connect OK\r");
  if (rc == -1 && errno != EINPROGRESS && errno != ECONNREFUSED) {
    printf("%d:%s - connect %s failed\n", __LINE__, __func__, host);
    return false;
  }
  fd_set w;
  FD_ZERO(&w);
  FD_SET(c.fd, &w);
  struct timeval tv = {5, 0};
  const int h = plat_select(c.fd + 1, nullptr, &w, nullptr, &tv);
  printf(lib_info ? "## connect select h:%d\n" : "connect select h:%d\n", h);
  if (h <= 0) {
    printf("%d:%s - connect %s failed\n", __LINE__, __func__, host);
    return false;
  }
  fcntl(c.fd, F_SETFL, flags & ~O_NONBLOCK);
  printf(lib_info ? "##  %s - connect %s:%d success\n" : "%s - connect %s:%d success\n",
         lib_info ? "http_get_lib_info" : "http_get", host, int(port));

  char req[kRequestMax + 1];
  const int n = snprintf(req, sizeof req,
                         "GET %s HTTP/1.1\nHost: %s\nContent-Type: "
                         "application/x-www-form-urlencoded\n\n\n",
                         path, host);
  if (n < 0 || n > kRequestMax || send(c.fd, req, size_t(n), MSG_NOSIGNAL) != n) {
    printf("%d:%s - send data to %s failed\n", __LINE__, __func__, host);
    return false;
  }
  if (lib_info) printf("send ok,send_len = %d \r\n", n);
  return true;
}

}  // namespace

// A request target: empty, or a text that may go into the request line.
bool path_ok(const char* path) { return path && (path[0] == 0 || http_text_ok(path, 400)); }

bool http_text_ok(const char* text, size_t max) {
  if (!text) return false;
  const size_t n = strnlen(text, max + 1);
  if (n == 0 || n > max) return false;
  for (size_t i = 0; i < n; i++) {
    const unsigned char ch = static_cast<unsigned char>(text[i]);
    if (ch <= 0x20 || ch >= 0x7F) return false;
  }
  return true;
}

bool parse_content_length(const char* p, const char* end, uint32_t* out) {
  uint64_t v = 0;
  int digits = 0;
  while (p < end && *p >= '0' && *p <= '9') {
    v = v * 10 + uint64_t(*p - '0');
    if (++digits > 10 || v > 0x7FFFFFFFu) return false;
    ++p;
  }
  if (digits == 0) return false;
  // The number ends the header line (optional blanks before the line end).
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  if (p < end && *p != '\r' && *p != '\n') return false;
  *out = uint32_t(v);
  return true;
}

HttpAnswer::HttpAnswer(Sink sink, void* ctx) : sink_(sink), ctx_(ctx) {}

// The status line opens the first block: "HTTP/" version, a blank and three digits.
bool HttpAnswer::read_status(const char* p, uint32_t n) {
  if (n < 5 || memcmp(p, "HTTP/", 5) != 0) return false;
  uint32_t i = 5;
  while (i < n && i < 16 && p[i] != ' ') ++i;
  if (i + 4 > n || p[i] != ' ') return false;
  int32_t code = 0;
  for (uint32_t k = i + 1; k < i + 4; k++) {
    if (p[k] < '0' || p[k] > '9') return false;
    code = code * 10 + (p[k] - '0');
  }
  if (i + 4 < n && p[i + 4] != ' ' && p[i + 4] != '\r' && p[i + 4] != '\n') return false;
  status_ = code;
  return true;
}

HttpAnswer::Step HttpAnswer::fail(Fault f) {
  fault_ = f;
  return Step::Failed;
}

bool HttpAnswer::store(const char* p, uint32_t n) { return n == 0 || sink_(ctx_, p, n); }

HttpAnswer::Step HttpAnswer::feed(const char* buf, uint32_t n) {
  if (fault_ != Fault::None) return Step::Failed;
  if (header_done_) {
    const uint32_t take = remaining_ < n ? remaining_ : n;
    if (!store(buf, take)) return fail(Fault::Write);
    remaining_ -= take;
    return remaining_ == 0 ? Step::Done : Step::More;
  }
  if (blocks_++ == 0) {
    // Only a success answer carries the image; an error page is never stored.
    if (!read_status(buf, n)) status_ = 0;
    if (status_ < 200 || status_ > 299) return fail(Fault::Status);
  }
  if (remaining_ == 0) {
    const char* cl = static_cast<const char*>(memmem(buf, n, "Content-Length: ", 16));
    if (!cl || !parse_content_length(cl + 16, buf + n, &remaining_)) return fail(Fault::NoLength);
    length_ = remaining_;
    length_seen_ = true;
    if (remaining_ < kMinLength) return fail(Fault::Short);
  }
  // Search for the end of the headers in the carried tail and this block together: an end of
  // headers split across two blocks is found, so a body is never taken from inside the headers.
  char scan[sizeof tail_ + kBlock];
  const uint32_t use = n < uint32_t(kBlock) ? n : uint32_t(kBlock);
  memcpy(scan, tail_, size_t(tail_n_));
  memcpy(scan + tail_n_, buf, use);
  const size_t scan_n = size_t(tail_n_) + use;
  const char* body = nullptr;
  if (const char* e = static_cast<const char*>(memmem(scan, scan_n, "\n\n", 2)))
    body = e + 2;
  else if (const char* e2 = static_cast<const char*>(memmem(scan, scan_n, "\r\n\r\n", 4)))
    body = e2 + 4;
  if (body) {
    // More bytes than announced are never the image: the first block is cut too.
    const uint32_t rest = uint32_t(scan + scan_n - body);
    const uint32_t take = rest < remaining_ ? rest : remaining_;
    if (!store(body, take)) return fail(Fault::Write);
    remaining_ -= take;
    header_done_ = true;
    return remaining_ == 0 ? Step::Done : Step::More;
  }
  tail_n_ = scan_n < sizeof tail_ ? int32_t(scan_n) : int32_t(sizeof tail_);
  memcpy(tail_, scan + scan_n - size_t(tail_n_), size_t(tail_n_));
  return Step::More;
}

}  // namespace iot_update

using namespace iot_update;

extern "C" {

int32_t http_get(const char* host, uint16_t port, const char* path, const char* save_path,
                 uint8_t* digest_out) {
  if (!http_text_ok(host, 63) || !path_ok(path) || !save_path || !digest_out) return 0;
  printf("%s download from http ://%s:%d%s save to %s\n", "http_get", host, int(port), path,
         save_path);
  Conn c;
  if (!open_and_request(c, host, port, path, false)) return 0;

  system_remove_file(save_path);
  c.fp = plat_fopen(save_path, "wb+");
  if (!c.fp) {
    printf("%d:%s - open %s failed\n", __LINE__, __func__, save_path);
    return 0;
  }
  const int64_t start = plat_uptime_ms();
  psMd5_t md5;
  psMd5Init(&md5);
  struct Sink {
    FILE* fp;
    psMd5_t* md5;
  } sink{c.fp, &md5};
  HttpAnswer answer(
      [](void* ctx, const char* p, uint32_t n) {
        Sink* k = static_cast<Sink*>(ctx);
        if (fwrite(p, 1, n, k->fp) != n) return false;
        psMd5Update(k->md5, reinterpret_cast<const uint8_t*>(p), n);
        return true;
      },
      &sink);
  int32_t rt = 0;
  bool length_printed = false;
  for (;;) {
    if (!wait_readable(c.fd, 2)) {
      printf("%d:%s - recv data from %s failed\n", __LINE__, __func__, host);
      return 0;
    }
    char buf[kBlock + 1];
    memset(buf, 0, sizeof buf);
    const ssize_t got = recv(c.fd, buf, kBlock, 0);
    if (got <= 0) {
      printf("%d:%s - recv data from %s  failed\n", __LINE__, __func__, host);
      return 0;
    }
    ++rt;
    const bool in_headers = !answer.header_done();
    if (in_headers) printf("%d:%s --rt:%d- socket read i:%d \n", __LINE__, __func__, rt, int(got));
    const HttpAnswer::Step step = answer.feed(buf, uint32_t(got));
    if (answer.length_seen() && !length_printed) {
      printf("%d:%s --Content-Length::%d \n", __LINE__, __func__, int(answer.length()));
      length_printed = true;
    }
    if (step == HttpAnswer::Step::Done) break;
    if (step == HttpAnswer::Step::Failed) {
      switch (answer.fault()) {
        case HttpAnswer::Fault::Status:
          printf("%d:%s - recv data from %s status %d failed\n", __LINE__, __func__, host,
                 int(answer.status()));
          break;
        case HttpAnswer::Fault::NoLength:
          printf("%d:%s - recv data from %s 4 failed\n", __LINE__, __func__, host);
          break;
        case HttpAnswer::Fault::Write:
          printf("%d:%s - write %s failed\n", __LINE__, __func__, save_path);
          break;
        case HttpAnswer::Fault::Short:
        case HttpAnswer::Fault::None: break;
      }
      return 0;
    }
    if (!answer.header_done() && plat_uptime_ms() - start >= kHeaderLimitMs) {
      printf("%d:%s --rt:%d- \n", __LINE__, __func__, rt);
      printf("%d:%s - recv data from %s  timeout\n", __LINE__, __func__, host);
      return 0;
    }
  }
  printf("%d:%s --rt:%d- \n", __LINE__, __func__, rt);
  const bool flushed = fflush(c.fp) == 0;
  fclose(c.fp);
  c.fp = nullptr;
  if (!flushed) {
    printf("%d:%s - write %s failed\n", __LINE__, __func__, save_path);
    return 0;
  }
  psMd5Final(&md5, digest_out);
  printf("Download ok ...\n");
  return 1;
}

int32_t http_get_lib_info(const char* host, uint16_t port, const char* path, uint8_t* reply_out) {
  if (!http_text_ok(host, 63) || !path_ok(path) || !reply_out) return 0;
  Conn c;
  if (!open_and_request(c, host, port, path, true)) return 0;
  if (!wait_readable(c.fd, 2)) {
    printf("%d:%s - recv data from %s failed\n", __LINE__, __func__, host);
    return 0;
  }
  uint8_t buf[kBlock];
  memset(buf, 0, sizeof buf);
  const ssize_t got = recv(c.fd, buf, kBlock, 0);
  printf(" i = %d \r\n", int(got));
  if (got <= 0) {
    printf("%d:%s - recv data from %s  failed\n", __LINE__, __func__, host);
    return 0;
  }
  memcpy(reply_out, buf, size_t(got));
  return 1;
}

}  // extern "C"
