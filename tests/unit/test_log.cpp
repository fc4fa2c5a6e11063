// Logging: level filter and tags, the day-by-day tree by the box's clock, hex dump layouts, the
// SDK callback logger and the two retention rules.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "iot_api.h"
#include "platform/platform.h"
#include "testroot.h"

namespace {

// Checks the loggers by exact text: a case sets the box's clock, chooses level and destination,
// makes a call, then compares captured stdout or the file under /iot/log. mLogInit and
// iot_log_init configure two separate loggers, for mlog and halvo_log, which share the same hour
// file. The retention cases lay out day directories by hand and run the cleaners on them. Cases
// that never call set_clock rely on starting in 1970 or on code that ignores the date, so clock
// state must not leak between cases.
void set_clock(time_t t) {
  struct timeval tv = {t, 0};
  ASSERT_EQ(plat_settimeofday(&tv), 0);
}

constexpr time_t k20261218_103000 = 1797589800;  // 2026-12-18 10:30:00 UTC

// Builds the expected directory name apart from the code under test. tm_year counts from 1900 and
// tm_mon from 0, hence the two corrections. It uses UTC, so the names agree only while the box's
// local time is UTC too.
std::string day_dir_of(time_t t) {
  struct tm tmv;
  gmtime_r(&t, &tmv);
  char buf[64];
  snprintf(buf, sizeof buf, "/iot/log/%04d%02d%02d", tmv.tm_year + 1900, tmv.tm_mon + 1,
           tmv.tm_mday);
  return buf;
}

// A message passes when its level is at or below the threshold: with threshold 2, level 2 returns
// 1 and level 3 returns 0. Level 4 has no name of its own, so its prefix is the bare "IOT-".
TEST(Log, LevelThresholdAndTypes) {
  struct Case {
    uint32_t threshold;
    int32_t type;
    uint32_t level;
    int32_t result;
    const char* console;
  } cases[] = {
      {2, 1, 3, 0, ""},                       // above the threshold
      {2, 0, 0, 0, ""},                       // type 0: off
      {2, 1, 0, 1, "IOT-ERROR-"},             // console
      {2, 7, 1, 1, "IOT-DEBUG-"},             // any type but 0 and 2 is the console
      {2, 1, 2, 1, "IOT-TRACE-"},
      {5, 1, 4, 1, "IOT-"},
      {0xFFFFFFFFu, 1, 0xFFFFFFF0u, 1, "IOT-"},  // unsigned comparison
  };
  for (const auto& c : cases) {
    // Set before the capture starts, so that only the output of mlog itself reaches the comparison
    // with the empty string.
    mLogInit(c.threshold, c.type);
    StdoutCapture cap;
    EXPECT_EQ(mlog(c.level, "hello %d\n", 42), c.result) << c.level;
    std::string out = cap.str();
    if (c.result) {
      // rfind with position 0 can match only at the start, which makes it a starts-with test.
      EXPECT_EQ(out.rfind(c.console, 0), 0u) << out;
      EXPECT_NE(out.find("- hello 42\n"), std::string::npos) << out;
    } else {
      EXPECT_EQ(out, "");
    }
  }
  EXPECT_FALSE(testroot::exists("/iot/log"));  // the console creates no file
}

// The two calls report success differently: mlog returns 1 and halvo_log returns 0. The prefixes
// hold the exact second, so both messages must be written before the clock leaves 1797589800.
TEST(Log, FileModeWritesTheHourFileOfTheBoxClock) {
  set_clock(k20261218_103000);
  mLogInit(2, 2);
  iot_log_init(2, 2);
  StdoutCapture cap;
  EXPECT_EQ(mlog(1, "%s/%d--first\n", "f", 1), 1);
  EXPECT_EQ(halvo_log(0, "sdk line\n"), 0);
  EXPECT_EQ(cap.str(), "");  // no echo to the console
  std::string text = testroot::read_file("/iot/log/20261218/10.log");
  EXPECT_EQ(text.rfind("IOT-DEBUG-1797589800- f/1--first\n", 0), 0u) << text;
  EXPECT_NE(text.find("SDK-ERROR-1797589800- sdk line\n"), std::string::npos) << text;
}

// Deliberately sets no clock. The expected 00.log also needs the message to fall within the first
// hour of 1970.
TEST(Log, AFreshBoxLogsUnder1970) {
  mLogInit(2, 2);
  EXPECT_EQ(mlog(1, "early\n"), 1);
  EXPECT_TRUE(testroot::exists("/iot/log/19700101/00.log"));
}

TEST(Log, FirstMessageAfterMidnightStartsANewDay) {
  set_clock(1797638399);  // 2026-12-18 23:59:59
  mLogInit(2, 2);
  mlog(1, "before\n");
  // Starting at 23:59:59, 1200 ms leads to about 00:00:00.2 of the next day; a pause under one
  // second could leave both messages in 23.log.
  plat_sleep_ms(1200);
  mlog(1, "after\n");
  EXPECT_TRUE(testroot::exists("/iot/log/20261218/23.log"));
  EXPECT_NE(testroot::read_file("/iot/log/20261219/00.log").find("after"), std::string::npos);
}

// The plain file takes the directory's name, so the hour file cannot be created beneath it. Level
// 0 passes the threshold of 2, so the 0 results come from the failed open and not from the filter.
TEST(Log, UnopenableHourFileDropsTheMessage) {
  set_clock(k20261218_103000);
  testroot::write_file("/iot/log/20261218", "a plain file where the day directory should be");
  mLogInit(2, 2);
  EXPECT_EQ(mlog(0, "lost\n"), 0);
  EXPECT_EQ(mlogHex(0, reinterpret_cast<const uint8_t*>("ab"), 2), 0);
}

// Each byte equals its index, so a misplaced or skipped byte shows up in the dump.
std::vector<uint8_t> bytes(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(i);
  return v;
}

TEST(Log, HexDumpLayouts) {
  set_clock(k20261218_103000);
  auto b16 = bytes(16);
  mLogInit(2, 2);
  ASSERT_EQ(mlogHex(1, b16.data(), 16), 1);
  // The whole file is compared, so the dump must be the first thing written in that hour. The file
  // layout has a shorter rule than the console one, a wider gap after the eighth byte, and an
  // empty line after the full row.
  EXPECT_EQ(testroot::read_file("/iot/log/20261218/10.log"),
            "-------------------------------\r\n"
            "00 01 02 03 04 05 06 07   08 09 0a 0b 0c 0d 0e 0f   \r\n\r\n"
            "-------------------------------\r\n");

  mLogInit(2, 1);
  auto b3 = bytes(3);
  {
    StdoutCapture cap;
    mlogHex(1, b3.data(), 3);
    EXPECT_EQ(cap.str(),
              "-----------------------------------\r\n00 01 02 \r\n"
              "-----------------------------------\r\n");
  }
  {
    StdoutCapture cap;
    // The title line carries the epoch second, so everything since set_clock must finish within
    // that same second.
    dhex("frame", b3.data(), 3);
    EXPECT_EQ(cap.str(),
              "\r\n-[1797589800l[----------frame------------------------\r\n00 01 02 \r\n"
              "-----------------------------------\r\n");
  }
  {
    StdoutCapture cap;
    // With a length of zero the title and rule are still printed around an empty line, and a null
    // pointer is accepted.
    display_hex("img", nullptr, 0);
    EXPECT_EQ(cap.str(),
              "\r\n-----------img------------------------\r\n\r\n"
              "-----------------------------------\r\n");
  }
  {
    iot_log_init(2, 1);
    // Nine bytes is the shortest dump that shows the gap after the eighth; this layout's gap is
    // one space wider than that of mlogHex.
    auto b9 = bytes(9);
    StdoutCapture cap;
    EXPECT_EQ(halvo_logHex(1, b9.data(), 9), 0);
    EXPECT_EQ(cap.str(),
              "\r\n-----------------------------------\r\n"
              "00 01 02 03 04 05 06 07    08 \r\n"
              "-----------------------------------\r\n");
  }
}

TEST(Log, ConsoleTimeStamps) {
  set_clock(k20261218_103000);
  StdoutCapture cap;
  dmsg("x%d\n", 1);
  display_msg("y\n");
  std::string out = cap.str();
  // The match stops at the dot because the fraction of the second varies from run to run.
  EXPECT_EQ(out.rfind("12/18 10:30:00.", 0), 0u) << out;
  EXPECT_NE(out.find("- x1\n"), std::string::npos);
  EXPECT_NE(out.find(": y\n"), std::string::npos);
}

// Global because the callback is a plain function with no context argument. Each entry copies the
// line, so it does not depend on the logger's buffer afterwards.
std::vector<std::pair<int, std::string>> g_kx_lines;
void kx_cb(KX_OL_LOG_LEVEL level, char* line) { g_kx_lines.emplace_back(int(level), line); }

// The order matters: the first call must run before a callback is registered, and the later checks
// count on the dropped messages leaving no entry.
TEST(Log, SdkCallbackLogger) {
  kx_ol_log(KX_OL_LOG_ERROR, "a/b.c", "f", 1, "dropped: no callback");
  EXPECT_TRUE(g_kx_lines.empty());
  KX_OL_Liblog_Level_Set(KX_OL_LOG_ERROR, kx_cb);
  kx_ol_log(KX_OL_LOG_DEBUG, "src/kx_nw.c", "fn", 7, "not enabled");
  EXPECT_TRUE(g_kx_lines.empty());
  kx_ol_log(KX_OL_LOG_ERROR, "src/sdk\\kx_nw.c", "KX_NW_GetRegState", 7, "failed %d", -1);
  ASSERT_EQ(g_kx_lines.size(), 1u);
  EXPECT_EQ(g_kx_lines[0].first, 15);
  EXPECT_EQ(g_kx_lines[0].second, "[kx_nw.c]KX_NW_GetRegState|007::failed -1\n");
  std::string huge(3000, 'x');
  // The result is cut to 1024 characters with its newline kept: the prefix "[]f|1234::" takes 10
  // and the newline 1, leaving 1013 of the 3000 x's.
  kx_ol_log(KX_OL_LOG_ERROR, nullptr, "f", 1234, "%s", huge.c_str());
  ASSERT_EQ(g_kx_lines.size(), 2u);
  EXPECT_EQ(g_kx_lines[1].second.size(), 1024u);
  EXPECT_EQ(g_kx_lines[1].second.rfind("[]f|1234::x", 0), 0u);
  EXPECT_EQ(g_kx_lines[1].second.back(), '\n');
  EXPECT_STREQ(get_shortname(nullptr), "");
}

// With today at 20261218, the directories 20261218 to 20261215 stay while 20261214 and 20261213
// go. A directory with another name goes too, but a plain file beside them stays. File mode is
// needed because the cleaner's own messages are looked up in today's log.
TEST(Log, RetentionKeepsTodayAndThreeDaysBefore) {
  set_clock(k20261218_103000);
  for (int d = 0; d < 6; d++) testroot::write_file(day_dir_of(k20261218_103000 - d * 86400) + "/01.log", "x");
  testroot::write_file("/iot/log/backup/a.log", "x");
  testroot::write_file("/iot/log/iot_seg.txt", "crash");
  mLogInit(2, 2);
  StdoutCapture cap;
  clean_dir_log();
  cap.str();
  for (int d = 0; d < 4; d++)
    EXPECT_TRUE(testroot::exists(day_dir_of(k20261218_103000 - d * 86400))) << d;
  EXPECT_FALSE(testroot::exists(day_dir_of(k20261218_103000 - 4 * 86400)));
  EXPECT_FALSE(testroot::exists(day_dir_of(k20261218_103000 - 5 * 86400)));
  EXPECT_FALSE(testroot::exists("/iot/log/backup"));
  EXPECT_EQ(testroot::read_file("/iot/log/iot_seg.txt"), "crash");
  EXPECT_NE(testroot::read_file("/iot/log/20261218/10.log").find("delete file: 20261213"),
            std::string::npos);
}

TEST(Log, RetentionRefusesAnUnsetClock) {
  testroot::write_file("/iot/log/20200101/01.log", "x");
  StdoutCapture cap;
  clean_dir_log();
  EXPECT_EQ(cap.str(), "clean_dir_log Date error return\n");
  EXPECT_TRUE(testroot::exists("/iot/log/20200101/01.log"));
}

// No clock is set, as the choice rests on the names alone: 20261105 is the smaller number. One
// call removes one directory, so 20261217 survives.
TEST(Log, ForcedCleanRemovesTheOldestDay) {
  testroot::write_file("/iot/log/20261217/01.log", "x");
  testroot::write_file("/iot/log/20261105/01.log", "x");
  testroot::write_file("/iot/log/iot_seg.txt", "x");
  StdoutCapture cap;
  force_clean_log();
  std::string out = cap.str();
  EXPECT_FALSE(testroot::exists("/iot/log/20261105"));
  EXPECT_TRUE(testroot::exists("/iot/log/20261217/01.log"));
  EXPECT_NE(out.find("force_clean_log remove_id:20261105/20261105\n"), std::string::npos) << out;
  EXPECT_NE(out.find("### remove:/iot/log/20261105\n"), std::string::npos) << out;

  testroot::write_file("/iot/log/zz/01.log", "x");  // no digits counts as 1: the oldest
  force_clean_log();
  EXPECT_FALSE(testroot::exists("/iot/log/zz"));
}

TEST(Log, ForcedCleanWithoutDays) {
  testroot::mkdirs("/iot/log");
  StdoutCapture cap;
  force_clean_log();
  EXPECT_EQ(cap.str(), "force_clean_log entry ...\n");
}

// A nonzero result does not mean that nothing happened: a.log is already gone when removing the
// directory fails.
TEST(Log, RemoveFilesDoesNotDescend) {
  testroot::write_file("/iot/log/d/a.log", "x");
  testroot::write_file("/iot/log/d/sub/b.log", "x");
  StdoutCapture cap;
  EXPECT_NE(remove_files("/iot/log", "d"), 0);  // the subdirectory keeps it alive
  EXPECT_TRUE(testroot::exists("/iot/log/d/sub/b.log"));
  EXPECT_FALSE(testroot::exists("/iot/log/d/a.log"));
  EXPECT_EQ(remove_files("/iot/log", "d/sub"), 0);  // emptied first, then removed
}

TEST(Log, MkdirsHandlesLongAndNestedPaths) {
  EXPECT_EQ(iot_mkdirs("/iot/log/a/b/c"), 0);
  EXPECT_TRUE(testroot::exists("/iot/log/a/b/c"));
  EXPECT_EQ(mkdirs("/iot/log/a/b/c"), 0);  // existing: fine
  // The 605-character path is refused by both variants instead of being shortened.
  std::string longp = "/iot/" + std::string(600, 'x');
  EXPECT_EQ(iot_mkdirs(longp.c_str()), -1);
  EXPECT_EQ(mkdirs(longp.c_str()), -1);
  EXPECT_EQ(iot_mkdirs(nullptr), -1);
}

TEST(Log, DayDirAndDate) {
  set_clock(k20261218_103000);
  char dir[64], date[16];
  iot_get_day_dir(dir, 0);
  EXPECT_STREQ(dir, "/iot/log/20261218");
  // Going back 18 days from 18 December crosses into November, so subtracting from the day number
  // alone would fail.
  get_day_dir(dir, 18);
  EXPECT_STREQ(dir, "/iot/log/20261130");
  iot_get_day_date(date, 365);
  EXPECT_STREQ(date, "20251218");
}

}  // namespace
