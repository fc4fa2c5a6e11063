/*
 * Creates a pseudo-terminal pair and links the slave's name to a device path under the test root,
 * so that code opening the path talks to the master held here. Both readers poll the master
 * against a monotonic deadline and return what they have on timeout or error.
 */
#include "pty_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "testroot.h"

namespace {
int64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
}  // namespace

PtyPeer::PtyPeer(const std::string& device_path) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
    throw std::runtime_error("posix_openpt failed");
  slave_name_ = ptsname(master_);
  slave_ = ::open(slave_name_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) throw std::runtime_error("open slave failed");
  // Without raw mode the terminal would echo sent bytes back to the master and translate line
  // ends.
  struct termios t;
  tcgetattr(slave_, &t);
  cfmakeraw(&t);
  tcsetattr(slave_, TCSANOW, &t);
  auto slash = device_path.rfind('/');
  if (slash != std::string::npos && slash > 0) testroot::mkdirs(device_path.substr(0, slash));
  link_ = testroot::host_path(device_path);
  ::unlink(link_.c_str());
  if (::symlink(slave_name_.c_str(), link_.c_str()) != 0)
    throw std::runtime_error("symlink failed");
}

PtyPeer::~PtyPeer() {
  ::unlink(link_.c_str());
  if (slave_ >= 0) ::close(slave_);
  if (master_ >= 0) ::close(master_);
}

void PtyPeer::send(const std::vector<uint8_t>& bytes) {
  // write() may take only part of the bytes; the loop resumes at off and gives up at the first
  // failure.
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(master_, bytes.data() + off, bytes.size() - off);
    if (n <= 0) break;
    off += size_t(n);
  }
}

void PtyPeer::send(const std::string& bytes) {
  send(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

std::vector<uint8_t> PtyPeer::read_quiet(int quiet_ms, int total_ms) {
  std::vector<uint8_t> out;
  int64_t end = now_ms() + total_ms;
  for (;;) {
    int64_t left = end - now_ms();
    if (left <= 0) break;
    struct pollfd p = {master_, POLLIN, 0};
    // Each chunk starts a new quiet gap, cut to the time left: with quiet_ms 10 and 4 ms left,
    // this waits 4 ms.
    int rc = ::poll(&p, 1, int(left < quiet_ms ? left : quiet_ms));
    if (rc <= 0 || !(p.revents & POLLIN)) break;
    uint8_t buf[4096];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

// Can return more than want, since one read takes up to 4096 waiting bytes: want 4 with 10 waiting
// gives 10.
std::vector<uint8_t> PtyPeer::read_n(size_t want, int timeout_ms) {
  std::vector<uint8_t> out;
  int64_t end = now_ms() + timeout_ms;
  while (out.size() < want) {
    int64_t left = end - now_ms();
    if (left <= 0) break;
    struct pollfd p = {master_, POLLIN, 0};
    if (::poll(&p, 1, int(left)) <= 0 || !(p.revents & POLLIN)) break;
    uint8_t buf[4096];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

// Ends after 10 ms of silence, or about 200 ms if bytes keep coming.
void PtyPeer::drain() { read_quiet(10, 200); }
