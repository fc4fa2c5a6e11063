// Runtime core internals shared with the receiving subsystems: the stored receive callbacks, the
// version texts and the handling of the user signals.
#pragma once
#include <cstdint>

#include "iot_api.h"

extern "C" {
// Callbacks stored by the registration slots; the receiving subsystems call them for every
// message or validated frame they receive (null until registered).
extern mqtt_recv_cb_t mqtt_callback;
extern data_recv_cb_t bluetooth_recv_cb;
extern data_recv_cb_t GD32_recv_cb;
extern data_recv_cb_t ecu_recv_cb;
}

namespace iot_core {
// The version texts.
extern const char* const kAppVersion;
extern const char* const kSdkVersion;
// Does what SIGUSR1 and SIGUSR2 asked since the last call (their handlers only note them): the
// line of each, and for SIGUSR2 both log families at level 2, type 0. Runs first in every
// supervisor pass.
void act_on_user_signals();
// The library load type for the path the loader started: 1 (first copy), 2 (second), 0.
int32_t load_type_for(const char* path);
// Forgets the registered table and the loader callbacks (for tests of a fresh entry).
void reset_for_tests();
}  // namespace iot_core
