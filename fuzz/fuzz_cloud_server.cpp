// Fuzz target: the broker-settings parser of the server-switch command. Each input is the text
// as the command carries it after reversal. Checked after every call: a refused text leaves the
// stored broker settings as they were; an accepted one has a host of 1 to 63 characters before
// its ':', and stores a user name and a password of at most 31 characters and a 16-bit port.
// The settings are kept in memory: the parser, not the disk, sets the pace.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cloud/cloud.h"
#include "fuzz_cloud.h"
#include "fuzz_root.h"
#include "iot_api.h"
#include "platform/platform.h"

namespace {

const char kSettings[] =
    "[IotCfg]\nMqttHost=old.host\nMqttPort=1883\nMqttPing=60\nMqttUserName=olduser\n"
    "MqttUserPass=oldpass\n";

void reset_settings() { fuzz_cloud::settings_in_memory(kSettings); }

// The four broker keys as stored, "host|port|user|pass".
struct Stored {
  char host[128], port[128], user[128], pass[128];
};

Stored stored() {
  Stored s;
  memset(&s, 0, sizeof s);
  iniGetString("IotCfg", "MqttHost", s.host, sizeof s.host, "");
  iniGetString("IotCfg", "MqttPort", s.port, sizeof s.port, "");
  iniGetString("IotCfg", "MqttUserName", s.user, sizeof s.user, "");
  iniGetString("IotCfg", "MqttUserPass", s.pass, sizeof s.pass, "");
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  (void)argc;
  (void)argv;
  fuzz_root::make("iot-fuzz-cloud-server");
  plat_reset_for_tests();
  plat_mkdir("/iot", 0755);
  plat_mkdir("/iot/conf", 0755);
  reset_settings();
  if (!freopen("/dev/null", "w", stdout)) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2048) return 0;
  const Stored before = stored();
  const int32_t result = handle_mqtt_info(data, int32_t(size));
  const Stored after = stored();
  if (result != 0 && result != 1) abort();
  if (result == 0) {
    if (memcmp(&before, &after, sizeof before) != 0) abort();
    return 0;
  }
  if (strlen(after.host) > 63 || strlen(after.user) > 31 || strlen(after.pass) > 31) abort();
  const long port = strtol(after.port, nullptr, 10);
  if (port < 0 || port > 65535) abort();
  // The stored host is the text before the first ':'.
  const void* colon = memchr(data, ':', size);
  if (!colon) abort();
  const size_t host_len = size_t(static_cast<const uint8_t*>(colon) - data);
  if (host_len == 0 || host_len > 63) abort();
  reset_settings();
  return 0;
}
