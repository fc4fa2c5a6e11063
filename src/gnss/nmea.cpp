// NMEA 0183 parsing of the GPS talker's sentences into the box's fix state, the GSV group
// collection and its hand-over, the signal figure and the position record.
//
// The parsers work on the working state (GNSS thread); what readers on other threads get is the
// fix record published from it under the fix lock, whole: one pass of check_gps_nmea_data (GGA,
// RMC, VTG, GSA and GSV of one second) is published once, at its end.
//
// Bounds (conforming sentences are at most 82 characters): a sentence longer than 200
// characters, a field longer than 31 characters, a GSV sentence longer than 127 characters, a
// 33rd sentence of a GSV group and a 33rd satellite are refused; the state stays as it was.
#include "gnss/nmea.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/core.h"
#include "gnss/gnss.h"

// Turns checked sentences into atomic fix values and a list of satellites with their signal
// strengths, which the readers at the end copy out. check_gps_nmea_data takes a snapshot of
// sentence slots and parses GGA first, because its satellite count gates the other parsers. GSV
// has a path of its own: the collector gathers a group in gpgsv_data, copies it to gpgsv_info and
// raises gsv_recv_finish_flag, and check_gps_gsv uses the copy and lowers the flag. That step
// keeps the satellites whose numbers GSA left in gpgsa_info.
static_assert(sizeof(iot_gps_info_t) == 80, "position record");
static_assert(offsetof(iot_gps_info_t, snr_sum) == 4, "position record");
static_assert(offsetof(iot_gps_info_t, speed) == 12, "position record");
static_assert(offsetof(iot_gps_info_t, altitude) == 16, "position record");
static_assert(offsetof(iot_gps_info_t, longitude) == 20, "position record");
static_assert(offsetof(iot_gps_info_t, latitude) == 28, "position record");
static_assert(offsetof(iot_gps_info_t, reserved1) == 36, "position record");
static_assert(offsetof(iot_gps_info_t, satellites) == 76, "position record");

extern "C" {
uint8_t satellites_countV = 0;
uint32_t latitudeV = 0;
char lat_pV = 0;
uint32_t longitudeV = 0;
char longi_pV = 0;
int32_t altitudeV = 0;
int32_t azimuthV = 0;
uint8_t gps_rateV = 0;
uint32_t latitudeVB = 0;
uint32_t longitudeVB = 0;
int32_t gps_update_count = 0;
uint16_t gps_snr_num = 0;

// Byte 0 holds the constellation code (1 GP, 2 GL, 3 GA, 4 BD), the bytes from 1 on the numbers of
// the satellites used in the fix; 0 marks an unused place.
uint8_t gpgsa_info[33];
gpgsv_group_t gpgsv_data;
gpgsv_group_t gpgsv_info;
// Says who owns gpgsv_info: at 0 the collector may fill it, at 1 the GNSS thread may read it. The
// release stores pair with the acquire loads, so whoever sees the new value also sees the data
// written before it.
std::atomic<uint8_t> gsv_recv_finish_flag{0};
iot_gpgsa_t iot_gpgsa;
}

namespace {

// One fix as readers get it: the working state of one moment.
struct Fix {
  uint8_t satellites;
  char lat_p;
  char longi_p;
  uint8_t speed;
  uint32_t latitude;
  uint32_t longitude;
  int32_t altitude;
  int32_t azimuth;
  uint16_t snr;
  iot_gpgsa_t used;
};

Fix published_fix;  // under fix_lock()

// Created by its first user, the GNSS thread or a reader. A leaf lock: held only for a copy.
mutex_type fix_lock() {
  static const mutex_type m = [] {
    int32_t st = 0;
    return Thread_create_mutex(&st);
  }();
  return m;
}

// The working state, published whole (GNSS thread).
void publish_fix() {
  Fix f;
  f.satellites = satellites_countV;
  f.lat_p = lat_pV;
  f.longi_p = longi_pV;
  f.speed = gps_rateV;
  f.latitude = latitudeV;
  f.longitude = longitudeV;
  f.altitude = altitudeV;
  f.azimuth = azimuthV;
  f.snr = gps_snr_num;
  f.used = iot_gpgsa;
  Thread_lock_mutex(fix_lock());
  published_fix = f;
  Thread_unlock_mutex(fix_lock());
}

// The last published fix, whole (any thread).
Fix read_fix() {
  Thread_lock_mutex(fix_lock());
  const Fix f = published_fix;
  Thread_unlock_mutex(fix_lock());
  return f;
}

constexpr int32_t kMaxSentence = gnss::kSlotSize - 1;

bool terminator(char c) { return c == '\r' || c == '\n' || c == '*' || c == '\0'; }

// A sentence the parsers take: present and at most 200 characters.
bool usable(const char* s) { return s && strnlen(s, gnss::kSlotSize) <= size_t(kMaxSentence); }

// A decimal integer at the start of text (as atoi reads it), saturated to 32 bits.
int32_t to_int(const char* text) {
  errno = 0;
  const long long v = strtoll(text, nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return int32_t(v);
}

struct Fields {
  char f[4][gnss::kFieldSize];
  Fields() { memset(f, 0, sizeof f); }
};

// The fields after comma n into f[0..3] (all present).
bool read4(const char* s, int32_t n, Fields* out) {
  return get_offset_value_list(s, n, out->f[0], out->f[1], out->f[2], out->f[3]) == 1;
}

void log_fix() {
  printf("%s:lat_pV:%c/latitudeV:%u/longi_pV:%c/longitudeV:%u/satellites_countV:%u/altitudeV:%d\n",
         "check_gps_gga", lat_pV, unsigned(latitudeV), longi_pV, unsigned(longitudeV),
         unsigned(satellites_countV), int(altitudeV));
}

}  // namespace

extern "C" {

void nmea_reset_fix_state(void) {
  satellites_countV = 0;
  gps_rateV = 0;
  lat_pV = 0;
  longi_pV = 0;
  azimuthV = 0;
  altitudeV = 0;
  latitudeV = 0;
  longitudeV = 0;
  latitudeVB = 0;
  longitudeVB = 0;
  publish_fix();
}

// Returns 1 when the checksum matches, contrary to what the name suggests. The XOR of the
// characters between '$' and '*' is compared with the hex digits after the star: "$AB*03" passes,
// as 0x41 ^ 0x42 = 0x03. A sentence lacking one of the marks gives 0.
int32_t check_data_invalid(const char* sentence) {
  if (!sentence) return 0;
  const char* dollar = strchr(sentence, '$');
  const char* star = strchr(sentence, '*');
  if (!dollar || !star) return 0;
  uint32_t crc = 0;
  for (const char* p = dollar + 1; p < star; ++p) crc ^= uint8_t(*p);
  unsigned received = 0;
  char hex[3] = {star[1], star[1] ? star[2] : '\0', '\0'};
  if (sscanf(hex, "%02x", &received) == 1 && received == crc) return 1;
  printf("%d:%s .. crc:%02x/%02x\n", __LINE__, "check_data_invalid", unsigned(crc), received);
  return 0;
}

// Copies up to four consecutive fields, starting after comma n, into the outputs; a null output
// skips its field. No terminator is written, so callers pass zeroed buffers of kFieldSize. Returns
// 1 when at least one character was stored. A field that is too long gives 0, with the outputs
// possibly partly filled.
int32_t get_offset_value_list(const char* sentence, int32_t n, char* out0, char* out1, char* out2,
                              char* out3) {
  if (!sentence) return 0;
  char* out[4] = {out0, out1, out2, out3};
  const int32_t len = int32_t(strnlen(sentence, gnss::kSlotSize));
  if (len == 0 || len > kMaxSentence) return 0;
  // With n = 0 the test below already holds at the '$', so field 0 is the address, such as GPGSA.
  // If the comma is not found, pos stays at len and the call returns 0.
  int32_t pos = len;
  int32_t commas = 0;
  for (int32_t i = 0; i < len; ++i) {
    if (sentence[i] == ',') ++commas;
    if (commas == n) {
      pos = i;
      break;
    }
  }
  if (pos >= len - 1) return 0;
  int32_t p = pos + 1;
  if (terminator(sentence[p])) return 0;
  int32_t f = 0, k = 0, stored = 0;
  for (;;) {
    if (sentence[p] == ',') {
      ++p;
      ++f;
      k = 0;
    }
    if (p >= len || terminator(sentence[p])) break;
    if (f > 3) break;
    if (out[f]) {
      if (k >= gnss::kFieldSize - 1) return 0;  // a field longer than the buffer: refused
      out[f][k++] = sentence[p];
      ++stored;
    }
    ++p;
    if (p >= len || terminator(sentence[p])) break;
  }
  return stored > 0 ? 1 : 0;
}

// Turns NMEA degrees and minutes into whole millionths of a degree; the hemisphere letter is kept
// apart. With two degree digits, "4807.038" splits into 48 and 7.038, and 48 + 7.038 / 60 =
// 48.1173 gives 48117300. Longitudes take three degree digits.
int32_t name_text_2_float(const char* text, int32_t degree_digits) {
  if (!text || degree_digits < 0 || degree_digits > 8) return 0;
  char deg[9] = {0};
  int32_t i = 0;
  for (; i < degree_digits && text[i]; ++i) deg[i] = text[i];
  const double d = double(to_int(deg));
  const double m = strtod(text + i, nullptr);
  char printed[64];
  snprintf(printed, sizeof printed, "%.0lf", (d + m / 60.0) * 1000000.0);
  return to_int(printed);
}

}  // extern "C"

// ---- the parsers, on the working state (GNSS thread); the entry points below publish ----
namespace {

int32_t gga(const char* sentence) {
  if (!usable(sentence) || check_data_invalid(sentence) != 1) return 0;
  Fields q;
  if (!read4(sentence, 6, &q)) return 0;
  if (to_int(q.f[0]) == 0) {
    satellites_countV = 0;
    return 0;
  }
  const uint8_t sats = uint8_t(to_int(q.f[1]));
  satellites_countV = sats;
  if (sats <= 2) {
    altitudeV = 0;
    latitudeV = 0;
    longitudeV = 0;
    satellites_countV = 0;
    return 0;
  }
  altitudeV = to_int(q.f[3]);
  Fields pos;
  if (!read4(sentence, 2, &pos)) return 0;
  const uint32_t lat = uint32_t(name_text_2_float(pos.f[0], 2));
  const uint32_t lon = uint32_t(name_text_2_float(pos.f[2], 3));
  latitudeV = lat;
  lat_pV = pos.f[1][0];
  longitudeV = lon;
  longi_pV = pos.f[3][0];
  if (lat == latitudeVB && lon == longitudeVB) {
    ++gps_update_count;
    return 1;
  }
  latitudeVB = lat;
  longitudeVB = lon;
  gps_update_count = 0;
  log_fix();
  return 1;
}

// RMC and VTG: one field after comma n, taken as a whole number while there is a fix.
bool one_field(const char* sentence, int32_t n, int32_t* value) {
  if (!usable(sentence) || check_data_invalid(sentence) != 1) return false;
  if (satellites_countV == 0) return false;
  char field[gnss::kFieldSize] = {0};
  if (get_offset_value_list(sentence, n, field, nullptr, nullptr, nullptr) != 1) return false;
  *value = to_int(field);
  return true;
}
int32_t rmc(const char* sentence) {
  int32_t v = 0;
  if (!one_field(sentence, 8, &v)) return 0;
  azimuthV = v;
  return 1;
}

int32_t vtg(const char* sentence) {
  int32_t v = 0;
  if (!one_field(sentence, 7, &v)) return 0;
  gps_rateV = uint8_t(v);
  return 1;
}

int32_t gsa(const char* sentence) {
  if (!usable(sentence) || satellites_countV <= 2) return 0;
  if (check_data_invalid(sentence) != 1) return 0;
  char address[gnss::kFieldSize] = {0};
  if (get_offset_value_list(sentence, 0, address, nullptr, nullptr, nullptr) != 1) return 0;
  if (strstr(address, "GP")) {
    gpgsa_info[0] = 1;
  } else if (strstr(address, "GL")) {
    gpgsa_info[0] = 2;
  } else if (strstr(address, "GA")) {
    gpgsa_info[0] = 3;
  } else if (strstr(address, "BD")) {
    gpgsa_info[0] = 4;
  }
  // Three windows of four PRN fields: after commas 3, 7 and 11 into bytes 1-4, 5-8 and 9-11.
  for (int32_t w = 0; w < 3; ++w) {
    Fields f;
    if (!read4(sentence, 3 + 4 * w, &f)) return 0;
    for (int32_t i = 0; i < (w == 2 ? 3 : 4); ++i) gpgsa_info[1 + 4 * w + i] = uint8_t(to_int(f.f[i]));
  }
  return 1;
}

}  // namespace

extern "C" {

// Adds one sentence to the group being gathered and hands the group over when its number equals
// the total. While an earlier group waits, sentences are refused, since the reader may be working
// on gpgsv_info. Sentence 1 starts a new group and drops an unfinished one.
int32_t dx410_get_all_gpgsv_data(const char* sentence) {
  if (!sentence || gsv_recv_finish_flag.load(std::memory_order_acquire) == 1) return 0;
  if (strnlen(sentence, gnss::kGsvWorkSize) >= size_t(gnss::kGsvWorkSize)) return 0;
  if (check_data_invalid(sentence) != 1) return 0;
  char total[gnss::kFieldSize] = {0}, number[gnss::kFieldSize] = {0};
  if (get_offset_value_list(sentence, 1, total, number, nullptr, nullptr) != 1) return 0;
  const int32_t t = to_int(total), k = to_int(number);
  if (k == 1) gpgsv_data.count = 0;
  if (gpgsv_data.count < 0 || gpgsv_data.count >= gnss::kGsvSlots) return 0;
  char* slot = gpgsv_data.slot[gpgsv_data.count];
  memset(slot, 0, gnss::kSlotSize);
  memcpy(slot, sentence, strlen(sentence));
  ++gpgsv_data.count;
  if (k != t) return 1;
  memset(&gpgsv_info, 0, sizeof gpgsv_info);
  gpgsv_info.count = gpgsv_data.count;
  memcpy(gpgsv_info.slot, gpgsv_data.slot, size_t(gpgsv_data.count) * gnss::kSlotSize);
  gsv_recv_finish_flag.store(1, std::memory_order_release);
  return 1;
}

// Copies a sentence with "0" put into its empty fields, so "05,,,40" becomes "05,0,0,40". The
// splitter steps over one comma at a time and would take the second of two as text. dst must hold
// kGsvWorkSize bytes, as the whole buffer is copied; on 0 it is untouched.
int32_t dx410_change_gpgsv_data(const char* src, char* dst) {
  if (!src || !dst) return 0;
  const size_t len = strnlen(src, gnss::kGsvWorkSize);
  if (len >= size_t(gnss::kGsvWorkSize)) return 0;
  char work[gnss::kGsvWorkSize] = {0};
  size_t w = 0;
  for (size_t i = 0; i < len; ++i) {
    if (w >= size_t(gnss::kGsvWorkSize) - 1) return 0;
    work[w++] = src[i];
    // An empty field (two commas in a row): "0" before its closing comma.
    if (src[i] == ',' && src[i + 1] == ',') {
      if (w >= size_t(gnss::kGsvWorkSize) - 1) return 0;
      work[w++] = '0';
    }
  }
  memcpy(dst, work, sizeof work);
  return 1;
}

// Lists the satellites of the handed-over group whose signal is above 9. On 0 the entries found so
// far may still be in out, so callers go by the return value first.
int32_t dx410_get_excellent_gpgsv_data(gps_snr_data_t* out) {
  if (!out) return 0;
  out->count = 0;
  Fields head;
  if (get_offset_value_list(gpgsv_info.slot[0], 1, head.f[0], nullptr, head.f[2], nullptr) != 1)
    return 0;
  if (gpgsv_info.count <= 0) return 1;
  const int32_t t = to_int(head.f[0]), v = to_int(head.f[2]);
  const int32_t count = gpgsv_info.count > gnss::kGsvSlots ? gnss::kGsvSlots : gpgsv_info.count;
  for (int32_t k = 1; k <= count; ++k) {
    // Sentences before the last hold four satellites and the last holds the rest: with 11 in view
    // and 3 sentences, 11 - 4 * 2 = 3. At 0 or less the sentence is skipped.
    int64_t s = k < t ? 4 : int64_t(v) - 4 * (int64_t(t) - 1);
    if (s > 31) {
      printf("show_satellite_count [%d] \r\n", int(s));
      s = 32;
    }
    if (s <= 0) continue;
    char work[gnss::kGsvWorkSize];
    if (dx410_change_gpgsv_data(gpgsv_info.slot[k - 1], work) != 1) return 0;
    for (int32_t j = 0; j < s; ++j) {
      char prn[gnss::kFieldSize] = {0}, snr[gnss::kFieldSize] = {0};
      // A satellite takes four fields: number, elevation, azimuth and signal. The first starts
      // after comma 4, the second after comma 8.
      if (get_offset_value_list(work, 4 + 4 * j, prn, nullptr, nullptr, snr) != 1) return 0;
      if (strchr(snr, ',')) memset(snr, 0, sizeof snr);
      if (to_int(snr) > 9 && out->count < gnss::kMaxSatellites) {
        gps_snr_entry_t& e = out->entry[out->count++];
        memcpy(e.prn, prn, sizeof e.prn);
        memcpy(e.snr, snr, sizeof e.snr);
      }
    }
  }
  return 1;
}

int32_t iot_get_gps_snr_data(gps_snr_data_t* out) { return dx410_get_excellent_gpgsv_data(out); }

// 0 is refused first because unused places in gpgsa_info hold 0 and would match. The search starts
// at 1, as byte 0 is the constellation.
int32_t nmea_prn_matching(uint8_t prn) {
  if (prn == 0) return 0;
  for (int32_t i = 1; i <= 32; ++i)
    if (gpgsa_info[i] == prn) return 1;
  return 0;
}

// A bubble sort into descending order, despite the name: a pass moves the smallest remaining byte
// to the end, so the strongest signals come first.
void zq_quicksort(uint8_t* bytes, uint16_t count) {
  if (!bytes) return;
  for (uint16_t i = 0; i < count; ++i)
    for (uint16_t j = 0; j + 1 < uint16_t(count - i); ++j)
      if (bytes[j] < bytes[j + 1]) {
        const uint8_t t = bytes[j];
        bytes[j] = bytes[j + 1];
        bytes[j + 1] = t;
      }
}

}  // extern "C"

namespace {

int32_t gsv(const char* sentence) {
  if (!sentence) return 0;
  if (gsv_recv_finish_flag.load(std::memory_order_acquire) == 0) return 0;
  static gps_snr_data_t list;  // GNSS thread only
  if (iot_get_gps_snr_data(&list) != 1) {
    gsv_recv_finish_flag.store(0, std::memory_order_release);
    return 1;
  }
  uint8_t snrs[gnss::kMaxSatellites] = {0};
  int32_t cnt = 0;
  for (int32_t i = 0; i < list.count && cnt < gnss::kMaxSatellites; ++i) {
    const uint8_t prn = uint8_t(to_int(list.entry[i].prn));
    if (nmea_prn_matching(prn) != 1) continue;
    const uint8_t snr = uint8_t(to_int(list.entry[i].snr));
    iot_gpgsa.sys[cnt] = gpgsa_info[0];
    iot_gpgsa.prn[cnt] = prn;
    iot_gpgsa.snr[cnt] = snr;
    snrs[cnt] = snr;
    ++cnt;
  }
  iot_gpgsa.cnt = cnt;
  zq_quicksort(snrs, uint16_t(cnt));
  const int32_t sum = snrs[0] + snrs[1] + snrs[2] + snrs[3];
  gps_snr_num = uint16_t(sum >= 396 ? 396 : sum);
  printf("## gps_snr_num = %d \n", int(gps_snr_num));
  gsv_recv_finish_flag.store(0, std::memory_order_release);
  return 1;
}

// One parser run on its own, published at once.
int32_t published(int32_t (*parse)(const char*), const char* sentence) {
  const int32_t r = parse(sentence);
  publish_fix();
  return r;
}

}  // namespace

extern "C" {

int32_t check_gps_gga(const char* sentence) { return published(gga, sentence); }
int32_t check_gps_rmc(const char* sentence) { return published(rmc, sentence); }
int32_t check_gps_vtg(const char* sentence) { return published(vtg, sentence); }
int32_t check_gps_gsa(const char* sentence) { return published(gsa, sentence); }
int32_t check_gps_gsv(const char* sentence) { return published(gsv, sentence); }

int32_t dx410_get_excellent_gpgsa_data(uint8_t* out) {
  if (!out) return 0;
  const Fix fix = read_fix();
  const uint8_t sats = fix.satellites;
  if ((fix.latitude == 0 && fix.longitude == 0) || sats <= 2) return 0;
  printf("satellites_countV [%d] \r\n", int(sats));
  printf("iot_gpgsa.cnt     [%d] \r\n", int(fix.used.cnt));
  // The list as long as the satellites used at most (lowered in the copy: the fix stays as the
  // GNSS thread published it).
  int32_t cnt = fix.used.cnt;
  if (cnt >= sats) cnt = sats;
  if (cnt < 0) cnt = 0;
  if (cnt > gnss::kMaxSatellites) cnt = gnss::kMaxSatellites;
  out[0] = uint8_t(3 * cnt);
  for (int32_t i = 0; i < cnt; ++i) {
    out[1 + 3 * i] = fix.used.sys[i];
    out[2 + 3 * i] = fix.used.prn[i];
    out[3 + 3 * i] = fix.used.snr[i];
  }
  return 1;
}

int32_t iot_get_positioning_info(uint8_t* out) { return dx410_get_excellent_gpgsa_data(out); }

int32_t get_gps_list(char* longi_p, uint32_t* longitude, char* lat_p, uint32_t* latitude,
                     uint8_t* speed, uint16_t* snr, int32_t* altitude, int32_t* azimuth) {
  const int32_t enabled = gps_enable_flag.load(std::memory_order_relaxed);
  const Fix fix = read_fix();  // all eight outputs from one fix
  const uint8_t sats = fix.satellites;
  printf("\n gps_enable_flag = %d\r\n satellites_countv = %d\r\n", int(enabled), int(sats));
  if (longi_p) *longi_p = fix.longi_p;
  if (longitude) *longitude = fix.longitude;
  if (lat_p) *lat_p = fix.lat_p;
  if (latitude) *latitude = fix.latitude;
  if (speed) *speed = fix.speed;
  if (snr) *snr = fix.snr;
  if (altitude) *altitude = fix.altitude;
  if (azimuth) *azimuth = fix.azimuth;
  return (enabled == 1 && sats >= 3) ? sats : 0;
}

int32_t iot_get_gps_info(iot_gps_info_t* info) {
  if (!info) return 0;
  char lon_p = 0, lat_p = 0;
  uint32_t lon = 0, lat = 0;
  uint8_t speed = 0;
  uint16_t snr = 0;
  int32_t alt = 0, course = 0;
  const int32_t s = get_gps_list(&lon_p, &lon, &lat_p, &lat, &speed, &snr, &alt, &course);
  double latitude = double(lat) / 1000000.0;
  double longitude = double(lon) / 1000000.0;
  if (lat_p == 'S') latitude = -latitude;
  if (lon_p == 'W') longitude = -longitude;
  // info is left untouched when there is no fix. Coordinates of exactly 0, 0 are the cleared state
  // and count as none.
  if (s <= 2 || (latitude == 0.0 && longitude == 0.0)) return 0;
  info->azimuth = uint32_t(course);
  info->snr_sum = snr;
  info->reserved0 = 0;
  info->speed = float(speed);
  info->altitude = float(alt);
  info->longitude = longitude;
  info->latitude = latitude;
  info->reserved2 = 0;
  info->reserved3 = 0;
  info->satellites = uint32_t(s);
  return 1;
}

}  // extern "C"

namespace gnss {
Position read_position(void) {
  Position p;
  memset(&p, 0, sizeof p);
  p.fix = iot_get_gps_info(&p.info) == 1;
  if (!p.fix) memset(&p.info, 0, sizeof p.info);
  return p;
}
}  // namespace gnss

extern "C" {

int32_t check_gps_nmea_data(const char* snapshot) {
  if (!snapshot) return 0;
  if (gga(snapshot) == 1) {
    rmc(snapshot + 2 * gnss::kSlotSize);
    vtg(snapshot + 1 * gnss::kSlotSize);
    gsa(snapshot + 3 * gnss::kSlotSize);
    gsv(snapshot + 4 * gnss::kSlotSize);
  }
  publish_fix();  // the second's sentences as one fix
  return 0;
}

}  // extern "C"
