// The box's own library update over a link: blocks, answers, the check of the new copy, the slot
// file and the other-copy rule.
#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>
#include <string>
#include <vector>

#include "link/link.h"
#include "iot_api.h"
#include "testroot.h"
#include "update/update.h"

namespace {

std::vector<uint8_t> command(uint8_t cmd, uint32_t total, const std::vector<uint8_t>& block) {
  std::vector<uint8_t> p = {cmd};
  if (cmd == 0x08) {
    for (int i = 0; i < 4; i++) p.push_back(uint8_t(total >> (8 * i)));
    p.push_back(uint8_t(block.size() & 0xFF));
    p.push_back(uint8_t(block.size() >> 8));
    p.insert(p.end(), block.begin(), block.end());
  } else {
    p.push_back(0);
  }
  std::vector<uint8_t> f(p.size() + 10);
  f[0] = 0x02;
  f[1] = 0x06;
  f[2] = 0xAA;
  f[3] = 0x07;
  f[4] = 0x00;
  f[5] = uint8_t(p.size() & 0xFF);
  f[6] = uint8_t(p.size() >> 8);
  memcpy(f.data() + 7, p.data(), p.size());
  iot_link::seal_frame(f.data(), int32_t(f.size()));
  return f;
}

std::string self_library() {
  // This test's own build of the library: a shared library of this machine that exports
  // call_iotmain.
  const char* env = getenv("IOT_TEST_LIBRARY");
  if (env) return env;
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "";
  // readlink adds no terminating zero, so the string is built from the returned length.
  std::string dir(exe, size_t(n));
  // Each pass drops one path component, so build/tests/unit/test_x becomes build.
  for (int i = 0; i < 3; i++) dir = dir.substr(0, dir.rfind('/'));  // build/tests/unit/test_x
  return dir + "/src/libIotSvr.so";
}

// Hands over one complete frame. The tests drop the return value and judge the outcome by console
// text, files and the shared image buffer.
int32_t run(const std::vector<uint8_t>& f) {
  return handle_opencpu_upgrade_task(1, f.data(), int32_t(f.size()));
}

class LibraryUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    testroot::mkdirs("/iot/conf");
    testroot::mkdirs("/iot/lib");
  }
  // Sends image + CRC in blocks of n; returns the finish command's console.
  void send(const std::vector<uint8_t>& image, size_t n, bool corrupt_crc = false) {
    std::vector<uint8_t> stream = image;
    uint32_t crc = CRCCCITT8bit(image.data(), uint32_t(image.size()), 0xFFFFFFFFu, 0);
    if (corrupt_crc) crc ^= 1;
    // The checksum follows the image low byte first and counts towards the total size that each
    // block announces.
    for (int i = 0; i < 4; i++) stream.push_back(uint8_t(crc >> (8 * i)));
    // 0x20 opens the transfer and must precede the blocks. The closing 0x10 is left to the caller,
    // so that a test can capture its console output separately.
    run(command(0x20, 0, {}));
    for (size_t at = 0; at < stream.size(); at += n) {
      // The last block may be shorter: 3000 image bytes plus 4 checksum bytes in blocks of 150
      // make 20 full blocks and one of 4, which holds just the checksum.
      const size_t len = std::min(n, stream.size() - at);
      run(command(0x08, uint32_t(stream.size()),
                  std::vector<uint8_t>(stream.begin() + long(at), stream.begin() + long(at + len))));
    }
  }
};

TEST_F(LibraryUpdate, OtherCopyRuleAndSlotFile) {
  struct Case {
    const char* slot;  // nullptr: no slot file
    const char* target;
  } cases[] = {{nullptr, "/iot/lib/libIotSvrEx.so"},
               {"/iot/lib/libIotSvrEx.so", "/iot/lib/libIotSvr.so"},
               {"/iot/lib/libIotSvr.so\n", "/iot/lib/libIotSvrEx.so"},
               {"/iot/", "/iot/lib/libIotSvrEx.so"}};  // 5 bytes count as missing
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slot ? c.slot : "none");
    // Clears the slot file of the previous case; without this the nullptr case could read a
    // leftover.
    system_remove_file("/iot/conf/libiot.ini");
    if (c.slot) testroot::write_file("/iot/conf/libiot.ini", c.slot);
    char out[64];
    iot_update::other_copy(out, sizeof out);
    EXPECT_STREQ(out, c.target);
  }
  ASSERT_EQ(set_so_libiot("/iot/lib/libIotSvrEx.so"), 1);
  EXPECT_EQ(testroot::read_file("/iot/conf/libiot.ini"), "/iot/lib/libIotSvrEx.so");
  char got[65];
  ASSERT_EQ(get_so_libiot(got), 1);
  EXPECT_STREQ(got, "/iot/lib/libIotSvrEx.so");
}

TEST_F(LibraryUpdate, ElfCheckOfANewCopy) {
  const std::string lib = self_library();
  if (access(lib.c_str(), R_OK) != 0) GTEST_SKIP() << "no library build at " << lib;
  std::string bytes;
  {
    FILE* fp = fopen(lib.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0) bytes.append(buf, n);
    fclose(fp);
  }
  testroot::write_file("/good.so", bytes);
  EXPECT_EQ(check_library_image("/good.so"), 1);
  std::string other_arch = bytes;
  // Bytes 18 and 19 of an ELF header hold the machine type, low byte first here.
  other_arch[18] = char(40);  // EM_ARM on this machine, or x86 on an ARM one
  other_arch[19] = 0;
  // On a library that is already ARM, 40 would change nothing, so 62 (x86-64) is used to keep the
  // two different.
  if (bytes[18] == 40) other_arch[18] = 62;
  // The first 4096 bytes keep the ELF header intact, so the check has to notice that the rest of
  // the file is gone.
  std::string truncated = bytes.substr(0, 4096);
  std::string renamed = bytes;
  const size_t at = renamed.find("call_iotmain");
  ASSERT_NE(at, std::string::npos);
  // One letter is overwritten in place: the size and all offsets stay valid, and just the name of
  // the entry point no longer matches.
  renamed[at] = 'x';
  const std::pair<const char*, std::string> bad[] = {
      {"text", "not a library"}, {"other machine", other_arch}, {"truncated", truncated},
      {"no entry", renamed}};
  for (const auto& b : bad) {
    SCOPED_TRACE(b.first);
    testroot::write_file("/bad.so", b.second);
    EXPECT_EQ(check_library_image("/bad.so"), 0);
  }
}

TEST_F(LibraryUpdate, BlocksAnswersAndInstall) {
  // 2048 bytes in blocks of 512: the image buffer takes them, answers come per 2048 bytes.
  const std::string lib = self_library();
  if (access(lib.c_str(), R_OK) != 0) GTEST_SKIP() << "no library build";
  testroot::write_file("/iot/conf/libiot.ini", "/iot/lib/libIotSvr.so");
  std::vector<uint8_t> image;
  {
    FILE* fp = fopen(lib.c_str(), "rb");
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0) image.insert(image.end(), buf, buf + n);
    fclose(fp);
  }
  // The 4 checksum bytes share the image buffer with the library, so they count against its limit.
  if (image.size() + 4 > iot_update::kFirmwareImageMax) GTEST_SKIP() << "library over 1 MiB";
  {
    // The inner scope ends this capture before the next one starts.
    StdoutCapture bad;
    send(image, 200, true);  // a bad checksum first: result 8, nothing changes
    run(command(0x10, 0, {}));
    EXPECT_NE(bad.str().find("## FirmWareCRC check failed"), std::string::npos);
  }
  EXPECT_FALSE(testroot::exists("/iot/lib/libIotSvrEx.so"));
  EXPECT_EQ(testroot::read_file("/iot/conf/libiot.ini"), "/iot/lib/libIotSvr.so");
  StdoutCapture out;
  // The same image again with a correct checksum; its opening 0x20 starts afresh after the failed
  // attempt.
  send(image, 200);
  run(command(0x10, 0, {}));
  const std::string text = out.str();
  EXPECT_NE(text.find("## FirmWareCRC OK"), std::string::npos);
  EXPECT_EQ(testroot::read_file("/iot/conf/libiot.ini"), "/iot/lib/libIotSvrEx.so");
  // The installed file equals the image alone, without the 4 checksum bytes that travelled behind
  // it.
  EXPECT_EQ(testroot::read_file("/iot/lib/libIotSvrEx.so"), std::string(image.begin(), image.end()));
}

// A matching checksum proves the transfer, not the content: 3000 bytes of 0x5A pass the first
// check, yet the slot file must stay as it was and no new copy may remain.
TEST_F(LibraryUpdate, ValidCrcButNotALibraryLeavesTheSlot) {
  testroot::write_file("/iot/conf/libiot.ini", "/iot/lib/libIotSvr.so");
  send(std::vector<uint8_t>(3000, 0x5A), 150);
  StdoutCapture out;
  run(command(0x10, 0, {}));
  EXPECT_NE(out.str().find("## FirmWareCRC OK"), std::string::npos);
  EXPECT_EQ(testroot::read_file("/iot/conf/libiot.ini"), "/iot/lib/libIotSvr.so");
  EXPECT_FALSE(testroot::exists("/iot/lib/libIotSvrEx.so"));
}

TEST_F(LibraryUpdate, PartialFilesOfAnInterruptedUpdateAreRemovedAtStart) {
  // A download or a slot switch cut by a power loss leaves its fresh file beside the copies;
  // the copies and the slot file themselves stay.
  const char* partial[] = {"/iot/lib/libIotSvr.so.new", "/iot/lib/libIotSvrEx.so.new",
                           "/iot/conf/libiot.ini.new"};
  const char* kept[] = {"/iot/lib/libIotSvr.so", "/iot/lib/libIotSvrEx.so",
                        "/iot/conf/libiot.ini"};
  for (const char* f : partial) testroot::write_file(f, "\x7f" "ELF half");
  for (const char* f : kept) testroot::write_file(f, f);
  StdoutCapture out;
  iot_update::remove_partial_copies();
  for (const char* f : partial) EXPECT_FALSE(testroot::exists(f)) << f;
  for (const char* f : kept) EXPECT_EQ(testroot::read_file(f), f);
  EXPECT_NE(out.str().find("libIotSvrEx.so.new of an interrupted update removed"),
            std::string::npos) << out.str();
  // A slot switch after a cut one: the left-over fresh file does not stand in its way.
  testroot::write_file("/iot/conf/libiot.ini.new", "/iot/lib/libIotSvr");
  ASSERT_EQ(set_so_libiot("/iot/lib/libIotSvrEx.so"), 1);
  EXPECT_EQ(testroot::read_file("/iot/conf/libiot.ini"), "/iot/lib/libIotSvrEx.so");
  EXPECT_FALSE(testroot::exists("/iot/conf/libiot.ini.new"));
}

TEST_F(LibraryUpdate, DataBeyondTheBufferIsRefusedAndTheBufferKept) {
  run(command(0x20, 0, {}));
  iot_update::firmware_info_t* fw = iot_update::get_firmware_info();
  fw->received = iot_update::kFirmwareImageMax - 100;
  fw->image[fw->received - 1] = 0x77;
  StdoutCapture out;
  run(command(0x08, 5000, std::vector<uint8_t>(200, 1)));
  EXPECT_EQ(fw->received, iot_update::kFirmwareImageMax - 100);
  EXPECT_EQ(fw->image[fw->received - 1], 0x77);
  EXPECT_NE(out.str().find("refused"), std::string::npos);
  // A block length that runs past the frame is refused too.
  std::vector<uint8_t> f = command(0x08, 5000, std::vector<uint8_t>(20, 1));
  f[12] = 200;
  iot_link::seal_frame(f.data(), int32_t(f.size()));
  run(f);
  EXPECT_EQ(fw->received, iot_update::kFirmwareImageMax - 100);
}

}  // namespace
