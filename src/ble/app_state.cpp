// The mark that the start-up sequence has finished ("app_init_success"), read by the BLE side.
#include "iot_api.h"

namespace {
volatile int32_t app_init_ok = 0;
}

extern "C" {
int32_t app_init_success(void) {
  app_init_ok = 1;
  return 1;
}
int32_t get_app_init_success(void) { return app_init_ok; }
}
