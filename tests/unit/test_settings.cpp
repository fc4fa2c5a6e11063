// The device settings: each getter's default and range rule, each setter's stored text, the
// broker record and its console lines (never the password), and the small files of the settings.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>

#include "config/config.h"
#include "iot_api.h"
#include "testroot.h"

namespace {

// The testroot helpers take this device path with its leading slash, while iniFileLoad gets the
// same path without it in load(), so the two spellings must change together.
const std::string kIniDev = "/iot/conf/iot.ini";
// Distinctive on purpose of the searches below: finding this text anywhere in captured output
// means the password was printed.
const char* const kPassword = "S3cr3t-Pa55";

// Replaces the whole file, adds the section header and loads it, so bodies hold bare key lines. An
// empty body gives a valid file with no keys. Callers assert 1 before they trust a getter.
int32_t load(const std::string& body) {
  testroot::write_file(kIniDev, "[IotCfg]\n" + body);
  return iniFileLoad("iot/conf/iot.ini");
}

// The raw text of a key as the file holds it, or "<none>".
std::string stored(const char* key) {
  char out[128];
  // Reads through iniGetString rather than the typed getters, so their defaults and range rules
  // cannot hide what a setter really wrote.
  if (!iniGetString("IotCfg", key, out, sizeof out, "")) return "<none>";
  return out;
}

// Permission bits only; the mask drops the file-type bits. A failed stat gives 0, which cannot be
// mistaken for an expected mode such as 0600.
mode_t file_mode(const std::string& dev) {
  struct stat st;
  if (stat(testroot::host_path(dev).c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Holds the five keys get_mqttinfo needs. It has no section header because load() adds one, and it
// ends with a newline so that a test can append further keys.
const std::string kBroker =
    "MqttHost=broker.example\nMqttPort=1883\nMqttPing=60\nMqttUserName=box-user\n"
    "MqttUserPass=" + std::string(kPassword) + "\n";

// ---- integer settings ---------------------------------------------------------------------------

struct IntSetting {
  const char* key;
  int32_t (*get)(void);
  int32_t (*set)(int32_t);
  // What the getter returns when the key is missing or empty, or when no settings file is loaded.
  int32_t def;
};

// One generic loop runs over these rows, so any value it uses must suit every getter and setter
// listed. BleAuth appears here with its raw reading and default 10; get_bt_auth reads the same key
// with default 1.
const IntSetting kIntSettings[] = {
    {"WorkingMode", get_workingMode, set_workingMode, 0},
    {"ReportingInterval", get_mqtt_report_interval, set_mqtt_report_interval, 3600},
    {"TidyDataInterval", get_tidyData_report_interval, set_tidyData_report_interval, 30},
    {"BatteryReportInterval", get_battery_report_interval, set_battery_report_interval, 3600},
    {"LowPowerThreshold", get_lowpower_threshold, set_lowpower_threshold, 21600},
    {"stolenMode", get_stolen_mode, set_stolen_mode, 1},
    {"autoLock", get_auto_lock_status, set_auto_lock_status, 0},
    {"BackupBatteryCapacity", get_backupbattery_capacity, set_backupbattery_capacity, 0},
    {"BleAuth", get_systerm_backup, set_systerm_backup, 10},
    {"SensorLevel", get_sensor_level, set_sensor_level, 1},
    {"GPSInterval", get_gps_interval, set_gps_interval, 10},
    {"SleepInterval", get_sleep_interval, set_sleep_interval, 180},
    {"BackupBatteryInterval", get_backupbattery_interval, set_backupbattery_interval, 200},
    {"LteTimeout", get_lte_reboot_timeout, set_lte_reboot_timeout, 10800},
    {"BTAuthTimeout", get_bt_auth_timeout, set_bt_auth_timeout, 5},
    {"lowPowerMode", get_lowPower_mode, set_lowPower_mode, 0},
};

// The values read here (0, 100000, 7200) avoid 1 to 3599, which get_lowpower_threshold raises to
// 3600, so the same expectations hold for every row.
TEST(SettingsInt, DefaultsWhenMissingOrEmptyAndDecimalReading) {
  for (const auto& s : kIntSettings) {
    SCOPED_TRACE(s.key);
    // An unrelated key makes the load succeed with the wanted key absent, which is a different
    // case from having no file at all.
    ASSERT_EQ(load("Other=5\n"), 1);
    EXPECT_EQ(s.get(), s.def);
    ASSERT_EQ(load(std::string(s.key) + "=\n"), 1);
    EXPECT_EQ(s.get(), s.def);
    // Stored as "%d", read with base 10: a leading zero is not octal.
    ASSERT_EQ(load(std::string(s.key) + "=0 ; comment\n"), 1);
    EXPECT_EQ(s.get(), 0);
    ASSERT_EQ(load(std::string(s.key) + "=0100000\n"), 1);
    // Read as octal, 0100000 would give 32768.
    EXPECT_EQ(s.get(), 100000);
    ASSERT_EQ(load(std::string(s.key) + "=7200\n"), 1);
    // BTAuthTimeout also reads back as 7200, although its setter would store 5 for such a value:
    // that range rule acts on writing, not on reading.
    EXPECT_EQ(s.get(), 7200);
  }
}

// Nothing is loaded here, so the test depends on starting with no settings in memory. The
// directory is made first, so that its absence cannot be the cause of the failures.
TEST(SettingsInt, WithoutASettingsFileDefaultsAndFailures) {
  testroot::mkdirs("/iot/conf");
  for (const auto& s : kIntSettings) {
    SCOPED_TRACE(s.key);
    EXPECT_EQ(s.get(), s.def);
    // 7200 is a value the threshold setter accepts, so a 0 here comes from the missing settings
    // and not from a range rule.
    EXPECT_EQ(s.set(7200), 0);
  }
  EXPECT_EQ(get_bt_auth(), 1);
  EXPECT_EQ(get_enable_check_nv(), 1);
  // A failed setter must not create the settings file as a side effect.
  EXPECT_FALSE(testroot::exists(kIniDev));
}

struct SetCase {
  const char* name;
  int32_t (*set)(int32_t);
  int32_t value;
  // Tells a refusal from a correction: 0 means the old text stays, while 1 may go with stored text
  // that differs from the value passed.
  int32_t result;
  const char* key;
  const char* stored;  // the key's text afterwards
};

TEST(SettingsInt, SetterRangeRules) {
  const SetCase cases[] = {
      {"threshold 1800 refused", set_lowpower_threshold, 1800, 0, "LowPowerThreshold", "9000"},
      {"threshold 1 refused", set_lowpower_threshold, 1, 0, "LowPowerThreshold", "9000"},
      {"threshold 3599 refused", set_lowpower_threshold, 3599, 0, "LowPowerThreshold", "9000"},
      {"threshold 3600", set_lowpower_threshold, 3600, 1, "LowPowerThreshold", "3600"},
      {"threshold 0", set_lowpower_threshold, 0, 1, "LowPowerThreshold", "0"},
      {"threshold negative", set_lowpower_threshold, -4, 1, "LowPowerThreshold", "-4"},
      {"auth timeout 20", set_bt_auth_timeout, 20, 1, "BTAuthTimeout", "5"},
      {"auth timeout 16", set_bt_auth_timeout, 16, 1, "BTAuthTimeout", "5"},
      {"auth timeout 1", set_bt_auth_timeout, 1, 1, "BTAuthTimeout", "5"},
      {"auth timeout 2", set_bt_auth_timeout, 2, 1, "BTAuthTimeout", "2"},
      {"auth timeout 15", set_bt_auth_timeout, 15, 1, "BTAuthTimeout", "15"},
      {"lte timeout 100", set_lte_reboot_timeout, 100, 1, "LteTimeout", "300"},
      {"lte timeout 299", set_lte_reboot_timeout, 299, 1, "LteTimeout", "300"},
      {"lte timeout 301", set_lte_reboot_timeout, 301, 1, "LteTimeout", "301"},
      {"lte timeout negative", set_lte_reboot_timeout, -1, 1, "LteTimeout", "300"},
      {"bt auth 7", set_bt_auth, 7, 1, "BleAuth", "1"},
      {"bt auth -1", set_bt_auth, -1, 1, "BleAuth", "1"},
      {"bt auth 0", set_bt_auth, 0, 1, "BleAuth", "0"},
      {"backup flag 7", set_systerm_backup, 7, 1, "BleAuth", "7"},
      {"interval", set_tidyData_report_interval, 45, 1, "TidyDataInterval", "45"},
      {"tidy interval 0", set_tidyData_report_interval, 0, 0, "TidyDataInterval", "<none>"},
      {"tidy interval 1", set_tidyData_report_interval, 1, 1, "TidyDataInterval", "1"},
      {"tidy interval 65536", set_tidyData_report_interval, 65536, 0, "TidyDataInterval",
       "<none>"},
      {"report interval 65535", set_mqtt_report_interval, 65535, 1, "ReportingInterval",
       "65535"},
      {"report interval -1", set_mqtt_report_interval, -1, 0, "ReportingInterval", "<none>"},
      {"battery interval 0", set_battery_report_interval, 0, 0, "BatteryReportInterval",
       "<none>"},
      {"working mode", set_workingMode, 1, 1, "WorkingMode", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(load("LowPowerThreshold=9000\nBTAuthTimeout=9\nLteTimeout=900\nBleAuth=0\n"), 1);
    EXPECT_EQ(c.set(c.value), c.result);
    EXPECT_EQ(stored(c.key), c.stored);
  }
}

struct ReadCase {
  const char* file;  // "" = key missing
  int32_t value;
};

TEST(SettingsInt, ReadingRules) {
  // The setter refuses 1 to 3599, but a file that already holds such a value reads as 3600: 1800
  // becomes 3600. Zero stays 0, and a missing key gives the default 21600, not the lower limit.
  const ReadCase threshold[] = {{"LowPowerThreshold=1800\n", 3600}, {"LowPowerThreshold=0\n", 0},
                                {"LowPowerThreshold=1\n", 3600},    {"LowPowerThreshold=3599\n", 3600},
                                {"LowPowerThreshold=3600\n", 3600}, {"", 21600}};
  for (const auto& c : threshold) {
    SCOPED_TRACE(c.file);
    ASSERT_EQ(load(c.file), 1);
    EXPECT_EQ(get_lowpower_threshold(), c.value);
  }
  // Only the value 1 reads as on; 2 reads as 0, not as true. A missing or empty value counts as 1,
  // and the key matches whatever its letter case.
  const ReadCase checknv[] = {{"checknv=1\n", 1}, {"checknv=0\n", 0}, {"checknv=2\n", 0},
                              {"CHECKNV=1\n", 1}, {"checknv=\n", 1},  {"", 1}};
  for (const auto& c : checknv) {
    SCOPED_TRACE(c.file);
    ASSERT_EQ(load(c.file), 1);
    EXPECT_EQ(get_enable_check_nv(), c.value);
  }
  // One key, two readings.
  struct {
    const char* file;
    // With BleAuth=7, get_bt_auth reduces the value to 1 while get_systerm_backup returns the raw
    // 7. Their defaults differ too, 1 against 10.
    int32_t bt_auth, backup;
  } ble[] = {{"", 1, 10}, {"BleAuth=0\n", 0, 0}, {"BleAuth=1\n", 1, 1}, {"BleAuth=7\n", 1, 7}};
  for (const auto& c : ble) {
    SCOPED_TRACE(c.file);
    ASSERT_EQ(load(c.file), 1);
    EXPECT_EQ(get_bt_auth(), c.bt_auth);
    EXPECT_EQ(get_systerm_backup(), c.backup);
  }
  // Because both settings share the key, writing the backup flag also changes what get_bt_auth
  // reports.
  ASSERT_EQ(load("BleAuth=0\n"), 1);
  ASSERT_EQ(set_systerm_backup(1), 1);
  EXPECT_EQ(get_bt_auth(), 1);
}

// A return of 1 means a write took place; 0 means the flag already read as 1, so callers must not
// take 0 for an error alone.
TEST(SettingsInt, EnableCheckNvWritesOnlyWhenNotSet) {
  ASSERT_EQ(load("checknv=1\n"), 1);
  // Comparing the whole file shows that nothing at all was rewritten, not just that this key kept
  // its value.
  std::string before = testroot::read_file(kIniDev);
  EXPECT_EQ(set_enable_check_nv(), 0);
  EXPECT_EQ(testroot::read_file(kIniDev), before);
  ASSERT_EQ(load("checknv=0\n"), 1);
  EXPECT_EQ(set_enable_check_nv(), 1);
  EXPECT_EQ(stored("checknv"), "1");
  ASSERT_EQ(load(""), 1);  // missing reads 1: nothing to do
  EXPECT_EQ(set_enable_check_nv(), 0);
  EXPECT_EQ(stored("checknv"), "<none>");
}

TEST(SettingsInt, SensorLevelReachesTheSensorForLevelsUpToNine) {
  ASSERT_EQ(load(""), 1);
  // Starts at a value the sensor is not expected to report, so a call that leaves it alone is
  // noticed.
  int32_t level = -1;
  ASSERT_EQ(set_sensor_level(5), 1);
  iot_get_measure_gsensor(&level, nullptr, nullptr);
  EXPECT_EQ(level, 5);
  ASSERT_EQ(set_sensor_level(0), 1);
  iot_get_measure_gsensor(&level, nullptr, nullptr);
  EXPECT_EQ(level, 0);
  // Both out-of-range levels are stored and return 1, yet the sensor keeps the 0 set before them.
  // The setting and the level in use can therefore differ.
  ASSERT_EQ(set_sensor_level(12), 1);
  ASSERT_EQ(set_sensor_level(-3), 1);
  iot_get_measure_gsensor(&level, nullptr, nullptr);
  EXPECT_EQ(level, 0);
  EXPECT_EQ(get_sensor_level(), -3);
}

TEST(SettingsInt, ValueSetIsSeenAtOnceAndAfterReload) {
  ASSERT_EQ(load("ReportingInterval=60\n"), 1);
  ASSERT_EQ(set_mqtt_report_interval(120), 1);
  EXPECT_EQ(get_mqtt_report_interval(), 120);
  // Calls iniFileLoad directly because load() would rewrite the file; the 120 must come from what
  // the setter saved.
  ASSERT_EQ(iniFileLoad("iot/conf/iot.ini"), 1);
  EXPECT_EQ(get_mqtt_report_interval(), 120);
}

// ---- the broker record ------------------------------------------------------------------------

TEST(SettingsMqtt, ReadsTheWholeRecordAndNeverPrintsThePassword) {
  ASSERT_EQ(load(kBroker), 1);
  mqtt_conf_t conf;
  // Non-zero filler exposes a field that is left unwritten or a string without its terminator,
  // which a zeroed record would hide.
  memset(&conf, 0x55, sizeof conf);
  StdoutCapture cap;
  ASSERT_EQ(get_mqttinfo(&conf), 1);
  std::string out = cap.str();
  EXPECT_STREQ(conf.hostip, "broker.example");
  // The unary plus makes a temporary int, so the macro compares and prints a number instead of
  // binding a reference to the struct member.
  EXPECT_EQ(+conf.port, 1883);
  EXPECT_EQ(+conf.ping, 60);
  EXPECT_STREQ(conf.user_name, "box-user");
  EXPECT_STREQ(conf.user_pass, kPassword);
  EXPECT_NE(out.find("mqtt_conf->hostip: broker.example\r\n"), std::string::npos);
  EXPECT_NE(out.find("\n mqtt_conf->port:1883\n"), std::string::npos);
  EXPECT_EQ(out.find(kPassword), std::string::npos);
}

TEST(SettingsMqtt, EachMissingKeyFailsWithItsLine) {
  const char* keys[] = {"MqttHost", "MqttPort", "MqttPing", "MqttUserName", "MqttUserPass"};
  for (const char* missing : keys) {
    SCOPED_TRACE(missing);
    std::string body;
    for (const char* k : keys) {
      if (strcmp(k, missing) == 0) continue;
      // 42 works both as text and as a number, so the removed key is the only reason to fail. The
      // password keeps its real text to give the output search something to find.
      body += std::string(k) + "=" + (strcmp(k, "MqttUserPass") == 0 ? kPassword : "42") + "\n";
    }
    ASSERT_EQ(load(body), 1);
    mqtt_conf_t conf{};
    StdoutCapture cap;
    EXPECT_EQ(get_mqttinfo(&conf), 0);
    std::string out = cap.str();
    EXPECT_NE(out.find("read_" + std::string(missing) + "_failed  "), std::string::npos);
    EXPECT_EQ(out.find(kPassword), std::string::npos);
    // An empty value counts as missing.
    ASSERT_EQ(load(body + missing + "=\n"), 1);
    EXPECT_EQ(get_mqttinfo(&conf), 0);
  }
  // Host and port are read before the keep-alive fails.
  ASSERT_EQ(load("MqttHost=h\nMqttPort=1\n"), 1);
  mqtt_conf_t conf{};
  // A failed call can leave the record partly filled, so callers must go by the return value and
  // not by the fields.
  EXPECT_EQ(get_mqttinfo(&conf), 0);
  EXPECT_STREQ(conf.hostip, "h");
  EXPECT_EQ(+conf.port, 1);
}

TEST(SettingsMqtt, FieldsAreCutAndPortIsSixteenBits) {
  // Despite its name, host60 holds 54 characters, and the host field is expected to take them
  // uncut.
  const std::string name40(40, 'n'), host60(54, 'h');
  ASSERT_EQ(load("MqttHost=" + host60 + "\nMqttPort=70000\nMqttPing=30\nMqttUserName=" + name40 +
                 "\nMqttUserPass=p\n"),
            1);
  mqtt_conf_t conf{};
  ASSERT_EQ(get_mqttinfo(&conf), 1);
  EXPECT_EQ(std::string(conf.hostip), host60);
  // The port wraps instead of being refused: 70000 - 65536 = 4464.
  EXPECT_EQ(+conf.port, static_cast<uint16_t>(70000));
  // 31 characters plus the terminator. Reading cuts a long name silently, unlike the setters,
  // which refuse one.
  EXPECT_EQ(std::string(conf.user_name), name40.substr(0, 31));
}

TEST(SettingsMqtt, TestAndOfficialProfilesTouchHostAndPortOnly) {
  ASSERT_EQ(load(kBroker + "MqttTestHost=test.example\nMqttTestPort=8883\n"
                           "MqttOfficialHost=prod.example\n"),
            1);
  mqtt_conf_t conf{};
  // Ping 99 and the name "keep" differ from the 60 and "box-user" in the file, so copying the main
  // record's values by mistake would show.
  conf.ping = 99;
  strcpy(conf.user_name, "keep");
  ASSERT_EQ(get_test_mqttinfo(&conf), 1);
  EXPECT_STREQ(conf.hostip, "test.example");
  EXPECT_EQ(+conf.port, 8883);
  EXPECT_EQ(+conf.ping, 99);
  EXPECT_STREQ(conf.user_name, "keep");
  StdoutCapture cap;
  // Having the official host alone is not enough; the missing port fails the call.
  EXPECT_EQ(get_official_mqttinfo(&conf), 0);  // no official port
  EXPECT_NE(cap.str().find("read_MqttOfficialPort_failed  "), std::string::npos);
  EXPECT_EQ(get_mqttinfo(nullptr), 0);
  EXPECT_EQ(get_test_mqttinfo(nullptr), 0);
}

struct TextSetCase {
  const char* name;
  int32_t (*set)(const char*);
  const char* key;
  const char* failure_line;
};

TEST(SettingsMqtt, TextSettersStoreOrRefuseWithTheirLine) {
  const TextSetCase cases[] = {
      {"host", set_domain_name, "MqttHost", "set_MqttHost_failed  \r"},
      {"test host", set_test_domain_name, "MqttTestHost", "set_MqttTestHost_failed  \r"},
      {"official host", set_official_domain_name, "MqttOfficialHost",
       "set_MqttOfficialHost_failed  \r"},
      {"user name", set_user_name, "MqttUserName", "set_MqttUserName_failed  \r"},
      {"password", set_user_pass, "MqttUserPass", "set_MqttUserPass_failed  \r"},
      {"order number", set_order_number, "OrderNumber", "set_OrderNumber_failed  \r"},
      {"battery model", set_backup_bms_model, "BackupBatteryModel",
       "set_BackupBatteryModel_failed  \r"},
  };
  const std::string too_long(64, 'x');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(load(kBroker), 1);
    EXPECT_EQ(c.set("value-1"), 1);
    EXPECT_EQ(stored(c.key), "value-1");
    // Taken after the good store, so the comparison at the end of the loop proves that three
    // refusals left both this key and the rest of the file alone.
    std::string before = testroot::read_file(kIniDev);
    // A newline inside a value would split it into a second line of the ini file. The cast is
    // needed because a bare nullptr has another type and the list's element type could not be
    // deduced.
    for (const char* bad : {too_long.c_str(), "two\nlines", static_cast<const char*>(nullptr)}) {
      StdoutCapture cap;
      EXPECT_EQ(c.set(bad), 0);
      std::string out = cap.str();
      EXPECT_NE(out.find(c.failure_line), std::string::npos);
      // Null has no text to search for. For the others, the failure line must not repeat the
      // refused value, whichever setter it is.
      if (bad) {
        EXPECT_EQ(out.find(bad), std::string::npos);
      }
    }
    EXPECT_EQ(testroot::read_file(kIniDev), before);
  }
  // The record holds 31 characters of user name and password: a longer one is not stored cut.
  ASSERT_EQ(load(kBroker), 1);
  EXPECT_EQ(set_user_pass(std::string(31, 'p').c_str()), 1);
  // A different letter from the stored one, so that a value cut to 31 characters would show up as
  // q's.
  EXPECT_EQ(set_user_pass(std::string(32, 'q').c_str()), 0);
  EXPECT_EQ(stored("MqttUserPass"), std::string(31, 'p'));
}

TEST(SettingsMqtt, TextsAreStoredAsGivenOrRefused) {
  // Texts the reader would cut (comment characters, blanks at the ends, quotes) read back whole,
  // also after a restart; what cannot be stored whole is refused and the old value stays.
  struct Setter {
    int32_t (*set)(const char*);
    const char* key;
  };
  const Setter setters[] = {
      {set_domain_name, "MqttHost"},        {set_official_domain_name, "MqttOfficialHost"},
      {set_user_name, "MqttUserName"},      {set_user_pass, "MqttUserPass"},
      {set_order_number, "OrderNumber"},    {set_backup_bms_model, "BackupBatteryModel"},
  };
  const struct {
    const char* value;
    int32_t result;
  } cases[] = {
      {"PA#SS", 1}, {"PO;42", 1}, {" x ", 1}, {"'q'", 1}, {"say \"hi\" #2", 1},
      {"a\"b'c", 0},  // no quoting gives it back
  };
  for (const Setter& st : setters) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(st.key) + " " + c.value);
      ASSERT_EQ(load(kBroker + "OrderNumber=old\nBackupBatteryModel=old\nMqttOfficialHost=old\n"),
                1);
      std::string old = stored(st.key);
      {
        StdoutCapture cap;
        EXPECT_EQ(st.set(c.value), c.result);
      }
      EXPECT_EQ(stored(st.key), c.result ? c.value : old);
      ASSERT_EQ(iniFileLoad("iot/conf/iot.ini"), 1);  // as at the next start
      EXPECT_EQ(stored(st.key), c.result ? c.value : old);
    }
  }
  // The text getters and the broker record give the whole text too.
  ASSERT_EQ(load(kBroker), 1);
  ASSERT_EQ(set_order_number("PO#42"), 1);
  ASSERT_EQ(set_user_pass("PA#SS"), 1);
  char order[64] = {0};
  ASSERT_EQ(get_order_number(order), 1);
  EXPECT_STREQ(order, "PO#42");
  mqtt_conf_t conf;
  StdoutCapture cap;
  ASSERT_EQ(get_mqttinfo(&conf), 1);
  EXPECT_STREQ(conf.user_pass, "PA#SS");
}

TEST(SettingsMqtt, PasswordNeverPrinted) {
  ASSERT_EQ(load(kBroker), 1);
  StdoutCapture cap;
  mqtt_conf_t conf{};
  // Results are ignored on purpose here; what counts is that the success and failure paths both
  // stay silent about the password.
  set_user_pass("N3w-Pa55");
  get_mqttinfo(&conf);
  iniFileFree();  // now every write fails
  set_user_pass("N3w-Pa56");
  get_mqttinfo(&conf);
  std::string out = cap.str();
  EXPECT_NE(out.find("set_MqttUserPass_failed  \r"), std::string::npos);
  // The prefix shared by both new passwords, so one search covers the stored one and the refused
  // one.
  EXPECT_EQ(out.find("N3w-Pa5"), std::string::npos);
  EXPECT_EQ(out.find(kPassword), std::string::npos);
}

TEST(SettingsMqtt, PortSettersPrintTheirLineOnFailure) {
  testroot::mkdirs("/iot/conf");
  struct {
    int32_t (*set)(int32_t);
    const char* line;
  } ports[] = {{set_port_number, "set_MqttPort_failed  \r"},
               {set_test_port_number, "set_MqttTestPort_failed  \r"},
               {set_official_port_number, "set_MqttOfficialPort_failed  \r"}};
  for (const auto& p : ports) {
    // A fresh capture for each setter, so one setter's line cannot satisfy the check for another.
    StdoutCapture cap;
    EXPECT_EQ(p.set(1883), 0);  // no settings file loaded
    EXPECT_NE(cap.str().find(p.line), std::string::npos);
  }
  ASSERT_EQ(load(kBroker), 1);
  EXPECT_EQ(set_port_number(8883), 1);
  EXPECT_EQ(stored("MqttPort"), "8883");
}

// ---- text settings ------------------------------------------------------------------------------

TEST(SettingsText, GettersCopyOrLeaveTheBufferUnchanged) {
  // An unquoted value ends before the # comment and loses the space in front of it; single quotes
  // are removed but the space inside them is kept.
  ASSERT_EQ(load("OrderNumber=ORD-42 # from the factory\nBackupBatteryModel='BM 9'\n"), 1);
  char out[64];
  strcpy(out, "unchanged");
  EXPECT_EQ(get_order_number(out), 1);
  EXPECT_STREQ(out, "ORD-42");
  EXPECT_EQ(get_backup_bms_model(out), 1);
  EXPECT_STREQ(out, "BM 9");
  // Covers both ways to fail at once: an empty order number and a battery model key that is
  // absent.
  ASSERT_EQ(load("OrderNumber=\n"), 1);
  strcpy(out, "unchanged");
  EXPECT_EQ(get_order_number(out), 0);
  EXPECT_EQ(get_backup_bms_model(out), 0);
  EXPECT_STREQ(out, "unchanged");
  EXPECT_EQ(get_order_number(nullptr), 0);
}

// ---- start-up -----------------------------------------------------------------------------------

TEST(SettingsStartup, InitLoadsAndTakesTheFactoryFlag) {
  EXPECT_EQ(check_factory_booting(), 0);
  {
    testroot::mkdirs("/iot/conf");
    StdoutCapture cap;
    EXPECT_EQ(init_iotconfig(), 0);
    EXPECT_NE(cap.str().find("init_iotconfig iniFileLoad failed.\n"), std::string::npos);
  }
  // Without a file get_enable_check_nv falls back to 1, but the start-up flag stays 0 when the
  // load fails, so the two must not be used in place of each other.
  EXPECT_EQ(check_factory_booting(), 0);
  EXPECT_EQ(get_workingMode(), 0);

  testroot::write_file(kIniDev, "[IotCfg]\nchecknv=1\nWorkingMode=1\n");
  {
    StdoutCapture cap;
    EXPECT_EQ(init_iotconfig(), 1);
    EXPECT_NE(cap.str().find("init_iotconfig \n"), std::string::npos);
  }
  EXPECT_EQ(check_factory_booting(), 1);
  EXPECT_EQ(get_workingMode(), 1);
  // The flag is the reading at start-up, not the current value.
  ASSERT_EQ(iniSetString("IotCfg", "checknv", "0"), 1);
  EXPECT_EQ(check_factory_booting(), 1);

  // Only another init takes a new reading, and it can clear the flag as well as set it.
  testroot::write_file(kIniDev, "[IotCfg]\nchecknv=0\n");
  EXPECT_EQ(init_iotconfig(), 1);
  EXPECT_EQ(check_factory_booting(), 0);
}

// The test mode is set with no settings file loaded, where the file-backed setters fail. The log
// level ignores what is set: both calls give 0.
TEST(SettingsStartup, TestModeAndLogLevelStubs) {
  EXPECT_EQ(get_TestMode(), 0);
  EXPECT_EQ(set_TestMode(3), 1);
  EXPECT_EQ(get_TestMode(), 3);
  EXPECT_EQ(set_loglevel(5), 0);
  EXPECT_EQ(get_loglevel(), 0);
}

// ---- files beside the settings file -------------------------------------------------------------

TEST(SettingsFiles, AuthDataIsSecretAndRestoredAtStartup) {
  uint8_t buf[300];
  EXPECT_EQ(load_auth_data(buf, sizeof buf), 0);
  EXPECT_EQ(load_auth_data_from_file(), 0);
  testroot::mkdirs("/iot/conf");
  // Starts with a zero byte and has another inside, so any handling as a C string would lose data.
  const uint8_t data[] = {0x00, 0x01, 0xfe, 0xff, 0x10, 0x00, 0x42};
  EXPECT_EQ(save_auth_data(data, sizeof data), 7);
  EXPECT_EQ(file_mode("/iot/conf/auth.bin"), 0600u);
  // The temporary file must be gone once the save has succeeded.
  EXPECT_FALSE(testroot::exists("/iot/conf/auth.bin.tmp"));
  EXPECT_EQ(testroot::read_file("/iot/conf/auth.bin"),
            std::string(reinterpret_cast<const char*>(data), sizeof data));
  // A buffer that is too small gets the first bytes and their count, not an error.
  EXPECT_EQ(load_auth_data(buf, 3), 3);
  EXPECT_EQ(load_auth_data(buf, sizeof buf), 7);
  EXPECT_EQ(memcmp(buf, data, 7), 0);

  // Written by an earlier run: restored into memory at start-up.
  testroot::write_file("/iot/conf/auth.bin", "\x05token");
  // Six bytes: the escape \x05 ends at the t, which is no hex digit, and the terminator is not
  // counted.
  EXPECT_EQ(load_auth_data_from_file(), 6);
  uint8_t mem[16] = {0};
  // Reads the copy in memory. The file was replaced without save_auth_data, so these bytes can
  // only have come through the start-up load.
  EXPECT_EQ(iot_config::get_auth_data(mem, sizeof mem), 6);
  EXPECT_EQ(memcmp(mem, "\x05token", 6), 0);
  EXPECT_EQ(iot_config::get_auth_data(mem, 2), 2);
  EXPECT_EQ(save_auth_data(nullptr, 4), 0);
  EXPECT_EQ(load_auth_data(nullptr, 4), 0);
}

TEST(SettingsFiles, LteFactoryModeFile) {
  const struct {
    const char* content;  // nullptr: no file
    int32_t mode;
  } cases[] = {{nullptr, 0}, {"", 0}, {"1", 1}, {"1\n", 1}, {"0", 0}, {"junk", 0},
               {"00000000000000001", 0}};  // only 16 bytes are read
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "<none>");
    // The no-file case has to stay first in the table, since this loop never removes a file once a
    // case has written it.
    if (c.content) testroot::write_file("/media/ram/iotdebug.ini", c.content);
    EXPECT_EQ(get_lte_ftm_mode(), c.mode);
  }
}

TEST(SettingsFiles, UsbModeFile) {
  testroot::mkdirs("/etc");
  EXPECT_EQ(set_usb_debugauth(1), 1);
  EXPECT_EQ(testroot::read_file("/etc/mode.cfg"), "9");
  // Stays 0 after either setting, so it cannot be used to read back what set_usb_debugauth wrote.
  EXPECT_EQ(get_usb_debug(), 0);
  EXPECT_EQ(set_usb_debugauth(2), 1);
  EXPECT_EQ(testroot::read_file("/etc/mode.cfg"), "12");
  EXPECT_EQ(get_usb_debug(), 0);
}

TEST(SettingsFiles, FileHelpers) {
  testroot::mkdirs("/iot/data");
  EXPECT_EQ(rewrite_buf2file("/iot/data/a.txt", "hello world"), 1);
  // Shorter than the first text on purpose: without truncation the file would read "byelo world".
  EXPECT_EQ(rewrite_buf2file("/iot/data/a.txt", "bye"), 1);
  EXPECT_EQ(testroot::read_file("/iot/data/a.txt"), "bye");
  // The zero bytes show that the length argument, not a terminator, decides how much is written.
  const uint8_t bytes[] = {1, 0, 2, 0, 3};
  EXPECT_EQ(write_buf2file("/iot/data/b.bin", bytes, 5), 1);
  uint8_t buf[8] = {0};
  EXPECT_EQ(read_file2buf("/iot/data/b.bin", buf, sizeof buf), 5);
  EXPECT_EQ(memcmp(buf, bytes, 5), 0);
  EXPECT_EQ(read_file2buf("/iot/data/b.bin", buf, 2), 2);
  {
    StdoutCapture cap;
    EXPECT_EQ(get_filesize("/iot/data/b.bin"), 5);
    EXPECT_NE(cap.str().find(" fs_size=5\r\n"), std::string::npos);
  }
  // A missing file and an empty one both give size 0, so the result does not tell whether the file
  // exists.
  EXPECT_EQ(get_filesize("/iot/data/none"), 0);
  EXPECT_EQ(read_file2buf("/iot/data/none", buf, 8), 0);
  // The parent directory is not created; the call just reports failure.
  EXPECT_EQ(rewrite_buf2file("/no/such/dir/x", "t"), 0);
  EXPECT_EQ(rewrite_buf2file(nullptr, "t"), 0);
  EXPECT_EQ(read_file2buf(nullptr, buf, 8), 0);
  EXPECT_EQ(get_filesize(nullptr), 0);
}

}  // namespace
