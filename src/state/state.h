// The box-wide status that the subsystems read and set: the two status bytes of the box's picture
// of the bike, the communication mode and the low-power flag. Each is a single atomic value; the
// controller link keeps the bike's bits current, the modes' owners set the mode, the low-power
// policy sets the flag, and any thread reads them.
#pragma once
#include <cstdint>

#include "iot/state.h"

namespace iot_state {

// Sets (on) or clears bit 0..7 of status byte 1, atomically.
void status1_set_bit(int bit, bool on);
// Creates the lock of the communication mode's writers (once; set_communication_mode writes
// without it before). The controller link's state creation calls it.
void communication_mode_init();
// The low-power flag: 1 while the box is in low power, else 0. Written by the low-power policy.
void set_lowpower_flag(uint8_t on);

}  // namespace iot_state

extern "C" {
// The low-power flag (1 in low power, else 0).
int32_t get_lowPower_status(void);
}
