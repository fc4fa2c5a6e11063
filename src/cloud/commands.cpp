// Cloud commands: the command table, the response body lengths, the server-switch parser and
// the restart that follows a stored server switch.
#include <cstdio>
#include <cstring>

#include "cloud/cloud.h"
#include "cloud/records.h"
#include "config/config.h"
#include "buslink/buslink.h"
#include "power/power.h"

namespace {

using namespace iot_cloud;

constexpr int32_t kHostMax = 63;
constexpr int32_t kPortTextMax = 63;
constexpr int32_t kUserMax = 31;
constexpr int32_t kPassMax = 31;

uint16_t u16(const uint8_t* b) { return iot_core::load_le16(b); }

// What a handler did: the result, or the body to answer with (diagnosis), or no answer at all.
struct Outcome {
  bool answer;
  uint16_t result;
  bool echo_body;
};

Outcome vehicle(int32_t (*op)(const uint8_t*, uint16_t*), const uint8_t* body) {
  uint16_t result = 0;
  op(body, &result);
  printf("result = %d \r\n", result);
  return {true, result, false};
}

// A setting through its setter, which applies the settings' own range: the result is 1 when the
// value is stored (or already was, for a setting written only when it differs), else 0.
Outcome setting(int32_t (*get)(void), int32_t (*set)(int32_t), int32_t value,
                bool only_when_different = true) {
  int32_t result = only_when_different && get() == value ? 1 : set(value) == 1 ? 1 : 0;
  printf("result = %d \r\n", result);
  return {true, uint16_t(result), false};
}

Outcome handle_bike_control(const uint8_t* b) { return vehicle(get_ctrl_ecu_info, b); }
Outcome handle_motor_lock(const uint8_t* b) { return vehicle(get_ctrl_lock_info, b); }
Outcome handle_light_control(const uint8_t* b) { return vehicle(get_ctrl_light_info, b); }
Outcome handle_skip_display_password_input(const uint8_t* b) {
  return vehicle(ctrl_display_skip_password_input, b);
}
Outcome handle_diagnosis_message(const uint8_t*) { return {true, 0, true}; }
Outcome handle_report_interval(const uint8_t* b) {
  return setting(get_mqtt_report_interval, set_mqtt_report_interval, u16(b), false);
}
Outcome handle_tidy_report_interval(const uint8_t* b) {
  return setting(get_tidyData_report_interval, set_tidyData_report_interval, u16(b));
}
Outcome handle_battery_report_interval(const uint8_t* b) {
  return setting(get_battery_report_interval, set_battery_report_interval, u16(b));
}
Outcome handle_OpenCPU_sleep_interval(const uint8_t* b) {
  int32_t v = u16(b);
  int32_t result = v == get_lowpower_threshold() ? 1 : set_lowpower_threshold(v);
  printf("result = %d \r\n", result);
  return {true, uint16_t(result), false};
}
Outcome handle_bike_stolen_switch_cmd(const uint8_t* b) {
  return setting(get_stolen_mode, set_stolen_mode, u16(b));
}
Outcome handle_low_power_switch_cmd(const uint8_t* b) {
  lowPower_ctl(u16(b) != 0 ? 1 : 0);
  printf("result = %d \r\n", 1);
  return {true, 1, false};
}
Outcome handle_bike_auto_lock_cmd(const uint8_t* b) {
  return setting(get_auto_lock_status, set_auto_lock_status, b[0]);
}

struct CmdEntry {
  uint16_t id;
  Outcome (*handler)(const uint8_t* body);
  int32_t value_size;  // bytes of the value the handler reads: a shorter body is refused
};

constexpr CmdEntry kCommands[] = {
    {1, handle_bike_control, 1},
    {2, handle_motor_lock, 1},
    {3, handle_light_control, 1},
    {5, handle_skip_display_password_input, 1},
    {1001, handle_diagnosis_message, 1},
    {1002, handle_report_interval, 2},
    {1003, handle_tidy_report_interval, 2},
    {1005, handle_OpenCPU_sleep_interval, 2},
    {1006, handle_battery_report_interval, 2},
    {1008, handle_bike_stolen_switch_cmd, 2},
    {1011, handle_low_power_switch_cmd, 2},
    {1015, handle_bike_auto_lock_cmd, 1},
};
constexpr uint16_t kSwitchServers = 1004;

bool valid_char(uint8_t c) { return c >= 32 && c <= 122 && c != '*'; }

// True when text, written as the value of key, reads back whole from the settings file.
bool storable(const char* key, const char* text) {
  char form[iot_config::kIniMaxContent + 1];
  return iot_config::ini_value_form(key, text, form, sizeof form);
}

// The command response with the result body, sent on the response topic: true when sent.
bool answer(const char* id, const uint8_t* request, const uint8_t* body, int32_t body_len) {
  uint8_t* out = response_buffer();
  int32_t out_len = 0;
  if (!build_cmd_response(request, body, body_len, out, &out_len)) return false;
  printf("hex_len = %d\r\n", out_len * 2);
  return send_response(kCmdResponseTopic, id, out, out_len) == 1;
}

void handle_switch_servers(const char* id, const uint8_t* request, uint8_t* body,
                           int32_t body_len) {
  ReverseTab(body, body_len);  // the cloud sends the text last character first
  int32_t result = handle_mqtt_info(body, body_len);
  printf("result = %d \r\n", result);
  uint8_t res[2] = {uint8_t(result), 0};
  bool sent = answer(id, request, res, 2);
  if (result == 1 && sent) {
    printf("ready to restart \r");
    reboot_system_now();
  }
}

}  // namespace

extern "C" {

int32_t handle_mqtt_info(const uint8_t* text, int32_t length) {
  if (!text || length <= 0) return 0;
  if (length > kRecordSize) length = kRecordSize;
  // The host: everything before ':', which must come before the 64th character.
  int32_t colon = -1;
  for (int32_t i = 0; i < length && i <= kHostMax - 1; i++) {
    if (text[i] == ':') {
      colon = i;
      break;
    }
    if (!valid_char(text[i])) return 0;
  }
  if (colon <= 0) return 0;  // no ':' in time, or an empty host
  // The rest ends at the body's end, a zero byte or another invalid character.
  int32_t end = colon + 1;
  while (end < length && valid_char(text[end])) end++;
  auto find_comma = [&](int32_t from) {
    for (int32_t i = from; i < end; i++)
      if (text[i] == ',') return i;
    return -1;
  };
  // A comma at the 64th character or later counts as none: the port runs to the first
  // non-digit, and nothing follows it.
  int32_t c1 = find_comma(colon + 1);
  bool port_only = c1 < 0 || c1 >= kPortTextMax;
  int32_t port_end = c1 < 0 ? end : c1;
  if (port_end - colon - 1 > kPortTextMax) return 0;
  int32_t port = 0;
  for (int32_t i = colon + 1; i < port_end && text[i] >= '0' && text[i] <= '9'; i++) {
    port = port * 10 + (text[i] - '0');
    if (port > 65535) return 0;  // does not fit the port setting
  }
  int32_t c2 = port_only ? -1 : find_comma(c1 + 1);
  bool have_user = c2 >= 0 && c2 < kHostMax;
  char user[kUserMax + 1] = {0};
  char pass[kPassMax + 1] = {0};
  bool have_pass = false;
  if (have_user) {
    int32_t ulen = c2 - c1 - 1;
    if (ulen > kUserMax) return 0;
    memcpy(user, text + c1 + 1, size_t(ulen));
    if (find_comma(c2 + 1) < 0) {
      int32_t plen = end - c2 - 1;
      if (plen > kPassMax) return 0;
      memcpy(pass, text + c2 + 1, size_t(plen));
      have_pass = true;
    }
  }
  char host[kHostMax + 1] = {0};
  memcpy(host, text, size_t(colon));
  // Every part fits its setting and reads back whole from the settings file ('#' and ';' are
  // valid here, and quotes): otherwise nothing is stored.
  bool whole = storable("MqttHost", host) && (!have_user || storable("MqttUserName", user)) &&
               (!have_pass || storable("MqttUserPass", pass));
  if (!whole) {
    memset(pass, 0, sizeof pass);
    return 0;
  }
  printf("mqtt_conf.hostip = %s \r\n", host);
  if (!set_domain_name(host)) return 0;
  printf(port_only ? "port: %d\r\n" : "mqtt_conf.port: %d\r\n", port);
  bool stored = set_port_number(port) == 1;
  if (have_user) {
    printf("mqtt_conf.user_name = %s \r\n", user);
    stored = set_user_name(user) == 1 && stored;
  }
  if (have_pass) stored = set_user_pass(pass) == 1 && stored;  // never printed
  memset(pass, 0, sizeof pass);
  return stored ? 1 : 0;
}

int32_t iot_cmd_task_handle(const char* id, const uint8_t* request, int32_t length) {
  if (!id || !request || length < kCmdHeaderSize) return 0;
  CmdHeader h;
  memcpy(&h, request, sizeof h);
  printf(" ## info->CmdId = %d \r\n", h.CmdId);
  const CmdEntry* entry = nullptr;
  for (const CmdEntry& e : kCommands)
    if (e.id == h.CmdId) entry = &e;
  if (!entry && h.CmdId != kSwitchServers) return 0;
  if (h.dataValidLength > length - kCmdHeaderSize || h.dataValidLength > kRecordSize) {
    printf(" ## body_len %d beyond the request \r\n", h.dataValidLength);
    return 0;
  }
  int32_t body_len = 0;
  uint8_t* body = get_request_cmdValue(request + kCmdHeaderSize, h.dataValidLength, &body_len);
  if (body_len == 0) {
    printf(" ## body_len = 0 \r");
    return 0;
  }
  printf("body_len = %d\r\n", body_len);
  dhex("--->>> body <<<---", body, uint32_t(body_len));
  if (h.CmdId == kSwitchServers) {
    handle_switch_servers(id, request, body, body_len);
    return 1;
  }
  Outcome o = {true, 0, false};
  if (body_len < entry->value_size)
    printf(" ## body_len %d shorter than its value: refused \r\n", body_len);  // result 0
  else
    o = entry->handler(body);
  if (!o.answer) return 0;
  // The response body has the request body's length; the result leads it, little-endian.
  static uint8_t result_body[kRecordSize];
  if (o.echo_body) {
    memcpy(result_body, body, size_t(body_len));
  } else {
    memset(result_body, 0, size_t(body_len));
    if (body_len > 1) {
      iot_core::store_le16(result_body, uint16_t(o.result));
    } else {
      result_body[0] = uint8_t(o.result);
    }
    dhex("--->>> result_buf <<<---", result_body, uint32_t(body_len));
  }
  return answer(id, request, result_body, body_len) ? 1 : 0;
}

}  // extern "C"
