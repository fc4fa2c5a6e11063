// The device settings: one typed getter and setter per key of section IotCfg of the settings
// file, each with its default and range rule, and the small files kept beside it.
//
// Getters read the copy in memory on every call (nothing is cached here); setters rewrite the
// file through the INI layer. The broker password is never printed or logged.
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/config.h"
#include "platform/platform.h"

namespace iot_config {
namespace {

constexpr const char* kAuthPath = "/iot/conf/auth.bin";
constexpr const char* kAuthTmpPath = "/iot/conf/auth.bin.tmp";
constexpr const char* kDebugIniPath = "/media/ram/iotdebug.ini";
constexpr const char* kModePath = "/etc/mode.cfg";

// Longest text a setter takes (a field of 64 bytes), and the user name and password fields of
// the broker record (32 bytes).
constexpr size_t kMaxText = 63;
constexpr size_t kMaxCredential = 31;

std::atomic<int32_t> test_mode{0};
std::atomic<int32_t> factory_booting{0};

// BLE authentication data restored at start-up (guarded by the settings lock).
uint8_t auth_data[kAuthDataMax];
int32_t auth_data_len = 0;

// A decimal number as stored by the setters ("%d"), clamped to 32 bits.
int32_t parse_decimal(const char* text) {
  long long v = strtoll(text, nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// 1 when the key reads back as text: a write is a success only once it is seen so.
int32_t reads_back(const char* key, const char* text) {
  char got[kIniMaxContent + 1];
  iniGetString(kSection, key, got, sizeof got, "");
  return strcmp(got, text) == 0 ? 1 : 0;
}

// Stores a text value in the form that reads back whole (quoted when it holds a comment
// character, for instance); a missing or over-long value, or one that no form gives back whole,
// is refused and nothing is written.
int32_t set_text(const char* key, const char* v, size_t max) {
  if (!v || strlen(v) > max) return 0;
  char form[kIniMaxContent + 1];
  if (!ini_value_form(key, v, form, sizeof form)) return 0;
  return iniSetString(kSection, key, form) ? reads_back(key, v) : 0;
}

bool report_interval_valid(int32_t v) { return v >= kIntervalMin && v <= kIntervalMax; }

// Reads a text key into a 64-byte caller buffer; leaves it unchanged when the key is missing.
int32_t get_text(const char* key, char* out) {
  if (!out) return 0;
  char text[kIniMaxContent + 1];
  if (!iniGetString(kSection, key, text, sizeof text, "")) return 0;
  memcpy(out, text, strlen(text) + 1);
  return 1;
}

// Host and port of one broker profile into conf; prints like the connection settings.
int32_t read_host_port(mqtt_conf_t* conf, const char* host_key, const char* port_key) {
  memset(conf->hostip, 0, sizeof conf->hostip);
  if (!iniGetString(kSection, host_key, conf->hostip, sizeof conf->hostip, "")) {
    printf("read_%s_failed  ", host_key);
    return 0;
  }
  printf("--------------------------------------------------\r\n");
  printf("mqtt_conf->hostip: %s\r\n", conf->hostip);
  printf("--------------------------------------------------\r\n");
  char text[kIniMaxContent + 1];
  if (!iniGetString(kSection, port_key, text, sizeof text, "")) {
    printf("read_%s_failed  ", port_key);
    return 0;
  }
  conf->port = static_cast<uint16_t>(parse_decimal(text));
  printf("\n mqtt_conf->port:%d\n", conf->port);
  return 1;
}

// Stores a broker host or port, printing the failure line of the key when the write fails.
int32_t set_host(const char* key, const char* host) {
  if (set_text(key, host, kMaxText)) return 1;
  printf("set_%s_failed  \r", key);
  return 0;
}

int32_t set_port(const char* key, int32_t port) {
  if (set_int(key, port)) return 1;
  printf("set_%s_failed  \r", key);
  return 0;
}

}  // namespace

int32_t get_int(const char* key, int32_t def) {
  char text[kIniMaxContent + 1];
  if (!iniGetString(kSection, key, text, sizeof text, "")) return def;
  return parse_decimal(text);
}

int32_t set_int(const char* key, int32_t v) {
  char text[16];
  snprintf(text, sizeof text, "%d", v);
  return iniSetString(kSection, key, text) ? reads_back(key, text) : 0;
}

int32_t get_auth_data(uint8_t* out, int32_t size) {
  if (!out || size <= 0) return 0;
  Thread_lock_mutex(settings_lock());
  int32_t n = auth_data_len < size ? auth_data_len : size;
  memcpy(out, auth_data, static_cast<size_t>(n));
  Thread_unlock_mutex(settings_lock());
  return n;
}

}  // namespace iot_config

using namespace iot_config;

extern "C" {

// ---- start-up ----------------------------------------------------------------------------------

int32_t init_iotconfig(void) {
  if (!iniFileLoad(kIniPath)) {
    factory_booting = 0;
    printf("%d/%s iniFileLoad failed.\n", __LINE__, __func__);
    mlog(0, "%d/%s iniFileLoad failed.\n", __LINE__, __func__);
    return 0;
  }
  printf("%d/%s \n", __LINE__, __func__);
  factory_booting = get_enable_check_nv();
  return 1;
}

int32_t check_factory_booting(void) { return factory_booting; }

int32_t get_TestMode(void) { return test_mode; }
int32_t set_TestMode(int32_t v) {
  test_mode = v;
  return 1;
}

// ---- broker settings ---------------------------------------------------------------------------

int32_t get_mqttinfo(mqtt_conf_t* conf) {
  if (!conf) return 0;
  if (!read_host_port(conf, "MqttHost", "MqttPort")) return 0;
  char text[kIniMaxContent + 1];
  if (!iniGetString(kSection, "MqttPing", text, sizeof text, "")) {
    printf("read_MqttPing_failed  ");
    return 0;
  }
  conf->ping = parse_decimal(text);
  if (!iniGetString(kSection, "MqttUserName", conf->user_name, sizeof conf->user_name, "")) {
    printf("read_MqttUserName_failed  ");
    return 0;
  }
  if (!iniGetString(kSection, "MqttUserPass", conf->user_pass, sizeof conf->user_pass, "")) {
    printf("read_MqttUserPass_failed  ");
    return 0;
  }
  return 1;
}

int32_t get_test_mqttinfo(mqtt_conf_t* conf) {
  return conf ? read_host_port(conf, "MqttTestHost", "MqttTestPort") : 0;
}

int32_t get_official_mqttinfo(mqtt_conf_t* conf) {
  return conf ? read_host_port(conf, "MqttOfficialHost", "MqttOfficialPort") : 0;
}

int32_t set_domain_name(const char* host) { return set_host("MqttHost", host); }
int32_t set_port_number(int32_t port) { return set_port("MqttPort", port); }
int32_t set_test_domain_name(const char* host) { return set_host("MqttTestHost", host); }
int32_t set_test_port_number(int32_t port) { return set_port("MqttTestPort", port); }
int32_t set_official_domain_name(const char* host) { return set_host("MqttOfficialHost", host); }
int32_t set_official_port_number(int32_t port) { return set_port("MqttOfficialPort", port); }

// The broker record holds 31 characters of user name and password: a longer one is refused
// rather than stored and cut when read.
int32_t set_user_name(const char* name) {
  if (set_text("MqttUserName", name, kMaxCredential)) return 1;
  printf("set_MqttUserName_failed  \r");
  return 0;
}

int32_t set_user_pass(const char* pass) {
  if (set_text("MqttUserPass", pass, kMaxCredential)) return 1;
  printf("set_MqttUserPass_failed  \r");
  return 0;
}

// ---- service state -----------------------------------------------------------------------------

int32_t get_workingMode(void) { return get_int("WorkingMode", 0); }
int32_t set_workingMode(int32_t v) { return set_int("WorkingMode", v); }

// A report interval is 1 to 65535 seconds (the records carry it in 16 bits; 0 would report on
// every pass): anything else is refused (result 0, nothing stored).
int32_t get_mqtt_report_interval(void) { return get_int("ReportingInterval", 3600); }
int32_t set_mqtt_report_interval(int32_t v) {
  return report_interval_valid(v) ? set_int("ReportingInterval", v) : 0;
}

int32_t get_tidyData_report_interval(void) { return get_int("TidyDataInterval", 30); }
int32_t set_tidyData_report_interval(int32_t v) {
  return report_interval_valid(v) ? set_int("TidyDataInterval", v) : 0;
}

int32_t get_battery_report_interval(void) { return get_int("BatteryReportInterval", 3600); }
int32_t set_battery_report_interval(int32_t v) {
  return report_interval_valid(v) ? set_int("BatteryReportInterval", v) : 0;
}

// Less than an hour (but not 0) is not a usable threshold: it reads as an hour, and is refused.
int32_t get_lowpower_threshold(void) {
  int32_t v = get_int("LowPowerThreshold", 21600);
  return (v >= 1 && v <= 3599) ? 3600 : v;
}
int32_t set_lowpower_threshold(int32_t v) {
  if (v >= 1 && v <= 3599) return 0;
  return set_int("LowPowerThreshold", v);
}

int32_t get_stolen_mode(void) { return get_int("stolenMode", 1); }
int32_t set_stolen_mode(int32_t v) { return set_int("stolenMode", v); }

int32_t get_auto_lock_status(void) { return get_int("autoLock", 0); }
int32_t set_auto_lock_status(int32_t v) { return set_int("autoLock", v); }

int32_t get_backupbattery_capacity(void) { return get_int("BackupBatteryCapacity", 0); }
int32_t set_backupbattery_capacity(int32_t v) { return set_int("BackupBatteryCapacity", v); }

int32_t get_backup_bms_model(char* out) { return get_text("BackupBatteryModel", out); }
int32_t set_backup_bms_model(const char* v) {
  if (set_text("BackupBatteryModel", v, kMaxText)) return 1;
  printf("set_BackupBatteryModel_failed  \r");
  return 0;
}

int32_t get_order_number(char* out) { return get_text("OrderNumber", out); }
int32_t set_order_number(const char* v) {
  if (set_text("OrderNumber", v, kMaxText)) return 1;
  printf("set_OrderNumber_failed  \r");
  return 0;
}

int32_t get_enable_check_nv(void) { return get_int("checknv", 1) == 1 ? 1 : 0; }
int32_t set_enable_check_nv(void) {
  if (get_enable_check_nv() == 1) return 0;
  return iniSetString(kSection, "checknv", "1");
}

// BleAuth has two readings: the BLE authentication switch (0 or 1) and the backup-pending flag.
int32_t get_bt_auth(void) {
  int32_t v = get_int("BleAuth", 1);
  return (v == 0 || v == 1) ? v : 1;
}
int32_t set_bt_auth(int32_t v) { return set_int("BleAuth", (v == 0 || v == 1) ? v : 1); }

int32_t get_systerm_backup(void) { return get_int("BleAuth", 10); }
int32_t set_systerm_backup(int32_t v) { return set_int("BleAuth", v); }

// ---- exported-only settings --------------------------------------------------------------------
// (SensorLevel is motion's: its setter applies the level to the inertial sensor.)

int32_t get_gps_interval(void) { return get_int("GPSInterval", 10); }
int32_t set_gps_interval(int32_t v) { return set_int("GPSInterval", v); }

int32_t get_sleep_interval(void) { return get_int("SleepInterval", 180); }
int32_t set_sleep_interval(int32_t v) { return set_int("SleepInterval", v); }

int32_t get_backupbattery_interval(void) { return get_int("BackupBatteryInterval", 200); }
int32_t set_backupbattery_interval(int32_t v) { return set_int("BackupBatteryInterval", v); }

int32_t get_lte_reboot_timeout(void) { return get_int("LteTimeout", 10800); }
int32_t set_lte_reboot_timeout(int32_t v) { return set_int("LteTimeout", v < 300 ? 300 : v); }

int32_t get_bt_auth_timeout(void) { return get_int("BTAuthTimeout", 5); }
int32_t set_bt_auth_timeout(int32_t v) {
  return set_int("BTAuthTimeout", (v >= 2 && v <= 15) ? v : 5);
}

int32_t get_lowPower_mode(void) { return get_int("lowPowerMode", 0); }
int32_t set_lowPower_mode(int32_t v) { return set_int("lowPowerMode", v); }

int32_t get_loglevel(void) { return 0; }
int32_t set_loglevel(int32_t v) { return 0; }

// ---- files beside the settings file -------------------------------------------------------------

// The authentication data is a secret of the box: kept 0600 and replaced as a whole.
int32_t save_auth_data(const uint8_t* data, int32_t length) {
  if (!data || length <= 0) return 0;
  if (!iot_core::write_file_atomic(kAuthPath, kAuthTmpPath, data, length)) return 0;
  plat_sync();
  Thread_lock_mutex(settings_lock());
  auth_data_len = length < kAuthDataMax ? length : kAuthDataMax;
  memcpy(auth_data, data, static_cast<size_t>(auth_data_len));
  Thread_unlock_mutex(settings_lock());
  return length;
}

int32_t load_auth_data(uint8_t* buf, int32_t size) { return read_file2buf(kAuthPath, buf, size); }

int32_t load_auth_data_from_file(void) {
  uint8_t data[kAuthDataMax];
  int32_t n = load_auth_data(data, sizeof data);
  Thread_lock_mutex(settings_lock());
  auth_data_len = n;
  memcpy(auth_data, data, static_cast<size_t>(n));
  Thread_unlock_mutex(settings_lock());
  return n;
}

int32_t get_lte_ftm_mode(void) {
  char text[17];
  int32_t n = read_file2buf(kDebugIniPath, reinterpret_cast<uint8_t*>(text), 16);
  if (n <= 0) return 0;
  text[n] = '\0';
  return parse_decimal(text);
}

// Replaced as a whole (temporary file and rename), so a power loss never leaves it empty.
int32_t set_usb_debugauth(int32_t flag) {
  const char* text = flag == 1 ? "9" : "12";
  int32_t ok = iot_core::replace_file(kModePath, text, static_cast<int32_t>(strlen(text)));
  plat_sync();
  return ok;
}

int32_t get_usb_debug(void) {
  uint8_t text[16];
  read_file2buf(kModePath, text, sizeof text);
  return 0;
}

int32_t rewrite_buf2file(const char* path, const char* text) {
  if (!path || !text) return 0;
  return write_buf2file(path, reinterpret_cast<const uint8_t*>(text),
                        static_cast<int32_t>(strlen(text)));
}

int32_t write_buf2file(const char* path, const uint8_t* data, int32_t length) {
  if (!path || (!data && length > 0) || length < 0) return 0;
  FILE* fp = plat_fopen(path, "wb+");
  if (!fp) return 0;
  bool ok = fwrite(data, 1, static_cast<size_t>(length), fp) == static_cast<size_t>(length);
  ok = fflush(fp) == 0 && ok;
  ok = fclose(fp) == 0 && ok;
  plat_sync();
  return ok ? 1 : 0;
}

int32_t read_file2buf(const char* path, uint8_t* buf, int32_t size) {
  if (!path || !buf || size <= 0) return 0;
  FILE* fp = plat_fopen(path, "rb");
  if (!fp) return 0;
  size_t n = fread(buf, 1, static_cast<size_t>(size), fp);
  fclose(fp);
  return static_cast<int32_t>(n);
}

int32_t get_filesize(const char* path) {
  if (!path) return 0;
  FILE* fp = plat_fopen(path, "rb");
  if (!fp) return 0;
  struct stat sb;
  int32_t size = 0;
  if (fstat(fileno(fp), &sb) == 0)
    size = sb.st_size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(sb.st_size);
  fclose(fp);
  printf(" fs_size=%d\r\n", size);
  return size;
}

}  // extern "C"
