// The low-power switch (repeated requests harmless, any value but 1 leaves), its report
// interval, the state-of-charge request frame, and the midnight window on the box's clock.
#include <gtest/gtest.h>

#include <sys/time.h>

#include "motion_util.h"
#include "platform/platform.h"
#include "power/lowpower.h"
#include "core/subsystems.h"
#include "power/lowpower_policy.h"
#include "testroot.h"

namespace {

void set_box_clock(time_t t) {
  struct timeval tv = {t, 0};
  ASSERT_EQ(plat_settimeofday(&tv), 0);
}

TEST(LowPower, SwitchIsIdempotentAndAnyOtherValueLeaves) {
  StdoutCapture out;
  EXPECT_EQ(get_lowPower_status(), 0);
  EXPECT_EQ(lowPower_ctl(0), 0);  // nothing to leave: the request itself
  EXPECT_EQ(lowPower_ctl(1), 0);
  EXPECT_EQ(get_lowPower_status(), 1);
  EXPECT_EQ(lowPower_ctl(1), 1);  // a second entry does nothing
  EXPECT_EQ(get_low_power_report_interval(0), 120);
  EXPECT_EQ(lowPower_ctl(2), 0);
  EXPECT_EQ(get_lowPower_status(), 0);
  const std::string text = out.str();
  EXPECT_EQ(motiontest::count(text, " --- lowPower_enable--- "), 1u);
  EXPECT_EQ(motiontest::count(text, " --- lowPower_disable --- "), 1u);
}

TEST(LowPower, StateOfChargeRequestFrame) {
  motiontest::record_controller_frames();
  read_battery_soc(0x05);
  const auto frames = motiontest::frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].size(), 20u);
  EXPECT_EQ(frames[0].substr(0, 14), "02050607F50000");
  EXPECT_EQ(frames[0].substr(18), "03");
}

TEST(LowPower, MidnightWindowStartsOneReading) {
  // The box's clock (UTC in the tests) just past local midnight.
  const time_t midnight = 86400 * 20000;
  {
    StdoutCapture out;
    set_box_clock(midnight + 5);
    check_lowPower();  // not in low power: nothing
    EXPECT_EQ(out.str(), "");
  }
  EXPECT_EQ(get_soc_read_status(), 0);
  lowPower_ctl(1);
  set_soc_read_status(1);  // a reading already runs: no second one
  {
    StdoutCapture out;
    check_lowPower();
    EXPECT_NE(out.str().find("tm_sec = "), std::string::npos);
    EXPECT_EQ(out.str().find("lowPower_soc_loop"), std::string::npos);
  }
  set_soc_read_status(0);
  set_box_clock(midnight + 10);
  {
    StdoutCapture out;
    check_lowPower();
    EXPECT_EQ(out.str().find("tm_sec = "), std::string::npos);
    EXPECT_NE(out.str().find("tm_hour = 0\r\n"), std::string::npos);
  }
  EXPECT_EQ(get_soc_read_status(), 0);
  set_box_clock(midnight + 5);
  check_lowPower();
  EXPECT_EQ(get_soc_read_status(), 1);  // the reading thread runs now
}

}  // namespace
