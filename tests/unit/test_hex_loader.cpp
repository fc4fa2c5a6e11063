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

// The images are optional: tests that need them check with have() first and skip themselves when a
// file cannot be read.
std::string testdata(const std::string& name) { return testroot::testdata("intel_hex/" + name); }

bool have(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

// Runs srec_cat with the arguments; false when it is missing or fails.
bool srec(const std::string& args) {
  // system() gives 0 only if the shell ran the command and it exited with 0. A missing srec_cat
  // makes the shell exit with 127, so it counts as a failure too.
  return system(("srec_cat " + args + " >/dev/null 2>&1").c_str()) == 0;
}

class HexLoader : public ::testing::Test {
 protected:
  // The directory must exist because srec_cat writes the images straight to its host path. The
  // loader's wait is set to 0 to keep the many loads below fast.
  void SetUp() override {
    testroot::mkdirs("/iot/conf");
    iot_update::set_loader_wait_for_tests(0);
  }
};

TEST_F(HexLoader, RealImageInTheDisplayWindowWithItsCrc) {
  const std::string src = testdata("baseflight.hex");
  if (!have(src)) GTEST_SKIP() << "no test images";
  const std::string hex = testroot::host_path("/iot/conf/HD52_CAN.hex");
  // The reference is the cropped image moved down to address 0. A binary file's positions are its
  // addresses, so without the offset the data would start some 128 MB into the file.
  const std::string bin = testroot::host_path("/ref.bin");
  if (!srec(src + " -intel -crop 0x08006000 0x08038FFC -offset -0x08006000 -o " + bin +
            " -binary"))
    GTEST_SKIP() << "srec_cat not available";
  // The whole file also holds the bootloader's area below the window: it is no image for the
  // display's application area, and nothing of it is loaded.
  ASSERT_TRUE(srec(src + " -intel -o " + hex + " -intel"));
  {
    StdoutCapture refused;
    // The tool has worked once by now, so a failure from here on is a real one and not a reason to
    // skip.
    EXPECT_EQ(OnOpenHD52FirmwareButtonClick(), 0);
    EXPECT_NE(refused.str().find("/iot/conf/HD52_CAN.hex is not a whole image, line "),
              std::string::npos)
        << refused.str();
    EXPECT_NE(refused.str().find(": data at 0x8000000 outside the window 0x8006000..0x803EFFB"),
              std::string::npos)
        << refused.str();
  }
  ASSERT_TRUE(srec(src + " -intel -crop 0x08006000 0x08038FFC -o " + hex + " -intel"));
  StdoutCapture out;
  ASSERT_EQ(OnOpenHD52FirmwareButtonClick(), 1);
  const std::string ref = testroot::read_file("/ref.bin");
  const uint8_t* img = iot_update::display_image();
  // Guards the comparison below, which would pass with an empty reference.
  ASSERT_GT(ref.size(), 1000u);
  EXPECT_EQ(memcmp(img, ref.data(), ref.size()), 0);
  // The window holds 0x803EFFC - 0x8006000 = 0x38FFC bytes. What the file does not reach must read
  // 0xFF up to the CRC, since those bytes are part of the sum.
  for (size_t i = ref.size(); i < 0x38FFC; i++) ASSERT_EQ(img[i], 0xFF) << i;
  // The CRC covers the whole window with its fill, not just the bytes from the file. It is stored
  // in the four bytes behind the window, lowest byte first.
  const uint32_t crc = CRCCCITT8bit(img, 0x38FFC, 0xFFFFFFFFu, 0);
  EXPECT_EQ(uint32_t(img[0x38FFC] | img[0x38FFD] << 8 | img[0x38FFE] << 16 |
                     uint32_t(img[0x38FFF]) << 24),
            crc);
  char line[32];
  // Printed with %x, so leading zeros are missing; the expected text has to be built in the same
  // way.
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
  // The offset moves the image's start to the window's: 0x1C000 + 0x07FE9000 is 0x8005000. For the
  // controller MCU below, 0x07FE8000 gives 0x8004000.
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
  // 0x1C000 + 0x3CC000 is 0x3E8000, the first word address. A 16-byte record fills 8 units, but
  // the next record's address is 16 higher, so the data is not contiguous here and only the first
  // record can be compared with the reference.
  const uint8_t* k = iot_update::k14_image();
  // The file's addresses are taken as word addresses: its first 16-byte record fills units 0..7.
  for (size_t i = 0; i + 1 < 16; i += 2) {
    // The unit is read in the host's byte order and compared by value: file bytes 12 34 must give
    // 0x1234, whichever way the image stores them.
    uint16_t u;
    memcpy(&u, k + i, 2);
    EXPECT_EQ(u, uint16_t(uint8_t(ref[i]) << 8 | uint8_t(ref[i + 1])));
  }
}

TEST_F(HexLoader, OnlyWholeImagesAreLoaded) {
  // Sets the upper address half to 0x0800. With the data record's offset 0x6000 that makes
  // 0x8006000, the first byte of the display's window.
  const std::string head = ":020000040800F2\n";
  const std::string data = ":04600000DEADBEEF64\n";
  const std::string eof = ":00000001FF\n";
  const std::string ok = head + data + eof;
  const char* refused = "/iot/conf/HD52_CAN.hex is not a whole image, ";
  // Each bad file carries one fault and otherwise valid checksums, so that the intended check is
  // the one that refuses it. With a count of 05, for example, the checksum is 63 to match. In the
  // case over the CRC, four bytes from 0x803EFF9 end at 0x803EFFC, one past the window, so the
  // record's end must be checked as well as its start.
  struct Case {
    const char* name;
    std::string text;
    int32_t result;
    const char* line;  // expected console text
  } cases[] = {
      {"whole", ok, 1, "crcROM2"},
      {"cr lf line ends", ":020000040800F2\r\n:04600000DEADBEEF64\r\n:00000001FF\r\n", 1,
       "crcROM2"},
      {"trailing blank lines", ok + "\n\r\n  \n", 1, "crcROM2"},
      {"eof without line end", head + data + ":00000001FF", 1, "crcROM2"},
      {"start address records", head + ":04000005080060008F\n" + data + eof, 1, "crcROM2"},
      {"an html page", "<html><body>404 Not Found</body></html>\n", 0, "line 1: not a record"},
      {"blank line inside", head + "\n" + data + eof, 0,
       "line 2: blank line before the end-of-file record"},
      {"cut in half", head + data + ":04600400DE", 0,
       "line 3: record length differs from its byte count"},
      {"cut after a line", head + data, 0, "line 3: no end-of-file record"},
      {"no data record", head + eof, 0, "line 2: no data record"},
      {"empty file", "", 0, "line 1: no end-of-file record"},
      {"bad checksum", head + ":04600000DEADBEEF65\n" + eof, 0, "line 2: bad checksum"},
      {"count differs", head + ":05600000DEADBEEF63\n" + eof, 0,
       "line 2: record length differs from its byte count"},
      {"unknown type", head + ":0060000799\n" + data + eof, 0, "line 2: unknown record type"},
      {"below the window", ":04000000DEADBEEFC4\n" + eof, 0,
       "line 1: data at 0x0 outside the window 0x8006000..0x803EFFB"},
      {"over the crc", ":020000040803EF\n:04EFF900DEADBEEFDC\n" + eof, 0,
       "line 2: data at 0x803EFF9 outside the window"},
      {"segment address", ":020000021000EC\n" + head + data + eof, 0,
       "line 1: extended segment address not supported"},
      {"type 4 with 4 bytes", ":0400000408000000F0\n" + data + eof, 0,
       "line 1: extended linear address without 2 bytes"},
      {"text after the end", ok + ":00000001FF\n", 0, "line 4: text after the end-of-file record"},
      {"cr without lf", head + data + ":00000001FF\rX", 0,
       "line 3: carriage return without line feed"},
      {"line over 199 characters", head + ":" + std::string(200, '0') + "\n" + eof, 0,
       "line 2: line longer than 199 characters"},
  };
  // A refused file must name its line and reason, and must not get as far as printing a CRC.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testroot::write_file("/iot/conf/HD52_CAN.hex", c.text);
    StdoutCapture out;
    EXPECT_EQ(OnOpenHD52FirmwareButtonClick(), c.result);
    EXPECT_NE(out.str().find(c.line), std::string::npos) << out.str();
    if (c.result == 0) {
      EXPECT_NE(out.str().find(refused), std::string::npos) << out.str();
      EXPECT_EQ(out.str().find("crcROM2"), std::string::npos) << out.str();
    }
  }
  // The data record lands at its offset.
  testroot::write_file("/iot/conf/HD52_CAN.hex", ok);
  // The good file is loaded again because the last case of the loop was a refused one.
  ASSERT_EQ(OnOpenHD52FirmwareButtonClick(), 1);
  EXPECT_EQ(iot_update::display_image()[0], 0xDE);
  // Each target's own window: the same record below 0x8004000 for the controller MCU, and the
  // word address 0x3F5FFE for K14.
  const struct {
    const char* file;
    int32_t (*load)(void);
    std::string text;
    const char* line;
  } windows[] = {
      {"/iot/conf/GD32.hex", OnOpenGd32FirmwareButtonClick,
       ":020000040800F2\n:04000000DEADBEEFC4\n" + eof,
       "line 2: data at 0x8000000 outside the window 0x8004000..0x801FFFB"},
      {"/iot/conf/K14.hex", OnOpenControllerFirmwareButtonClick,
       ":02000004003FBB\n:025FFE00AABB3C\n" + eof,
       "line 2: data at 0x3F5FFE outside the window 0x3E8000..0x3F5FFD"},
      {"/iot/conf/MK26.hex", OnOpenMK26FirmwareButtonClick,
       ":020000040803EF\n:04BFF900DEADBEEF0C\n" + eof,
       "line 2: data at 0x803BFF9 outside the window 0x8005000..0x803BFFB"},
  };
  for (const auto& w : windows) {
    SCOPED_TRACE(w.file);
    testroot::write_file(w.file, w.text);
    StdoutCapture out;
    EXPECT_EQ(w.load(), 0);
    EXPECT_NE(out.str().find(w.line), std::string::npos) << out.str();
  }
  // A file larger than its buffer is refused, not cut.
  std::string big = ok;
  // One byte over the limit, padded with line ends. Blank lines after the end record are allowed,
  // so the size is the only reason left to refuse the file.
  big.resize(716801, '\n');
  testroot::write_file("/iot/conf/HD52_CAN.hex", big);
  {
    StdoutCapture out;
    EXPECT_EQ(OnOpenHD52FirmwareButtonClick(), 0);
    EXPECT_NE(out.str().find("larger than 716800 bytes"), std::string::npos) << out.str();
  }
  // A missing file.
  system_remove_file("/iot/conf/HD52_CAN.hex");
  EXPECT_EQ(OnOpenHD52FirmwareButtonClick(), 0);
}

TEST(HexRecord, ReadersAndDigits) {
  uint32_t v = 0;
  // Both letter cases are accepted. The limit is 8 digits, which fill the 32-bit result; zero
  // digits count as success with the value 0.
  EXPECT_EQ(AsciiHexToNum("aF09", 4, &v), 1);
  EXPECT_EQ(v, 0xAF09u);
  EXPECT_EQ(AsciiHexToNum("123456789", 9, &v), 0);
  EXPECT_EQ(AsciiHexToNum("1g", 2, &v), 0);
  EXPECT_EQ(AsciiHexToNum("", 0, &v), 1);
  EXPECT_EQ(v, 0u);
  // Four bytes for offset 0x6000: the fields sum to 0x39C, and the two's complement of the low
  // byte 0x9C is the checksum 0x64.
  const char rec[] = ":04600000DEADBEEF64\n";
  uint8_t type = 9, bytes[200];
  uint16_t off = 0, units[200];
  // n works both ways: the capacity of the output going in, the record's byte count coming out. It
  // has to be set again before each call, or the 4 from this one would be the next capacity.
  int32_t n = 200;
  ASSERT_EQ(hex8bit_parse(rec, int32_t(strlen(rec)), &type, &off, bytes, &n), 1);
  EXPECT_EQ(type, 0);
  EXPECT_EQ(off, 0x6000);
  EXPECT_EQ(n, 4);
  EXPECT_EQ(bytes[3], 0xEF);
  n = 200;
  ASSERT_EQ(hex_parse(rec, int32_t(strlen(rec)), &type, &off, units, &n), 1);
  // The unit reader joins byte pairs with the first byte high, so DE AD becomes 0xDEAD on any
  // host.
  EXPECT_EQ(units[0], 0xDEAD);
  EXPECT_EQ(units[1], 0xBEEF);
  // The record holds 4 bytes, so a capacity of 3 must make the reader fail rather than store a
  // shortened record.
  n = 3;  // capacity below the record's count
  EXPECT_EQ(hex8bit_parse(rec, int32_t(strlen(rec)), &type, &off, bytes, &n), 0);
  n = 200;  // no character after the checksum
  // Leaves out the line end. The reader wants one more character after the checksum, so a caller
  // whose last line has no line end must supply one.
  EXPECT_EQ(hex8bit_parse(rec, int32_t(strlen(rec)) - 1, &type, &off, bytes, &n), 0);
}

}  // namespace
