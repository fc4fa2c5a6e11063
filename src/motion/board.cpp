// The board lines set at start-up: the codec's audio PA mode, the GNSS antenna amplifier (LNA,
// GPIO 4) and the CAN transceiver enable (GPIO 7).
#include <cstdio>

#include "motion/motion.h"

extern "C" {
int32_t g_lna_status = 0;
}

namespace {
constexpr int32_t kLnaGpio = 4;
constexpr int32_t kCanGpio = 7;

void gpio_value(int32_t gpio, const char* value) {
  char path[64];
  snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/value", int(gpio));
  set_file_buf(path, "%s", value);
}

void gpio_output(int32_t gpio) {
  char path[64];
  set_file_buf("/sys/class/gpio/export", "%d", int(gpio));
  snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/direction", int(gpio));
  set_file_buf(path, "out");
}
}  // namespace

extern "C" {

int32_t init_lte_gpio(void) {
  set_file_buf("/sys/bus/platform/drivers/mdm9607-asoc-tomtom/audio_pa_mode", "4");
  return 0;
}

int32_t fw_lna_enable(void) {
  gpio_value(kLnaGpio, "1");
  g_lna_status = 1;
  return 1;
}

int32_t fw_lna_disable(void) {
  gpio_value(kLnaGpio, "0");
  g_lna_status = 0;
  return 0;
}

int32_t init_lna_gpio(void) {
  gpio_output(kLnaGpio);
  fw_lna_enable();
  return 0;
}

int32_t init_can_gpio(void) {
  gpio_output(kCanGpio);
  gpio_value(kCanGpio, "1");
  return 0;
}

int32_t close_can_gpio(void) {
  gpio_output(kCanGpio);
  gpio_value(kCanGpio, "0");
  return 0;
}

}  // extern "C"
