// Placeholder until the inertial sensor and its GPIO set-up are built: every read fails.
#include "core/subsystems.h"

namespace {
int32_t m_gsensor_level = 1;
}

extern "C" {
int32_t init_lte_gpio(void) { return 0; }
int32_t init_lna_gpio(void) { return 0; }
int32_t init_can_gpio(void) { return 0; }
int32_t sensor_mdm_init(void) { return 0; }
int32_t get_mdm_measure_gsensor_info(iot_gsensor_info_t* info) {
  if (info) *info = iot_gsensor_info_t{0, 0, 0, 0};
  return 0;
}
int32_t get_mdm_gyroscope_info(iot_gyroscope_info_t*) { return 0; }
int32_t set_mdm_measure_gsensor_para_cmd(int32_t level) {
  m_gsensor_level = level;
  return 1;
}
int32_t get_mdm_measure_gsensor_para(void) { return m_gsensor_level; }
int32_t iot_set_mcu_locked_mdm(int32_t) { return 1; }
}
