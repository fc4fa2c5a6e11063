// Positioning operations that other subsystems read.
#pragma once
#include <atomic>
#include <cstdint>

#include "core/core.h"

extern "C" {
// The position record (80 bytes, packed, little-endian; the doubles are not aligned).
#pragma pack(push, 1)
typedef struct iot_gps_info {
  uint32_t azimuth;     // course over ground, whole degrees
  uint32_t snr_sum;     // sum of the four strongest used-satellite SNRs
  uint32_t reserved0;
  float speed;          // km/h
  float altitude;       // metres
  double longitude;     // degrees, negative west
  double latitude;      // degrees, negative south
  uint8_t reserved1[32];
  uint32_t reserved2;
  uint32_t reserved3;
  uint32_t satellites;  // satellites used
} iot_gps_info_t;
#pragma pack(pop)

// 1 and the record filled when there is a usable fix, else 0 (record left alone).
int32_t iot_get_gps_info(iot_gps_info_t* info);

// 1 while GNSS is wanted and the engine was asked to run.
extern std::atomic<int32_t> gps_enable_flag;
// Engine control: 1 switches GNSS on, any other value off (the flag and the GPS LED follow).
int32_t gps_module_ctl(int32_t on);
int32_t init_gps(void);
int32_t deinit_gps(void);
// The used satellites with a usable signal: a length byte, then (system, PRN, SNR) triplets
// (at most 97 bytes).
int32_t iot_get_positioning_info(uint8_t* out);
}

namespace gnss {
// The satellites one satellite list holds.
constexpr int32_t kMaxSatellites = 32;

// The position read whole: the fix record, all zeros when there is no usable fix.
struct Position {
  iot_gps_info_t info;
  bool fix;
};
Position read_position(void);
}  // namespace gnss
