// Sleep and wake: wake locks and autosleep written under the root only, the backup-battery
// state machine driven pass by pass (a fix in time, the fix time-out, the clock set meanwhile,
// the main battery's return), wake-up events through the real named pipe, the alarm timer and
// the USB lock check.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "iot_api.h"
#include "platform/platform.h"
#include "power/sleep.h"
#include "sdk/sdk.h"
#include "testroot.h"

namespace {

constexpr time_t k2026 = 1797589800;

std::string node(const char* path) { return testroot::read_file(path); }
std::string lock_text(const std::string& text) {
  std::string s = text;
  s.resize(24, '\0');
  return s;
}

void set_clock(time_t t) {
  struct timeval tv = {t, 0};
  ASSERT_EQ(plat_settimeofday(&tv), 0);
}

void set_backup_battery(bool on) {
  memset(mBakBatInfo, 0, sizeof mBakBatInfo);
  if (on) {
    mBakBatInfo[0] = 0x34;
    mBakBatInfo[1] = 0x12;
    mBakBatInfo[3] = 1;
  }
}

class Sleep : public ::testing::Test {
 protected:
  void SetUp() override {
    mLogInit(5, 1);
    setenv("IOT_TIME_SCALE", "20", 1);
    plat_reset_for_tests();
    settings("checknv=1\n");
    for (const char* p : {"/sys/power/wake_lock", "/sys/power/wake_unlock",
                          "/sys/power/autosleep",
                          "/sys/devices/virtual/android_usb/android0/dusb",
                          "/sys/devices/virtual/android_usb/android0/enable"}) {
      testroot::write_file(p, "");
    }
    set_backup_battery(false);
  }
  void settings(const std::string& body) {
    testroot::write_file("/iot/conf/iot.ini", "[IotCfg]\n" + body);
    ASSERT_EQ(init_iotconfig(), 1);
  }
  void clear_nodes() { SetUp(); }
  static bool nodes_untouched() {
    for (const char* p : {"/sys/power/wake_lock", "/sys/power/wake_unlock",
                          "/sys/power/autosleep",
                          "/sys/devices/virtual/android_usb/android0/dusb"}) {
      if (!node(p).empty()) return false;
    }
    return true;
  }
};

TEST_F(Sleep, WakeLocksAndAutosleepNodes) {
  EXPECT_EQ(Kx_wakelock_create("LPM_LOCK_KEY", 12), 1);
  EXPECT_EQ(node("/sys/power/wake_lock"), lock_text("LPM_LOCK_KEY 1000"));
  EXPECT_EQ(Kx_wakelock_lock("LPM_LOCK_KEY", 13), 1);
  EXPECT_EQ(node("/sys/power/wake_lock"), lock_text("LPM_LOCK_KEY"));
  EXPECT_EQ(Kx_wakelock_unlock("LPM_LOCK_KEY", 13), 1);
  EXPECT_EQ(node("/sys/power/wake_unlock"), lock_text("LPM_LOCK_KEY"));
  EXPECT_EQ(Kx_autosleep_enable(), 1);
  EXPECT_EQ(node("/sys/power/autosleep"), "mem");
  EXPECT_EQ(Kx_autosleep_disable(), 1);
  EXPECT_EQ(node("/sys/power/autosleep"), "off");
  // A name that does not fit the 24-byte buffer is refused, not cut.
  EXPECT_EQ(Kx_wakelock_create("A_LOCK_NAME_OF_20_CHAR", 22), 0);
  EXPECT_EQ(Kx_wakelock_lock("LPM_LOCK_KEY", 100), 0);

  // Missing nodes: 0 and the node's line.
  struct Case {
    int32_t (*fn)();
    const char* line;
  } cases[] = {
      {[] { return Kx_wakelock_create("LPM_LOCK_KEY", 12); },
       "Sysfs node '/sys/power/wake_lock' does not exist!"},
      {[] { return Kx_wakelock_lock("LPM_LOCK_KEY", 13); },
       "Sysfs node /sys/power/wake_lock does not exist!\n"},
      {[] { return Kx_wakelock_unlock("LPM_LOCK_KEY", 13); },
       "Sysfs node /sys/power/wake_unlock does not exist!"},
      {[] { return Kx_autosleep_enable(); },
       "Sysfs node '/sys/power/autosleep' does not exist!"},
  };
  for (const char* p : {"/sys/power/wake_lock", "/sys/power/wake_unlock",
                        "/sys/power/autosleep"}) {
    unlink(testroot::host_path(p).c_str());
  }
  for (const auto& c : cases) {
    StdoutCapture cap;
    EXPECT_EQ(c.fn(), 0) << c.line;
    EXPECT_NE(cap.str().find(c.line), std::string::npos) << cap.str();
  }
  EXPECT_FALSE(testroot::exists("/sys/power/wake_lock"));  // nothing created
  // A node that exists as a directory counts as there (the write then fails to open).
  testroot::mkdirs("/sys/power/autosleep");
  StdoutCapture cap;
  EXPECT_EQ(Kx_autosleep_enable(), 0);
  EXPECT_NE(cap.str().find("open sysfs node '/sys/power/autosleep' error!"), std::string::npos);
}

TEST_F(Sleep, MainBatteryTest) {
  struct Case {
    uint8_t rec[6];
    int32_t main;
  } cases[] = {
      {{0, 0, 0, 0, 0, 0}, 1},       // nobody wrote it: the main battery counts as present
      {{1, 0, 0, 1, 0, 0}, 0},       // filled, on backup
      {{0, 1, 0, 1, 0, 0}, 0},
      {{0, 0, 0, 1, 0, 0}, 1},       // word 0: not filled
      {{5, 0, 0, 2, 0, 0}, 1},       // filled, not on backup
      {{5, 0, 1, 0, 0, 0}, 1},
  };
  for (const auto& c : cases) {
    memcpy(mBakBatInfo, c.rec, 6);
    EXPECT_EQ(iot_check_main_battery_mode(), c.main) << int(c.rec[0]) << " " << int(c.rec[3]);
  }
}

TEST_F(Sleep, BackupBatteryCycle) {
  set_clock(k2026);
  // Main battery: the machine stays in state 3 and writes nothing.
  iot_sleep::lpm_step(0);
  EXPECT_EQ(get_lpm_status(), IOT_LPM_MAIN_BATTERY);
  EXPECT_TRUE(nodes_untouched());

  set_backup_battery(true);
  StdoutCapture cap;
  iot_sleep::lpm_step(0);  // 3 -> 0 -> 1 in one pass
  EXPECT_EQ(get_lpm_status(), IOT_LPM_WAITING_NET_GPS);
  iot_sleep::lpm_step(0);
  EXPECT_EQ(get_lpm_status(), IOT_LPM_WAITING_NET_GPS);
  set_clock(k2026 + 360);
  iot_sleep::lpm_step(0);  // exactly 360 s: still waiting
  EXPECT_EQ(get_lpm_status(), IOT_LPM_WAITING_NET_GPS);
  EXPECT_TRUE(nodes_untouched());
  set_clock(k2026 + 361);
  iot_sleep::lpm_step(0);  // no fix: asleep after the limit
  EXPECT_EQ(get_lpm_status(), IOT_LPM_SLEEPING);
  EXPECT_EQ(iot_sleep::sleeping(), 1);
  EXPECT_EQ(node("/sys/power/autosleep"), "mem");
  EXPECT_EQ(node("/sys/power/wake_unlock"), lock_text("LPM_LOCK_KEY"));
  EXPECT_EQ(node("/sys/devices/virtual/android_usb/android0/dusb"), "0");  // checknv=1
  EXPECT_EQ(node("/sys/devices/virtual/android_usb/android0/enable"), "0");
  std::string out = cap.str();
  EXPECT_NE(out.find("IOT_LPM_BEGIN"), std::string::npos);
  EXPECT_NE(out.find("IOT_LPM_WAITING_NET_GPS waiting GPS ok"), std::string::npos);
  EXPECT_NE(out.find("Waiting goto sleep 361/360  ******\n"), std::string::npos) << out;
  EXPECT_NE(out.find("IOT_LPM_WAITING_NET_GPS timeout, goto sleep"), std::string::npos);
  EXPECT_NE(out.find(">>>>>>>>>>>>>>>>>>>goto sleep success"), std::string::npos);

  // An event that is not a wake-up changes nothing.
  kx_wakeup_hander(KX_MDM_VOICE_NEW_CALL);
  EXPECT_EQ(get_lpm_status(), IOT_LPM_SLEEPING);
  EXPECT_EQ(iot_sleep::sleeping(), 1);
  // A wake-up event wakes the box.
  kx_wakeup_hander(KX_MDM_MCU_GPIO_RESUME);
  EXPECT_EQ(get_lpm_status(), IOT_LPM_BEGIN);
  EXPECT_EQ(iot_sleep::sleeping(), 0);
  EXPECT_EQ(node("/sys/power/autosleep"), "off");
  EXPECT_EQ(node("/sys/power/wake_lock"), lock_text("LPM_LOCK_KEY"));
  EXPECT_EQ(disable_sleep(), 0);  // not sleeping: nothing to do

  // The next cycle: a fix in time sends it to sleep at once.
  iot_sleep::lpm_step(0);
  EXPECT_EQ(get_lpm_status(), IOT_LPM_WAITING_NET_GPS);
  set_clock(k2026 + 400);
  iot_sleep::lpm_step(1);
  EXPECT_EQ(get_lpm_status(), IOT_LPM_SLEEPING);
  EXPECT_EQ(iot_sleep::sleeping(), 1);
  // Asleep, each pass renews the sleep request.
  testroot::write_file("/sys/power/autosleep", "");
  iot_sleep::lpm_step(0);
  EXPECT_EQ(node("/sys/power/autosleep"), "mem");

  // The alarm wakes it.
  posix_timer_hander(sigval{});
  EXPECT_EQ(get_lpm_status(), IOT_LPM_BEGIN);
  EXPECT_EQ(iot_sleep::sleeping(), 0);
  // The forced wake: state 0 whatever it was.
  iot_sleep::lpm_step(0);
  goto_sleep();
  EXPECT_EQ(mcu_force_disable_sleeping(), 1);
  EXPECT_EQ(get_lpm_status(), IOT_LPM_BEGIN);
  EXPECT_EQ(iot_sleep::sleeping(), 0);

  // The main battery returns: state 3 at the next pass, nothing written.
  set_backup_battery(false);
  clear_nodes();
  iot_sleep::lpm_step(0);
  EXPECT_EQ(get_lpm_status(), IOT_LPM_MAIN_BATTERY);
  EXPECT_TRUE(nodes_untouched());
  // The alarm in state 3 reports nothing and wakes nothing.
  StdoutCapture cap2;
  posix_timer_hander(sigval{});
  EXPECT_NE(cap2.str().find("main battery online, don't report."), std::string::npos);
  EXPECT_TRUE(nodes_untouched());
}

TEST_F(Sleep, MainBatteryReturnWakesASleepingBox) {
  // Asleep when the main battery returns: the next pass wakes the box, or the alarm when it
  // comes first; afterwards it stays awake, pass after pass and alarm after alarm.
  struct Case {
    const char* what;
    void (*wake)();
  } cases[] = {
      {"pass", [] { iot_sleep::lpm_step(0); }},
      {"alarm", [] { posix_timer_hander(sigval{}); }},
  };
  for (const auto& c : cases) {
    clear_nodes();
    set_clock(k2026);
    set_backup_battery(true);
    iot_sleep::lpm_step(1);
    iot_sleep::lpm_step(1);  // a fix: asleep at once
    ASSERT_EQ(get_lpm_status(), IOT_LPM_SLEEPING) << c.what;
    ASSERT_EQ(iot_sleep::sleeping(), 1) << c.what;
    set_backup_battery(false);
    if (c.wake == cases[1].wake) {
      // The machine already left the cycle (its pass saw the main battery) while the box
      // slept on: the alarm must not leave it asleep.
      iot_sleep::lpm_step(0);
      goto_sleep();
      ASSERT_EQ(get_lpm_status(), IOT_LPM_MAIN_BATTERY);
    }
    StdoutCapture cap;
    c.wake();
    EXPECT_EQ(get_lpm_status(), IOT_LPM_MAIN_BATTERY) << c.what;
    EXPECT_EQ(iot_sleep::sleeping(), 0) << c.what;
    EXPECT_EQ(node("/sys/power/autosleep"), "off") << c.what;
    EXPECT_EQ(node("/sys/power/wake_lock"), lock_text("LPM_LOCK_KEY")) << c.what;
    EXPECT_NE(cap.str().find("Wakeup success <<<<<<<<< main battery"), std::string::npos)
        << c.what << cap.str();
    for (int i = 0; i < 3; i++) {
      iot_sleep::lpm_step(1);
      posix_timer_hander(sigval{});
    }
    EXPECT_EQ(iot_sleep::sleeping(), 0) << c.what;
    EXPECT_EQ(node("/sys/power/autosleep"), "off") << c.what;
  }
}

TEST_F(Sleep, ClockSetWhileWaitingRestartsTheWait) {
  set_clock(5000);  // an unset clock (1970)
  set_backup_battery(true);
  iot_sleep::lpm_step(0);
  ASSERT_EQ(get_lpm_status(), IOT_LPM_WAITING_NET_GPS);
  set_clock(k2026);  // SNTP sets the clock: years "pass"
  iot_sleep::lpm_step(0);
  EXPECT_EQ(get_lpm_status(), IOT_LPM_WAITING_NET_GPS);
  set_clock(k2026 + 300);
  iot_sleep::lpm_step(0);
  EXPECT_EQ(get_lpm_status(), IOT_LPM_WAITING_NET_GPS);
  set_clock(k2026 + 400);
  iot_sleep::lpm_step(0);
  EXPECT_EQ(get_lpm_status(), IOT_LPM_SLEEPING);
}

TEST_F(Sleep, NvCheckOffKeepsTheMachineIdle) {
  settings("checknv=0\n");
  set_backup_battery(true);
  iot_sleep::lpm_step(0);
  EXPECT_EQ(get_lpm_status(), IOT_LPM_MAIN_BATTERY);
  EXPECT_TRUE(nodes_untouched());
}

TEST_F(Sleep, InitWithoutIntervalAndEventsThroughThePipe) {
  settings("checknv=1\nBackupBatteryInterval=0\n");
  set_backup_battery(true);
  testroot::mkdirs("/tmp");
  StdoutCapture cap;
  EXPECT_EQ(init_lpm(), 1);
  EXPECT_EQ(iot_sleep::rtc_disabled(), 1);  // no alarm: the machine stays in state 3
  EXPECT_EQ(get_lpm_status(), IOT_LPM_MAIN_BATTERY);
  EXPECT_EQ(node("/sys/power/wake_lock"), lock_text("LPM_LOCK_KEY 1000"));
  struct stat st;
  ASSERT_EQ(stat(testroot::host_path("/tmp/wakemsgid_fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  int fd = open(testroot::host_path("/tmp/wakemsgid_fifo").c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  // Not a number, a number out of the table, then the alarm event.
  for (const char* text : {"abc", "9", "6"}) {
    ASSERT_EQ(write(fd, text, strlen(text)), ssize_t(strlen(text)));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // one read per event
  }
  close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string out = cap.str();
  EXPECT_NE(out.find("init_lpm *** mBackupBattery_interval:0 \n"), std::string::npos) << out;
  size_t defaults = 0, pos = 0;
  while ((pos = out.find("read id is default.", pos)) != std::string::npos) {
    ++defaults;
    ++pos;
  }
  EXPECT_EQ(defaults, 2u) << out;  // "abc" and "9": nothing called
  EXPECT_NE(out.find("read id is 6, event KX_MDM_RTC_ALARM.\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Wakeup entry <<<<<<<<< 6"), std::string::npos) << out;
  EXPECT_EQ(out.find("Wakeup entry <<<<<<<<< 9"), std::string::npos) << out;
  EXPECT_EQ(out.find("Wakeup entry <<<<<<<<< 0"), std::string::npos) << out;
}

TEST_F(Sleep, PipeText) {
  struct Case {
    const char* text;
    int32_t id;
  } cases[] = {{"6", 6}, {"6\n", 6}, {"12", 12}, {"12345", 1234}, {"x6", 0}, {"", 0},
               {" 4", 4}};
  for (const auto& c : cases) {
    EXPECT_EQ(kx_lpm::parse_event(c.text, int32_t(strlen(c.text))), c.id) << c.text;
  }
  EXPECT_EQ(kx_lpm::parse_event(nullptr, 4), 0);
}

TEST_F(Sleep, EventPipeNameTakenByAnotherFile) {
  testroot::write_file("/tmp/wakemsgid_fifo", "6");
  StdoutCapture cap;
  EXPECT_EQ(KX_Lpm_Init(kx_wakeup_hander), -1);  // a plain file would read as endless events
  EXPECT_NE(cap.str().find("Failed to Create Pipe"), std::string::npos);
}

std::atomic<int> fired{0};
void count_fire(union sigval v) { fired += v.sival_int; }

TEST_F(Sleep, AlarmTimer) {
  timer_t t;
  StdoutCapture cap;
  EXPECT_EQ(KX_Posix_Timer_Enable(nullptr, count_fire, 1, 1, 0), -1);
  EXPECT_EQ(KX_Posix_Timer_Enable(&t, nullptr, 1, 1, 0), -1);
  EXPECT_EQ(KX_Posix_Timer_Enable(&t, count_fire, 1, 1, 2), -1);
  // One-shot, 1 s (50 ms at scale 20): fires once.
  ASSERT_EQ(KX_Posix_Timer_Enable(&t, count_fire, 1, 1, 0), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(fired.load(), 1);
  EXPECT_EQ(KX_Posix_Timer_Disable(t), 0);
  // Periodic: again and again until disabled.
  fired = 0;
  ASSERT_EQ(KX_Posix_Timer_Enable(&t, count_fire, 1, 1, 1), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(KX_Posix_Timer_Disable(t), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a callback under way ends
  int n = fired.load();
  EXPECT_GE(n, 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(fired.load(), n);
  std::string out = cap.str();
  EXPECT_NE(out.find("Posix Time Param is NUll."), std::string::npos);
  EXPECT_NE(out.find("Param timer_id is Invalid, peridic"), std::string::npos);
  size_t first = out.find("boot-time clock stands in");
  EXPECT_NE(first, std::string::npos);
  EXPECT_EQ(out.find("boot-time clock stands in", first + 1), std::string::npos);  // once
}

TEST_F(Sleep, UsbLockCheckBeforeAutosleep) {
  testroot::mkdirs("/bin");
  for (const char* t : {"cat", "awk", "grep"}) {
    std::string src = std::string("/usr/bin/") + t;
    if (access(src.c_str(), X_OK) != 0) src = std::string("/bin/") + t;
    symlink(src.c_str(), testroot::host_path(std::string("/bin/") + t).c_str());
  }
  const char* dusb = "/sys/devices/virtual/android_usb/android0/dusb";
  const char* sources = "/sys/kernel/debug/wakeup_sources";
  const char* online = "/sys/devices/78d9000.usb/power_supply/usb/online";
  struct Case {
    const char* sources;  // nullptr: no such file
    const char* online;
    const char* dusb_after;
  } cases[] = {
      {"name a b c d e\nmsm_otg 1 2 3 4 0 6\n", "0\n", "0\n"},  // released
      {"msm_otg 1 2 3 4 1 6\n", "0\n", "x"},                   // count 1: left alone
      {"msm_otg 1 2 3 4 0 6\n", "1\n", "x"},                   // a host is connected
      {nullptr, "0\n", "x"},                                   // no lock to check
  };
  for (const auto& c : cases) {
    testroot::write_file(dusb, "x");
    testroot::write_file("/sys/power/autosleep", "");
    unlink(testroot::host_path(sources).c_str());
    if (c.sources) testroot::write_file(sources, c.sources);
    testroot::write_file(online, c.online);
    EXPECT_EQ(KX_Autosleep_Enable(), 0);
    EXPECT_EQ(node(dusb), c.dusb_after) << (c.sources ? c.sources : "none");
    EXPECT_EQ(node("/sys/power/autosleep"), "mem");
  }
  unlink(testroot::host_path("/sys/power/autosleep").c_str());
  EXPECT_EQ(KX_Autosleep_Enable(), -1);
}

}  // namespace
