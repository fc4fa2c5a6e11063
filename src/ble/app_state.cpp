// The mark that the start-up sequence has finished ("app_init_success"), read by the BLE side.
#include <atomic>

#include "ble/ble.h"

namespace {
std::atomic<int32_t> app_init_ok{0};
}

namespace ble {
void app_init_ok_reset() { app_init_ok.store(0); }
}  // namespace ble

extern "C" {
int32_t app_init_success(void) {
  app_init_ok.store(1);
  return 1;
}
int32_t get_app_init_success(void) { return app_init_ok.load(); }
}
