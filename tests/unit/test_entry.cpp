// Library entry: load types, the table registration and its forwarders, the command words, the
// iot_ API, signals with the crash log, the supervisor's rhythm and the calibration stop.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>

#include "box/box.h"
#include "core/core.h"
#include "iot_api.h"
#include "platform/platform.h"
#include "testroot.h"

namespace {

// Neither library name is a prefix of the other (they part at ".so" and "Ex.so"), so the order of
// the two comparisons does not matter. A path shorter than the name gives 0, as do an empty and a
// null one.
TEST(Entry, LoadTypeFollowsThePath) {
  struct Case {
    const char* path;
    int32_t type;
  } cases[] = {
      {"/iot/lib/libIotSvr.so", 1},
      {"/iot/lib/libIotSvrEx.so", 2},
      {"/iot/lib/libIotSvr.so.bak", 1},  // the comparison covers the name's length only
      {"/iot/lib/libIotSvrEx.so1", 2},
      {"/tmp/libIotSvr.so", 0},
      {"/iot/lib/libIotSvr", 0},
      {"", 0},
      {nullptr, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(iot_core::load_type_for(c.path), c.type) << (c.path ? c.path : "(null)");
}

// The call ends its process, so each one runs in the child of a death test. Status 0 is expected:
// a missing path is not reported as a failure.
TEST(EntryDeathTest, EmptyPathEndsTheProcess) {
  EXPECT_EXIT(call_iotmain(nullptr), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(call_iotmain(""), ::testing::ExitedWithCode(0), "");
}

int32_t g_calls[16];
int32_t first_pub(const uint8_t*, int32_t len) { return g_calls[4] = len; }
int32_t second_pub(const uint8_t*, int32_t) { return 99; }
int32_t count_deinit(void) { return ++g_calls[1]; }
int32_t connect_seen(mqtt_conf_t* c) { return c ? -1 : -2; }

TEST(Entry, OnlyTheFirstTableIsRegistered) {
  // The registered table belongs to the whole process, so an earlier registration has to be
  // dropped before the unregistered case can be checked.
  iot_core::reset_for_tests();
  static uint8_t byte = 0;
  // nothing registered: every forwarder does nothing and gives 0
  EXPECT_EQ(dev_mqtt_pub(&byte, 1), 0);
  EXPECT_EQ(dev_mqtt_connect(nullptr), 0);
  EXPECT_EQ(dev_send_to_GD32(&byte, 1), 0);
  EXPECT_EQ(dev_get_gsensor_info(nullptr), 0);
  EXPECT_EQ(dev_opencpu_init(), 0);

  // Both tables are static because the second one is still registered when the test ends. Slots
  // that are not set are null, and mqtt_post relies on that below.
  static dev_opencpu_ops_t first = {};
  first.mqtt_pub = first_pub;
  first.deinit = count_deinit;
  first.mqtt_connect = connect_seen;
  static dev_opencpu_ops_t second = {};
  second.mqtt_pub = second_pub;
  EXPECT_EQ(dev_opencpu_register(&first), 1);
  // A second registration is refused with 0 and changes nothing. The first table has to be
  // unregistered before another is accepted, as the end of the test shows.
  EXPECT_EQ(dev_opencpu_register(&second), 0);
  EXPECT_EQ(dev_mqtt_pub(&byte, 7), 7);  // still the first table
  mqtt_conf_t conf = {};
  EXPECT_EQ(dev_mqtt_connect(&conf), -1);  // results pass through unchanged
  EXPECT_EQ(dev_mqtt_post("t", &byte, 1), 0);  // an empty slot
  // Unregistering calls the table's deinit once. The counter staying at 1 after the next call
  // shows that the table was really dropped.
  EXPECT_EQ(dev_opencpu_unregister(), 1);
  EXPECT_EQ(g_calls[1], 1);
  EXPECT_EQ(dev_opencpu_unregister(), 1);  // nothing registered: still 1, no second deinit
  EXPECT_EQ(g_calls[1], 1);
  EXPECT_EQ(dev_opencpu_register(&second), 1);
  EXPECT_EQ(dev_mqtt_pub(&byte, 1), 99);
}

void on_frame(const uint8_t*, int32_t) {}

// Here the latest registration wins, unlike the operations table, which keeps its first. Null is
// accepted and clears the callback.
TEST(Entry, RegistrationsStoreTheCallbacks) {
  EXPECT_EQ(opencpu_GD32_recv_register(on_frame), 0);
  EXPECT_EQ(GD32_recv_cb, on_frame);
  EXPECT_EQ(opencpu_GD32_recv_register(nullptr), 0);  // a registration replaces the one before
  EXPECT_EQ(GD32_recv_cb, nullptr);
  EXPECT_EQ(opencpu_bluetooth_recv_register(on_frame), 0);
  EXPECT_EQ(bluetooth_recv_cb, on_frame);
}

// The number starts after the word and one separator, and has to be digits up to an optional line
// end. The limit is the signed 64-bit range: 1234567890123456789 fits, while 9999999999999999999
// has the same 19 digits but exceeds 9223372036854775807.
TEST(Entry, SetImeiCommand) {
  struct Case {
    const char* text;
    int64_t expect;  // -1: refused, gimei unchanged
  } cases[] = {
      {"set_imei 861234567890123", 861234567890123LL},
      {"set_imei:861234567890124", 861234567890124LL},  // any separator character
      {"set_imei 1234567890123456789", 1234567890123456789LL},
      {"set_imei 861234567890125\r\n", 861234567890125LL},
      {"set_imei 86123456789012x", -1},
      {"set_imei 12345678901234567890", -1},  // 20 digits
      {"set_imei 9999999999999999999", -1},   // 19 digits beyond 64 bits
      {"set_imei", -1},                       // nothing after the word
      {"set_imei ", -1},
      {"set_imei -5", -1},
  };
  for (const auto& c : cases) {
    // Reset for each case, so a refused command is seen as 42 and not as the number of the case
    // before.
    gimei = 42;
    StdoutCapture cap;
    execute_command(c.text);
    cap.str();
    EXPECT_EQ(getimei(), c.expect < 0 ? 42 : c.expect) << c.text;
  }
}

TEST(Entry, CommandWords) {
  {
    StdoutCapture cap;
    execute_command("execute_start");
    std::string out = cap.str();
    size_t first = out.find("/execute_command -----------------\r\n");
    // Must stop the test here: with npos, first + 1 would wrap to 0 and the next search would
    // start from the beginning again.
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_NE(out.find("/execute_command -----------------\r\n", first + 1), std::string::npos);
  }
  // Relies on the flag being 0 so far, so nothing earlier in the same process may have set it.
  EXPECT_EQ(get_app_init_success(), 0);
  execute_command("app_init_success ");  // exact comparison: a trailing blank is another word
  EXPECT_EQ(get_app_init_success(), 0);
  execute_command("app_init_success");
  EXPECT_EQ(get_app_init_success(), 1);
  // Null, empty, oversized and unknown commands must all return quietly, without a line on the
  // console.
  StdoutCapture cap;
  execute_command(nullptr);
  execute_command("");
  std::string huge(100000, 's');
  execute_command(huge.c_str());
  execute_command("unknown");
  EXPECT_EQ(cap.str(), "");
}

// The two callbacks change their argument in different ways, 3 to 4 and 5 to 10, so a result
// cannot be mistaken for the default 0 or for the other callback.
int32_t got_bt(const uint8_t*, int32_t len) { return len + 1; }
int32_t got_event(void*, int32_t v) { return v * 2; }

TEST(Entry, IotApi) {
  char buf[64];
  struct Case {
    int32_t type;
    int32_t result;
    const char* text;
  } cases[] = {
      {1, 1, "torel_v1.0.0"}, {3, 1, "iot_torel_V1.2.2.1-2023.04.10"},
      {4, 1, "NA"},           {5, 1, "NA"},
      {6, 1, "dx413_main_V1.0.0"}, {7, 1, "NA"},
      {9, 1, "NA"},           {0, 0, nullptr},
      {10, 0, nullptr},       {-1, 0, nullptr},
  };
  for (const auto& c : cases) {
    // Filled before each call, because types out of range must return 0 and leave the caller's
    // buffer as it was.
    strcpy(buf, "unchanged");
    EXPECT_EQ(iot_get_ver(c.type, buf), c.result) << c.type;
    EXPECT_STREQ(buf, c.text ? c.text : "unchanged") << c.type;
  }
  strcpy(buf, "unchanged");
  // Type 2 stands apart from the table: it reports success but writes no text, so a caller cannot
  // rely on the buffer after a 1.
  EXPECT_EQ(iot_get_ver(2, buf), 1);
  EXPECT_STREQ(buf, "unchanged");
  EXPECT_EQ(iot_get_ver(1, nullptr), 0);

  EXPECT_EQ(iot_onoff_pwr(0), 1);
  EXPECT_EQ(iot_onoff_pwr(1), 0);
  for (int t = 0; t < 12; t++) EXPECT_EQ(iot_get_onoff_pwr(t), (t == 5 || t == 9) ? 1 : 0);

  uint8_t b = 1;
  int dummy = 0;
  EXPECT_EQ(cb_bt_msg(&b, 3), 0);  // no callbacks yet
  EXPECT_EQ(init_cb(nullptr), 0);
  iot_cb_t cbs = {got_bt, got_event};
  EXPECT_EQ(init_cb(&cbs), 1);
  EXPECT_EQ(cb_bt_msg(&b, 3), 4);
  // got_bt would return 4 for this length, so 0 shows that a null message is stopped before the
  // callback. The null event further down works the same way, with 10.
  EXPECT_EQ(cb_bt_msg(nullptr, 3), 0);
  EXPECT_EQ(cb_event_msg(&dummy, 5), 10);
  EXPECT_EQ(cb_event_msg(&dummy, 0), 0);
  EXPECT_EQ(cb_event_msg(nullptr, 5), 0);

  // Three different start values show which outputs are written: level becomes the 4 set before,
  // while x and y keep 7 and 8 rather than 10 and 60.
  int32_t level = -1, x = 7, y = 8;
  EXPECT_EQ(iot_set_measure_gsensor(4, 10, 60), 1);
  EXPECT_EQ(iot_get_measure_gsensor(&level, &x, &y), 1);
  EXPECT_EQ(level, 4);
  EXPECT_EQ(x, 7);  // only the first output is written
  EXPECT_EQ(iot_set_mcu_locked(0x1000), 1);
  EXPECT_EQ(free_iot(), 1);
}

TEST(EntryDeathTest, SigsegvWritesTheCrashLogAndEndsWithStatusOne) {
  // Made in the parent before the child starts, so the handler finds its directory. The child
  // shares the file system, which lets the parent read the log after the child is gone.
  testroot::mkdirs("/iot/log");
  EXPECT_EXIT(
      {
        init_platform_sig();
        raise(SIGSEGV);
      },
      ::testing::ExitedWithCode(1), "");
  // Status 1 has to come from a normal exit inside the handler; a process killed by the signal
  // would not match ExitedWithCode.
  std::string log = testroot::read_file("/iot/log/iot_seg.txt");
  EXPECT_NE(log.find("\n--- DX413.R22Q.v1.2.2.1.2023.11.21 ---\n"), std::string::npos) << log;
  size_t entry = log.find("--- sigsegv_handler ---entry---\n");
  size_t end = log.find("--- sigsegv_handler ---end---\n");
  ASSERT_NE(entry, std::string::npos) << log;
  ASSERT_NE(end, std::string::npos) << log;
  // the call stack: at least a few frames between the two lines
  std::string stack = log.substr(entry, end - entry);
  // The entry line's own line end is counted too, so 3 means at least two more lines before the
  // end line.
  EXPECT_GE(std::count(stack.begin(), stack.end(), '\n'), 3) << stack;
}

TEST(Entry, SignalsTermIgnoredUsr2SilencesLogging) {
  // Signal dispositions are process-wide, which is why the three changed here and checked below
  // are set back to default at the end.
  init_platform_sig();
  mLogInit(2, 2);
  iot_log_init(2, 2);
  raise(SIGTERM);  // ignored: the process goes on
  StdoutCapture cap;
  // raise() returns after the handler has run, so the unchanged level that follows is not a matter
  // of timing.
  raise(SIGUSR1);
  EXPECT_EQ(gIotLogtype, 2);
  raise(SIGUSR2);
  // The handlers only note the signals; the supervisor's next pass acts on them.
  EXPECT_EQ(gIotLogtype, 2);
  // One pass handles both noted signals. Only SIGUSR2 (12 on Linux) turns logging off, and it does
  // so for both loggers, whose level variables differ just in the case of one letter.
  iot_core::act_on_user_signals();
  std::string out = cap.str();
  EXPECT_NE(out.find("SignalUser_Handle sig_num:10\n"), std::string::npos) << out;
  EXPECT_NE(out.find("SignalUser_Handle sig_num:12\n"), std::string::npos) << out;
  EXPECT_EQ(gIotLogtype, 0);
  EXPECT_EQ(gIotLogType, 0);
  EXPECT_EQ(mlog(0, "silenced\n"), 0);
  signal(SIGTERM, SIG_DFL);
  signal(SIGUSR1, SIG_DFL);
  signal(SIGUSR2, SIG_DFL);
}

TEST(Entry, RetentionRunsAfterPass21600AndThenEvery21601) {
  // The clock is unset, so each retention run prints its refusal line: count those.
  StdoutCapture cap;
  // The counter starts at 1 but is set back to 0 by a retention run. The first round therefore
  // takes 21600 passes (1 to 21600) and the next 21601 (0 to 21600).
  int32_t pass = 1;
  std::vector<int> runs;
  for (int i = 1; i <= 21600 + 21601 + 5; i++) {
    iot_box::supervisor_pass(pass, false);
    // supervisor_pass() advances the counter through its argument, so 0 after a call marks the
    // pass that ran the retention.
    if (pass == 0) runs.push_back(i);
  }
  std::string out = cap.str();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0], 21600);
  EXPECT_EQ(runs[1], 21600 + 21601);
  size_t n = 0;
  for (size_t p = out.find("Date error return"); p != std::string::npos;
       p = out.find("Date error return", p + 1))
    n++;
  EXPECT_EQ(n, 2u);
  // the disk check ran every 61 passes
  size_t disk = 0;
  for (size_t p = out.find("+++ check_root_disk: "); p != std::string::npos;
       p = out.find("+++ check_root_disk: ", p + 1))
    disk++;
  // The loop makes 43206 passes, and 43206 / 61 gives 708 whole rounds.
  EXPECT_EQ(disk, size_t((21600 + 21601 + 5) / 61));
}

TEST(Entry, CalibrationStopHoldsTheStartUp) {
  // Set before the platform reset and the start-up thread, so that the scaled clock applies to
  // both the box and the sleep below: 4 s / 20 is 200 ms.
  setenv("IOT_TIME_SCALE", "20", 1);
  plat_reset_for_tests();
  testroot::write_file("/media/ram/iotdebug.ini", "1");
  testroot::write_file("/iot/conf/iot.ini", "[IotCfg]\nWorkingMode=1\n");
  StdoutCapture cap;
  // all_init() is expected to stay in its calibration loop, so it gets a thread of its own that is
  // not joined. Calling it directly would hang the test.
  Thread_start([](void*) -> void* {
    all_init();
    return nullptr;
  }, nullptr);
  plat_sleep(4);  // 200 ms of host time: a few of the box's seconds
  std::string out = cap.str();
  EXPECT_NE(out.find("IoT Version:DX413.R22Q.v1.2.2.1.2023.11.21\r\nLoad ...\r\n"),
            std::string::npos);
  size_t n = 0;
  for (size_t p = out.find("----------lte calibration ...\r"); p != std::string::npos;
       p = out.find("----------lte calibration ...\r", p + 1))
    n++;
  // Two or more prompts show that the start-up is waiting in a loop and did not just print the
  // line once and go on.
  EXPECT_GE(n, 2u) << out;
  // nothing after the stop ran: the start-up never reached the log tree's first clean-up
  EXPECT_EQ(out.find("Date error return"), std::string::npos) << out;
  EXPECT_EQ(get_app_init_success(), 0);
}

}  // namespace
