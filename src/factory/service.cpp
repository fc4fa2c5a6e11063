// What the box answers to a production test station or service tool on the bike's bus: its
// identity, radio, position and sensor state, a few settings, activation, the server profile,
// the order number, the backup battery model and the bus test echo. Every request is addressed
// to the box (0x06); the answer goes back to the asker with the same message id.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "buslink/buslink.h"
#include "cellular/cellular.h"
#include "core/byteorder.h"
#include "factory/factory.h"
#include "gnss/gnss.h"
#include "motion/motion.h"
#include "power/lowpower.h"

namespace factory {
namespace {

using buslink::FrameView;
using buslink::send_answer;

constexpr int32_t kNotHandled = -1;
constexpr size_t kOrderNumberAnswer = 21;  // read answer: padded with zero bytes or cut
constexpr size_t kOrderNumberMax = 20;     // longest order number stored by a write
constexpr size_t kBmsModelMax = 9;         // longest backup battery model

inline FrameView view(const uint8_t* f, int32_t len) { return FrameView{f, len}; }
inline bool for_box(const FrameView& v) { return v.dst() == TOREL_ADDR_IOT; }

using iot_core::store_le16;
using iot_core::store_le32;

// A read-only request: answers only an empty one addressed to the box.
bool read_request(const FrameView& v, int32_t* rc) {
  if (!for_box(v)) {
    *rc = 0;
    return false;
  }
  if (v.n() != 0) {
    *rc = kNotHandled;
    return false;
  }
  *rc = 0;
  return true;
}

int32_t answer_text(const FrameView& v, const char* text, size_t n) {
  send_answer(v, reinterpret_cast<const uint8_t*>(text), uint16_t(n));
  return 0;
}

// value * scale as a signed 32-bit number, truncated toward zero (saturated; NaN gives 0).
int32_t scaled_i32(double value, double scale) {
  const double x = value * scale;
  if (std::isnan(x)) return 0;
  if (x >= 2147483647.0) return INT32_MAX;
  if (x <= -2147483648.0) return INT32_MIN;
  return int32_t(x);
}

// value * 1 000 000 as an unsigned 32-bit number; a negative coordinate gives 0.
uint32_t scaled_u32(double value) {
  const double x = value * 1000000.0;
  if (std::isnan(x) || x <= 0.0) return 0;
  if (x >= 4294967295.0) return UINT32_MAX;
  return uint32_t(x);
}

// The position record for the GNSS requests (zeros and the failure line when there is no fix).
iot_gps_info_t read_position() {
  const gnss::Position p = gnss::read_position();
  if (!p.fix) mlog(1, "gps_info failed \r");
  return p.info;
}

// The settings requests: a read answers the current value (2 bytes); a write takes payload
// bytes 0-1 as the new value and echoes them.
int32_t setting_request(const uint8_t* f, int32_t len, int32_t (*get)(void),
                        int32_t (*set)(int32_t), bool only_when_different,
                        int32_t (*read_override)(void) = nullptr) {
  const FrameView v = view(f, len);
  if (!for_box(v)) return 0;
  uint8_t payload[2];
  if (v.n() == 0) {
    const int32_t value = read_override ? read_override() : get();
    store_le16(payload, uint16_t(value));
    send_answer(v, payload, 2);
    return 0;
  }
  if (v.n() < 2) return kNotHandled;  // a write carries the two value bytes
  const int32_t value = v.pb16(0);
  if (!only_when_different || value != get()) set(value);
  payload[0] = v.pb(0);
  payload[1] = v.pb(1);
  send_answer(v, payload, 2);
  return 0;
}

int32_t low_power_tidy_interval(void) {
  if (get_lowPower_status() == 1) return get_low_power_report_interval(0);
  return get_tidyData_report_interval();
}

// Payload text up to its first zero byte, when it has at most max characters.
bool payload_text(const FrameView& v, char* out, size_t max) {
  size_t n = 0;
  while (n < v.n() && v.pb(int32_t(n)) != 0) {
    if (n == max) return false;
    out[n] = char(v.pb(int32_t(n)));
    n++;
  }
  out[n] = 0;
  return true;
}

// Three readings x 10000, each a signed 32-bit number truncated toward zero.
void send_xyz_answer(const FrameView& v, float x, float y, float z) {
  uint8_t payload[12];
  store_le32(payload, uint32_t(scaled_i32(x, 10000.0)));
  store_le32(payload + 4, uint32_t(scaled_i32(y, 10000.0)));
  store_le32(payload + 8, uint32_t(scaled_i32(z, 10000.0)));
  send_answer(v, payload, sizeof payload);
}

}  // namespace

// ---- identity and radio ----------------------------------------------------------------------

int32_t handle_cmd_imei_msg(const uint8_t* f, int32_t len) {
  const FrameView v = view(f, len);
  int32_t rc;
  if (!read_request(v, &rc)) return rc;
  const iot_cellular::Identity id = iot_cellular::read_identity(iot_cellular::kIdImei);
  const size_t n = strnlen(id.imei, 19);
  if (n < 10) mlog(1, "IMEI get failed \r");
  return answer_text(v, id.imei, n);
}

int32_t handle_cmd_sn_msg(const uint8_t* f, int32_t len) {
  const FrameView v = view(f, len);
  int32_t rc;
  if (!read_request(v, &rc)) return rc;
  const iot_cellular::Identity id = iot_cellular::read_identity(iot_cellular::kIdSerial);
  char sn[33];
  const size_t n = strnlen(id.serial, 32);
  memcpy(sn, id.serial, n);
  sn[n] = 0;
  mlog(1, "SN_buf %s\r\n", sn);
  return answer_text(v, sn, n);
}

int32_t handle_cmd_iccid_msg(const uint8_t* f, int32_t len) {
  const FrameView v = view(f, len);
  int32_t rc;
  if (!read_request(v, &rc)) return rc;
  const iot_cellular::Identity id = iot_cellular::read_identity(iot_cellular::kIdIccid);
  return answer_text(v, id.iccid, strnlen(id.iccid, 32));
}

int32_t handle_cmd_app_version(const uint8_t* f, int32_t len) {
  const FrameView v = view(f, len);
  int32_t rc;
  if (!read_request(v, &rc)) return rc;
  static const uint8_t kVersion[4] = {0x01, 0x03, 0x05, 0x02};
  send_answer(v, kVersion, sizeof kVersion);
  return 0;
}

int32_t handle_cmd_model_msg(const uint8_t* f, int32_t len) {
  const FrameView v = view(f, len);
  if (!for_box(v)) return 0;
  if (v.n() != 0) {  // the answer to the box's own model query
    buslink::capture_answer(f, len);
    return 0;
  }
  return answer_text(v, "Kelo71", 6);
}

int32_t handle_cmd_kelo_hardware_version(const uint8_t* f, int32_t len) {
  const FrameView v = view(f, len);
  if (!for_box(v)) return 0;
  return answer_text(v, "KL71QA", 6);
}

int32_t handle_cmd_lte_network(const uint8_t* f, int32_t len) {
  const FrameView v = view(f, len);
  int32_t rc;
  if (!read_request(v, &rc)) return rc;
  const iot_cellular::Radio r = iot_cellular::read_radio(true);
  mlog(1, "cell_id   --  %d   --- \r\n", r.cell_id);
  mlog(1, "lac_id    --  %d   --- \r\n", r.tac);
  uint8_t payload[4];
  store_le16(payload, uint16_t(r.mcc));
  store_le16(payload + 2, uint16_t(r.mnc));
  send_answer(v, payload, sizeof payload);
  return 0;
}

int32_t handle_cmd_4g_signal(const uint8_t* f, int32_t len) {
  const FrameView v = view(f, len);
  int32_t rc;
  if (!read_request(v, &rc)) return rc;
  uint8_t csq = iot_cellular::read_radio(false).csq;
  mlog(1, "4g_signal   --  %d   --- \r\n", csq);
  send_answer(v, &csq, 1);
  return 0;
}

// ---- positioning and motion ------------------------------------------------------------------

int32_t handle_cmd_gps_signal(const uint8_t* f, int32_t len) {
  const FrameView v = view(f, len);
  int32_t rc;
  if (!read_request(v, &rc)) return rc;
  const iot_gps_info_t gps = read_position();
  mlog(1, "gps_signal   --  %d   --- \r\n", int(gps.snr_sum));
  uint8_t payload[2];
  store_le16(payload, uint16_t(gps.snr_sum));
  send_answer(v, payload, sizeof payload);
  return 0;
}

int32_t handle_satellites_count(const uint8_t* f, int32_t len) {
  const FrameView v = view(f, len);
  int32_t rc;
  if (!read_request(v, &rc)) return rc;
  const iot_gps_info_t gps = read_position();
  const uint8_t payload[2] = {uint8_t(gps.satellites > 255 ? 255 : gps.satellites), 0};
  send_answer(v, payload, sizeof payload);
  return 0;
}

int32_t handle_cmd_gps_longitude_latitude(const uint8_t* f, int32_t len) {
  const FrameView v = view(f, len);
  int32_t rc;
  if (!read_request(v, &rc)) return rc;
  const iot_gps_info_t gps = read_position();
  uint8_t payload[8];
  store_le32(payload, scaled_u32(gps.longitude));
  store_le32(payload + 4, scaled_u32(gps.latitude));
  send_answer(v, payload, sizeof payload);
  return 0;
}

int32_t handle_cmd_gsensor(const uint8_t* f, int32_t len) {
  const FrameView v = view(f, len);
  int32_t rc;
  if (!read_request(v, &rc)) return rc;
  const iot_motion::Sensors m = iot_motion::read_sensors(iot_motion::kAccel);
  const iot_gsensor_info_t& s = m.accel;
  const int32_t ret = m.accel_rc;
  mlog(1, "%d.g_sensor:%d:%.5f/%.5f/%.5f-%.5f\n", __LINE__, ret, double(s.x), double(s.y),
       double(s.z), double(s.w));
  send_xyz_answer(v, s.x, s.y, s.z);
  return 0;
}

int32_t handle_cmd_gyroscope(const uint8_t* f, int32_t len) {
  const FrameView v = view(f, len);
  int32_t rc;
  if (!read_request(v, &rc)) return rc;
  const iot_motion::Sensors m = iot_motion::read_sensors(iot_motion::kGyro);
  const iot_gyroscope_info_t& g = m.gyro;
  const int32_t ret = m.gyro_rc;
  mlog(1, "%d.gyroscope:%d:%.5f/%.5f/%.5f\n", __LINE__, ret, double(g.x), double(g.y),
       double(g.z));
  send_xyz_answer(v, g.x, g.y, g.z);
  return 0;
}

// ---- settings ---------------------------------------------------------------------------------

int32_t handle_cmd_common_interval(const uint8_t* f, int32_t len) {
  return setting_request(f, len, get_mqtt_report_interval, set_mqtt_report_interval, true);
}

int32_t handle_cmd_tidy_interval(const uint8_t* f, int32_t len) {
  return setting_request(f, len, get_tidyData_report_interval, set_tidyData_report_interval, true,
                         low_power_tidy_interval);
}

int32_t handle_cmd_battery_interval(const uint8_t* f, int32_t len) {
  return setting_request(f, len, get_battery_report_interval, set_battery_report_interval, true);
}

int32_t handle_cmd_auto_lock_id(const uint8_t* f, int32_t len) {
  return setting_request(f, len, get_auto_lock_status, set_auto_lock_status, true);
}

int32_t handle_cmd_backup_bms_capacity(const uint8_t* f, int32_t len) {
  return setting_request(f, len, get_backupbattery_capacity, set_backupbattery_capacity, false);
}

int32_t handle_cmd_sleep_interval(const uint8_t* f, int32_t len) {
  const FrameView v = view(f, len);
  if (!for_box(v)) return 0;
  uint8_t payload[2];
  if (v.n() == 0) {
    store_le16(payload, uint16_t(get_lowpower_threshold()));
  } else {
    if (v.n() < 2) return kNotHandled;
    const int32_t old_value = get_lowpower_threshold();
    const int32_t value = v.pb16(0);
    store_le16(payload, uint16_t(set_lowpower_threshold(value) == 1 ? value : old_value));
  }
  send_answer(v, payload, 2);
  return 0;
}

// ---- other requests ---------------------------------------------------------------------------

int32_t handle_cmd_activation(const uint8_t* f, int32_t len) {
  const FrameView v = view(f, len);
  mlog(1, "## handle_ctal_kelo_activation  \r");
  if (!for_box(v)) return 0;
  if (v.n() == 0) {
    buslink::send_answer_value(v, uint8_t(get_workingMode()));
    return 0;
  }
  if (v.pb(0) == 0) {  // a box cannot be deactivated
    buslink::send_answer_value(v, 2);
    return 0;
  }
  buslink::send_answer_value(v, v.pb(0));
  set_workingMode(1);
  mlog(1, "activate_success \r");
  reboot_system_now();
  return 0;
}

int32_t handle_cmd_url(const uint8_t* f, int32_t len) {
  const FrameView v = view(f, len);
  if (!for_box(v)) return 0;
  mqtt_conf_t current;
  memset(&current, 0, sizeof current);
  const bool readable = get_mqttinfo(&current) == 1;
  // The official profile is the one with a server address longer than 15 characters.
  const uint8_t profile = strnlen(current.hostip, sizeof current.hostip) > 15 ? 1 : 0;
  uint8_t value;
  if (v.n() == 0) {
    value = readable ? profile : 2;
  } else {
    const uint8_t wanted = v.pb(0);
    if ((readable ? profile : 0xFF) == wanted) {
      value = wanted;
    } else {
      mlog(1, "ready_to_update_profile \r");
      mqtt_conf_t next;
      memset(&next, 0, sizeof next);
      const bool ok = (wanted != 0 ? get_official_mqttinfo(&next) : get_test_mqttinfo(&next)) == 1;
      if (ok && set_domain_name(next.hostip) == 1 && set_port_number(next.port) == 1)
        value = wanted;
      else
        value = 2;
    }
  }
  buslink::send_answer_value(v, value);
  return 0;
}

int32_t handle_cmd_order_number(const uint8_t* f, int32_t len) {
  const FrameView v = view(f, len);
  if (!for_box(v)) return 0;
  if (v.n() == 0) {
    char text[64];
    memset(text, 0, sizeof text);
    if (!get_order_number(text)) snprintf(text, sizeof text, "%s", "unknown");
    uint8_t payload[kOrderNumberAnswer];
    memset(payload, 0, sizeof payload);
    memcpy(payload, text, strnlen(text, kOrderNumberAnswer));
    send_answer(v, payload, sizeof payload);
    return 0;
  }
  char text[kOrderNumberMax + 1];
  if (v.src() == TOREL_ADDR_TOOL && payload_text(v, text, kOrderNumberMax) &&
      set_order_number(text) == 1) {
    send_answer(v, v.payload(), v.n());  // echo
  } else {
    send_answer(v, nullptr, 0);  // nothing stored
  }
  return 0;
}

int32_t handle_cmd_backup_bms_model(const uint8_t* f, int32_t len) {
  const FrameView v = view(f, len);
  if (!for_box(v)) return 0;
  if (v.n() == 0) {
    char text[64];
    memset(text, 0, sizeof text);
    if (!get_backup_bms_model(text)) snprintf(text, sizeof text, "%s", "unknown");
    return answer_text(v, text, strnlen(text, kBmsModelMax));
  }
  char text[kBmsModelMax + 1];
  if (payload_text(v, text, kBmsModelMax) && set_backup_bms_model(text) == 1)
    send_answer(v, v.payload(), v.n());  // echo
  else
    send_answer(v, nullptr, 0);  // nothing stored
  return 0;
}

int32_t handle_pcba_can_test(const uint8_t* f, int32_t len) {
  const FrameView v = view(f, len);
  if (!for_box(v)) return 0;
  send_answer(v, v.payload(), v.n());  // the test pattern comes back as it was sent
  return 0;
}

}  // namespace factory
