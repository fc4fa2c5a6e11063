// The modem of the AT fuzz targets: a pseudo-terminal whose slave side is linked at R/dev/smd7 in
// a temporary root of this process (removed again at exit), and a thread on the master side that
// answers every command line the box writes with the next reply of the current input, chunk by
// chunk. Time runs 400 times faster, so the 2 s of silence that end an exchange take 5 ms.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cellular/cellular.h"
#include "fuzz_root.h"
#include "platform/platform.h"

// The box's readers of AT replies over text: the serial, the signal, the technology and the
// context list.
inline void parse_replies(const char* text) {
  char sn[32] = {0};
  uint8_t q = 0;
  iot_cellular::parse_sn_reply(text, sn, sizeof sn, false);
  iot_cellular::parse_csq_reply(text, &q, nullptr);
  iot_cellular::parse_psrat_reply(text);
  iot_cellular::cgdcont_doubled_context(text);
}

class FuzzModem {
 public:
  using Reply = std::vector<std::string>;  // chunks, each written at once

  // The one modem of this process (made at the first call).
  static FuzzModem& get() {
    static FuzzModem* m = new FuzzModem();
    return *m;
  }

  // The replies to the commands to come, in order; a command beyond them gets no reply.
  void script(std::deque<Reply> replies) {
    std::lock_guard<std::mutex> g(mu_);
    replies_ = std::move(replies);
  }
  // Waits until the modem has written everything it was going to (so that nothing of one input
  // reaches the exchange of the next one; the next exchange's input flush drops what is left).
  void settle() {
    std::unique_lock<std::mutex> g(mu_);
    idle_.wait(g, [this] { return !busy_; });
    replies_.clear();
  }

 private:
  FuzzModem() {
    // Removed however the target ends (a crash or a time-out runs no exit handler).
    root_ = fuzz_root::make("iot-fuzz-at");
    link_ = root_ + "/dev/smd7";
    if (mkdir((root_ + "/dev").c_str(), 0700) != 0) abort();
    setenv("IOT_TIME_SCALE", "400", 1);
    plat_reset_for_tests();

    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) abort();
    const char* name = ptsname(master_);
    if (!name) abort();
    // The slave stays open for the modem's life: without it the master reports a hang-up
    // whenever the box has the port closed.
    slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) abort();
    struct termios t;
    if (tcgetattr(slave_, &t) != 0) abort();
    cfmakeraw(&t);
    if (tcsetattr(slave_, TCSANOW, &t) != 0) abort();
    if (symlink(name, link_.c_str()) != 0) abort();
    if (!iot_core::at_channel_create_lock()) abort();
    std::thread([this] { serve(); }).detach();
  }

  void serve() {
    std::string line;
    char buf[512];
    for (;;) {
      struct pollfd p = {master_, POLLIN, 0};
      if (poll(&p, 1, -1) <= 0) continue;
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) {
        // The slave is always open, so this is a passing error: wait for the next bytes.
        usleep(1000);
        continue;
      }
      for (ssize_t i = 0; i < n; i++) {
        if (buf[i] != '\n') continue;
        Reply r;
        {
          std::lock_guard<std::mutex> g(mu_);
          if (replies_.empty()) continue;
          r = std::move(replies_.front());
          replies_.pop_front();
          busy_ = true;
        }
        for (const std::string& chunk : r)
          if (!chunk.empty() && write(master_, chunk.data(), chunk.size()) < 0) break;
        {
          std::lock_guard<std::mutex> g(mu_);
          busy_ = false;
        }
        idle_.notify_all();
      }
    }
  }

  std::string root_, link_;
  int master_ = -1, slave_ = -1;
  std::mutex mu_;
  std::condition_variable idle_;
  std::deque<Reply> replies_;
  bool busy_ = false;
};

// Reads the replies of an input: each reply is a chunk count byte (0 to 3 chunks) and that many
// chunks, each a length byte followed by that many bytes (fewer at the end of the input).
inline std::deque<FuzzModem::Reply> fuzz_replies(const uint8_t* data, size_t size) {
  std::deque<FuzzModem::Reply> replies;
  size_t pos = 0;
  while (pos < size) {
    size_t chunks = data[pos++] % 4;
    FuzzModem::Reply r;
    for (size_t c = 0; c < chunks && pos < size; c++) {
      size_t len = data[pos++];
      if (len > size - pos) len = size - pos;
      r.emplace_back(reinterpret_cast<const char*>(data + pos), len);
      pos += len;
    }
    replies.push_back(std::move(r));
  }
  return replies;
}
