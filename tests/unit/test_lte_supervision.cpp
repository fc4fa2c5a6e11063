// Network supervision driven pass by pass with the data call down (no modem service answers):
// the redials at their counter marks, a registration that forces one, the radio resets, the
// stop before activation, and going offline.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "cellular/cellular.h"
#include "platform/platform.h"
#include "testroot.h"
#include "config/config.h"

namespace {

// Runs check_lte_network one pass at a time and judges it by the text it prints and by the globals
// invalid_count, reg_cs_ok and gLte_Status. The fixture starts each case activated and
// disconnected, and the cases expect the counter to begin at 0. A disconnected pass tests the
// redial marks before it increments the counter and the reset marks after.
const char kRedial[] = "--registered isp success, dial network.";
const char kReset[] = "-- airplane on off re init lte";

class LteSupervision : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before plat_reset_for_tests, so that the new scale is in place when the platform state
    // is rebuilt.
    setenv("IOT_TIME_SCALE", "1000", 1);  // the bring-up's waits for an absent modem service
    plat_reset_for_tests();
    init_lte_common();
    // Mode 1 is required: in mode 0 a pass only waits for activation and never dials.
    testroot::write_file("/iot/conf/iot.ini", "[IotCfg]\nWorkingMode=1\n");
    ASSERT_EQ(iniFileLoad("iot/conf/iot.ini"), 1);
    ASSERT_EQ(get_workingMode(), 1);
    gLte_Status = 0;
  }
  // One pass: what it printed.
  static std::string pass() {
    StdoutCapture out;
    check_lte_network();
    return out.str();
  }
};

bool has(const std::string& text, const char* what) { return text.find(what) != std::string::npos; }

TEST_F(LteSupervision, RedialsWhenTheCounterReadsThreeAndNineteen) {
  std::vector<int32_t> redials;
  for (int32_t n = 1; n <= 25; ++n)
    if (has(pass(), kRedial)) redials.push_back(n);
  // Pass n reads the counter as n - 1, so the values 3 and 19 are met in passes 4 and 20.
  EXPECT_EQ(redials, (std::vector<int32_t>{4, 20}));
  EXPECT_EQ(invalid_count, 25);
}

TEST_F(LteSupervision, RegistrationForcesARedialAndMovesTheStage) {
  // Five passes leave the counter at 5, between the marks 3 and 19, so the next redial can only
  // come from reg_cs_ok. The pass moves it to 2, which keeps the following pass quiet.
  for (int32_t n = 0; n < 5; ++n) pass();
  reg_cs_ok = 1;
  EXPECT_TRUE(has(pass(), kRedial));
  EXPECT_EQ(reg_cs_ok, 2);
  EXPECT_FALSE(has(pass(), kRedial));
}

TEST_F(LteSupervision, ResetAtThreeHundredComesAfterTheRedialOfTheSamePass) {
  invalid_count = 299;
  std::string out = pass();
  ASSERT_TRUE(has(out, kRedial));
  ASSERT_TRUE(has(out, kReset));
  EXPECT_LT(out.find(kRedial), out.find(kReset));
  EXPECT_EQ(invalid_count, 300);
  for (int32_t mark : {500, 800, 1100, 1400, 1700}) {
    // One below the mark, because the pass increments the counter before testing for a reset.
    invalid_count = mark - 1;
    EXPECT_TRUE(has(pass(), kReset)) << mark;
  }
  invalid_count = 2000;
  EXPECT_FALSE(has(pass(), kReset));
}

TEST_F(LteSupervision, ConnectedPassClearsTheCounter) {
  for (int32_t n = 0; n < 7; ++n) pass();
  gLte_Status = 1;
  EXPECT_FALSE(has(pass(), kRedial));
  EXPECT_EQ(invalid_count, 0);
}

// The counter stays at 0 while waiting, so these passes do not use up any redial marks.
TEST_F(LteSupervision, WaitsForActivationWithoutDialling) {
  ASSERT_EQ(set_workingMode(0), 1);
  for (int32_t n = 0; n < 5; ++n) {
    std::string out = pass();
    EXPECT_TRUE(has(out, " waiting activity"));
    EXPECT_FALSE(has(out, kRedial));
  }
  EXPECT_EQ(invalid_count, 0);
}

TEST_F(LteSupervision, GoingOfflineRestartsTheRhythm) {
  // Ten passes put the counter at 10. Had it not been cleared, the five passes below would read 10
  // to 14 and meet no redial mark.
  for (int32_t n = 0; n < 10; ++n) pass();
  reg_cs_ok = 3;
  lte_connect_ctl(0);
  EXPECT_EQ(invalid_count, 0);
  EXPECT_EQ(reg_cs_ok, 0);
  std::vector<int32_t> redials;
  for (int32_t n = 1; n <= 5; ++n)
    if (has(pass(), kRedial)) redials.push_back(n);
  EXPECT_EQ(redials, (std::vector<int32_t>{4}));
}

// The entry follows from the leading digits, and -1 means that no entry matches.
TEST_F(LteSupervision, OperatorTablePicksByPrefix) {
  EXPECT_STREQ(iot_cellular::operator_apn(iot_cellular::operator_entry("460111234567890")),
               "CTNET");
  EXPECT_STREQ(iot_cellular::operator_apn(iot_cellular::operator_entry("460011234567890")),
               "3gnet");
  EXPECT_STREQ(iot_cellular::operator_apn(iot_cellular::operator_entry("234501234567890")),
               "hologram");
  EXPECT_EQ(iot_cellular::operator_entry("310260123456789"), -1);
}

}  // namespace
