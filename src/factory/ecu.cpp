// The service-port information record (28 bytes), cleared at start-up.
#include <cstring>

#include "factory/factory.h"

namespace {
uint8_t torel_ecu_info[28];
}

extern "C" int32_t init_torel_ecu(void) {
  memset(torel_ecu_info, 0, sizeof torel_ecu_info);
  return 1;
}
