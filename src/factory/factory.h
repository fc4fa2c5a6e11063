// The factory folder's face: the service tool's requests to the box over the controller link,
// and the facts and settings the box answers on its two request links (the service tool on the
// bike's bus, the phone app over BLE).
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/core.h"

namespace factory {

// ---- the service tool's requests ----
// Entries of the controller link's dispatch table (frame, length) -> 0 handled, -1 when the
// request was not one to answer.
int32_t handle_cmd_imei_msg(const uint8_t* frame, int32_t len);
int32_t handle_cmd_activation(const uint8_t* frame, int32_t len);
int32_t handle_cmd_model_msg(const uint8_t* frame, int32_t len);
int32_t handle_cmd_url(const uint8_t* frame, int32_t len);
int32_t handle_cmd_sn_msg(const uint8_t* frame, int32_t len);
int32_t handle_cmd_app_version(const uint8_t* frame, int32_t len);
int32_t handle_cmd_iccid_msg(const uint8_t* frame, int32_t len);
int32_t handle_cmd_lte_network(const uint8_t* frame, int32_t len);
int32_t handle_cmd_4g_signal(const uint8_t* frame, int32_t len);
int32_t handle_cmd_gps_signal(const uint8_t* frame, int32_t len);
int32_t handle_cmd_gps_longitude_latitude(const uint8_t* frame, int32_t len);
int32_t handle_cmd_gyroscope(const uint8_t* frame, int32_t len);
int32_t handle_cmd_gsensor(const uint8_t* frame, int32_t len);
int32_t handle_satellites_count(const uint8_t* frame, int32_t len);
int32_t handle_pcba_can_test(const uint8_t* frame, int32_t len);
int32_t handle_cmd_common_interval(const uint8_t* frame, int32_t len);
int32_t handle_cmd_tidy_interval(const uint8_t* frame, int32_t len);
int32_t handle_cmd_sleep_interval(const uint8_t* frame, int32_t len);
int32_t handle_cmd_battery_interval(const uint8_t* frame, int32_t len);
int32_t handle_cmd_order_number(const uint8_t* frame, int32_t len);
int32_t handle_cmd_backup_bms_model(const uint8_t* frame, int32_t len);
int32_t handle_cmd_backup_bms_capacity(const uint8_t* frame, int32_t len);
int32_t handle_cmd_kelo_hardware_version(const uint8_t* frame, int32_t len);
int32_t handle_cmd_auto_lock_id(const uint8_t* frame, int32_t len);

// ---- the answers of both request links ----
// Each kind of fact and setting once: the reader it takes, the payload it gives and the lines it
// logs. Each link keeps a rule table over these kinds (what it answers, how long a text may be,
// which coordinates it signs) and its own addressing and send path.

// The fact requests both links answer.
enum class Fact : uint8_t {
  kImei,         // the IMEI text
  kSerial,       // the module's serial number text
  kIccid,        // the SIM's ICCID text
  kAppVersion,   // four version bytes
  kModel,        // "Kelo71"
  kHardware,     // "KL71QA"
  kOperator,     // MCC and MNC of the serving cell, 16 bits each
  kSignal,       // the signal quality, one byte
  kGpsSignal,    // the fix's SNR sum, 16 bits
  kSatellites,   // satellites used (at most 255) and a zero byte
  kPosition,     // longitude and latitude x 1 000 000, 32 bits each
  kAccel,        // the accelerometer's x, y, z x 10 000, signed 32 bits each
  kGyro,         // the gyroscope's x, y, z x 10 000, signed 32 bits each
  kNetworkType,  // the network type and a zero byte
};
constexpr size_t kFactCount = size_t(Fact::kNetworkType) + 1;

// Where a link's lines go: the application log (level 1) or the console.
enum class Say : uint8_t { kLog, kConsole };

// How one link answers one fact.
struct FactRule {
  Fact fact;
  uint8_t text_max;         // texts: at most this many characters are answered
  uint8_t text_min;         // texts: a shorter one is not answered (0: always answered)
  bool signed_coords;       // position: signed coordinates (else a negative one reads 0)
  bool signal_only_on_fix;  // GNSS signal: its line only with a fix
};

struct FactPayload {
  uint8_t bytes[40];
  uint16_t n;
};

// A link's rule table holds one rule per fact, in the order of Fact.
template <size_t N>
constexpr bool rules_in_order(const FactRule (&rules)[N]) {
  for (size_t i = 0; i < N; i++)
    if (size_t(rules[i].fact) != i) return false;
  return N == kFactCount;
}

// Reads the fact of rule and builds its answer payload, logging its lines where say tells:
// false when the link does not answer it (a text shorter than the rule's minimum).
bool fact_payload(const FactRule& rule, Say say, FactPayload* out);

// The two-byte settings both links read and write.
enum class Setting : uint8_t {
  kReportInterval,   // MQTT report interval
  kTidyInterval,     // tidy-data interval (reads the low-power one in low power)
  kBatteryInterval,  // battery report interval
  kAutoLock,         // auto-lock switch
  kBackupCapacity,   // backup battery capacity
};
// Its value as a read answers it.
int32_t setting_read(Setting s);
// A write of value: stored unless the setting only takes a different value and value is the
// current one.
void setting_write(Setting s, int32_t value);

// The text settings both links read and write: their longest stored text and their store.
struct TextSetting {
  int32_t max;
  int32_t (*get)(char* out);
  int32_t (*set)(const char* text);
};
extern const TextSetting kOrderNumber;
extern const TextSetting kBackupBmsModel;

}  // namespace factory

extern "C" {
// The service-port side of the factory and service requests, started at start-up.
int32_t init_torel_ecu(void);
}
