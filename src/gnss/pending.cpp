// Placeholder until positioning is built: no GNSS engine runs.
#include "core/subsystems.h"

extern "C" int32_t init_gps(void) { return 0; }
