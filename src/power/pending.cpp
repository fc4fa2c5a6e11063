// Placeholder until the low-power policy is built: the box never enters low power.
#include "core/subsystems.h"
#include "power/lowpower.h"

extern "C" {
int32_t check_lowPower(void) { return 0; }
int32_t get_lowPower_status(void) { return 0; }
int32_t get_low_power_report_interval(int32_t) { return 120; }
}
