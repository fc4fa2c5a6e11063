// The Intel HEX loaders with real firmware images (moved into a target's window with srec_cat)
// and with hand-made files for the splitter's and the record readers' failure cases.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "iot_api.h"
#include "testroot.h"
#include "update/update.h"

namespace {

std::string testdata(const std::string& name) { return testroot::testdata("intel_hex/" + name); }

bool have(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

// Runs srec_cat with the arguments; false when it is missing or fails.
bool srec(const std::string& args) {
  return system(("srec_cat " + args + " >/dev/null 2>&1").c_str()) == 0;
}

class HexLoader : public ::testing::Test {
 protected:
  void SetUp() override {
    testroot::mkdirs("/iot/conf");
    iot_update::set_loader_wait_for_tests(0);
  }
};

TEST_F(HexLoader, RealImageInTheDisplayWindowWithItsCrc) {
  const std::string src = testdata("baseflight.hex");
  if (!have(src)) GTEST_SKIP() << "no test images";
  const std::string hex = testroot::host_path("/iot/conf/HD52_CAN.hex");
  const std::string bin = testroot::host_path("/ref.bin");
  // The file's records below the window (the bootloader's area) are skipped by the loader.
  if (!srec(src + " -intel -crop 0x08006000 0x08038FFC -offset -0x08006000 -o " + bin +
            " -binary"))
    GTEST_SKIP() << "srec_cat not available";
  ASSERT_TRUE(srec(src + " -intel -o " + hex + " -intel"));
  StdoutCapture out;
  ASSERT_EQ(OnOpenHD52FirmwareButtonClick(), 1);
  const std::string ref = testroot::read_file("/ref.bin");
  const uint8_t* img = iot_update::display_image();
  ASSERT_GT(ref.size(), 1000u);
  EXPECT_EQ(memcmp(img, ref.data(), ref.size()), 0);
  for (size_t i = ref.size(); i < 0x38FFC; i++) ASSERT_EQ(img[i], 0xFF) << i;
  const uint32_t crc = CRCCCITT8bit(img, 0x38FFC, 0xFFFFFFFFu, 0);
  EXPECT_EQ(uint32_t(img[0x38FFC] | img[0x38FFD] << 8 | img[0x38FFE] << 16 |
                     uint32_t(img[0x38FFF]) << 24),
            crc);
  char line[32];
  snprintf(line, sizeof line, "crcROM2 = %x", crc);
  EXPECT_NE(out.str().find(line), std::string::npos);
}

TEST_F(HexLoader, RealImagesInTheUnitTargets) {
  const std::string src = testdata("dfu_test_app_hrm_s130.hex");  // 0x1C000 .. 0x2102C
  if (!have(src)) GTEST_SKIP() << "no test images";
  const std::string bin = testroot::host_path("/ref.bin");
  if (!srec(src + " -intel -offset -0x1C000 -o " + bin + " -binary")) GTEST_SKIP();
  const std::string ref = testroot::read_file("/ref.bin");
  // MK26: byte addresses from 0x8005000; the image holds the bytes in file order.
  ASSERT_TRUE(srec(src + " -intel -offset 0x07FE9000 -o " +
                   testroot::host_path("/iot/conf/MK26.hex") + " -intel"));
  ASSERT_EQ(OnOpenMK26FirmwareButtonClick(), 1);
  EXPECT_EQ(memcmp(iot_update::mk26_image(), ref.data(), ref.size()), 0);
  // The controller MCU: byte addresses from 0x8004000.
  ASSERT_TRUE(srec(src + " -intel -offset 0x07FE8000 -o " +
                   testroot::host_path("/iot/conf/GD32.hex") + " -intel"));
  ASSERT_EQ(OnOpenGd32FirmwareButtonClick(), 1);
  EXPECT_EQ(memcmp(iot_update::gd32_image(), ref.data(), ref.size()), 0);
  // K14: word addresses from 0x3E8000; each unit is built from a byte pair, first byte high.
  ASSERT_TRUE(srec(src + " -intel -offset 0x3CC000 -o " + testroot::host_path("/iot/conf/K14.hex") +
                   " -intel"));
  ASSERT_EQ(OnOpenControllerFirmwareButtonClick(), 1);
  const uint8_t* k = iot_update::k14_image();
  // The file's addresses are taken as word addresses: its first 16-byte record fills units 0..7.
  for (size_t i = 0; i + 1 < 16; i += 2) {
    uint16_t u;
    memcpy(&u, k + i, 2);
    EXPECT_EQ(u, uint16_t(uint8_t(ref[i]) << 8 | uint8_t(ref[i + 1])));
  }
}

TEST_F(HexLoader, SplitterAndRecordFailures) {
  const std::string ok_rec = ":020000040800F2\n:04600000DEADBEEF64\n";
  struct Case {
    const char* name;
    std::string text;
    int32_t result;
    const char* line;  // expected console text ("" none)
  } cases[] = {
      {"complete, blank line ends", ok_rec + "\n:04600400DEADBEEF60\n", 1, "crcROM2"},
      {"eof record", ok_rec + ":00000001FF\n", 1, "crcROM2"},
      {"eof without line end", ok_rec + ":00000001FF", 1, "crcROM2"},
      {"data without line end", ok_rec + ":04600400DEADBEEF60", 0, "HEX file parsing error \r"},
      {"bad checksum", ":04600000DEADBEEF65\n", 0, "HEX file parsing error \r"},
      {"type 4 with 4 bytes", ":0400000408000000F0\n", 0,
       "Unexpected data for extended address in HEX file \r"},
      {"cr without lf", ok_rec + ":00000001FF\rX", 0, "input_file_data[input_file_pos] != 0x0A \r"},
      {"cr at the end", ok_rec + ":00000001FF\r", 0, "input_file_pos >= file_size \r"},
      {"line over 199 characters", ":" + std::string(199, '0') + "\n", 0,
       "Hex file line exceeds 200 chars \r"},
      {"199 characters are a line", std::string(199, 'x') + "\n", 1, "crcROM2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testroot::write_file("/iot/conf/HD52_CAN.hex", c.text);
    StdoutCapture out;
    EXPECT_EQ(OnOpenHD52FirmwareButtonClick(), c.result);
    EXPECT_NE(out.str().find(c.line), std::string::npos) << out.str();
  }
  // The data record of the first case lands at its offset; below the window it is skipped.
  testroot::write_file("/iot/conf/HD52_CAN.hex", ok_rec + ":04000000DEADBEEFC4\n:00000001FF\n");
  ASSERT_EQ(OnOpenHD52FirmwareButtonClick(), 1);
  EXPECT_EQ(iot_update::display_image()[0], 0xDE);
  // The controller MCU abandons on a record below its window instead.
  testroot::write_file("/iot/conf/GD32.hex", ":020000040800F2\n:04000000DEADBEEFC4\n:00000001FF\n");
  EXPECT_EQ(OnOpenGd32FirmwareButtonClick(), 0);
  // K14: a record at word address 0x3F5FFE is out of range.
  testroot::write_file("/iot/conf/K14.hex", ":02000004003FBB\n:025FFE00AABB3C\n:00000001FF\n");
  StdoutCapture out;
  EXPECT_EQ(OnOpenControllerFirmwareButtonClick(), 0);
  EXPECT_NE(out.str().find("Unexpected address range in HEX file \r"), std::string::npos);
  // A missing file.
  system_remove_file("/iot/conf/HD52_CAN.hex");
  EXPECT_EQ(OnOpenHD52FirmwareButtonClick(), 0);
}

TEST(HexRecord, ReadersAndDigits) {
  uint32_t v = 0;
  EXPECT_EQ(AsciiHexToNum("aF09", 4, &v), 1);
  EXPECT_EQ(v, 0xAF09u);
  EXPECT_EQ(AsciiHexToNum("123456789", 9, &v), 0);
  EXPECT_EQ(AsciiHexToNum("1g", 2, &v), 0);
  EXPECT_EQ(AsciiHexToNum("", 0, &v), 1);
  EXPECT_EQ(v, 0u);
  const char rec[] = ":04600000DEADBEEF64\n";
  uint8_t type = 9, bytes[200];
  uint16_t off = 0, units[200];
  int32_t n = 200;
  ASSERT_EQ(hex8bit_parse(rec, int32_t(strlen(rec)), &type, &off, bytes, &n), 1);
  EXPECT_EQ(type, 0);
  EXPECT_EQ(off, 0x6000);
  EXPECT_EQ(n, 4);
  EXPECT_EQ(bytes[3], 0xEF);
  n = 200;
  ASSERT_EQ(hex_parse(rec, int32_t(strlen(rec)), &type, &off, units, &n), 1);
  EXPECT_EQ(units[0], 0xDEAD);
  EXPECT_EQ(units[1], 0xBEEF);
  n = 3;  // capacity below the record's count
  EXPECT_EQ(hex8bit_parse(rec, int32_t(strlen(rec)), &type, &off, bytes, &n), 0);
  n = 200;  // no character after the checksum
  EXPECT_EQ(hex8bit_parse(rec, int32_t(strlen(rec)) - 1, &type, &off, bytes, &n), 0);
}

}  // namespace
