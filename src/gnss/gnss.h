// Positioning operations that other subsystems read.
#pragma once
#include <cstdint>

#include "iot_api.h"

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
}
