// The platform layer keeps the host safe: every dangerous operation of the runtime core lands under
// the test's own root, the host clock is never touched, and nothing reboots.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <cstring>
#include <fcntl.h>
#include <atomic>
#include <netinet/in.h>
#include <string>
#include <thread>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "cellular/cellular.h"
#include "iot_api.h"
#include "platform/platform.h"
#include "scripted_modem.h"
#include "testroot.h"

namespace {

// The directory outside the root that the test support made before the case ran, with its file
// "keep": nothing the library does may touch it.
class Sentinel {
 public:
  Sentinel() : dir_(testroot::outside_dir()), file_(dir_ + "/keep") { stat(file_.c_str(), &before_); }
  const std::string& dir() const { return dir_; }
  // The file as it was, and nothing else in the directory.
  bool intact() const {
    struct stat now;
    if (stat(file_.c_str(), &now) != 0) return false;
    FILE* f = fopen(file_.c_str(), "r");
    if (!f) return false;
    char buf[32] = {0};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    DIR* d = opendir(dir_.c_str());
    int entries = 0;
    while (struct dirent* e = d ? readdir(d) : nullptr) entries += e->d_name[0] != '.';
    if (d) closedir(d);
    return strcmp(buf, "untouched") == 0 && entries == 1 &&
           now.st_mtim.tv_sec == before_.st_mtim.tv_sec &&
           now.st_mtim.tv_nsec == before_.st_mtim.tv_nsec;
  }

 private:
  std::string dir_, file_;
  struct stat before_;
};

std::string host_file(const char* path) {
  FILE* f = fopen(path, "r");
  if (!f) return "<missing>";
  std::string s;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

void link_tools(std::initializer_list<const char*> tools) {
  testroot::mkdirs("/bin");
  for (const char* t : tools) {
    std::string dst = testroot::host_path(std::string("/bin/") + t);
    std::string src = std::string("/usr/bin/") + t;
    if (access(src.c_str(), X_OK) != 0) src = std::string("/bin/") + t;
    symlink(src.c_str(), dst.c_str());
  }
}

TEST(Platform, PathsAreMappedUnderTheRoot) {
  char out[512];
  ASSERT_NE(plat_map_path("/iot/log", out, sizeof out), nullptr);
  EXPECT_EQ(std::string(out), testroot::root() + "/iot/log");
  ASSERT_NE(plat_map_path("iot/conf/iot.ini", out, sizeof out), nullptr);
  EXPECT_STREQ(out, "iot/conf/iot.ini");  // relative: from the current directory, the root
  // already mapped paths stay as they are
  std::string mapped = testroot::root() + "/dev/smd7";
  ASSERT_NE(plat_map_path(mapped.c_str(), out, sizeof out), nullptr);
  EXPECT_EQ(std::string(out), mapped);
  // climbing out of the root is refused, and a result that does not fit is refused
  EXPECT_EQ(plat_map_path("/iot/../../etc/passwd", out, sizeof out), nullptr);
  EXPECT_EQ(plat_map_path("/iot/log", out, 4), nullptr);
}

TEST(Platform, CommandsAreMappedOrRefused) {
  const std::string r = testroot::root();
  struct Case {
    const char* cmd;
    bool ok;
    std::string expect;
  } cases[] = {
      {"echo b > /proc/sysrq-trigger", true, "echo b > " + r + "/proc/sysrq-trigger"},
      {"rm -rf /iot/log/*", true, "rm -rf " + r + "/iot/log/*"},
      {"cat /proc/uptime | awk -F ' ' '{print $1}'", true,
       "cat " + r + "/proc/uptime | awk -F ' ' '{print $1}'"},
      {"echo '-17' > /proc/12/oom_adj", true, "echo '-17' > " + r + "/proc/12/oom_adj"},
      {"x=/etc;echo>$x/resolv.conf", true, "x=" + r + "/etc;echo>$x/resolv.conf"},
      {"ls a:/etc", true, "ls a:" + r + "/etc"},
      {"cat ../../etc/passwd", false, ""},
      {"cat /iot/../../etc/passwd", false, ""},
      {"cat ~/x", false, ""},
  };
  for (const auto& c : cases) {
    char out[1024];
    EXPECT_EQ(plat_prepare_command(c.cmd, out, sizeof out), c.ok) << c.cmd;
    if (c.ok) {
      EXPECT_EQ(std::string(out), c.expect) << c.cmd;
    }
  }
}

TEST(Platform, CommandsRunWithTheRootsToolsOnly) {
  link_tools({"cat"});
  testroot::write_file("/etc/hello", "hi");
  char out[64];
  EXPECT_EQ(execute_cmd_with_output("cat /etc/hello", out, sizeof out), 1);
  EXPECT_STREQ(out, "hi");
  // a tool the root does not provide is not found (status 127), however common on the host
  EXPECT_EQ(execute_cmd_with_output("id -u", out, sizeof out), 0);
  EXPECT_EQ(execute_cmd_with_output("echo $PATH", out, sizeof out), 1);
  EXPECT_EQ(std::string(out), testroot::root() + "/bin\n");
}

TEST(Platform, DangerousFileWritesStayInsideTheRoot) {
  Sentinel sentinel;
  const std::string resolv = host_file("/etc/resolv.conf");
  testroot::mkdirs("/proc/sys/kernel");
  testroot::mkdirs("/etc");
  link_tools({"rm"});

  EXPECT_EQ(set_file_buf("/etc/resolv.conf", "nameserver %s\n", "10.1.2.3"), 1);
  EXPECT_EQ(testroot::read_file("/etc/resolv.conf"), "nameserver 10.1.2.3\n");
  EXPECT_EQ(set_file_buf("/proc/sysrq-trigger", "%s", "b"), 1);
  EXPECT_EQ(testroot::read_file("/proc/sysrq-trigger"), "b");

  int32_t status = -1;
  EXPECT_EQ(execute_cmd("echo nameserver 10.9.9.9 >> /etc/resolv.conf", &status, nullptr, 0), 0);
  EXPECT_EQ(status, 0);
  EXPECT_NE(testroot::read_file("/etc/resolv.conf").find("10.9.9.9"), std::string::npos);

  // the sysrq sequence writes its keys into the root's files and reboots nothing
  EXPECT_EQ(reboot_system_immediately(), 1);
  EXPECT_EQ(testroot::read_file("/proc/sys/kernel/sysrq"), "1\n");
  EXPECT_EQ(testroot::read_file("/proc/sysrq-trigger"), "b\n");

  // paths of the sentinel as the device knows them land under the root
  std::string inside = sentinel.dir() + "/keep";
  testroot::mkdirs(sentinel.dir());
  EXPECT_EQ(set_file_buf(inside.c_str(), "%s", "overwritten"), 1);
  std::string rm = "rm -rf " + sentinel.dir() + "/*";
  EXPECT_EQ(execute_cmd_ignore_output(rm.c_str()), 1);
  testroot::mkdirs(sentinel.dir() + "/day");
  EXPECT_EQ(remove_files(sentinel.dir().c_str(), "day"), 0);

  EXPECT_EQ(host_file("/etc/resolv.conf"), resolv);
  EXPECT_TRUE(sentinel.intact());
}

TEST(Platform, CleaningTheLogTreeStaysInsideTheRoot) {
  Sentinel sentinel;
  struct timeval tv = {1766016000, 0};  // 2025-12-18
  ASSERT_EQ(plat_settimeofday(&tv), 0);
  testroot::write_file("/iot/log/20200101/00.log", "old");
  clean_dir_log();
  force_clean_log();
  EXPECT_FALSE(testroot::exists("/iot/log/20200101"));
  EXPECT_TRUE(sentinel.intact());
}

TEST(Platform, SettingTheClockLeavesTheHostClockAlone) {
  time_t host_before = time(nullptr);
  struct timeval tv = {1900000000, 0};  // 2030
  ASSERT_EQ(plat_settimeofday(&tv), 0);
  EXPECT_NEAR(double(plat_time(nullptr)), 1900000000.0, 2.0);
  EXPECT_NEAR(double(time(nullptr)), double(host_before), 5.0);
  EXPECT_TRUE(testroot::exists("/run/clock"));
  // the box's clock keeps running from the value set
  plat_sleep_ms(1100);
  EXPECT_GE(plat_time(nullptr), 1900000001);
}

TEST(Platform, TheUnsetClockIs1970PlusTheUptime) {
  EXPECT_LT(plat_time(nullptr), 86400);
  EXPECT_GE(plat_uptime_ms(), 0);
}

TEST(Platform, TimeScaleShortensSleepsAndSpeedsTheClock) {
  setenv("IOT_TIME_SCALE", "100", 1);
  plat_reset_for_tests();
  struct timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  plat_sleep(2);  // 20 ms of host time
  clock_gettime(CLOCK_MONOTONIC, &b);
  double ms = (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6;
  EXPECT_LT(ms, 500.0);
  EXPECT_GE(ms, 15.0);
  unsetenv("IOT_TIME_SCALE");
  plat_reset_for_tests();
}

TEST(Platform, RebootIsAnExitStatus) {
  EXPECT_EXIT(reboot_system_now(), ::testing::ExitedWithCode(kPlatRebootStatus), "");
}

TEST(Platform, DelayedRebootIsAnExitStatus) {
  setenv("IOT_TIME_SCALE", "50", 1);
  plat_reset_for_tests();
  EXPECT_EXIT(
      {
        reboot_system();
        plat_sleep(60);
      },
      ::testing::ExitedWithCode(kPlatRebootStatus), "");
}

// A refused kernel restart (the seam's switch, or R/run/refuse-reboot) returns, and the box falls
// back to the modem's reset on the AT port; a power-off is only ever the modem's command.
TEST(Platform, RefusedRebootFallsBackWithoutRestarting) {
  setenv("IOT_TIME_SCALE", "20", 1);  // the AT port's 2 s of silence become 100 ms
  plat_reset_for_tests();
  ScriptedModem modem([](const std::string& cmd) { return ScriptedModem::ok(cmd, ""); });
  init_lte_common();
  auto sent = [&](const char* what) {
    int n = 0;
    for (const auto& c : modem.commands()) n += c == what;
    return n;
  };
  plat_set_refuse_reboot(true);
  reboot_system_now();  // returns: no exit status 100
  EXPECT_EQ(sent("at+RESET\r\n"), 1);

  plat_set_refuse_reboot(false);
  testroot::write_file("/run/refuse-reboot", "");
  errno = 0;
  EXPECT_EQ(plat_reboot(0), -1);
  EXPECT_EQ(errno, EPERM);
  reboot_system_now();
  EXPECT_EQ(sent("at+RESET\r\n"), 2);

  // the delayed restart falls back the same way (its uptime read through the shell first)
  link_tools({"cat", "awk"});
  reboot_system();
  for (int i = 0; i < 300 && sent("at+RESET\r\n") < 3; ++i) usleep(10000);
  EXPECT_EQ(sent("at+RESET\r\n"), 3);
  unsetenv("IOT_TIME_SCALE");

  poweroff_system_now();  // never the kernel: only the modem command
  EXPECT_EQ(sent("at+Poweroff\r\n"), 1);
}

// The descriptors the seam opens (files, devices, sockets it connects) are close-on-exec: a shell
// child holds none of them.
TEST(Platform, ShellChildrenInheritNoDescriptorOfTheLibrary) {
  link_tools({"readlink"});
  testroot::write_file("/iot/conf/held.txt", "x");
  int fd = plat_open("/iot/conf/held.txt", O_RDONLY);
  ASSERT_GE(fd, 0);
  FILE* fp = plat_fopen("/iot/conf/held.txt", "r");
  ASSERT_NE(fp, nullptr);
  FILE* log = plat_fopen("/iot/conf/log.txt", "a+");
  ASSERT_NE(log, nullptr);
  int sock = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(9);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(plat_connect(sock, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  for (int d : {fd, fileno(fp), fileno(log), sock}) EXPECT_TRUE(fcntl(d, F_GETFD) & FD_CLOEXEC);
  // The child lists its own descriptors (through a spelling of /proc the mapping leaves alone).
  char out[2048];
  ASSERT_EQ(execute_cmd_with_output(
                "for f in $(printf '\\057')proc/$$/fd/*; do echo \"${f##*/} $(readlink $f)\"; done",
                out, sizeof out),
            1);
  EXPECT_EQ(std::string(out).find("held.txt"), std::string::npos) << out;
  EXPECT_EQ(std::string(out).find("log.txt"), std::string::npos) << out;
  EXPECT_EQ(std::string(out).find("socket:"), std::string::npos) << out;
  EXPECT_NE(std::string(out).find("1 pipe:"), std::string::npos) << out;  // the child did list
  close(sock);
  fclose(log);
  fclose(fp);
  close(fd);
}

// An absolute expiry is read on the box's clock of the timer's kind and armed as the time left
// (scaled), not as a relative value of the same size.
TEST(Platform, AbsoluteTimerExpiriesAreTimeLeftOnTheBoxsClock) {
  setenv("IOT_TIME_SCALE", "20", 1);
  plat_reset_for_tests();
  struct timeval tv = {1900000000, 0};
  ASSERT_EQ(plat_settimeofday(&tv), 0);
  struct sigevent ev = {};
  ev.sigev_notify = SIGEV_NONE;
  struct Case {
    clockid_t clock;
    int64_t ahead_ms;  // expiry relative to the box's clock of that kind
  } cases[] = {{CLOCK_REALTIME, 2000}, {CLOCK_BOOTTIME_ALARM, 2000}, {CLOCK_MONOTONIC, -500}};
  for (const auto& c : cases) {
    timer_t id;
    ASSERT_EQ(plat_timer_create(c.clock, &ev, &id), 0);
    int64_t now_ms = plat_uptime_ms();
    if (c.clock == CLOCK_REALTIME) {
      struct timeval t;
      plat_gettimeofday(&t);
      now_ms = int64_t(t.tv_sec) * 1000 + t.tv_usec / 1000;
    }
    int64_t at = now_ms + c.ahead_ms;
    struct itimerspec v = {};
    v.it_value.tv_sec = time_t(at / 1000);
    v.it_value.tv_nsec = long(at % 1000) * 1000000;
    ASSERT_EQ(plat_timer_settime(id, TIMER_ABSTIME, &v, nullptr), 0);
    struct itimerspec left;
    ASSERT_EQ(timer_gettime(id, &left), 0);
    double left_ms = left.it_value.tv_sec * 1e3 + left.it_value.tv_nsec / 1e6;
    if (c.ahead_ms > 0) {
      EXPECT_GT(left_ms, 50.0) << c.clock;  // 2 s of the box: 100 ms of the host
      EXPECT_LE(left_ms, 101.0) << c.clock;
    } else {
      // already due: fired at once (left 0), never disarmed by a zero value before it fired
      EXPECT_LE(left_ms, 1.0) << c.clock;
    }
    timer_delete(id);
  }
  unsetenv("IOT_TIME_SCALE");
}

// R/proc/uptime is replaced whole by every writer, also by several threads at once.
TEST(Platform, ProcUptimeIsWholeUnderConcurrentWriters) {
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        plat_update_proc_uptime();
        FILE* f = plat_fopen("/proc/uptime", "r");
        double a = -1, b = -1;
        char rest[8] = {0};
        if (!f || fscanf(f, "%lf %lf%7s", &a, &b, rest) != 2 || a < 0 || b != a) bad++;
        if (f) fclose(f);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  DIR* d = opendir(testroot::host_path("/proc").c_str());
  ASSERT_NE(d, nullptr);
  std::string names;
  while (struct dirent* e = readdir(d))
    if (e->d_name[0] != '.') names += std::string(e->d_name) + " ";
  closedir(d);
  EXPECT_EQ(names, "uptime ");  // no temporary name left behind
}

TEST(Platform, NetworkIsLoopbackOnly) {
  EXPECT_TRUE(plat_host_allowed("127.0.0.1"));
  EXPECT_TRUE(plat_host_allowed("localhost"));
  EXPECT_TRUE(plat_host_allowed("::1"));
  EXPECT_FALSE(plat_host_allowed("8.8.8.8"));
  EXPECT_FALSE(plat_host_allowed("broker.example.com"));
  struct addrinfo* res = nullptr;
  EXPECT_NE(plat_getaddrinfo("example.com", "80", nullptr, &res), 0);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(9);
  a.sin_addr.s_addr = htonl(0x08080808);
  EXPECT_EQ(plat_connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), -1);
  EXPECT_EQ(errno, ENETUNREACH);
  close(fd);
}

TEST(Platform, FilesReplacedWholeHoldTheOldOrTheNewContent) {
  testroot::mkdirs("/iot/conf");
  struct Case {
    const char* what;
    const char* old_content;  // nullptr: no file before
    const char* stale_tmp;    // nullptr: none left over
    const char* tmp;
    int result;
    const char* after;
  } cases[] = {
      {"new file", nullptr, nullptr, "/iot/conf/f.new", 0, "second"},
      {"over an old one", "first", nullptr, "/iot/conf/f.new", 0, "second"},
      {"over a part left by a cut", "first", "fir", "/iot/conf/f.new", 0, "second"},
      {"fresh file cannot be made", "first", nullptr, "/iot/none/f.new", -1, "first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    system_remove_file("/iot/conf/f");
    if (c.old_content) testroot::write_file("/iot/conf/f", c.old_content);
    if (c.stale_tmp) testroot::write_file(c.tmp, c.stale_tmp);
    EXPECT_EQ(plat_replace_file("/iot/conf/f", c.tmp, "second", 6, 0600), c.result);
    EXPECT_EQ(testroot::read_file("/iot/conf/f"), c.after);
    EXPECT_FALSE(testroot::exists(c.tmp));
    struct stat st;
    ASSERT_EQ(stat(testroot::host_path("/iot/conf/f").c_str(), &st), 0);
    if (c.result == 0) {
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
  struct stat st;
  // A target that is a directory: refused, the fresh file gone, the directory as it was.
  testroot::mkdirs("/iot/conf/d");
  EXPECT_EQ(plat_replace_file("/iot/conf/d", "/iot/conf/d.new", "x", 1, 0600), -1);
  EXPECT_FALSE(testroot::exists("/iot/conf/d.new"));
  EXPECT_EQ(stat(testroot::host_path("/iot/conf/d").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // A rename whose source is missing renames nothing.
  EXPECT_EQ(plat_rename_durable("/iot/conf/missing", "/iot/conf/f"), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(testroot::read_file("/iot/conf/f"), "first");

  // A reader beside the writer finds one whole version each time, never a part or nothing.
  const std::string a(3000, 'a'), b(17, 'b');
  ASSERT_EQ(plat_replace_file("/iot/conf/f", "/iot/conf/f.new", a.data(), a.size(), 0600), 0);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, torn{0};
  std::thread reader([&] {
    while (!done) {
      std::string t = testroot::read_file("/iot/conf/f");
      reads++;
      if (t != a && t != b) torn++;
    }
  });
  for (int i = 0; i < 200; i++) {
    const std::string& next = i % 2 ? a : b;
    ASSERT_EQ(plat_replace_file("/iot/conf/f", "/iot/conf/f.new", next.data(), next.size(), 0600),
              0);
  }
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0);
}

TEST(PlatformDeathTest, RefusesToStartWithoutARootOfItsOwn) {
  for (const char* root : {"", "/", "/no/such/dir"}) {
    EXPECT_EXIT(
        {
          setenv("IOT_SYSROOT", root, 1);
          plat_reset_for_tests();
        },
        ::testing::ExitedWithCode(kPlatNoRootStatus), "IOT_SYSROOT")
        << root;
  }
}

}  // namespace
