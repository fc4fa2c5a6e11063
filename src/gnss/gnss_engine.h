// GNSS engine control internals: the location client's callbacks, the engine's start and stop,
// the snapshot copy and one pass of the GNSS thread.
#pragma once
#include <atomic>
#include <cstdint>

#include "gnss/gnss.h"

extern "C" {
extern std::atomic<uint8_t> gps_start_flag;
extern mutex_type gps_ctl_mutex;

int32_t dx410_loc_start_navigation(void);
int32_t dx410_loc_stop_navigation(void);
// Copies the six sentence slots (6 x 201 bytes) into out; -1 when out is null or the engine is
// not started.
int32_t dx410_loc_get_nmea_info(char* out);
void dx410_loc_api_event_ind_callback(void* handle, uint32_t event_id, const void* payload,
                                      void* cookie);
void dx410_loc_api_resp_ind_callback(void* handle, uint32_t resp_id, const void* payload,
                                     void* cookie);
// One pass of the GNSS thread (after its one-second sleep) on its snapshot buffer.
void gps_thread_step(char* snapshot);
}
