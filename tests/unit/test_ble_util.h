// Shared by the BLE-link tests: a box whose BLE link runs in-process against a pseudo-terminal
// on R/dev/ttyHSL2 (the test being the BLE MCU and the phone app), the controller UART slot
// recorded, and a reader that splits what the box writes into link frames, BLE packages and '^'
// frames.
#pragma once
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ble/ble.h"
#include "test_link_util.h"

namespace bletest {

using linktest::Bytes;
using linktest::frame;
using linktest::now_ms;

// One thing the box wrote to the BLE MCU.
struct Unit {
  enum Kind { kFrame, kPackage, kCaret } kind;
  Bytes bytes;
  // The link frame itself (a package's enclosed frame).
  Bytes inner() const { return kind == kPackage ? Bytes(bytes.begin() + 6, bytes.end() - 2) : bytes; }
};

class UnitReader {
 public:
  explicit UnitReader(int fd) : fd_(fd) {}
  // The next unit within timeout_ms (poll requests of the box's poller are skipped), or a unit
  // with no bytes.
  Unit next(int timeout_ms, bool skip_polls = true) {
    const int64_t end = now_ms() + timeout_ms;
    for (;;) {
      Unit u;
      while (take(&u)) {
        if (!(skip_polls && is_poll(u))) return u;
      }
      const int64_t left = end - now_ms();
      if (left <= 0) return Unit{Unit::kFrame, {}};
      struct pollfd p = {fd_, POLLIN, 0};
      if (::poll(&p, 1, int(left)) <= 0) return Unit{Unit::kFrame, {}};
      uint8_t buf[512];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return Unit{Unit::kFrame, {}};
      pending_.insert(pending_.end(), buf, buf + n);
    }
  }
  // Units until the line stays quiet for quiet_ms.
  std::vector<Unit> all(int quiet_ms) {
    std::vector<Unit> out;
    for (;;) {
      Unit u = next(quiet_ms);
      if (u.bytes.empty()) return out;
      out.push_back(u);
    }
  }
  static bool is_poll(const Unit& u) {
    if (u.kind != Unit::kFrame || u.bytes.size() != 10 || u.bytes[1] != 0x07 || u.bytes[2] != 0x06)
      return false;
    const uint16_t id = linktest::id_of(u.bytes);
    return id == 0xF41A || id == 0xF402 || id == 0xF404 || id == 0xF416;
  }

 private:
  bool take(Unit* u) {
    for (;;) {
      if (pending_.empty()) return false;
      const uint8_t b = pending_[0];
      size_t total = 0;
      Unit::Kind kind = Unit::kFrame;
      if (b == 0x02) {
        if (pending_.size() < 7) return false;
        total = size_t(pending_[5]) + 10;
      } else if (b == 0x41) {
        if (pending_.size() < 6) return false;
        total = size_t(pending_[5]) + 8;
        kind = Unit::kPackage;
      } else if (b == 0x5E) {
        if (pending_.size() < 3) return false;
        total = pending_[2];
        kind = Unit::kCaret;
      } else {
        pending_.erase(pending_.begin());
        continue;
      }
      if (pending_.size() < total) return false;
      u->kind = kind;
      u->bytes.assign(pending_.begin(), pending_.begin() + long(total));
      pending_.erase(pending_.begin(), pending_.begin() + long(total));
      return true;
    }
  }
  int fd_;
  Bytes pending_;
};

// Frames the box handed to the controller UART slot.
using GdSlot = linktest::RecordingSlot<struct GdSlotTag>;

// The box with its BLE link started (poller stopped unless asked), its settings loaded.
class BleBox {
 public:
  explicit BleBox(bool poller = false, const std::string& settings = "")
      : peer("/dev/ttyHSL2"), reader(peer.master_fd()) {
    linktest::load_settings(settings);
    static dev_opencpu_ops_t table = {};
    table.send_to_bluetooth = write_data_to_bluetooth;
    table.send_to_GD32 = GdSlot::write;
    table.bluetooth_recv_register = opencpu_bluetooth_recv_register;
    dev_opencpu_register(&table);
    dev_bluetooth_recv_register(dev_bluetooth_recv_handler);
    EXPECT_EQ(init_mcu_usart(), 1);
    if (!poller) ble_read_thread_destroy();
  }
  void send(const Bytes& b) { peer.send(b); }
  // Sends a frame from the app (which marks the app present).
  void app_connected() {
    ble::iot_ble.store(1);
    ble::ble_disconnect_cnt.store(0);
  }
  template <class F>
  static bool wait_for(F cond, int timeout_ms = 2000) {
    return linktest::LinkBox::wait_for(cond, timeout_ms);
  }
  PtyPeer peer;
  UnitReader reader;
};

inline void recv(const Bytes& f) { dev_bluetooth_recv_handler(f.data(), int32_t(f.size())); }

}  // namespace bletest
