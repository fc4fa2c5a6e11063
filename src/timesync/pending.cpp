// Placeholder until time synchronisation is built: the clock is never set.
#include "core/subsystems.h"

extern "C" int32_t load_sntp(void) { return 0; }
