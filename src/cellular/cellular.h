// The modem: its queries, the NV checks, the LTE data call and the modem facts other subsystems
// report (over the AT channel of core/).
//
// The exported operations (the modem queries, the NV checks) are declared in
// include/iot_api.h; this header adds what the other folders of the library call inside it, and
// the reply parsers split from the port's I/O (the fuzz targets and the tests reach them here).
#pragma once
#include <atomic>
#include <cstdint>

#include "core/core.h"
#include "iot/cellular.h"

extern "C" {
// LTE bring-up and supervision.
int32_t init_lte_common(void);
int32_t check_lte_network(void);
// Modem NV consistency check (its own thread).
int32_t check_default_nv(void);

// Registration and dialling stage, and supervisor rounds without a data connection. The data
// call's event thread and the registration indications write them while the supervisor reads.
extern std::atomic<int32_t> reg_cs_ok;
extern std::atomic<int32_t> invalid_count;
// 1 while the data call is connected; 1 once set_dial_mqtt_success was called.
extern std::atomic<int32_t> gLte_Status;
extern std::atomic<int32_t> lte_dial_success;

// The callbacks given to the platform SDK, and the routing of a new connection.
void kx_wwan_connstate_cb_func(int32_t profile, int32_t state, void* user_data);
void RegStateHandlerFunc(int32_t state);
int32_t setup_wwan_iproute(void);
}

namespace iot_cellular {

// Length of the module serial number text and of the record that carries it.
constexpr int32_t kSnTextSize = 32;
constexpr int32_t kSnRecordSize = 35;
// The identity list file.
constexpr const char* kSnListPath = "/iot/conf/sn_list.txt";

// ---- LTE bring-up ----------------------------------------------------------------------------
// The operator table: entries, and the first whose MCC-MNC is a prefix of the IMSI (-1: none).
constexpr int32_t kOperatorCount = 18;
int32_t operator_entry(const char* imsi);
const char* operator_apn(int32_t index);
// What init_lte_common does besides the lock: counters to 0 and the registration handler
// installed (its result).
int32_t lte_common_reset();

// ---- reply parsers (the reply is NUL-terminated text) ----------------------------------------
// The serial number of a "+LCTSN:" reply into out (out_size >= 32, cleared by the caller):
// its length, 0 when there is none or its closing quote is not among the 32 characters scanned.
// echo: print each scanned character to the console.
int32_t parse_sn_reply(const char* reply, char* out, int32_t out_size, bool echo);
// The values of a "+CSQ: %d,%d" reply: how many were parsed (0 to 2, 0 without "+CSQ:"); the
// signal quality is written to *quality only when both were. rest: where "+CSQ:" begins, or null.
int32_t parse_csq_reply(const char* reply, uint8_t* quality, const char** rest);
// The network type of a "PSRAT" reply: 0 none, 1 2G, 2 3G, 3 4G, -1 without "PSRAT".
int32_t parse_psrat_reply(const char* reply);

// ---- the NV check ---------------------------------------------------------------------------
// The factory flag reads take this character of the reply buffer (the echo included).
constexpr int32_t kFactoryFlagIndex = 26;
// Context numbers examined by the context-list check.
constexpr int32_t kMaxContexts = 8;
// The context-list verdict of a reply: 0 when every context is listed at most once, else the
// first context number that is listed twice.
int32_t cgdcont_doubled_context(const char* reply);

// ---- the modem's facts, each read whole ------------------------------------------------------
// The box's identity. Each part asked for is read as its own query reads it (the IMEI from the
// cache, loaded when empty; the ICCID from the SIM; the serial from the module's record; the BLE
// MAC from the BLE MCU, which may take a few seconds); a part not asked for or not read stays
// empty (zeros).
enum IdentityPart : uint32_t {
  kIdImei = 1u << 0,
  kIdIccid = 1u << 1,
  kIdSerial = 1u << 2,
  kIdMac = 1u << 3,
};
struct Identity {
  char imei[20];                 // up to 19 digits
  int32_t imei_length;           // what the IMEI query gave back
  char iccid[40];                // up to 29 characters
  int32_t iccid_length;
  char serial[kSnRecordSize + 1];  // the serial record, terminated
  uint8_t mac[6];
  bool mac_known;
};
Identity read_identity(uint32_t parts);

// The radio: the cached signal quality and network type, and (when asked for, a query of the
// modem) the serving cell; the cell's fields are 0 when it was not read.
struct Radio {
  uint8_t csq;
  int8_t network_type;  // 0 none, 1 2G, 2 3G, 3 4G
  bool cell_known;
  int32_t mcc, mnc, cell_id, tac, signal;
};
Radio read_radio(bool with_cell);

}  // namespace iot_cellular
