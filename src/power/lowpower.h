// Low-power policy operations that other subsystems read.
#pragma once
#include <cstdint>

extern "C" {
// The low-power flag: 1 while the box is in low power, else 0.
int32_t get_lowPower_status(void);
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
