// The inertial sensor through sysfs files under the test's root: discovery by name, switching
// on, reads with their conversions, settings with their ranges, temperature, and bad values.
#include <gtest/gtest.h>

#include "motion/motion.h"
#include "testroot.h"

namespace {

// The input number is appended to this prefix, so "input" followed by 1 is the directory of device
// 1.
const std::string kInput = "/sys/devices/virtual/input/input";

// Makes an input device that has nothing but its name. The line break at the end is what sysfs
// gives too, so discovery has to match the name in spite of it.
void device(int n, const std::string& name) {
  testroot::write_file(kInput + std::to_string(n) + "/name", name + "\n");
}
std::string attr(int n, const std::string& a) { return testroot::read_file(kInput + std::to_string(n) + "/" + a); }
void set_attr(int n, const std::string& a, const std::string& v) {
  testroot::write_file(kInput + std::to_string(n) + "/" + a, v);
}

// Every test starts with the driver directory and an unrelated device 0, which discovery must pass
// over. Closing in TearDown keeps a started sensor from carrying over into the next test. It also
// runs after a test that closed the sensor itself or never got it started, so closing must be
// harmless in those states.
class Sensor : public ::testing::Test {
 protected:
  void SetUp() override {
    testroot::mkdirs("/sys/bus/i2c/drivers/bmi160");
    device(0, "touch");
  }
  void TearDown() override { close_sensor_mdm(); }
};

TEST_F(Sensor, DiscoveryStartAndReads) {
  device(1, "icm42607_accel");
  device(2, "icm42607_gyro");
  // The ranges are in place before initialisation, and the conversions below depend on them: range
  // 1 means 8192 counts per unit, so 8192 reads as 1.0 and -16384 as -2.0.
  set_attr(1, "acc_range", "1");
  set_attr(2, "gyro_range", "2");
  set_attr(1, "acc_value", "8192 0 -16384");
  set_attr(2, "gyro_value", "1000 0 -1000");
  ASSERT_EQ(sensor_mdm_init(), 1);
  // The ids are the input numbers found by name, so they follow the directories and not the order
  // of discovery.
  EXPECT_EQ(bmi160_accel_fid, 1);
  EXPECT_EQ(bmi160_gyro_fid, 2);
  EXPECT_EQ(attr(1, "enable"), "1");
  EXPECT_EQ(attr(2, "gyro_enable"), "1");
  EXPECT_EQ(testroot::read_file("/sys/bus/i2c/drivers/bmi160/codec_power"), "1");
  // Filled with nines so that the zeros expected in y and w must come from the call.
  iot_gsensor_info_t acc{9, 9, 9, 9};
  ASSERT_EQ(get_mdm_measure_gsensor_info(&acc), 1);
  EXPECT_FLOAT_EQ(acc.x, 1.0f);
  EXPECT_FLOAT_EQ(acc.y, 0.0f);
  EXPECT_FLOAT_EQ(acc.z, -2.0f);
  EXPECT_FLOAT_EQ(acc.w, 0.0f);
  iot_gyroscope_info_t g{};
  ASSERT_EQ(get_mdm_gyroscope_info(&g), 1);
  // The factor is 65.536 counts per degree, times 360 / 6.283 to go over to radians: about 3755,
  // so 1000 counts read as roughly 0.266.
  EXPECT_NEAR(g.x, 1000.0f / (65.536f * 360.0f / 6.283f), 1e-5);
  // Bad values: cut short, not numbers, beyond 32 bits; the record becomes zeros.
  for (const char* bad : {"", "1", "12 34", "a b c", "1 2 x", "99999999999 0 0"}) {
    set_attr(1, "acc_value", bad);
    // Refilled on each round, otherwise the zeros left by the previous bad value would hide a
    // record that was not cleared.
    acc = {9, 9, 9, 9};
    EXPECT_EQ(get_mdm_measure_gsensor_info(&acc), 0) << bad;
    EXPECT_EQ(acc.x + acc.y + acc.z + acc.w, 0.0f) << bad;
  }
  EXPECT_EQ(fw_gsensor_get_info(nullptr), 0);
  close_sensor_mdm();
  EXPECT_EQ(attr(1, "enable"), "0");
  EXPECT_EQ(testroot::read_file("/sys/bus/i2c/drivers/bmi160/codec_power"), "0");
}

// Both halves are needed. With the accelerometer alone, initialisation fails before writing its
// enable file, and reads are refused as well.
TEST_F(Sensor, MissingHalfSwitchesNothingOn) {
  device(3, "mi220_accel");
  StdoutCapture out;
  EXPECT_EQ(sensor_mdm_init(), 0);
  EXPECT_NE(out.str().find("## bmi160_gyro_fid == 0xff \r"), std::string::npos);
  EXPECT_FALSE(testroot::exists(kInput + "3/enable"));
  iot_gsensor_info_t acc{};
  EXPECT_EQ(get_mdm_measure_gsensor_info(&acc), 0);
}

TEST_F(Sensor, SettingsRangesTemperatureAndSensitivities) {
  device(1, "mi220_accel");
  device(2, "mi220_gyro");
  ASSERT_EQ(sensor_mdm_init(), 1);
  // Each row is a setter, a value, the expected result and the file it should write. The pairs sit
  // at the edges of the ranges: threshold 255 passes but 0 and 256 do not, and duration 3 passes
  // but 4 does not.
  struct {
    int32_t (*fn)(int32_t);
    int32_t value;
    int32_t result;
    const char* attr;
    int dev;
  } cases[] = {{fw_gsensor_set_threshold, 0, -1, "anymot_threshold", 1},
               {fw_gsensor_set_threshold, 256, -1, "anymot_threshold", 1},
               {fw_gsensor_set_threshold, 255, 1, "anymot_threshold", 1},
               {fw_gsensor_set_duration, 4, -1, "anymot_duration", 1},
               {fw_gsensor_set_duration, 3, 1, "anymot_duration", 1},
               {fw_gsensor_set_sampled_frequency, 4, -1, "acc_odr", 1},
               {fw_gsensor_set_sampled_frequency, 12, 1, "acc_odr", 1},
               {fw_gyroscope_set_sampled_frequency, 13, -1, "gyro_odr", 2},
               {fw_gsensor_set_measure_range, 3, 1, "acc_range", 1},
               {fw_gyroscope_set_measure_range, 5, -1, "gyro_range", 2},
               {fw_gyroscope_set_measure_range, 4, 1, "gyro_range", 2}};
  for (const auto& c : cases) {
    const std::string path = kInput + std::to_string(c.dev) + "/" + c.attr;
    // Blanks what an earlier row wrote, so a refused value must leave the file empty. A file that
    // does not exist yet is not created, and the comparison below counts it as empty too.
    if (testroot::exists(path)) testroot::write_file(path, "");
    EXPECT_EQ(c.fn(c.value), c.result) << c.attr << " " << c.value;
    EXPECT_EQ(testroot::exists(path) ? testroot::read_file(path) : "",
              c.result == 1 ? std::to_string(c.value) : "")
        << c.attr;
  }
  // Set by the row that chose accelerometer range 3: 2048 counts per unit, a quarter of the 8192
  // that belongs to range 1.
  EXPECT_FLOAT_EQ(gsensor_acc_value, 2048.0f);
  int32_t v = 0;
  EXPECT_EQ(fw_gsensor_get_sampled_frequency(&v), 1);
  // The 12 is what the accepted row left in acc_odr, so the getter reads the file back.
  EXPECT_EQ(v, 12);
  set_attr(1, "acc_odr", "fast");
  EXPECT_EQ(fw_gsensor_get_sampled_frequency(&v), 0);
  // Range 0 is 16.384 * 360 / 6.283 = 938.7618, a quarter of the factor for range 2.
  update_gyro_value(0);
  EXPECT_FLOAT_EQ(gsensor_gyro_value, 938.7618f);
  update_gyro_value(2);
  EXPECT_FLOAT_EQ(gsensor_gyro_value, 65.536f * 360.0f / 6.283f);
  float t = 0;
  // The text is hexadecimal. 0x8400 is 33792, which gives 33 after dividing by 1024 and -8 after
  // taking off 41. The same sum would give -9 for 0x8000 and -40 for 0x0400, yet 0 and 25 are
  // expected, so those two are worked out differently.
  for (auto [text, want] : {std::pair<const char*, float>{"0x0400", 25.0f}, {"0x8000", 0.0f},
                            {"0x8400", float(0x8400 / 1024.0 - 41.0)}}) {
    set_attr(1, "temperature", text);
    ASSERT_EQ(kx_gsensor_get_temp_info(&t), 1) << text;
    EXPECT_FLOAT_EQ(t, want) << text;
  }
  set_attr(1, "temperature", "warm");
  EXPECT_EQ(kx_gsensor_get_temp_info(&t), 0);
}

}  // namespace
