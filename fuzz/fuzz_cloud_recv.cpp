// Fuzz target: the cloud link's receive path. Each input is "topic\npayload" (without a line
// break, all of it is the payload on a command topic) and is taken two ways:
//  - the payload as the text the broker delivered, through the receive pool (length checks, hex
//    decoding into a slot) and the receive thread's scan: id parsing, de-duplication, routing and
//    every handler;
//  - the payload's bytes as a decoded record (hex-encoded here first), so that every handler sees
//    arbitrary headers, lengths and bodies.
// Publications go to a recording publisher that checks each one: on a response topic of this
// box, upper-case hexadecimal text of whole bytes that fits the response buffer. No controller
// UART is open (controller commands fail at once); the restart after a server switch is refused
// by the platform layer. The settings are kept in memory (no file is written per input), and the
// box's time runs 100000 times faster, so that no input waits for seconds.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "buslink/buslink.h"
#include "cloud/cloud.h"
#include "fuzz_cloud.h"
#include "fuzz_root.h"
#include "iot_api.h"
#include "platform/platform.h"

namespace {

const char kSettings[] =
    "[IotCfg]\nWorkingMode=1\nMqttHost=127.0.0.1\nMqttPort=1883\nMqttPing=60\n"
    "MqttUserName=box\nMqttUserPass=fuzz-pass\n";

int32_t check_publish(const char* topic, const uint8_t* data, int32_t length) {
  const std::string prefix = std::string("zq/ebike/devices/") + fuzz_cloud::kImei + "/";
  if (!topic || strncmp(topic, prefix.c_str(), prefix.size()) != 0) abort();
  if (!strstr(topic, "/response/")) abort();
  if (length < 0 || length % 2 != 0 || length > 2048 || (length > 0 && !data)) abort();
  for (int32_t i = 0; i < length; i++) {
    const uint8_t c = data[i];
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) abort();
  }
  return 1;
}

void reset_settings() { fuzz_cloud::settings_in_memory(kSettings); }

void deliver(const std::string& topic, const uint8_t* text, size_t length) {
  iot_cloud::queue_message(topic.c_str(), text, int32_t(length));
  iot_cloud::drain_ready_slots();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  (void)argc;
  (void)argv;
  fuzz_root::make("iot-fuzz-cloud-recv");
  // The update path's pauses and the waits for answers that never come pass in microseconds.
  setenv("IOT_TIME_SCALE", "100000", 1);
  plat_reset_for_tests();
  plat_set_refuse_reboot(true);
  plat_mkdir("/iot", 0755);
  plat_mkdir("/iot/conf", 0755);
  fuzz_cloud::load_settings(kSettings);
  init_iotconfig();
  reset_settings();
  fuzz_cloud::cache_imei();
  // The handlers' dumps would only slow the run down.
  if (!freopen("/dev/null", "w", stdout)) abort();
  buslink::link_state_init();
  iot_cloud::reset_for_tests();
  iot_cloud::set_publisher(check_publish);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* nl = static_cast<const uint8_t*>(memchr(data, '\n', size));
  std::string topic;
  const uint8_t* payload = data;
  size_t length = size;
  if (nl) {
    topic.assign(reinterpret_cast<const char*>(data), size_t(nl - data));
    payload = nl + 1;
    length = size - size_t(nl - data) - 1;
  } else {
    topic = std::string("zq/ebike/devices/") + fuzz_cloud::kImei + "/cmd/request/1";
  }
  // The topic as the MQTT library hands it over: a C string.
  topic = topic.substr(0, strnlen(topic.c_str(), topic.size()));

  deliver(topic, payload, length);

  if (length <= 1024) {
    static const char* digits = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < length; i++) {
      text += digits[payload[i] >> 4];
      text += digits[payload[i] & 15];
    }
    // Another id, so that de-duplication does not swallow the second delivery.
    deliver(topic + "x", reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }
  reset_settings();
  return 0;
}
