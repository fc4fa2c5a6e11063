// System services: command status rules, restarts, the disk check, file helpers and tag files,
// digests, boot versions, power reasons, uptime and the process look-up.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "iot_api.h"
#include "platform/platform.h"
#include "testroot.h"

namespace {

// Checks the system services against a private file tree: testroot maps paths such as /iot/conf/x
// to host files, which a test writes before calling a service and inspects afterwards. Some
// services run shell commands, and link_tools puts the host's tools into the tree's /bin for tests
// that need them, taking /usr/bin first and /bin otherwise. Results are judged by return value, by
// file content and by the text caught with StdoutCapture. Tests that depend on time set
// IOT_TIME_SCALE and then call plat_reset_for_tests. The death tests run last and expect the
// process itself to end.
void link_tools() {
  testroot::mkdirs("/bin");
  for (const char* t : {"cat", "awk", "grep", "ps", "rm", "sleep", "head"}) {
    std::string dst = testroot::host_path(std::string("/bin/") + t);
    std::string src = std::string("/usr/bin/") + t;
    if (access(src.c_str(), X_OK) != 0) src = std::string("/bin/") + t;
    symlink(src.c_str(), dst.c_str());
  }
}

TEST(System, CommandStatusRules) {
  // The printed status is the raw wait status: an exit code sits in the high byte, so exit 1 gives
  // 256, while a killing signal appears as its own number, 9 for kill -9. The judged result is 1
  // for exit 0 and 0 for the failures listed.
  struct Case {
    const char* cmd;
    int32_t judged;
    const char* line;  // printed on failure
  } cases[] = {
      {"exit 0", 1, nullptr},
      {"exit 1", 0, "shell cmd fail, cmd:exit 1,status:256\n"},
      {"kill -9 $$", 0, "shell cmd fail, cmd:kill -9 $$,status:9\n"},
      {"cat ../x", 0, "exec_cmd fail, cmd:cat ../x,ret:-1\n"},  // refused before it runs
  };
  for (const auto& c : cases) {
    StdoutCapture cap;
    EXPECT_EQ(execute_cmd_ignore_output(c.cmd), c.judged) << c.cmd;
    std::string out = cap.str();
    if (c.line) {
      EXPECT_NE(out.find(c.line), std::string::npos) << out;
    }
  }
  int32_t status = -1;
  // execute_cmd returns 0 because the command ran, although it failed; the outcome is in status, 3
  // << 8 = 768. A null command gives -1.
  EXPECT_EQ(execute_cmd("exit 3", &status, nullptr, 0), 0);
  EXPECT_EQ(status, 3 << 8);
  EXPECT_EQ(execute_cmd(nullptr, &status, nullptr, 0), -1);
}

TEST(System, OutputIsCutToTheBuffer) {
  char out[16];
  // The filler makes a missing terminator show up, as the string would then run on into the z
  // bytes. Of 16 bytes, 15 hold text and the last holds the terminator; the cut still counts as
  // success.
  memset(out, 'z', sizeof out);
  EXPECT_EQ(execute_cmd_with_output("echo 0123456789abcdefghij", out, 16), 1);
  EXPECT_EQ(std::string(out), "0123456789abcde");
  // a command with a lot of output does not hang the caller
  link_tools();
  char small[8];
  // This writes 20000 lines of 11 bytes, 220000 bytes in all, more than a default Linux pipe holds
  // (64 KiB). If the caller stopped reading once its 8 bytes were full, the command would block
  // and the caller would wait for it without end.
  execute_cmd_with_output("i=0; while [ $i -lt 20000 ]; do echo 0123456789; i=$((i+1)); done",
                          small, sizeof small);
  EXPECT_EQ(std::string(small), "0123456");
}

TEST(System, CommandWithMoreOutputThanTheBufferSucceeds) {
  // The command goes on writing after the buffer is full; it must not die of a closed pipe.
  link_tools();
  const char* big = "i=0; while [ $i -lt 3000 ]; do echo 0123456789; i=$((i+1)); done; exit 0";
  struct Case {
    char* out;
    int32_t size;
  };
  char small[8];
  char one[1];
  // The three cases are a buffer with room for 7 characters, one with room for nothing but the
  // terminator, and no buffer. Death by SIGPIPE would show as a non-zero status, so status 0
  // proves that the command reached its exit 0.
  for (Case c : {Case{small, int32_t(sizeof small)}, Case{one, 1}, Case{nullptr, 0}}) {
    int32_t status = -1;
    EXPECT_EQ(execute_cmd(big, &status, c.out, c.size), 0) << c.size;
    EXPECT_EQ(status, 0) << c.size;
  }
  EXPECT_EQ(std::string(small), "0123456");
  EXPECT_EQ(execute_cmd_with_output(big, small, sizeof small), 1);
  EXPECT_EQ(execute_cmd_ignore_output(big), 1);
}

TEST(System, DiskCheckEverySixtyFirstCall) {
  // Sixty calls must stay silent. The report then comes from a direct call of check_disk_statfs,
  // and the check_root_disk call after it must be silent again.
  for (int i = 0; i < 60; i++) {
    StdoutCapture cap;
    check_root_disk();
    ASSERT_EQ(cap.str(), "") << i;
  }
  StdoutCapture cap;
  check_disk_statfs();
  std::string out = cap.str();
  // rfind with position 0 tests whether the output starts with this text. The sizes depend on the
  // host's disk, so the test compares them with each other and not with fixed values.
  EXPECT_EQ(out.rfind("+++ check_root_disk: ", 0), 0u) << out;
  EXPECT_NE(out.find(" / 5242880\n"), std::string::npos) << out;
  EXPECT_GT(get_free_size(), 0u);
  EXPECT_GE(get_rom_size(), get_free_size());
  StdoutCapture again;
  check_root_disk();  // the count started again
  EXPECT_EQ(again.str(), "");
}

TEST(System, FileHelpers) {
  EXPECT_EQ(check_file_exist("/iot/conf/x"), 0);
  EXPECT_EQ(check_file_empty("/iot/conf/x"), -1);
  EXPECT_EQ(check_file_empty(nullptr), 0);
  testroot::mkdirs("/iot/conf");
  EXPECT_EQ(set_file_buf("/iot/conf/x", "%s-%d", "v", 3), 1);
  EXPECT_EQ(check_file_exist("/iot/conf/x"), 1);
  EXPECT_EQ(check_file_empty("/iot/conf/x"), 1);
  char buf[16] = {0};
  EXPECT_EQ(get_file_buf("/iot/conf/x", buf, sizeof buf), 3);
  EXPECT_STREQ(buf, "v-3");
  EXPECT_EQ(get_file_buf("/iot/conf", buf, sizeof buf), 0);  // a directory: nothing read
  EXPECT_EQ(get_file_buf("/iot/conf/x", nullptr, 4), 0);
  EXPECT_EQ(set_file_buf("/no/such/dir/x", "%d", 1), 0);
  // A long text is written whole, and a shorter one after it replaces it whole.
  const std::string long_text(300, 'L');
  EXPECT_EQ(set_file_buf("/iot/conf/x", "%s", long_text.c_str()), 1);
  EXPECT_EQ(testroot::read_file("/iot/conf/x"), long_text);
  EXPECT_EQ(set_file_buf("/iot/conf/x", "%s-%d", "v", 3), 1);
  EXPECT_EQ(testroot::read_file("/iot/conf/x"), "v-3");
  StdoutCapture cap;
  EXPECT_EQ(system_remove_file("/iot/conf/x"), 1);
  EXPECT_EQ(remove_file("/iot/conf/x"), 0);
  std::string out = cap.str();
  EXPECT_NE(out.find("/iot/conf/x delete OK!\n"), std::string::npos);
  EXPECT_NE(out.find(":/iot/conf/x does not exist!\n"), std::string::npos);
}

TEST(System, TagFiles) {
  testroot::mkdirs("/iot/conf");
  struct Tag {
    int32_t (*set)(int32_t);
    int32_t (*get)(void);
    const char* path;
  } tags[] = {{set_led_status, get_led_status, "/iot/conf/led.tag"},
              {set_foc_status, get_foc_status, "/iot/conf/foc.tag"},
              {set_bottom_led_status, get_bottom_led_status, "/iot/conf/btnled.tag"}};
  for (const auto& t : tags) {
    EXPECT_EQ(t.get(), 0) << t.path;  // missing
    // The flag is stored as 0 or 1, not as the number passed in: 7 is written as 1 and reads back
    // as 1.
    t.set(7);
    EXPECT_EQ(testroot::read_file(t.path), "1");
    EXPECT_EQ(t.get(), 1);
    t.set(0);
    EXPECT_EQ(t.get(), 0);
  }
  testroot::write_file("/media/ram/iotdebug.ini", "12\n");
  // Unlike the tags, this value is returned as the number in the file, 12 here; an empty file
  // gives 0.
  EXPECT_EQ(get_modem_ftm_mode(), 12);
  testroot::write_file("/media/ram/iotdebug.ini", "");
  EXPECT_EQ(get_modem_ftm_mode(), 0);
}

// The tag files and the USB mode file are replaced whole through a temporary file and a
// rename: a reader that has the old file open keeps the old content, a failed replacement leaves
// the old file as it was, and nothing temporary stays behind.
TEST(System, StateFilesAreReplacedWhole) {
  testroot::mkdirs("/iot/conf");
  testroot::mkdirs("/etc");
  struct File {
    int32_t (*set)(int32_t);
    const char* path;
    int32_t old_flag, new_flag;
    const char *old_text, *new_text;
  } files[] = {{set_led_status, "/iot/conf/led.tag", 0, 1, "0", "1"},
               {set_foc_status, "/iot/conf/foc.tag", 1, 0, "1", "0"},
               {set_bottom_led_status, "/iot/conf/btnled.tag", 0, 1, "0", "1"},
               {set_usb_debugauth, "/etc/mode.cfg", 1, 0, "9", "12"}};
  for (const auto& f : files) {
    SCOPED_TRACE(f.path);
    // Sets a known old state, so that the next call is a real change. The USB file goes from one
    // character to two, the others keep their length.
    ASSERT_EQ(f.set(f.old_flag), 1);
    std::string host = testroot::host_path(f.path);
    // fopen reads nothing yet; the fread comes after the replacement. The old text can still be
    // read because rename gives the name to a new file while this handle keeps the old one.
    // Writing in place would show the new text here.
    FILE* before = fopen(host.c_str(), "r");
    ASSERT_NE(before, nullptr);
    ASSERT_EQ(f.set(f.new_flag), 1);
    EXPECT_EQ(testroot::read_file(f.path), f.new_text);
    char old_seen[8] = {0};
    fread(old_seen, 1, sizeof old_seen - 1, before);
    fclose(before);
    EXPECT_STREQ(old_seen, f.old_text);
    struct stat st;
    ASSERT_EQ(stat(host.c_str(), &st), 0);
    // 0044 is read permission for group and others; a temporary file created with mode 0600 would
    // lose it through the rename.
    EXPECT_EQ(st.st_mode & 0044, 0044u);  // still readable by the tools that read it
    EXPECT_FALSE(testroot::exists(std::string(f.path) + ".tmp"));
    // A replacement that cannot be written changes nothing.
    ASSERT_EQ(mkdir((host + ".tmp").c_str(), 0755), 0);
    EXPECT_EQ(f.set(f.old_flag), 0);
    EXPECT_EQ(testroot::read_file(f.path), f.new_text);
    rmdir((host + ".tmp").c_str());
  }
}

TEST(System, FileDigests) {
  testroot::write_file("/iot/conf/abc", "abc");
  uint8_t digest[16];
  ASSERT_EQ(get_file_md5("/iot/conf/abc", digest), 1);
  char hex[33];
  decode_16to32(digest, hex);
  // The terminator is set here because the test does not count on decode_16to32 to write one after
  // the 32 digits. compute_file_md5 gets no such help: its text is compared as it comes.
  hex[32] = 0;
  EXPECT_STREQ(hex, "900150983cd24fb0d6963f7d28e17f72");
  char out[33];
  ASSERT_EQ(compute_file_md5("/iot/conf/abc", out), 1);
  EXPECT_STREQ(out, "900150983cd24fb0d6963f7d28e17f72");
  // a file over many 128-byte reads
  testroot::write_file("/iot/conf/big", std::string(1000, 'a'));
  // 1000 bytes are seven reads of 128 and a last one of 104, so a digest that took in stale bytes
  // from the short read would differ.
  ASSERT_EQ(compute_file_md5("/iot/conf/big", out), 1);
  EXPECT_STREQ(out, "cabe45dcc9ae5b66ba86600cca6b8ba8");
  EXPECT_EQ(get_file_md5("/iot/conf/none", digest), 0);
  StdoutCapture cap;
  EXPECT_EQ(compute_file_md5("/iot/conf/none", out), 0);
  EXPECT_EQ(cap.str(), "open error");
}

TEST(System, HexPacking) {
  uint8_t raw[16];
  encode_32to16("0aff00112233445566778899aabbccdd", raw);
  EXPECT_EQ(raw[0], 0x0a);
  EXPECT_EQ(raw[1], 0xff);
  EXPECT_EQ(raw[15], 0xdd);
  char back[33] = {0};
  decode_16to32(raw, back);
  EXPECT_EQ(std::string(back, 4), "0aff");
  EXPECT_STREQ(back, "0aff00112233445566778899aabbccdd");
  uint8_t keep[16];
  memset(keep, 0xEE, sizeof keep);
  // Two digits fill one byte. The 0xEE filler shows that the next byte of the output was left
  // alone.
  encode_32to16("0a", keep);  // a short text stops at its end
  EXPECT_EQ(keep[0], 0x0a);
  EXPECT_EQ(keep[1], 0xEE);
}

TEST(System, BootVersion) {
  struct Case {
    const char* content;  // nullptr: no file
    const char* text;
  } cases[] = {
      {nullptr, "DX410-V0000-20190909"},
      {"abcd\n", "DX410-V0000-20190909"},  // 10 bytes or fewer
      {"DX413-V1234-2023\r\n", "DX413-V1234-2023"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "ABCDEFGHIJKLMNOPQRSTUVW"},  // stays terminated
  };
  for (const auto& c : cases) {
    // Removes the file of the previous case, so that the first case meets no file whatever ran
    // before.
    unlink(testroot::host_path("/proc/boot_version").c_str());
    if (c.content) testroot::write_file("/proc/boot_version", c.content);
    char buf[24];
    memset(buf, 'q', sizeof buf);
    // The result is the text's length. Of the 24 bytes one is for the terminator, so 26 letters
    // are cut to 23, A to W. The CR and LF at the end of a version are dropped, and the 5 bytes of
    // abcd with its newline are too few and give the default.
    EXPECT_EQ(get_bootversion(buf), int32_t(strlen(c.text)));
    EXPECT_STREQ(buf, c.text);
  }
  EXPECT_EQ(get_bootversion(nullptr), 0);
}

TEST(System, SecondaryBootLoaderVersion) {
  char buf[32];
  EXPECT_EQ(get_sblversion(buf), 0);  // no device
  const uint8_t fp[16] = {0x38, 0x67, 0x08, 0x72, 0xe6, 0xf8, 0xbb, 0xfa,
                          0x00, 0x23, 0xf7, 0x3c, 0xad, 0x72, 0x97, 0xe4};
  // The image reaches 32 bytes past offset 14392, where the 16 compared bytes start. A full match
  // gives the V1 text; changing one byte gives V0.
  std::string img(14392 + 32, '\0');
  memcpy(&img[14392], fp, 16);
  testroot::write_file("/dev/mtd0", img);
  EXPECT_EQ(get_sblversion(buf), 20);
  EXPECT_STREQ(buf, "DX410-sblV1-20211220");
  img[14392] = 0;
  testroot::write_file("/dev/mtd0", img);
  get_sblversion(buf);
  EXPECT_STREQ(buf, "DX410-sblV0-20190909");
  // Cut at 14400, the image holds just 8 of the 16 bytes, and the result is 0 instead of the V0
  // text.
  testroot::write_file("/dev/mtd0", img.substr(0, 14400));
  EXPECT_EQ(get_sblversion(buf), 0);
}

TEST(System, PowerReasons) {
  const std::string dir = "/sys/bus/spmi/drivers/qcom,qpnp-power-on/";
  // A missing file gives -1 and an empty one 0, so callers can tell the two apart.
  EXPECT_EQ(check_on_reson(), -1);
  testroot::write_file(dir + "on_reason", "34\n");
  testroot::write_file(dir + "off_reason", "");
  EXPECT_EQ(check_on_reson(), 34);
  EXPECT_EQ(check_off_reson(), 0);
}

TEST(System, UptimeAndRebootFlag) {
  link_tools();
  setenv("IOT_TIME_SCALE", "1000", 1);
  plat_reset_for_tests();
  // At scale 1000 this takes about 5 ms of real time. The checks ask for 4 and not 5, which leaves
  // a second for rounding to whole seconds.
  plat_sleep(5);
  int64_t up = -1;
  ASSERT_EQ(get_system_uptime(&up), 1);
  EXPECT_GE(up, 4);
  EXPECT_EQ(set_reboot_flag(), 1);
  EXPECT_EQ(sys_reboot_flag, 1);
  EXPECT_GE(up_time, 4);
  // Returns to the normal scale so that the tests that follow do not run a thousand times faster.
  unsetenv("IOT_TIME_SCALE");
  plat_reset_for_tests();
}

TEST(System, UptimeFailsWithoutTools) {
  int64_t up = -1;
  // link_tools must not be called here, and links made by earlier tests must be gone.
  // set_reboot_flag then reports failure too.
  EXPECT_EQ(get_system_uptime(&up), 0);  // no R/bin/cat: the pipeline fails
  EXPECT_EQ(set_reboot_flag(), 0);
}

TEST(System, ProcessLookUpTakesOnlyAPlainName) {
  link_tools();
  EXPECT_EQ(get_process_id("init"), 1);
  testroot::mkdirs("/iot/conf");
  testroot::write_file("/iot/conf/victim", "x");
  // rm is among the linked tools, so a name that reached the shell as a command could delete the
  // file. The 0 results and the surviving file together show that it was not run.
  EXPECT_EQ(get_process_id("x; rm -f /iot/conf/victim"), 0);
  EXPECT_EQ(get_process_id("$(rm -f /iot/conf/victim)"), 0);
  EXPECT_EQ(get_process_id(nullptr), 0);
  EXPECT_TRUE(testroot::exists("/iot/conf/victim"));
}

TEST(SystemDeathTest, ReloadEndsWithStatusZero) {
  // Set before EXPECT_EXIT, so that the child process inherits the scale. The 60 s sleep then
  // lasts about 1.2 s and gives the exit time to happen; if the statement returned instead, the
  // death test would fail.
  setenv("IOT_TIME_SCALE", "50", 1);
  plat_reset_for_tests();
  EXPECT_EXIT(
      {
        reload_app();
        plat_sleep(60);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SystemDeathTest, RebootWithoutDelayVariant) {
  // Works like the reload test, but expects kPlatRebootStatus, the exit status by which a reboot
  // is told from a reload's 0.
  setenv("IOT_TIME_SCALE", "50", 1);
  plat_reset_for_tests();
  EXPECT_EXIT(
      {
        reboot_sys();
        plat_sleep(60);
      },
      ::testing::ExitedWithCode(kPlatRebootStatus), "");
}

}  // namespace
