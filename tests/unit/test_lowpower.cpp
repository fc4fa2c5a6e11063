// The low-power switch (repeated requests harmless, any value but 1 leaves), its report
// interval, the state-of-charge request frame, and the midnight window on the box's clock.
#include <gtest/gtest.h>

#include <sys/time.h>

#include <functional>
#include <vector>

#include "motion_util.h"
#include "platform/platform.h"
#include "power/power.h"
#include "state/state.h"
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

// The controller link in low power while tasks hold it, read from the CAN enable line that every
// opening raises and every closing lowers.
TEST(LowPower, TheLinkClosesOnlyWhenNoHolderNeedsItAndTheBoxIsStillInLowPower) {
  testroot::mkdirs("/sys/class/gpio/gpio7");
  const auto line = [] { return testroot::read_file("/sys/class/gpio/gpio7/value"); };
  const auto enter = [] { lowPower_ctl(1); };
  const auto leave = [] { lowPower_ctl(0); };
  const auto hold = [] { lowpower_link_hold(); };
  const auto release = [] { lowpower_link_release(); };
  struct Case {
    const char* name;
    std::vector<std::function<void()>> steps;
    const char* line_after;  // the line after the steps
    int32_t low_power;       // the mode after the steps
    int32_t holding;         // holds not yet released
  };
  const Case cases[] = {
      {"entry closes", {enter}, "0", 1, 0},
      {"a hold in low power opens", {enter, hold}, "1", 1, 1},
      {"its release closes again", {enter, hold, release}, "0", 1, 0},
      {"an entry during a hold keeps it open", {hold, enter}, "1", 1, 1},
      {"until the release", {hold, enter, release}, "0", 1, 0},
      {"leaving during a hold keeps it open", {enter, hold, leave, release}, "1", 0, 0},
      {"two holders", {enter, hold, hold, release}, "1", 1, 1},
      {"two holders released", {enter, hold, hold, release, release}, "0", 1, 0},
      {"a release without a hold in normal mode", {release}, "1", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StdoutCapture out;
    open_lock_uart_task();  // normal mode: the link open
    for (const auto& step : c.steps) step();
    const std::string after = line();
    const int32_t mode = get_lowPower_status();
    leave();
    for (int32_t i = 0; i < c.holding; i++) release();
    out.str();
    EXPECT_EQ(after, c.line_after);
    EXPECT_EQ(mode, c.low_power);
  }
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
