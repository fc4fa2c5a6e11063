// Shared by the controller-link tests: frames as byte vectors, a reader of whole frames on the
// far end of the pseudo-terminal, and a box whose controller link runs in-process against it.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "buslink/buslink.h"
#include "iot_api.h"
#include "platform/platform.h"
#include "pty_peer.h"
#include "testroot.h"

namespace linktest {

using Bytes = std::vector<uint8_t>;

inline Bytes frame(uint8_t dst, uint8_t src, uint16_t id, const Bytes& payload = {}) {
  Bytes out(payload.size() + 10);
  const int32_t n = iot_link::build_frame(out.data(), int32_t(out.size()), dst, src, id,
                                         payload.empty() ? nullptr : payload.data(),
                                         uint16_t(payload.size()));
  out.resize(size_t(n));
  return out;
}

// A copy of a field of a packed record (the test macros bind references, which a packed field
// cannot give).
template <class T>
T val(T v) {
  return v;
}

// Copies of the vehicle records, taken under the records' lock (the link's handler thread
// writes them while a test reads).
inline mc_info_t motor() {
  mc_info_t m;
  buslink::motor_record_copy(&m);
  return m;
}
inline battery_info_t battery() {
  battery_info_t b;
  buslink::battery_record_copy(&b);
  return b;
}

inline std::string hex(const Bytes& b) {
  std::string s;
  char t[4];
  for (uint8_t c : b) {
    snprintf(t, sizeof t, "%02X ", c);
    s += t;
  }
  return s;
}

inline uint16_t id_of(const Bytes& f) { return uint16_t(f[3] | (f[4] << 8)); }
inline Bytes payload_of(const Bytes& f) {
  return f.size() >= 10 ? Bytes(f.begin() + 7, f.end() - 3) : Bytes{};
}

inline int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Whole frames written by the box, read from the master side of the pseudo-terminal.
class FrameReader {
 public:
  explicit FrameReader(int fd) : fd_(fd) {}
  // The next frame within timeout_ms, or an empty vector.
  Bytes next(int timeout_ms) {
    const int64_t end = now_ms() + timeout_ms;
    for (;;) {
      Bytes f;
      if (take(&f)) return f;
      const int64_t left = end - now_ms();
      if (left <= 0) return {};
      struct pollfd p = {fd_, POLLIN, 0};
      if (::poll(&p, 1, int(left)) <= 0) return {};
      uint8_t buf[512];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return {};
      pending_.insert(pending_.end(), buf, buf + n);
    }
  }
  // Frames that arrive within ms.
  std::vector<Bytes> during(int ms) {
    std::vector<Bytes> out;
    const int64_t end = now_ms() + ms;
    for (int64_t left = ms; left > 0; left = end - now_ms()) {
      Bytes f = next(int(left));
      if (!f.empty()) out.push_back(f);
    }
    return out;
  }
  // Frames until the line stays quiet for quiet_ms.
  std::vector<Bytes> all(int quiet_ms) {
    std::vector<Bytes> out;
    for (;;) {
      Bytes f = next(quiet_ms);
      if (f.empty()) return out;
      out.push_back(f);
    }
  }

 private:
  bool take(Bytes* f) {
    while (!pending_.empty() && pending_[0] != 0x02) pending_.erase(pending_.begin());
    if (pending_.size() < 7) return false;
    const size_t total = size_t(pending_[5]) + 10;
    if (pending_.size() < total) return false;
    f->assign(pending_.begin(), pending_.begin() + long(total));
    pending_.erase(pending_.begin(), pending_.begin() + long(total));
    return true;
  }
  int fd_;
  Bytes pending_;
};

// Frames the box handed to one UART slot of its device-operations table; Tag keeps each slot's
// record apart.
template <typename Tag>
struct RecordingSlot {
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<Bytes>& frames() {
    static std::vector<Bytes> f;
    return f;
  }
  static int32_t write(const uint8_t* data, int32_t len) {
    std::lock_guard<std::mutex> g(mu());
    frames().emplace_back(data, data + len);
    return len;
  }
  static std::vector<Bytes> take() {
    std::lock_guard<std::mutex> g(mu());
    std::vector<Bytes> out;
    out.swap(frames());
    return out;
  }
  static size_t count() {
    std::lock_guard<std::mutex> g(mu());
    return frames().size();
  }
};

// Frames the box handed to the BLE UART slot.
using BleSlot = RecordingSlot<struct BleSlotTag>;

// The box's device-operations table as far as the controller link uses it: the controller UART
// slot is the real write path; the BLE UART slot records what would go to the BLE MCU. Frames
// taken in go to receiver (the box's dispatcher unless a test counts them itself).
inline void register_table(data_recv_cb_t receiver = dev_GD32_recv_handler) {
  static dev_opencpu_ops_t table = {};
  table.send_to_GD32 = write_data_to_GD;
  table.send_to_bluetooth = BleSlot::write;
  table.GD32_recv_register = opencpu_GD32_recv_register;
  dev_opencpu_register(&table);
  dev_GD32_recv_register(receiver);
}

// Runs the box's clock `scale` times faster (declare it before the box, so that the link's
// threads start with it).
struct TimeScale {
  explicit TimeScale(const char* scale) {
    setenv("IOT_TIME_SCALE", scale, 1);
    plat_reset_for_tests();
  }
};

// A box with its controller link on R/dev/ttyHSL1, the test being the bike at the far end.
class LinkBox {
 public:
  explicit LinkBox(bool poller = false, data_recv_cb_t receiver = dev_GD32_recv_handler)
      : peer("/dev/ttyHSL1"), reader(peer.master_fd()) {
    testroot::mkdirs("/sys/class/gpio/gpio7");
    register_table(receiver);
    buslink::link_start(poller);
  }
  void send(const Bytes& b) { peer.send(b); }
  // Waits until cond holds (polling every 5 ms) or timeout_ms passed.
  template <class F>
  static bool wait_for(F cond, int timeout_ms = 2000) {
    const int64_t end = now_ms() + timeout_ms;
    while (!cond()) {
      if (now_ms() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  PtyPeer peer;
  FrameReader reader;
};

// The bike: answers the box's requests on its own thread as told, and counts them.
class Bike {
 public:
  using Rule = std::function<std::vector<Bytes>(const Bytes& request)>;
  explicit Bike(LinkBox& box) : box_(box) {
    th_ = std::thread([this] {
      while (!stop_) {
        Bytes f = box_.reader.next(20);
        if (f.empty()) continue;
        std::vector<Bytes> answers;
        {
          std::lock_guard<std::mutex> g(mu_);
          requests_.push_back(f);
          if (rule_) answers = rule_(f);
        }
        for (const Bytes& a : answers) box_.send(a);
      }
    });
  }
  ~Bike() {
    stop_ = true;
    th_.join();
  }
  void rule(Rule r) {
    std::lock_guard<std::mutex> g(mu_);
    rule_ = std::move(r);
  }
  std::vector<Bytes> requests() {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }

 private:
  LinkBox& box_;
  std::mutex mu_;
  Rule rule_;
  std::vector<Bytes> requests_;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

// An answer to a read request: back to the asker, with the payload.
inline Bytes answer(const Bytes& req, const Bytes& payload) {
  return frame(req[2], req[1], id_of(req), payload);
}

// The little-endian bytes of 32-bit numbers, one after the other.
inline Bytes le32s(std::initializer_list<uint32_t> values) {
  Bytes out;
  for (uint32_t v : values)
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
  return out;
}

inline Bytes text(const char* s, size_t n) {
  Bytes b(n, 0);
  memcpy(b.data(), s, std::min(n, strlen(s)));
  return b;
}

// Writes the settings file and loads it.
inline void load_settings(const std::string& body) {
  testroot::write_file("/iot/conf/iot.ini", "[IotCfg]\n" + body);
  ASSERT_EQ(init_iotconfig(), 1);
}

}  // namespace linktest
