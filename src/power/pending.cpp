// Placeholder until the low-power policy is built: the box never enters low power.
#include "core/subsystems.h"

extern "C" int32_t check_lowPower(void) { return 0; }
