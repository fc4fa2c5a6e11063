// The exported iot_ calls over the inertial sensor.
#include "motion/motion.h"

extern "C" {

int32_t iot_set_measure_gsensor(int32_t level, int32_t a, int32_t b) {
  (void)a;
  (void)b;
  set_mdm_measure_gsensor_para_cmd(level);
  return 1;
}

int32_t iot_get_measure_gsensor(int32_t* level, int32_t* a, int32_t* b) {
  (void)a;
  (void)b;
  if (level) *level = get_mdm_measure_gsensor_para();
  return 1;
}

int32_t iot_get_gsensor_info(iot_gsensor_info_t* info) { return get_mdm_measure_gsensor_info(info); }

int32_t iot_get_gyroscope_info(iot_gyroscope_info_t* info) {
  return get_mdm_gyroscope_info(info) == 1 ? 1 : 0;
}

int32_t iot_set_mcu_locked(intptr_t flag) {
  iot_set_mcu_locked_mdm(flag ? 1 : 0);
  return 1;
}

}  // extern "C"
