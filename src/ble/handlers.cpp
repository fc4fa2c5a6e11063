// The box's answers to the frames addressed to it on the BLE link (the entries of box/'s
// ble_handle_item): identity, radio, position and motion, settings, requests passed on to the BLE
// MCU or the controller MCU, the BLE MCU's reports, and the MQTT server switch.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ble/ble.h"
#include "core/core.h"
#include "factory/factory.h"
#include "gnss/gnss.h"
#include "state/state.h"
#include "config/config.h"

namespace ble {
namespace {

using iot_link::FrameView;
using iot_link::kForwardBuf;
using iot_link::kForwardMaxPayload;

constexpr int32_t kNoAnswer = -1;
// Room for 127 characters of "host:port" and the terminator.
constexpr int32_t kUrlBuf = 128;
constexpr int32_t kHostMax = 63;

FrameView view(const uint8_t* f, int32_t len) { return FrameView{f, len}; }

// An answer to the asker: destination = its source, source = the box, same id, the payload;
// wrapped for the phone app (nothing is sent while no app is connected).
int32_t answer(const FrameView& v, const uint8_t* payload, uint16_t n) {
  uint8_t out[iot_link::kFrameMax];
  const int32_t total = iot_link::build_frame(out, sizeof out, v.src(), v.dst(), v.id(), payload, n);
  if (total == 0) return kNoAnswer;
  post_BlePackageProtocol(out, total);
  return 0;
}

int32_t answer_u16(const FrameView& v, int32_t value) {
  uint8_t p[2];
  iot_core::store_le16(p, uint16_t(value));
  return answer(v, p, 2);
}

int32_t answer_value(const FrameView& v, uint8_t value) {
  // One-byte values still fill a two-byte payload, with 0 as the second byte.
  const uint8_t p[2] = {value, 0};
  return answer(v, p, 2);
}

// The echo of a two-byte write: payload bytes 0-1 back to the asker (12 bytes).
int32_t echo(const FrameView& v) {
  const uint8_t p[2] = {v.pb(0), v.pb(1)};
  return answer(v, p, 2);
}

int32_t answer_text(const FrameView& v, const char* text, size_t n) {
  return answer(v, reinterpret_cast<const uint8_t*>(text), uint16_t(n));
}

// The request passed on: destination 0x07 (BLE UART) or 0x08 (controller link), the asker's
// source and payload kept, CRC recomputed.
int32_t pass_on(const FrameView& v, uint8_t dst) {
  if (v.n() > kForwardMaxPayload) return kNoAnswer;
  uint8_t out[kForwardBuf];
  const int32_t n = iot_link::build_frame(out, sizeof out, dst, v.src(), v.id(), v.payload(), v.n());
  if (dst == TOREL_ADDR_GD32)
    dev_send_to_GD32(out, n);
  else
    dev_send_to_bluetooth(out, n);
  return 0;
}

}  // namespace

// ---- requests passed on to the BLE MCU, and its reports ----
namespace {

// ---- requests passed on to the BLE MCU, and its reports ----
enum class Report { kCapture, kIgnore, kConnection, kVoltage, kCharging };

// Serves both directions of one message id. An empty payload is a question and goes on to the BLE
// MCU; the MCU's reply returns under the same id with a payload, and report says what to do with
// it.
int32_t ble_request(const uint8_t* f, int32_t len, Report report) {
  const FrameView v = view(f, len);
  if (v.n() == 0) return pass_on(v, TOREL_ADDR_BLE);
  switch (report) {
    case Report::kCapture:
      // Offers the frame to a waiting request_mcu_data call instead of storing a value here.
      capture(f, len);
      break;
    case Report::kIgnore:
      break;
    case Report::kConnection:
      // This flag decides whether frames for the phone app are sent, so the report opens or closes
      // that path for the other handlers' answers.
      iot_ble.store(v.pb(0));
      break;
    case Report::kVoltage: {
      // High byte first, the reverse of answer_u16: 0E 74 is 0x0E74, or 3700.
      const uint16_t voltage = uint16_t((v.pb(0) << 8) | v.pb(1));
      battery_set_voltage(voltage);
      printf("## battery_pack_voltage: %d  \r\n", voltage);
      break;
    }
    case Report::kCharging: {
      // Just the value 1 counts as charging; every other value is stored as 0. The same cleaned
      // value goes to the battery record and to the status setter, so the two agree.
      const uint8_t charging = v.pb(0) == 1 ? 1 : 0;
      battery_set_charging(charging);
      set_BackUpBattery_Charge_status(charging);
      break;
    }
  }
  return 0;
}

}  // namespace

int32_t handle_acc_io_status(const uint8_t* f, int32_t l) { return ble_request(f, l, Report::kCapture); }
int32_t handle_ble_app_version(const uint8_t* f, int32_t l) { return ble_request(f, l, Report::kCapture); }
// A report under this id or the EEPROM id is accepted and dropped; a question is still passed on.
int32_t handle_ble_mac(const uint8_t* f, int32_t l) { return ble_request(f, l, Report::kIgnore); }
int32_t handle_ble_eeprom(const uint8_t* f, int32_t l) { return ble_request(f, l, Report::kIgnore); }
int32_t handle_ble_connect(const uint8_t* f, int32_t l) { return ble_request(f, l, Report::kConnection); }
int32_t handle_battery_voltage(const uint8_t* f, int32_t l) { return ble_request(f, l, Report::kVoltage); }
int32_t handle_battery_charging(const uint8_t* f, int32_t l) { return ble_request(f, l, Report::kCharging); }

int32_t handle_gd_app_version(const uint8_t* f, int32_t l) {
  const FrameView v = view(f, l);
  // Questions go to the controller MCU. A frame with a payload ends here without an answer.
  return v.n() == 0 ? pass_on(v, TOREL_ADDR_GD32) : 0;
}

namespace {

// BLE name and prefix: writes only, passed on to the BLE MCU with their payload.
int32_t ble_name_write(const uint8_t* f, int32_t l) {
  const FrameView v = view(f, l);
  return v.n() == 0 ? 0 : pass_on(v, TOREL_ADDR_BLE);
}

}  // namespace

int32_t handle_ble_name(const uint8_t* f, int32_t l) { return ble_name_write(f, l); }
int32_t handle_ble_prefix_name(const uint8_t* f, int32_t l) { return ble_name_write(f, l); }

int32_t handle_main_battery_status(const uint8_t* f, int32_t l) {
  const FrameView v = view(f, l);
  // Stored before the source is looked at, so a value the app sends is already in the record when
  // the app is answered from it below.
  if (v.n() > 0) battery_set_main_status(v.pb(0));
  if (v.src() == TOREL_ADDR_BLE) {
    capture(f, l);
    return 0;
  }
  if (v.src() == TOREL_ADDR_APP) return answer_value(v, battery().main_status);
  return 0;
}

int32_t handle_power_on_off(const uint8_t* f, int32_t l) {
  const FrameView v = view(f, l);
  if (v.n() == 0) return 0;
  // The app's write is merely acknowledged here; this handler switches nothing.
  if (v.src() == TOREL_ADDR_APP) return echo(v);
  // A frame from the BLE MCU is its reply to a request of the box, so it goes to the waiting
  // caller and is not echoed.
  if (v.src() == TOREL_ADDR_BLE) capture(f, l);
  return 0;
}

// ---- identity, radio, position and motion ----
namespace {

// How the app is answered each fact: an IMEI shorter than 10 digits or an ICCID shorter than 5
// characters is not answered, coordinates are signed, the GNSS signal line only with a fix.
using factory::Fact;
using factory::FactRule;
constexpr FactRule kFacts[] = {
    {Fact::kImei, 20, 10, false, false},    {Fact::kSerial, 32, 0, false, false},
    {Fact::kIccid, 32, 5, false, false},    {Fact::kAppVersion, 0, 0, false, false},
    {Fact::kModel, 6, 0, false, false},     {Fact::kHardware, 6, 0, false, false},
    {Fact::kOperator, 0, 0, false, false},  {Fact::kSignal, 0, 0, false, false},
    {Fact::kGpsSignal, 0, 0, false, true},  {Fact::kSatellites, 0, 0, false, false},
    {Fact::kPosition, 0, 0, true, false},   {Fact::kAccel, 0, 0, false, false},
    {Fact::kGyro, 0, 0, false, false},      {Fact::kNetworkType, 0, 0, false, false},
};
static_assert(factory::rules_in_order(kFacts), "one rule per fact, in order");

bool fact(Fact which, factory::FactPayload* p) {
  return factory::fact_payload(kFacts[size_t(which)], factory::Say::kConsole, p);
}

int32_t answer_fact(const uint8_t* f, int32_t l, Fact which) {
  factory::FactPayload p;
  if (!fact(which, &p)) return kNoAnswer;
  return answer(view(f, l), p.bytes, p.n);
}

}  // namespace

int32_t handle_imei_msg(const uint8_t* f, int32_t l) {
  const FrameView v = view(f, l);
  if (v.src() != TOREL_ADDR_BLE) return answer_fact(f, l, Fact::kImei);
  // The BLE MCU's own query is answered on its UART, not wrapped for the app.
  factory::FactPayload p;
  if (!fact(Fact::kImei, &p)) return kNoAnswer;
  uint8_t out[iot_link::kFrameMax];
  const int32_t total = iot_link::build_frame(out, sizeof out, v.src(), v.dst(), v.id(), p.bytes, p.n);
  dev_send_to_bluetooth(out, total);
  return 0;
}

int32_t handle_sn_msg(const uint8_t* f, int32_t l) { return answer_fact(f, l, Fact::kSerial); }
int32_t handle_iccid_msg(const uint8_t* f, int32_t l) { return answer_fact(f, l, Fact::kIccid); }
int32_t handle_app_version(const uint8_t* f, int32_t l) {
  return answer_fact(f, l, Fact::kAppVersion);
}
int32_t handle_model_msg(const uint8_t* f, int32_t l) { return answer_fact(f, l, Fact::kModel); }
int32_t handle_kelo_hardware_version(const uint8_t* f, int32_t l) {
  return answer_fact(f, l, Fact::kHardware);
}
int32_t handle_lte_network(const uint8_t* f, int32_t l) {
  return answer_fact(f, l, Fact::kOperator);
}
int32_t handle_4g_signal(const uint8_t* f, int32_t l) { return answer_fact(f, l, Fact::kSignal); }

int32_t handle_network_standard(const uint8_t* f, int32_t l) {
  if (view(f, l).n() > 0) return kNoAnswer;  // read only
  return answer_fact(f, l, Fact::kNetworkType);
}

int32_t handle_gps_signal(const uint8_t* f, int32_t l) {
  return answer_fact(f, l, Fact::kGpsSignal);
}
int32_t handle_gps_longitude_latitude(const uint8_t* f, int32_t l) {
  return answer_fact(f, l, Fact::kPosition);
}
// The app's motion request reads the accelerometer.
int32_t handle_gyroscope(const uint8_t* f, int32_t l) { return answer_fact(f, l, Fact::kAccel); }

// 18 satellites of 3 bytes make 54 bytes of payload; the 10 bytes of framing around it bring the
// answer to exactly 64.
constexpr uint16_t kMaxAnsweredSatellites = 18;

int32_t handle_positioning_info(const uint8_t* f, int32_t l) {
  const FrameView v = view(f, l);
  if (v.n() > 0) return kNoAnswer;  // read only
  // The used satellites with signal, 3 bytes each (system, PRN, SNR), at most 18 (the 64-byte
  // answer buffer); empty without a usable fix.
  uint8_t list[1 + 3 * gnss::kMaxSatellites];
  memset(list, 0, sizeof list);
  // Without a usable fix the asker still gets an answer, with an empty payload, so it need not
  // wait for a timeout.
  if (iot_get_positioning_info(list) != 1) return answer(v, nullptr, 0);
  // The first byte counts bytes, not satellites. Cutting at a multiple of 3 keeps the last entry
  // whole.
  uint16_t n = list[0];
  if (n > 3 * kMaxAnsweredSatellites) n = 3 * kMaxAnsweredSatellites;
  return answer(v, list + 1, n);
}

// ---- two-byte settings ----
namespace {

int32_t two_byte_setting(const uint8_t* f, int32_t l, factory::Setting s) {
  const FrameView v = view(f, l);
  if (v.n() == 0) return answer_u16(v, factory::setting_read(s));
  factory::setting_write(s, v.pb16(0));
  return echo(v);
}

}  // namespace

int32_t handle_common_interval(const uint8_t* f, int32_t l) {
  return two_byte_setting(f, l, factory::Setting::kReportInterval);
}
int32_t handle_tidy_interval(const uint8_t* f, int32_t l) {
  return two_byte_setting(f, l, factory::Setting::kTidyInterval);
}
int32_t handle_battery_interval(const uint8_t* f, int32_t l) {
  return two_byte_setting(f, l, factory::Setting::kBatteryInterval);
}
int32_t handle_auto_lock_id(const uint8_t* f, int32_t l) {
  return two_byte_setting(f, l, factory::Setting::kAutoLock);
}
int32_t handle_backup_bms_capacity(const uint8_t* f, int32_t l) {
  return two_byte_setting(f, l, factory::Setting::kBackupCapacity);
}

// What a payload means depends on its sender: from the BLE MCU it is a confirmation, from the app
// a new threshold. Other senders are ignored.
int32_t handle_sleep_interval(const uint8_t* f, int32_t l) {
  const FrameView v = view(f, l);
  if (v.n() == 0) return answer_u16(v, get_lowpower_threshold());
  if (v.src() == TOREL_ADDR_BLE) {
    capture(f, l);  // the BLE MCU confirms notify_ble_ready_to_sleep
    return 0;
  }
  if (v.src() != TOREL_ADDR_APP) return 0;
  const int32_t old_value = get_lowpower_threshold();
  const int32_t value = v.pb16(0);
  bool accepted = value == old_value;
  // The setter must report success and reading back must give the same number. Otherwise the old
  // value is answered: with 30 in force and 60 refused, the app gets 30 and can tell that its
  // write failed.
  if (!accepted) accepted = set_lowpower_threshold(value) == 1 && get_lowpower_threshold() == value;
  return answer_u16(v, accepted ? value : old_value);
}

// ---- other requests ----
int32_t handle_ctal_kelo_activation(const uint8_t* f, int32_t l) {
  printf("## handle_ctal_kelo_activation  \r");
  const FrameView v = view(f, l);
  if (v.n() == 0) return answer_value(v, uint8_t(get_workingMode()));
  // Stored as 0 or 1, while the answer repeats the raw byte: a write of 5 stores 1 and answers 5.
  set_workingMode(v.pb(0) != 0 ? 1 : 0);
  return answer_value(v, v.pb(0));
}

int32_t handle_test_mode(const uint8_t* f, int32_t l) {
  printf("## handle_test_mode  \r");
  const FrameView v = view(f, l);
  // Writes count only while the working mode is not 1. In mode 1 a write is handled like a
  // question and answered with the current communication mode.
  if (v.n() > 0 && get_workingMode() != 1) {
    // Any nonzero byte selects mode 3, and 0 returns to mode 0.
    set_communication_mode(v.pb(0) != 0 ? 3 : 0);
    return answer_value(v, v.pb(0));
  }
  return answer_value(v, get_communication_mode());
}

namespace {

// A text setting: a write stores the payload (at most the setting's longest) and answers an
// echo; a write that is too long or refused stores nothing and is answered with an empty payload.
int32_t text_setting(const uint8_t* f, int32_t l, const factory::TextSetting& t) {
  const FrameView v = view(f, l);
  char text[256];  // what the settings store gives back (a value line at most)
  memset(text, 0, sizeof text);
  if (v.n() == 0) {
    t.get(text);
    return answer_text(v, text, strnlen(text, size_t(t.max)));
  }
  if (v.n() > t.max || memchr(v.payload(), 0, v.n()) != nullptr) return answer(v, nullptr, 0);
  memcpy(text, v.payload(), v.n());
  if (t.set(text) != 1) return answer(v, nullptr, 0);
  return answer(v, v.payload(), v.n());
}

}  // namespace

int32_t handle_order_number(const uint8_t* f, int32_t l) {
  return text_setting(f, l, factory::kOrderNumber);
}
int32_t handle_backup_bms_model(const uint8_t* f, int32_t l) {
  return text_setting(f, l, factory::kBackupBmsModel);
}

// ---- the MQTT server ----
namespace {

// Splits "host:port": the host's characters lie in 0x20..0x7A and are not '*', the host has 1
// to 63 characters, the port is read from at most four digits after the ':' and is not 0.
bool split_server(const char* text, size_t n, char* host, int32_t* port) {
  const char* colon = static_cast<const char*>(memchr(text, ':', n));
  // Without a ':' there is no port and the text is refused.
  if (!colon || colon - text >= 254) return false;
  const size_t host_len = size_t(colon - text);
  if (host_len == 0 || host_len > size_t(kHostMax)) return false;
  for (size_t i = 0; i < host_len; i++) {
    const uint8_t c = uint8_t(text[i]);
    if (c < 0x20 || c > 0x7A || c == '*') return false;
  }
  int32_t value = 0;
  size_t digits = 0;
  // A character that is not a digit ends the number, and what was read so far counts.
  // "broker:1883" gives host_len 6 and builds 1, 18, 188, 1883.
  for (size_t i = host_len + 1; i < n && digits < 4; i++, digits++) {
    if (text[i] < '0' || text[i] > '9') break;
    value = value * 10 + (text[i] - '0');
  }
  if (digits == 0 || value == 0) return false;
  // Host and port are written after all checks have passed, so a refused text leaves the caller's
  // variables as they were. The host buffer needs kHostMax + 1 bytes.
  memcpy(host, text, host_len);
  host[host_len] = '\0';
  *port = value;
  return true;
}

}  // namespace

int32_t handle_url_msg(const uint8_t* f, int32_t l) {
  const FrameView v = view(f, l);
  mqtt_conf_t conf;
  memset(&conf, 0, sizeof conf);
  if (get_mqttinfo(&conf) != 1) {
    const uint8_t p[2] = {0x02, 0x00};
    return answer(v, p, 2);
  }
  char current[kUrlBuf];
  snprintf(current, sizeof current, "%.63s:%u", conf.hostip, unsigned(conf.port));
  const size_t cur_len = strlen(current);
  if (v.n() == 0) {
    iot_link::dump_frame("--->>> url_info <<<---", reinterpret_cast<const uint8_t*>(current),
                        uint32_t(cur_len));
    return answer_text(v, current, cur_len);
  }
  if (v.n() >= kUrlBuf) return kNoAnswer;  // a server text fills at most 127 bytes
  char received[kUrlBuf];
  memset(received, 0, sizeof received);
  memcpy(received, v.payload(), v.n());
  const size_t n = v.n();
  iot_link::dump_frame("--->>> cur_url <<<---", reinterpret_cast<const uint8_t*>(current),
                      uint32_t(cur_len));
  iot_link::dump_frame("--->>> recv_url <<<---", v.payload(), uint32_t(n));
  if (memcmp(current, received, n) == 0) {
    printf("No_need_to_switch \r");
    return answer(v, v.payload(), v.n());
  }
  printf("ready_to_switch \r");
  char host[kHostMax + 1];
  int32_t port = 0;
  const bool ok = split_server(received, n, host, &port);
  if (ok) {
    printf("domain_info-> %s \r\n", host);
    printf("port-> %d \r\n", port);
  }
  answer(v, v.payload(), v.n());
  if (!ok) return 0;
  set_domain_name(host);
  set_port_number(port);
  set_official_domain_name(host);
  set_official_port_number(port);
  printf("ready to restart \r");
  reboot_system_now();
  return 0;
}

}  // namespace ble
