// Modem facts read over the AT channel: module serial number, signal quality, network type and
// SIM presence, their caches, and the identity list file.
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>

#include "cellular/cellular.h"
#include "config/config.h"
#include "platform/platform.h"
#include "ble/ble.h"

namespace {

// The module serial number: 32 characters of text and three bytes that stay 0.
char modem_sn[iot_cellular::kSnRecordSize];
static_assert(sizeof(modem_sn) == 35, "serial record is 35 bytes");
// The first number of "+CSQ:", 0 until read.
std::atomic<uint8_t> lte_csq{0};
// 0 none, 1 2G, 2 3G, 3 4G; 0 until read.
std::atomic<int8_t> network_standard{0};

// Tries of get_sn, with a pause of kSnRetryMs before each one but the first.
constexpr int32_t kSnTries = 3;
constexpr uint32_t kSnRetryMs = 100;
constexpr int32_t kSnListMax = 128;
constexpr const char* kSnListTmp = "/iot/conf/sn_list.txt.tmp";

// Parses a decimal number the way "%d" does (leading white space, a sign, digits), saturating
// instead of overflowing. Returns the position after it, or null when there is no number.
const char* parse_int(const char* s, int32_t* out) {
  while (*s && isspace(static_cast<unsigned char>(*s))) s++;
  bool neg = false;
  // Either sign is stepped over, but only a minus sets neg.
  if (*s == '+' || *s == '-') neg = *s++ == '-';
  if (!isdigit(static_cast<unsigned char>(*s))) return nullptr;
  int64_t v = 0;
  while (isdigit(static_cast<unsigned char>(*s))) {
    // Growth stops once v is above 2147483648, so v * 10 cannot overflow 64 bits. "99999999999"
    // stops at 9999999999 and is clamped to 2147483647 below. The remaining digits are still
    // skipped, so the returned position lies behind the whole number.
    if (v <= int64_t(INT32_MAX) + 1) v = v * 10 + (*s - '0');
    s++;
  }
  if (neg) v = -v;
  if (v > INT32_MAX) v = INT32_MAX;
  if (v < INT32_MIN) v = INT32_MIN;
  *out = int32_t(v);
  return s;
}

bool contains(const char* text, const char* word) { return strstr(text, word) != nullptr; }

// Appends text to a bounded identity line.
void append(char* line, size_t cap, const char* text) {
  size_t used = strlen(line);
  // A full line is left unchanged; a text that fits only in part is cut by snprintf, and the line
  // stays terminated.
  if (used + 1 >= cap) return;
  snprintf(line + used, cap - used, "%s", text);
}

// A character that is not a hex digit counts as 0, so char2hex has no failure result: '8','9'
// gives 0x89 and 'G','1' gives 0x01.
int32_t nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

}  // namespace

namespace iot_cellular {

// For +LCTSN:"ABC" the text starts behind the quote at p[7], the closing quote is found at i = 3,
// and 3 is returned. That quote must be among the 32 characters scanned, so the longest serial
// accepted has 31. On a 0 result out is left untouched.
int32_t parse_sn_reply(const char* reply, char* out, int32_t out_size, bool echo) {
  const char* p = strstr(reply, "+LCTSN:");
  if (!p || p[7] == '\0') return 0;  // the text ends before the opening quote's place
  const char* start = p + 8;
  for (int32_t i = 0; i < kSnTextSize; i++) {
    char c = start[i];
    if (c == '\0') return 0;
    if (c == '"') {
      // Cuts the serial to what out can hold with its terminator; an out_size of 0 gives -1 here
      // and ends in the return below.
      int32_t n = i < out_size - 1 ? i : out_size - 1;
      if (n < 0) return 0;
      memcpy(out, start, size_t(n));
      out[n] = '\0';
      return n;
    }
    if (echo) putchar(c);
  }
  return 0;
}

// "+CSQ: 23,99" gives 23 and 99, stores 23 and returns 2. "+CSQ: 23" returns 1 and leaves *quality
// alone; the second number has to parse but is not handed out.
int32_t parse_csq_reply(const char* reply, uint8_t* quality, const char** rest) {
  const char* p = strstr(reply, "+CSQ:");
  if (rest) *rest = p;
  if (!p) return 0;
  int32_t rssi = 0, ber = 0;
  const char* s = parse_int(p + 5, &rssi);
  if (!s) return 0;
  if (*s != ',') return 1;
  if (!parse_int(s + 1, &ber)) return 1;
  if (quality) *quality = uint8_t(rssi);
  return 2;
}

// An error reply counts as "no network" (0) even when it lacks "PSRAT", because that test comes
// first. -1 is left for a reply that says nothing about the type.
int32_t parse_psrat_reply(const char* reply) {
  if (contains(reply, "ERROR")) return 0;
  if (contains(reply, "PSRAT:NONE")) return 0;
  if (!contains(reply, "PSRAT")) return -1;
  // The lists must be searched in this order, since the words contain one another: "TDSCDMA" and
  // "WCDMA" both contain "CDMA" and would otherwise be reported as 2G.
  static const char* const k4g[] = {"LTE", "TD LTE", "+PSRAT:TDD LTE", "TDSCDMA", "FDD LTE"};
  static const char* const k3g[] = {"HSPA+", "HSUPA", "HSDPA", "WCDMA"};
  static const char* const k2g[] = {"EVDO", "CDMA", "CDMA&EVDO", "EHRPD", "GPRS", "GSM", "EDGE"};
  for (const char* w : k4g)
    if (contains(reply, w)) return 3;
  for (const char* w : k3g)
    if (contains(reply, w)) return 2;
  for (const char* w : k2g)
    if (contains(reply, w)) return 1;
  return 0;
}

}  // namespace iot_cellular

extern "C" {

// out needs room for 32 bytes and is written only on success. The result of exec_at can be
// ignored, because the cleared buffer then holds no "+LCTSN:" and the try simply counts as failed.
int32_t get_sn(char* out) {
  if (!out) return 0;
  for (int32_t attempt = 0; attempt < kSnTries; attempt++) {
    if (attempt > 0) plat_sleep_ms(kSnRetryMs);
    char buf[128];
    memset(buf, 0, sizeof buf);
    exec_at("AT+LCTSN=0,5\r\n", buf, 124);
    int32_t n = iot_cellular::parse_sn_reply(buf, out, iot_cellular::kSnTextSize, true);
    if (n > 0) return n;
  }
  return 0;
}

// 0 covers both a missing "+CSQ:" and one without a number; rest tells them apart, and only the
// second is logged. *out changes only when both numbers were read.
int32_t get_csq(uint8_t* out, void*) {
  char buf[128];
  memset(buf, 0, sizeof buf);
  exec_at("AT+CSQ\r\n", buf, 124);
  const char* rest = nullptr;
  uint8_t q = 0;
  int32_t n = iot_cellular::parse_csq_reply(buf, &q, &rest);
  if (!rest) return 0;
  printf("csq =%s \r\n", rest);
  if (n == 2 && out) *out = q;
  return n;
}

// The cache keeps its last good value when the reply is missing or incomplete.
int32_t load_csq(void) {
  uint8_t q = lte_csq.load();
  int32_t n = get_csq(&q, nullptr);
  if (n == 2) lte_csq.store(q);
  return n;
}

uint8_t* get_lte_csq(uint8_t* out) {
  if (out) *out = lte_csq.load();
  return out;
}

// -1 stands both for a failed exchange and for a reply without "PSRAT", so load_network_standard
// treats the two alike.
int32_t get_standard(void) {
  char buf[324];
  memset(buf, 0, sizeof buf);
  if (exec_at("AT+PSRAT\r\n", buf, 320) <= 0) {
    printf("%s exec at failed.\n", __func__);
    return -1;
  }
  printf("network_type: %s \n", buf);
  return iot_cellular::parse_psrat_reply(buf);
}

int32_t load_network_standard(void) {
  int32_t type = get_standard();
  // Only -1 keeps the old type. An ERROR or NONE reply parses as 0, so it overwrites the cache and
  // the function returns 1.
  if (type != -1) network_standard.store(int8_t(type));
  printf("network_standard = %d \r\n", int(network_standard.load()));
  return type == -1 ? 0 : 1;
}

int8_t get_network_standard(void) { return network_standard.load(); }

int32_t check_modem(void) {
  char buf[128];
  memset(buf, 0, sizeof buf);
  if (exec_at("AT+CPIN?\r\n", buf, 124) <= 0) {
    mlog(0, "%s exec at failed.\n", __func__);
    return 0;
  }
  // The modem answers READY when the SIM is present and waits for no code, so a SIM locked by a
  // PIN also gives 0.
  if (!contains(buf, "READY")) {
    mlog(0, "%s check cpin failed.\n", __func__);
    return 0;
  }
  return 1;
}

int32_t load_sn_info(void) {
  char line[kSnListMax + 1] = "";
  char field[64];

  memset(field, 0, sizeof field);
  if (get_iccid(field) > 5) append(line, sizeof line, field);
  append(line, sizeof line, ";");

  memset(field, 0, sizeof field);
  if (get_sn(field) > 5) {
    append(line, sizeof line, field);
    memset(modem_sn, 0, iot_cellular::kSnTextSize);
    memcpy(modem_sn, field, strnlen(field, iot_cellular::kSnTextSize));
  }
  append(line, sizeof line, ";");

  memset(field, 0, sizeof field);
  if (get_imei(field) > 5) append(line, sizeof line, field);
  append(line, sizeof line, ";");

  // The BLE MAC address, when the BLE MCU answers the MAC query.
  uint8_t mac[6] = {0, 0, 0, 0, 0, 0};
  if (get_bt_mac_info(mac) == 1) {
    snprintf(field, sizeof field, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3],
             mac[4], mac[5]);
    append(line, sizeof line, field);
  }
  append(line, sizeof line, ";");

  // Written whole through a temporary file: a reader (or a power cut) never meets it half done.
  if (iot_core::write_file_atomic(iot_cellular::kSnListPath, kSnListTmp, line,
                                    int32_t(strlen(line))) != 1)
    return 0;
  plat_sync();
  return 1;
}

// Copies the whole 35-byte record, so out must be that large, but returns the length of the text
// alone: 0 until load_sn_info has stored a serial.
int32_t get_modem_info(uint8_t* out) {
  if (!out) return 0;
  memcpy(out, modem_sn, sizeof modem_sn);
  return int32_t(strnlen(modem_sn, iot_cellular::kSnTextSize));
}

// Decided by the fifth character of the stored serial, so it also gives 0 before load_sn_info has
// read one.
int32_t get_kvr220_version(void) {
  if (modem_sn[4] == 'E') return 1;
  if (modem_sn[4] == 'A') return 2;
  return 0;
}

uint8_t char2hex(char hi, char lo) { return uint8_t((nibble(hi) << 4) | nibble(lo)); }

int32_t get_lte_iccid(void) {
  char iccid[33];
  memset(iccid, 0, sizeof iccid);
  int32_t n = get_iccid(iccid);
  if (n <= 0) return 0;
  // A 19-digit ICCID comes with the filler nibble F as its 20th character.
  if (n == 19 || (n == 20 && (iccid[19] == 'F' || iccid[19] == 'f'))) iccid[19] = '0';
  uint8_t packed[10];
  for (int32_t i = 0; i < 10; i++) packed[i] = char2hex(iccid[2 * i], iccid[2 * i + 1]);
  dhex("--->>> ccid_buf <<<---", packed, sizeof packed);
  return 1;
}

}  // extern "C"
