// The motion analysis driven sample by sample with recorded streams (10 samples a second): the
// warm-up, movement against fall by the pitch change over a window, the one-minute limits, the
// theft alarm with its notice to the motor controller, and the idle count that leads to low
// power.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "motion/motion.h"
#include "motion_util.h"
#include "state/state.h"
#include "testroot.h"

namespace {

struct Stream {
  int64_t tenth = 0;  // sample index: 10 a second
  int64_t now() const { return 1000 + tenth / 10; }
  // The bike tilted by deg degrees (pitch) with gravity in x and z.
  void tilt(double deg, int samples) {
    for (int i = 0; i < samples; ++i, ++tenth) {
      const double r = deg * M_PI / 180.0;
      motion_take_sample(float(-std::sin(r)), 0.0f, float(std::cos(r)), 0.0f, now());
    }
  }
  // A ramp from a to b over `samples`, then held for `hold` samples.
  void ramp(double a, double b, int samples, int hold) {
    for (int i = 1; i <= samples; ++i) tilt(a + (b - a) * i / samples, 1);
    tilt(b, hold);
  }
  void still(int samples) { tilt(0.0, samples); }
  // After the 100 warm-up samples the windows are fixed: a reference is taken at every sample
  // index 1 (mod 30) and compared at 0 (mod 30). Quiet samples up to just after a reference, so
  // that a change that follows lies within one window.
  void window_start(double deg = 0.0) {
    while (tenth % 30 != 2) tilt(deg, 1);
  }
};

class Motion : public ::testing::Test {
 protected:
  void SetUp() override {
    motion_reset();
    motiontest::record_controller_frames();
    iot_state::status1_set_bit(0, false);  // bike off
    iot_state::status1_set_bit(1, false);  // motor unlocked
    s.still(100);                        // the warm-up
  }
  Stream s;
};

TEST_F(Motion, WarmUpNeverAlarmsAndZeroAccelerationIsSkipped) {
  motion_reset();
  StdoutCapture out;
  Stream t;
  t.ramp(0, 89, 5, 94);  // a fall inside the first 99 samples
  EXPECT_EQ(alarm_info.load(), 0);
  EXPECT_EQ(get_ebike_move_status(), 0);
  EXPECT_EQ(motion_take_sample(0, 0, 0, 0, t.now()), 0);
  EXPECT_EQ(out.str().find("angle_offset"), std::string::npos);
}

TEST_F(Motion, PitchChangeWithinAWindowIsMovementOrFall) {
  struct Case {
    double degrees;
    uint8_t alarm;
    uint8_t moved;
  } cases[] = {{2.0, 0, 0}, {50.0, 0, 1}, {85.0, 1, 0}};
  for (const auto& c : cases) {
    motion_reset();
    Stream t;
    t.still(100);
    t.window_start();
    StdoutCapture out;
    t.ramp(0, c.degrees, 10, 30);  // within three seconds
    EXPECT_EQ(alarm_info.load(), c.alarm) << c.degrees;
    EXPECT_EQ(get_ebike_move_status(), c.moved) << c.degrees;
    const std::string text = out.str();
    EXPECT_EQ(motiontest::count(text, " publish_fall_alarm_msg\r"), c.alarm) << c.degrees;
    EXPECT_EQ(text.find("  angle_offset > 45,   = ") != std::string::npos, c.alarm == 1);
    EXPECT_EQ(text.find("  angle_offset > 3,  = ") != std::string::npos, c.moved == 1);
  }
}

TEST_F(Motion, FallAlarmsPublishAtMostOnceAMinute) {
  std::string first, third;
  s.window_start();
  const int64_t start = s.now();
  {
    StdoutCapture out;
    s.ramp(0, 85, 5, 35);  // fall 1
    while (s.now() - start < 30) s.tilt(85, 1);
    s.window_start(85);
    s.ramp(85, 0, 5, 35);  // fall 2, about 30 s after the first
    EXPECT_LT(s.now() - start, 60);
    first = out.str();
  }
  EXPECT_EQ(motiontest::count(first, " publish_fall_alarm_msg\r"), 1u);
  EXPECT_EQ(motiontest::count(first, "  angle_offset > 45,"), 2u);  // both recorded
  while (s.now() - start < 70) s.still(1);
  s.window_start();
  {
    StdoutCapture out;
    s.ramp(0, 85, 5, 35);  // fall 3, 70 s after the first
    third = out.str();
  }
  EXPECT_EQ(motiontest::count(third, " publish_fall_alarm_msg\r"), 1u);
  uint8_t bits = 0;
  get_alarm_info_t(&bits);
  EXPECT_EQ(bits, 1);
  clear_alarm_info_t();
  EXPECT_EQ(alarm_info.load(), 0);
}

TEST_F(Motion, TheftWhileLockedAndArmedNotifiesTheMotor) {
  set_stolen_mode(1);
  iot_state::status1_set_bit(1, true);  // motor locked
  s.window_start();
  StdoutCapture out;
  s.ramp(0, 20, 5, 35);
  EXPECT_EQ(get_ebike_move_status(), 1);
  EXPECT_EQ(alarm_info.load(), 2);
  EXPECT_EQ(motiontest::count(out.str(), "  stolen event \r"), 1u);
  EXPECT_EQ(motiontest::count(out.str(), " publish_move_alarm_msg\r"), 1u);
  const auto frames = motiontest::frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].substr(0, 18), "02010633F402000100");
  EXPECT_EQ(frames[0].size(), 24u);
  EXPECT_EQ(frames[0].substr(22), "03");
}

TEST_F(Motion, MovementWhileUnlockedOnlySetsTheFlag) {
  set_stolen_mode(1);
  s.window_start();
  StdoutCapture out;
  s.ramp(0, 20, 5, 35);
  EXPECT_EQ(get_ebike_move_status(), 1);
  EXPECT_EQ(alarm_info.load(), 0);
  EXPECT_EQ(out.str().find("publish_move_alarm_msg"), std::string::npos);
  EXPECT_TRUE(motiontest::frames().empty());
}

TEST_F(Motion, NineThousandQuietSamplesWithTheBikeOffEnterLowPower) {
  s.still(4000);
  EXPECT_GT(motion_idle_count(), 3000);
  iot_state::status1_set_bit(0, true);  // bike on: the idle count starts again
  s.still(1);
  EXPECT_EQ(motion_idle_count(), 0);
  iot_state::status1_set_bit(0, false);
  s.still(8999);
  EXPECT_EQ(get_lowPower_status(), 0);
  s.still(1);
  EXPECT_EQ(get_lowPower_status(), 1);
  s.still(1);  // in low power the count is reset
  EXPECT_EQ(motion_idle_count(), 0);
}

TEST_F(Motion, FilterFollowsTheMeasuredAngle) {
  motion_reset();
  kalman_t k{0.001f, 0.003f, 0.03f, 0, 0, 0, 0, 0, 0};
  float a = 0;
  for (int i = 0; i < 100; ++i) a = Kalman_getAngle(&k, 30.0f, 0.0f, 0.1f);
  EXPECT_NEAR(a, 30.0f, 1.0f);
  EXPECT_EQ(get_pitch_offset(10.0f, 5), 0.0f);   // reference taken
  EXPECT_EQ(get_pitch_offset(20.0f, 7), 0.0f);   // at most 2 s: inside the window
  EXPECT_EQ(get_pitch_offset(25.0f, 8), 15.0f);  // compared, window dropped
  EXPECT_EQ(get_pitch_offset(40.0f, 20), 0.0f);  // a new reference
}

}  // namespace
