// Placeholder until positioning is built: no GNSS engine runs and there is never a fix.
#include <cstddef>

#include "core/subsystems.h"
#include "gnss/gnss.h"

static_assert(sizeof(iot_gps_info_t) == 80, "position record");
static_assert(offsetof(iot_gps_info_t, longitude) == 20, "position record");
static_assert(offsetof(iot_gps_info_t, satellites) == 76, "position record");

extern "C" {
int32_t init_gps(void) { return 0; }
int32_t iot_get_gps_info(iot_gps_info_t*) { return 0; }
}
