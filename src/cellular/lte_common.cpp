// Start-up of the cellular subsystem: the AT channel lock and the registration counters.
#include "cellular/cellular.h"

extern "C" {

int32_t reg_cs_ok = 0;
int32_t invalid_count = 0;

// Creates the AT channel lock the first time (later calls leave it in place) and resets the
// registration stage and the count of rounds without a data connection. The registration handler
// is installed by the modem platform layer; until it is there the result is that of a failed
// install (-1), and only the network supervision's counters drive redials.
int32_t init_lte_common(void) {
  iot_cellular::at_channel_create_lock();
  invalid_count = 0;
  reg_cs_ok = 0;
  return -1;
}

}  // extern "C"
