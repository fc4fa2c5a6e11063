// The exported iot_ calls over the inertial sensor, and its level setting.
#include "config/config.h"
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

// The sensor level is a setting (SensorLevel, 1 when unset); a level of 0 to 9 that was stored is
// applied to the sensor at once.
int32_t get_sensor_level(void) { return iot_config::get_int("SensorLevel", 1); }
int32_t set_sensor_level(int32_t v) {
  int32_t ok = iot_config::set_int("SensorLevel", v);
  if (ok && v >= 0 && v <= 9) iot_set_measure_gsensor(v, 10, 60);
  return ok;
}

}  // extern "C"
