// The low-power policy: the mode switch with its entry and exit actions, and the midnight
// state-of-charge reading of the battery packs.
#pragma once
#include <cstdint>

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
