// What the BLE link does with frames: the app-presence bookkeeping of the registered receiver
// (box/ holds the receiver and its dispatch), routing between the phone app, the BLE MCU and the
// bike's bus, the BLE package for the app, the key-line and ready-to-sleep notifications, and the
// backup battery record.
#include <cstdio>
#include <cstring>

#include "ble/ble.h"
#include "core/core.h"
#include "state/state.h"
#include "config/config.h"

namespace ble {

using iot_link::FrameView;
using iot_link::kFrameMax;
using iot_link::kFrameMin;
using iot_link::kFrameOverhead;
using iot_link::kForwardBuf;
using iot_link::kForwardMaxPayload;

std::atomic<uint8_t> iot_ble{0};
std::atomic<uint8_t> ble_disconnect_cnt{0};

namespace {

constexpr uint8_t kPackageHead[5] = {0x41, 0x54, 0x3E, 0x00, 0x05};  // "AT>" 0x00 0x05
constexpr int32_t kPackageOverhead = 8;

// The backup battery record: written by the handler thread, read by any thread.
std::atomic<uint16_t> battery_voltage{0};
std::atomic<uint8_t> battery_charging{0};
std::atomic<uint8_t> battery_main_status{0};

// Rebuilds frame with a new source (and for 0xF402 to the app the two payload bytes swapped) in
// a 32-byte buffer: its length, or 0 when the payload does not fit.
int32_t rebuild(const FrameView& v, uint8_t dst, uint8_t src, uint8_t* out) {
  uint8_t payload[kForwardMaxPayload];
  uint16_t n = v.n();
  if (dst == TOREL_ADDR_APP && v.id() == 0xF402) {
    payload[0] = v.pb(1);
    payload[1] = v.pb(0);
    n = 2;
  } else {
    if (n > kForwardMaxPayload) return 0;
    if (n > 0) memcpy(payload, v.payload(), n);
  }
  return iot_link::build_frame(out, kForwardBuf, dst, src, v.id(), payload, n);
}

}  // namespace

void note_app_presence(uint8_t src) {
  // The seventh consecutive frame that does not come from the app marks it gone.
  if (src == TOREL_ADDR_APP) {
    iot_ble.store(1);
    ble_disconnect_cnt.store(0);
  } else if (ble_disconnect_cnt.load() <= 5) {
    ble_disconnect_cnt.fetch_add(1);
  } else {
    iot_ble.store(0);
    ble_disconnect_cnt.store(0);
  }
}

int32_t build_ble_package(uint8_t* out, int32_t cap, const uint8_t* frame, int32_t len) {
  if (!out || !frame || len <= 0 || len > kFrameMax || cap < len + kPackageOverhead) return 0;
  memcpy(out, kPackageHead, sizeof kPackageHead);
  out[5] = uint8_t(len);
  memcpy(out + 6, frame, size_t(len));
  out[6 + len] = 0x0D;
  out[7 + len] = 0x0A;
  return len + kPackageOverhead;
}

iot_battery_t battery() {
  iot_battery_t b;
  b.voltage = battery_voltage.load();
  b.charging = battery_charging.load();
  b.main_status = battery_main_status.load();
  return b;
}
void battery_set_voltage(uint16_t v) { battery_voltage.store(v); }
void battery_set_charging(uint8_t v) { battery_charging.store(v); }
void battery_set_main_status(uint8_t v) { battery_main_status.store(v); }
void battery_reset() {
  battery_voltage.store(0);
  battery_charging.store(0);
  battery_main_status.store(0);
}

}  // namespace ble

using namespace ble;

extern "C" {

int32_t router_app_frame(const uint8_t* frame, int32_t len) {
  if (!frame_sound(frame, len)) return -1;
  if (get_communication_mode() == 4) return -1;  // nothing is routed during an update
  const FrameView v{frame, len};
  uint8_t out[kForwardBuf];
  if (v.dst() == TOREL_ADDR_APP) {
    const int32_t n = rebuild(v, TOREL_ADDR_APP, TOREL_ADDR_IOT, out);
    if (n == 0) return -1;
    return post_BlePackageProtocol(out, n);
  }
  if (v.src() != TOREL_ADDR_BLE) return dev_send_to_GD32(frame, len) > 0 ? 0 : -1;
  const int32_t n = rebuild(v, v.dst(), TOREL_ADDR_IOT, out);
  if (n == 0) return -1;
  return dev_send_to_GD32(out, n) > 0 ? 0 : -1;
}

int32_t router_ble_data(const uint8_t* frame, int32_t len) {
  if (!frame_sound(frame, len)) return -1;
  const FrameView v{frame, len};
  if (v.src() == TOREL_ADDR_IOT) return -1;  // the box's own frames are not echoed to the app
  if (v.id() != 0xF40D) return post_BlePackageProtocol(frame, len);
  uint8_t out[kFrameMax];
  const int32_t n =
      iot_link::build_frame(out, sizeof out, v.dst(), TOREL_ADDR_IOT, v.id(), v.payload(), v.n());
  return post_BlePackageProtocol(out, n);
}

int32_t post_BlePackageProtocol(const uint8_t* frame, int32_t len) {
  if (iot_ble.load() == 0) return -1;
  uint8_t out[kFrameMax + 8];
  const int32_t n = build_ble_package(out, sizeof out, frame, len);
  if (n == 0) return -1;
  dev_send_to_bluetooth(out, n);
  return 0;
}

int32_t notify_ble_ctl_key_line(int32_t level) {
  const uint8_t payload[2] = {uint8_t(level), 0};
  uint8_t f[12];
  const int32_t n =
      iot_link::build_frame(f, sizeof f, TOREL_ADDR_BLE, TOREL_ADDR_IOT, 0xF403, payload, 2);
  for (int attempt = 0; attempt < 5; attempt++) {
    uint8_t reply[256];
    memset(reply, 0, sizeof reply);
    const int32_t got = request_mcu_data(0xF403, f, n, 2, reply);
    if (got <= 0) {
      printf("not response \r");
      continue;
    }
    if (got >= kFrameMin + 1 && iot_link::frame_id(reply) == 0xF403 && reply[5] >= 1 &&
        reply[7] == uint8_t(level))
      return 1;
  }
  return 0;
}

int32_t notify_ble_ready_to_sleep(void) {
  const int32_t threshold = get_lowpower_threshold();
  uint8_t payload[2];
  iot_core::store_le16(payload, uint16_t(threshold));
  uint8_t f[12];
  const int32_t n =
      iot_link::build_frame(f, sizeof f, TOREL_ADDR_BLE, TOREL_ADDR_IOT, 0xF42C, payload, 2);
  for (int attempt = 0; attempt < 3; attempt++) {
    uint8_t reply[256];
    memset(reply, 0, sizeof reply);
    if (request_mcu_data(0xF42C, f, n, 2, reply) > 0) return 1;
    printf("not response \r");
  }
  return 0;
}

int32_t set_power_key_line(intptr_t flag) {
  static const uint8_t set_key_cmd[12] = {0x02, 0x07, 0x06, 0x03, 0xF4, 0x02,
                                          0x00, 0x00, 0x00, 0xDB, 0xC2, 0x03};
  static const uint8_t reset_key_cmd[12] = {0x02, 0x07, 0x06, 0x03, 0xF4, 0x02,
                                            0x00, 0x01, 0x00, 0xEA, 0xF1, 0x03};
  dev_send_to_bluetooth(flag ? set_key_cmd : reset_key_cmd, 12);
  return 0;
}

uint8_t* get_iot_ble_proto_info(void) {
  // The flag's storage: a one-byte atomic is the byte itself on every target of the box.
  static_assert(sizeof(std::atomic<uint8_t>) == 1, "presence flag");
  return reinterpret_cast<uint8_t*>(&iot_ble);
}

int32_t iot_get_bt_mac(void) { return 1; }
int32_t get_bt_name_info(void) { return 1; }
int32_t iot_get_battery_info(void) { return 0; }

}  // extern "C"
