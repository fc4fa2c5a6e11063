// NMEA sentence parsing: the fix state, the satellite data and their readers.
//
// The GSV collector runs on the location client's callback thread (under the sentence lock of the
// engine control); every other parser runs on the GNSS thread, on the working state below, which
// no other thread touches. Each parser entry point, and check_gps_nmea_data once for its whole
// pass, then publishes the working state as one fix record under the fix lock; the readers
// (get_gps_list, iot_get_gps_info, iot_get_positioning_info) take that record whole, so a
// reader never gets the latitude of one fix with the longitude, course or satellites of another.
#pragma once
#include <atomic>
#include <cstdint>

#include "gnss/gnss.h"

namespace gnss {
constexpr int32_t kSlotSize = 201;          // 200 characters and the terminator
constexpr int32_t kSlots = 6;               // GGA, VTG, RMC, GSA, GSV, GLL
constexpr int32_t kSnapshotSize = kSlotSize * kSlots;
constexpr int32_t kFieldSize = 32;          // the callers' field buffers
constexpr int32_t kGsvSlots = 32;           // sentences of one GSV group
constexpr int32_t kGsvWorkSize = 128;       // the GSV working copy
}  // namespace gnss

extern "C" {
typedef struct {
  int32_t count;
  char slot[gnss::kGsvSlots][gnss::kSlotSize];
} gpgsv_group_t;

typedef struct {
  int32_t cnt;
  uint8_t sys[gnss::kMaxSatellites];
  uint8_t prn[gnss::kMaxSatellites];
  uint8_t snr[gnss::kMaxSatellites];
} iot_gpgsa_t;

typedef struct {
  char prn[32];
  char snr[32];
} gps_snr_entry_t;
typedef struct {
  int32_t count;
  gps_snr_entry_t entry[gnss::kMaxSatellites];
} gps_snr_data_t;
static_assert(sizeof(gps_snr_data_t) == 4 + 32 * 64, "satellite list");

// Fix state: the parsers' working state (GNSS thread only; others read the published fix).
extern uint8_t satellites_countV;
extern uint32_t latitudeV;
extern char lat_pV;
extern uint32_t longitudeV;
extern char longi_pV;
extern int32_t altitudeV;
extern int32_t azimuthV;
extern uint8_t gps_rateV;
extern uint32_t latitudeVB;
extern uint32_t longitudeVB;
extern int32_t gps_update_count;
extern uint16_t gps_snr_num;

// Satellite data (iot_gpgsa is working state as well, published with the fix).
extern uint8_t gpgsa_info[33];
extern gpgsv_group_t gpgsv_data;
extern gpgsv_group_t gpgsv_info;
extern std::atomic<uint8_t> gsv_recv_finish_flag;
extern iot_gpgsa_t iot_gpgsa;

int32_t check_gps_nmea_data(const char* snapshot);
int32_t check_data_invalid(const char* sentence);
int32_t get_offset_value_list(const char* sentence, int32_t n, char* out0, char* out1, char* out2,
                              char* out3);
int32_t name_text_2_float(const char* text, int32_t degree_digits);
int32_t check_gps_gga(const char* sentence);
int32_t check_gps_rmc(const char* sentence);
int32_t check_gps_vtg(const char* sentence);
int32_t check_gps_gsa(const char* sentence);
int32_t check_gps_gsv(const char* sentence);
int32_t dx410_get_all_gpgsv_data(const char* sentence);
int32_t dx410_change_gpgsv_data(const char* src, char* dst);
int32_t dx410_get_excellent_gpgsv_data(gps_snr_data_t* out);
int32_t iot_get_gps_snr_data(gps_snr_data_t* out);
int32_t nmea_prn_matching(uint8_t prn);
void zq_quicksort(uint8_t* bytes, uint16_t count);
int32_t dx410_get_excellent_gpgsa_data(uint8_t* out);
int32_t get_gps_list(char* longi_p, uint32_t* longitude, char* lat_p, uint32_t* latitude,
                     uint8_t* speed, uint16_t* snr, int32_t* altitude, int32_t* azimuth);
// Empties the fix state (satellites, speed, hemispheres, course, altitude, coordinates) and
// publishes it.
void nmea_reset_fix_state(void);
}
