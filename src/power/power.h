// Low-power policy operations that other subsystems read.
#pragma once
#include <cstdint>

#include "core/core.h"
#include "iot/power.h"

extern "C" {
// The report interval in low power (seconds; the argument is ignored).
int32_t get_low_power_report_interval(int32_t unused);
// The controller link held open for a task that needs the bike's bus also in low power (a
// peripheral update): opened now when the box is in low power; at the last release closed again
// when the box is still in low power.
int32_t lowpower_link_hold(void);
int32_t lowpower_link_release(void);
}

extern "C" {
// The low-power policy's pass of the supervisor loop.
int32_t check_lowPower(void);
}

// ---- the low-power policy: the mode switch with its entry and exit actions, and the midnight
// state-of-charge reading of the battery packs ----
extern "C" {
// 1 enters low power, any other value leaves it; the actions' result when the mode changes,
// else the request itself.
int32_t lowPower_ctl(int32_t request);
int32_t enter_lowPower_cfg(void);
int32_t exit_lowPower_cfg(void);
void* lowPower_soc_loop(void* arg);
int32_t read_battery_soc(uint8_t address);
int32_t set_soc_read_status(int32_t v);
int32_t get_soc_read_status(void);
}
