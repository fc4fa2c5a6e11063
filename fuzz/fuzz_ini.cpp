// Fuzz target: the settings file in INI form and the settings' setters.
//
// Input layout: byte 0 holds flags (bit 0: a last good copy lies beside the file), bytes 1-2 the
// length L of the file text (little-endian, cut to what is there), then L bytes of iot/conf/
// iot.ini, then a stream of setter calls, each a selector byte, a length byte and that many
// value bytes (or four bytes of a number for the integer setters).
//
// Each input is loaded, looked up, and put through the typed setters of existing keys with values
// of every length and content. Checked: outputs stay inside their buffers; a damaged file with a
// good copy loads that copy; a setter that refuses leaves the file byte for byte as it was; a
// plain value that was stored reads back; the integer setters keep their range rules. The
// temporary root is removed however the run ends.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "config/config.h"
#include "fuzz_root.h"
#include "iot_api.h"
#include "platform/platform.h"

// plat_reset_for_tests replaces the seam's first state and keeps the old one alive on purpose
// (a thread may still read it); that object, made by the seam's static initialisers, is no leak.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:_GLOBAL__sub_I_platform.cpp\n";
}

// Flushes to the disk would make each setter call take milliseconds and tell the fuzzer
// nothing: in this process they return at once.
extern "C" int fsync(int) { return 0; }
extern "C" int syncfs(int) { return 0; }

namespace {

const char* root = nullptr;

const char* const kIni = "iot/conf/iot.ini";
const std::string kGoodCopy =
    "[IotCfg]\nMqttHost=good.example\nMqttPort=1883\nMqttPing=60\nMqttUserName=u\n"
    "MqttUserPass=p\nWorkingMode=1\n";

std::string host(const char* dev) { return std::string(root) + "/" + dev; }

std::string read_all(const char* dev) {
  std::string text;
  FILE* fp = fopen(host(dev).c_str(), "rb");
  if (!fp) return "<none>";
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, fp)) > 0) text.append(buf, n);
  fclose(fp);
  return text;
}

void write_all(const char* dev, const std::string& text) {
  FILE* fp = fopen(host(dev).c_str(), "wb");
  if (!fp) abort();
  if (!text.empty() && fwrite(text.data(), 1, text.size(), fp) != text.size()) abort();
  fclose(fp);
}

// The input, read front to back; reads past its end give zeros.
struct Reader {
  const uint8_t* p;
  size_t left;
  uint8_t byte() {
    if (!left) return 0;
    left--;
    return *p++;
  }
  std::string bytes(size_t n) {
    if (n > left) n = left;
    std::string s(reinterpret_cast<const char*>(p), n);
    p += n;
    left -= n;
    return s;
  }
  int32_t number() {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v |= uint32_t(byte()) << (8 * i);
    return static_cast<int32_t>(v);
  }
};

bool plain(const std::string& v) {
  if (v.empty()) return false;
  for (char c : v) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The text setters with their keys.
struct TextSetter {
  int32_t (*set)(const char*);
  const char* key;
};
const TextSetter kTextSetters[] = {
    {set_domain_name, "MqttHost"},         {set_test_domain_name, "MqttTestHost"},
    {set_official_domain_name, "MqttOfficialHost"}, {set_user_name, "MqttUserName"},
    {set_user_pass, "MqttUserPass"},       {set_order_number, "OrderNumber"},
    {set_backup_bms_model, "BackupBatteryModel"},
};

// The integer setters, their getters and what a getter must read after a stored value.
struct IntSetter {
  int32_t (*set)(int32_t);
  int32_t (*get)(void);
  int32_t (*expect)(int32_t);  // nullptr: the value itself; a result < -1e9 (kRefused): refused
};
constexpr int32_t kRefused = INT32_MIN;
const IntSetter kIntSetters[] = {
    {set_workingMode, get_workingMode, nullptr},
    {set_mqtt_report_interval, get_mqtt_report_interval, nullptr},
    {set_lowpower_threshold, get_lowpower_threshold,
     [](int32_t v) { return (v >= 1 && v <= 3599) ? kRefused : v; }},
    {set_lte_reboot_timeout, get_lte_reboot_timeout, [](int32_t v) { return v < 300 ? 300 : v; }},
    {set_bt_auth_timeout, get_bt_auth_timeout, [](int32_t v) { return (v >= 2 && v <= 15) ? v : 5; }},
    {set_bt_auth, get_bt_auth, [](int32_t v) { return (v == 0 || v == 1) ? v : 1; }},
    {set_systerm_backup, get_systerm_backup, nullptr},
    {set_port_number, nullptr, nullptr},
};

void check_lookups() {
  static const char* const sections[] = {"IotCfg", "iotcfg", "S", "", "a b"};
  static const char* const keys[] = {"checknv", "MqttHost", "MqttPort", "a", "", "K"};
  char out[64];
  char tiny[4];
  for (const char* s : sections) {
    for (const char* k : keys) {
      iniGetString(s, k, out, sizeof out, "default");
      if (strlen(out) >= sizeof out) abort();
      iniGetString(s, k, tiny, sizeof tiny, "default");
      if (strlen(tiny) >= sizeof tiny) abort();
      (void)iniGetInt(s, k, -1);
      (void)iniGetDouble(s, k, -1.0);
    }
  }
  mqtt_conf_t conf;
  memset(&conf, 0x5a, sizeof conf);
  if (get_mqttinfo(&conf)) {
    if (!memchr(conf.hostip, 0, sizeof conf.hostip) || !memchr(conf.user_name, 0, sizeof conf.user_name) ||
        !memchr(conf.user_pass, 0, sizeof conf.user_pass))
      abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  (void)argc;
  (void)argv;
  root = fuzz_root::make("iot-fuzz-ini");  // removed however the run ends
  plat_reset_for_tests();
  plat_mkdir("/iot", 0755);
  plat_mkdir("/iot/conf", 0755);
  // The console lines would only slow the run down.
  if (!freopen("/dev/null", "w", stdout)) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  const uint8_t flags = in.byte();
  size_t file_len = in.byte();
  file_len |= size_t(in.byte()) << 8;
  const std::string file = in.bytes(file_len);

  write_all(kIni, file);
  unlink(host(iot_config::kIniBackupPath).c_str());
  const bool with_copy = flags & 1;
  if (with_copy) write_all(iot_config::kIniBackupPath, kGoodCopy);
  const bool whole = iot_config::ini_reads_back_whole(file.data(), int32_t(file.size()));

  const int32_t loaded = iniFileLoad(kIni);
  if (!loaded) abort();  // the file is there and small
  if (!whole && with_copy) {
    // A damaged file loads the good copy, which also replaces it.
    char out[64];
    if (!iniGetString("IotCfg", "MqttHost", out, sizeof out, "") || strcmp(out, "good.example"))
      abort();
    if (read_all(kIni) != kGoodCopy) abort();
  } else if (read_all(kIni) != file) {
    abort();  // a whole file, or one without a good copy, is left as it is
  }
  check_lookups();

  for (int ops = 0; ops < 16 && in.left > 0; ops++) {
    const uint8_t sel = in.byte();
    const std::string before = read_all(kIni);
    if (sel & 0x80) {
      const IntSetter& s = kIntSetters[(sel & 0x7f) % (sizeof kIntSetters / sizeof kIntSetters[0])];
      const int32_t v = in.number();
      const int32_t want = s.expect ? s.expect(v) : v;
      const int32_t r = s.set(v);
      if (want == kRefused) {
        if (r != 0 || read_all(kIni) != before) abort();
      } else if (r == 1 && s.get && s.get() != want) {
        abort();
      } else if (r != 1 && read_all(kIni) != before) {
        abort();
      }
    } else {
      const TextSetter& s = kTextSetters[sel % (sizeof kTextSetters / sizeof kTextSetters[0])];
      const std::string v = in.bytes(in.byte() % 80);  // 0 to 79 bytes: past every limit
      const size_t nul = v.find('\0');
      const std::string value = nul == std::string::npos ? v : v.substr(0, nul);
      const int32_t r = s.set(value.c_str());
      const bool has_end = value.find_first_of("\r\n") != std::string::npos;
      const bool stored = r == 1 && read_all(kIni) != before;
      if (has_end && stored) abort();  // a line end never reaches the file
      if (!stored && read_all(kIni) != before) abort();
      if (stored && plain(value)) {
        char out[64];
        if (!iniGetString("IotCfg", s.key, out, sizeof out, "") || value != out) abort();
      }
    }
    // A rewrite that reads back whole is followed by the good copy.
    const std::string after = read_all(kIni);
    if (after != before && iot_config::ini_reads_back_whole(after.data(), int32_t(after.size())) &&
        read_all(iot_config::kIniBackupPath) != after)
      abort();
  }
  check_lookups();
  iniFileFree();
  return 0;
}
