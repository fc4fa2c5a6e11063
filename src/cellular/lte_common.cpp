// Start-up of the cellular subsystem: the AT channel lock, the registration counters and the
// registration handler.
#include "cellular/cellular.h"
#include "sdk/sdk.h"

extern "C" {

std::atomic<int32_t> reg_cs_ok{0};
std::atomic<int32_t> invalid_count{0};

// Creates the AT channel lock the first time (later calls leave it in place), resets the
// registration stage and the count of rounds without a data connection, and installs the
// registration handler (the result of the install).
int32_t init_lte_common(void) {
  iot_core::at_channel_create_lock();
  return iot_cellular::lte_common_reset();
}

}  // extern "C"

namespace iot_cellular {
int32_t lte_common_reset() {
  invalid_count = 0;
  reg_cs_ok = 0;
  return KX_NW_AddRegStateEventHandler(RegStateHandlerFunc);
}
}  // namespace iot_cellular
