// Motion sensing: the inertial sensor's sysfs access, the board lines set at start-up, and the
// motion analysis with its alarms.
#pragma once
#include <atomic>
#include <cstdint>

#include "core/core.h"

extern "C" {
// ---- the sensor ----
extern int32_t bmi160_accel_fid;
extern int32_t bmi160_gyro_fid;
extern float gsensor_acc_value;
extern float gsensor_gyro_value;
extern int32_t mdm_gsensor_enable;
extern int32_t m_iot_sensor_type;
extern int32_t g_lna_status;

int32_t sensor_mdm_init(void);
int32_t open_sensor_mdm(void);
int32_t close_sensor_mdm(void);
int32_t fw_sensor_enable(void);
int32_t fw_sensor_disable(void);
int32_t load_sensor_loop(void);
int32_t sensor_handle_thread_create(void);
int32_t sensor_handle_thread_destroy(void);
int32_t check_mdm_gsensor_enable(void);
int32_t fw_gsensor_get_info(iot_gsensor_info_t* info);
int32_t fw_gyroscope_get_info(iot_gyroscope_info_t* info);
int32_t fw_gsensor_source_info(iot_gsensor_info_t* info);
int32_t fw_gyroscope_source_info(iot_gyroscope_info_t* info);
int32_t kx_gsensor_get_temp_info(float* out);
int32_t fw_gsensor_set_threshold(int32_t t);
int32_t fw_gsensor_set_duration(int32_t d);
int32_t fw_gsensor_set_sampled_frequency(int32_t f);
int32_t fw_gsensor_set_measure_range(int32_t r);
int32_t fw_gyroscope_set_sampled_frequency(int32_t f);
int32_t fw_gyroscope_set_measure_range(int32_t r);
int32_t fw_gsensor_get_sampled_frequency(int32_t* out);
int32_t fw_gyroscope_get_sampled_frequency(int32_t* out);
int32_t gsensor_get_measure_range(int32_t* out);
int32_t gyroscope_get_measure_range(int32_t* out);
void update_acc_value(int32_t index);
void update_gyro_value(int32_t index);
int32_t fw_set_enable_gyroscope_log_output_threshold(int32_t t);

// ---- board lines ----
int32_t init_lte_gpio(void);
int32_t init_lna_gpio(void);
int32_t fw_lna_enable(void);
int32_t fw_lna_disable(void);
int32_t init_can_gpio(void);
int32_t close_can_gpio(void);

// ---- motion analysis ----
typedef struct {
  float Q_angle;
  float Q_bias;
  float R_measure;
  float angle;
  float bias;
  float P00, P01, P10, P11;
} kalman_t;
extern kalman_t KalmanY;
extern float pitch_raw;
extern std::atomic<uint8_t> alarm_info;
extern std::atomic<uint8_t> BikeMoveStatus;

void* sensor_handle_loop(void* arg);
float Kalman_getAngle(kalman_t* k, float angle, float rate, float dt);
// The pitch change over the last window at box second now (0 inside a window).
float get_pitch_offset(float angle, int64_t now);
int32_t publish_fall_alarm_msg(void);
int32_t publish_move_alarm_msg(void);
void Notify_Bike_Of_Steal(void);
int32_t get_alarm_info_t(uint8_t* out);
int32_t clear_alarm_info_t(void);
uint8_t get_ebike_move_status(void);
void set_ebike_move_status(uint8_t v);

// One motion sample (the acceleration in g, the gyroscope's y rate as read) taken at box second
// now: steps 5 to 13 of the sampling loop. 0 skipped, 1 taken.
int32_t motion_take_sample(float ax, float ay, float az, float gyro_y, int64_t now);
// One pass of the sampling loop after its sleeps: reads both halves of the sensor and takes the
// sample at the box's current second.
int32_t motion_step(void);
// The sampling loop's state back to its start (sample count, idle count, filter, window, marks).
void motion_reset(void);
int32_t motion_idle_count(void);
}

// The inertial sensor's readings and settings behind the exported iot_ calls and the table.
extern "C" {
int32_t get_mdm_measure_gsensor_info(iot_gsensor_info_t* info);
int32_t get_mdm_gyroscope_info(iot_gyroscope_info_t* info);
int32_t set_mdm_measure_gsensor_para_cmd(int32_t level);
int32_t get_mdm_measure_gsensor_para(void);
int32_t iot_set_mcu_locked_mdm(int32_t flag);
}

namespace iot_motion {
// The inertial sensor read whole: each part asked for with its query's result (1 read, else 0
// and zeros).
enum SensorPart : uint32_t { kAccel = 1u << 0, kGyro = 1u << 1 };
struct Sensors {
  iot_gsensor_info_t accel;
  int32_t accel_rc;
  iot_gyroscope_info_t gyro;
  int32_t gyro_rc;
};
Sensors read_sensors(uint32_t parts);
}  // namespace iot_motion
