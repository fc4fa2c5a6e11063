// The board lines set at start-up: the codec's audio PA mode, the GNSS antenna amplifier (LNA)
// and the CAN transceiver enable.
#include "motion/motion.h"

extern "C" {
int32_t g_lna_status = 0;
}

extern "C" {

int32_t init_lte_gpio(void) {
  board::write_text(board::kAudioPaMode, "4", board::Node::kCreate);
  return 0;
}

int32_t fw_lna_enable(void) {
  board::set_lna(1);
  g_lna_status = 1;
  return 1;
}

int32_t fw_lna_disable(void) {
  board::set_lna(0);
  g_lna_status = 0;
  return 0;
}

int32_t init_lna_gpio(void) {
  board::gpio_output(board::kLnaGpio);
  fw_lna_enable();
  return 0;
}

int32_t init_can_gpio(void) {
  board::set_can_enable(1);
  return 0;
}

int32_t close_can_gpio(void) {
  board::set_can_enable(0);
  return 0;
}

}  // extern "C"
