// Motion analysis: ten samples a second turned into a filtered pitch angle, its change over
// three-second windows, the fall and theft alarms (each at most once a minute), the movement
// flag, and the entry into low power after 9000 motionless samples with the bike off.
#include <cmath>
#include <cstdio>

#include "state/state.h"
#include "link/link.h"
#include "cloud/cloud.h"
#include "motion/motion.h"
#include "platform/platform.h"
#include "power/power.h"
#include "core/core.h"
#include "config/config.h"

extern "C" {
// A pass of sensor_handle_loop reads both sensor halves through motion_step and gives them to
// motion_take_sample, which computes the pitch, filters it and compares it with the pitch at the
// start of the current window. A large change raises a fall alarm, a smaller one marks movement
// and may raise a theft alarm, and samples without either count towards low power. The file's
// variables carry state from sample to sample, so samples have to come one at a time and in time
// order; motion_reset clears that state.
kalman_t KalmanY = {0.001f, 0.003f, 0.03f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
float pitch_raw = 0.0f;
std::atomic<uint8_t> alarm_info{0};
std::atomic<uint8_t> BikeMoveStatus{0};
}

namespace {

constexpr int32_t kWarmUpSamples = 99;
constexpr int32_t kIdleSamples = 9000;
constexpr float kFallDegrees = 80.0f;
constexpr float kMoveDegrees = 3.0f;
constexpr int64_t kPublishLimit = 60;

int32_t sample_count = 0;
int32_t idle_count = 0;
float pitch_offset = 0.0f;
int64_t old_time = 0;
bool cnt = false;
int32_t fall_alarm_status = 0, move_alarm_status = 0;
int64_t fall_publish_time = 0, move_publish_time = 0;
int64_t sample_time = 0;  // the box second of the sample being analysed

int64_t box_seconds() { return plat_uptime_ms() / 1000; }

bool within_limit(int32_t status, int64_t last) {
  return status && sample_time - last < kPublishLimit;
}

}  // namespace

extern "C" {

uint8_t get_ebike_move_status(void) { return BikeMoveStatus.load(); }
void set_ebike_move_status(uint8_t v) { BikeMoveStatus.store(v); }

int32_t get_alarm_info_t(uint8_t* out) {
  if (!out) return 0;
  *out = alarm_info.load();
  return 1;
}
int32_t clear_alarm_info_t(void) {
  alarm_info.store(0);
  return 0;
}

// One Kalman step: the angle is predicted from the gyro rate less its bias, then pulled towards
// the measured angle by k0. After a reset, with dt 0.1, P00 becomes 0.1 * 0.001 = 0.0001 and k0 is
// 0.0001 / 0.0301, about 0.003, so early samples move the angle little and the filter needs the
// warm-up to settle.
float Kalman_getAngle(kalman_t* k, float angle, float rate, float dt) {
  const float r = rate - k->bias;
  k->angle += dt * r;
  k->P00 += dt * (dt * k->P11 - k->P01 - k->P10 + k->Q_angle);
  k->P01 -= dt * k->P11;
  k->P10 -= dt * k->P11;
  k->P11 += k->Q_bias * dt;
  const float s = k->P00 + k->R_measure;
  const float k0 = k->P00 / s;
  const float k1 = k->P10 / s;
  const float y = angle - k->angle;
  k->angle += k0 * y;
  k->bias += k1 * y;
  // Saved because the lines for P10 and P11 need the values from before the correction.
  const float p00 = k->P00, p01 = k->P01;
  k->P00 -= k0 * p00;
  k->P01 -= k0 * p01;
  k->P10 -= k1 * p00;
  k->P11 -= k1 * p01;
  return k->angle;
}

// The first call opens a window and keeps its angle; later calls give 0 until more than 2 seconds
// have passed. A window opened at second 100 gives its change at 103 and closes, and the next call
// opens a new one.
float get_pitch_offset(float angle, int64_t now) {
  if (!cnt) {
    pitch_offset = angle;
    old_time = now;
    cnt = true;
    return 0.0f;
  }
  if (now - old_time <= 2) return 0.0f;
  cnt = false;
  return std::fabs(pitch_offset - angle);
}

void Notify_Bike_Of_Steal(void) {
  const uint8_t payload[2] = {0x01, 0x00};
  uint8_t frame[16];
  const int32_t n = iot_link::build_frame(frame, sizeof frame, TOREL_ADDR_MOTOR, TOREL_ADDR_IOT,
                                         0xF433, payload, 2);
  if (n > 0) dev_send_to_GD32(frame, n);
}

// Returns -1 without sending when the last message went out less than 60 seconds before
// sample_time.
int32_t publish_fall_alarm_msg(void) {
  if (within_limit(fall_alarm_status, fall_publish_time)) return -1;
  printf(" publish_fall_alarm_msg\r");
  post_iot_event_trigger_message(1);
  fall_alarm_status = 1;
  fall_publish_time = sample_time;
  return 0;
}

int32_t publish_move_alarm_msg(void) {
  if (within_limit(move_alarm_status, move_publish_time)) return -1;
  printf(" publish_move_alarm_msg\r");
  post_iot_event_trigger_message(2);
  Notify_Bike_Of_Steal();
  move_alarm_status = 1;
  move_publish_time = sample_time;
  return 0;
}

void motion_reset(void) {
  KalmanY = kalman_t{0.001f, 0.003f, 0.03f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  pitch_raw = 0.0f;
  sample_count = 0;
  idle_count = 0;
  cnt = false;
  fall_alarm_status = move_alarm_status = 0;
  fall_publish_time = move_publish_time = 0;
  alarm_info.store(0);
  BikeMoveStatus.store(0);
}

int32_t motion_idle_count(void) { return idle_count; }

int32_t motion_take_sample(float ax, float ay, float az, float gyro_y, int64_t now) {
  sample_time = now;
  const float d = std::sqrt(ay * ay + az * az);
  if (d == 0.0f) return 0;
  // The factor is slightly above 180 / pi, so a pitch near vertical can come out just over 90; the
  // limits below cut that off.
  float pitch = float(-std::atan(double(ax) / double(d)) * 57.32484);
  if (pitch > 90.0f) pitch = 90.0f;
  if (pitch < -90.0f) pitch = -90.0f;
  pitch_raw = pitch;
  ++sample_count;
  const float angle = Kalman_getAngle(&KalmanY, pitch_raw, gyro_y, 0.1f);
  if (sample_count <= kWarmUpSamples) return 1;
  const float off = get_pitch_offset(angle, now);
  // Tested before the smaller limit, since a change above 80 is above 3 too. The alarm bit is set
  // even when the message is held back.
  if (off > kFallDegrees) {
    idle_count = 0;
    alarm_info.fetch_or(0x01);
    printf("  angle_offset > 45,   = %.2f \r\n", double(off));
    sample_count = 100;
    publish_fall_alarm_msg();
    return 1;
  }
  if (off > kMoveDegrees) {
    BikeMoveStatus.store(1);
    if (get_stolen_mode() == 1 && get_MotorLockStatus() == 1) {
      printf("  stolen event \r");
      alarm_info.fetch_or(0x02);
      publish_move_alarm_msg();
    }
    idle_count = 0;
    printf("  angle_offset > 3,  = %.2f \r\n", double(off));
    sample_count = 100;
    return 1;
  }
  // Held at 100, just past the warm-up, so the counter cannot overflow.
  sample_count = 100;
  if (get_lowPower_status() != 0 || get_BikeOnStatus() != 0) {
    idle_count = 0;
    return 1;
  }
  ++idle_count;
  // 9000 samples at ten a second are about 15 minutes.
  if (idle_count >= kIdleSamples) lowPower_ctl(1);
  return 1;
}

int32_t motion_step(void) {
  iot_gsensor_info_t acc{0, 0, 0, 0};
  if (fw_gsensor_get_info(&acc) != 1) return 0;
  if (acc.y == 0.0f && acc.z == 0.0f) return 0;
  iot_gyroscope_info_t gyro{0, 0, 0};
  if (get_mdm_gyroscope_info(&gyro) != 1) return 0;
  return motion_take_sample(acc.x, acc.y, acc.z, gyro.y, box_seconds());
}

void* sensor_handle_loop(void*) {
  Thread_set_name("motion");
  plat_sleep(10);
  for (;;) {
    const uint8_t mode = get_communication_mode();
    if (mode == 2 || !(get_workingMode() == 1 || mode == 3)) {
      plat_sleep(1);
      continue;
    }
    // The pause matches the 0.1 s step given to the filter.
    plat_sleep_ms(100);
    motion_step();
  }
  return nullptr;
}

}  // extern "C"
