// What the box answers to a production test station or service tool on the bike's bus: its
// identity, radio, position and sensor state, a few settings, activation, the server profile,
// the order number, the backup battery model and the bus test echo. Every request is addressed
// to the box (0x06); the answer goes back to the asker with the same message id.
#include <cstdio>
#include <cstring>

#include "buslink/buslink.h"
#include "core/core.h"
#include "factory/factory.h"
#include "gnss/gnss.h"
#include "power/power.h"
#include "config/config.h"

namespace factory {
namespace {

using iot_link::FrameView;
using buslink::send_answer;

constexpr int32_t kNotHandled = -1;
constexpr size_t kOrderNumberAnswer = 21;  // read answer: padded with zero bytes or cut

inline FrameView view(const uint8_t* f, int32_t len) { return FrameView{f, len}; }
inline bool for_box(const FrameView& v) { return v.dst() == TOREL_ADDR_IOT; }

using iot_core::store_le16;

// A read-only request: answers only an empty one addressed to the box.
bool read_request(const FrameView& v, int32_t* rc) {
  // False means that the caller must return rc at once without answering. Another address gives 0,
  // so the frame counts as dealt with; a payload on a read-only message gives -1.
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

// The text goes out without a terminator, so its length is known only from the answer's own
// length. n may be 0, which sends an empty answer.
int32_t answer_text(const FrameView& v, const char* text, size_t n) {
  send_answer(v, reinterpret_cast<const uint8_t*>(text), uint16_t(n));
  return 0;
}

// The settings requests: a read answers the current value (2 bytes); a write takes payload
// bytes 0-1 as the new value and echoes them.
int32_t setting_request(const uint8_t* f, int32_t len, Setting setting) {
  const FrameView v = view(f, len);
  if (!for_box(v)) return 0;
  uint8_t payload[2];
  if (v.n() == 0) {
    store_le16(payload, uint16_t(setting_read(setting)));
    send_answer(v, payload, 2);
    return 0;
  }
  if (v.n() < 2) return kNotHandled;  // a write carries the two value bytes
  setting_write(setting, v.pb16(0));
  payload[0] = v.pb(0);
  payload[1] = v.pb(1);
  send_answer(v, payload, 2);
  return 0;
}

// Payload text up to its first zero byte, when it has at most max characters.
bool payload_text(const FrameView& v, char* out, size_t max) {
  // out must hold max + 1 bytes. With max 9, nine characters pass, while a tenth that is not zero
  // returns false and leaves out unterminated, so callers must not use it then. A payload that
  // starts with zero gives an empty text.
  size_t n = 0;
  while (n < v.n() && v.pb(int32_t(n)) != 0) {
    if (n == max) return false;
    out[n] = char(v.pb(int32_t(n)));
    n++;
  }
  out[n] = 0;
  return true;
}

// A text setting: a read answers the stored text ("unknown" when there is none), cut to the
// setting's longest or padded with zero bytes to answer_size when that is given; a write (only
// from the service tool when tool_only) stores the payload's text and is echoed, or answered
// empty when nothing was stored.
int32_t text_request(const uint8_t* f, int32_t len, const TextSetting& t,
                     size_t answer_size, bool tool_only) {
  const FrameView v = view(f, len);
  if (!for_box(v)) return 0;
  if (v.n() == 0) {
    char text[64];
    memset(text, 0, sizeof text);
    if (!t.get(text)) snprintf(text, sizeof text, "%s", "unknown");
    if (answer_size == 0) return answer_text(v, text, strnlen(text, size_t(t.max)));
    uint8_t payload[sizeof text];
    memset(payload, 0, sizeof payload);
    memcpy(payload, text, strnlen(text, answer_size));
    send_answer(v, payload, uint16_t(answer_size));
    return 0;
  }
  char text[64];
  if ((!tool_only || v.src() == TOREL_ADDR_TOOL) && payload_text(v, text, size_t(t.max)) &&
      t.set(text) == 1) {
    send_answer(v, v.payload(), v.n());  // echo
  } else {
    send_answer(v, nullptr, 0);  // nothing stored
  }
  return 0;
}

// How the service tool is answered each fact: texts cut to the lengths of its fields and answered
// whatever they hold, coordinates unsigned.
constexpr FactRule kFacts[] = {
    {Fact::kImei, 19, 0, false, false},      {Fact::kSerial, 32, 0, false, false},
    {Fact::kIccid, 32, 0, false, false},     {Fact::kAppVersion, 0, 0, false, false},
    {Fact::kModel, 6, 0, false, false},      {Fact::kHardware, 6, 0, false, false},
    {Fact::kOperator, 0, 0, false, false},   {Fact::kSignal, 0, 0, false, false},
    {Fact::kGpsSignal, 0, 0, false, false},  {Fact::kSatellites, 0, 0, false, false},
    {Fact::kPosition, 0, 0, false, false},   {Fact::kAccel, 0, 0, false, false},
    {Fact::kGyro, 0, 0, false, false},       {Fact::kNetworkType, 0, 0, false, false},
};
static_assert(rules_in_order(kFacts), "one rule per fact, in order");

int32_t answer_fact(const FrameView& v, Fact fact) {
  FactPayload p;
  if (fact_payload(kFacts[size_t(fact)], Say::kLog, &p))
    send_answer(v, p.bytes, p.n);
  return 0;
}

// A read-only fact request: answered only when empty and addressed to the box.
int32_t fact_request(const uint8_t* f, int32_t len, Fact fact) {
  const FrameView v = view(f, len);
  int32_t rc;
  if (!read_request(v, &rc)) return rc;
  return answer_fact(v, fact);
}

}  // namespace

// ---- identity, radio, position and motion ------------------------------------------------------

int32_t handle_cmd_imei_msg(const uint8_t* f, int32_t len) { return fact_request(f, len, Fact::kImei); }
int32_t handle_cmd_sn_msg(const uint8_t* f, int32_t len) { return fact_request(f, len, Fact::kSerial); }
int32_t handle_cmd_iccid_msg(const uint8_t* f, int32_t len) {
  return fact_request(f, len, Fact::kIccid);
}
int32_t handle_cmd_app_version(const uint8_t* f, int32_t len) {
  return fact_request(f, len, Fact::kAppVersion);
}

int32_t handle_cmd_model_msg(const uint8_t* f, int32_t len) {
  const FrameView v = view(f, len);
  if (!for_box(v)) return 0;
  if (v.n() != 0) {  // the answer to the box's own model query
    buslink::capture_answer(f, len);
    return 0;
  }
  return answer_fact(v, Fact::kModel);
}

int32_t handle_cmd_kelo_hardware_version(const uint8_t* f, int32_t len) {
  const FrameView v = view(f, len);
  if (!for_box(v)) return 0;
  return answer_fact(v, Fact::kHardware);
}

int32_t handle_cmd_lte_network(const uint8_t* f, int32_t len) {
  return fact_request(f, len, Fact::kOperator);
}
int32_t handle_cmd_4g_signal(const uint8_t* f, int32_t len) {
  return fact_request(f, len, Fact::kSignal);
}
int32_t handle_cmd_gps_signal(const uint8_t* f, int32_t len) {
  return fact_request(f, len, Fact::kGpsSignal);
}
int32_t handle_satellites_count(const uint8_t* f, int32_t len) {
  return fact_request(f, len, Fact::kSatellites);
}
int32_t handle_cmd_gps_longitude_latitude(const uint8_t* f, int32_t len) {
  return fact_request(f, len, Fact::kPosition);
}
int32_t handle_cmd_gsensor(const uint8_t* f, int32_t len) {
  return fact_request(f, len, Fact::kAccel);
}
int32_t handle_cmd_gyroscope(const uint8_t* f, int32_t len) {
  return fact_request(f, len, Fact::kGyro);
}

// ---- settings ---------------------------------------------------------------------------------

int32_t handle_cmd_common_interval(const uint8_t* f, int32_t len) {
  return setting_request(f, len, Setting::kReportInterval);
}
int32_t handle_cmd_tidy_interval(const uint8_t* f, int32_t len) {
  return setting_request(f, len, Setting::kTidyInterval);
}
int32_t handle_cmd_battery_interval(const uint8_t* f, int32_t len) {
  return setting_request(f, len, Setting::kBatteryInterval);
}
int32_t handle_cmd_auto_lock_id(const uint8_t* f, int32_t len) {
  return setting_request(f, len, Setting::kAutoLock);
}
int32_t handle_cmd_backup_bms_capacity(const uint8_t* f, int32_t len) {
  return setting_request(f, len, Setting::kBackupCapacity);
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
  // The answer has to leave before the reboot, and the mode must be set before it too, as nothing
  // after that call can be counted on to run.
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
  // The profile in use is worked out from the server address. A dotted IPv4 address has at most 15
  // characters, so a longer one must be a host name.
  const bool readable = get_mqttinfo(&current) == 1;
  // The official profile is the one with a server address longer than 15 characters.
  const uint8_t profile = strnlen(current.hostip, sizeof current.hostip) > 15 ? 1 : 0;
  // For a read, 1 is the official profile, 0 the test profile and 2 unreadable settings; after a
  // write, 2 means that the change failed.
  uint8_t value;
  if (v.n() == 0) {
    value = readable ? profile : 2;
  } else {
    const uint8_t wanted = v.pb(0);
    // The profile already in use is confirmed without writing anything. 0xFF replaces an
    // unreadable one, so that a request for 0 or 1 goes on to write the settings.
    if ((readable ? profile : 0xFF) == wanted) {
      value = wanted;
    } else {
      mlog(1, "ready_to_update_profile \r");
      mqtt_conf_t next;
      memset(&next, 0, sizeof next);
      const bool ok = (wanted != 0 ? get_official_mqttinfo(&next) : get_test_mqttinfo(&next)) == 1;
      // The chain stops at the first failure: load the profile, set the host, set the port. Only
      // when all three return 1 is the wanted value echoed.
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
  return text_request(f, len, kOrderNumber, kOrderNumberAnswer, true);
}

int32_t handle_cmd_backup_bms_model(const uint8_t* f, int32_t len) {
  return text_request(f, len, kBackupBmsModel, 0, false);
}

int32_t handle_pcba_can_test(const uint8_t* f, int32_t len) {
  const FrameView v = view(f, len);
  if (!for_box(v)) return 0;
  send_answer(v, v.payload(), v.n());  // the test pattern comes back as it was sent
  return 0;
}

}  // namespace factory
