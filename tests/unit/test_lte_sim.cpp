// SIM recovery as the outside starts it (its own thread): an ICCID that reads at once ends it;
// one that reads only after the radio was switched off and on again ends it after that switch,
// with its pauses; one that never reads restarts the box. The ICCID comes from the modem's
// service socket, the radio commands go to a scripted modem on the AT port, and every request
// of both is stamped on one timeline.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "cellular/cellular.h"
#include "iot_api.h"
#include "modem_service.h"
#include "platform/platform.h"
#include "scripted_modem.h"
#include "testroot.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kScale = 20;  // the recovery's 2 s pauses take 100 ms
constexpr int kPauseMs = 2000 / kScale;
const char kIccid[] = "89860012345678901234";

// What the peers saw, in order: "iccid ok", "iccid unreadable", "AT+CFUN=0", ...
class Timeline {
 public:
  void add(const std::string& what) {
    std::lock_guard<std::mutex> g(mu_);
    events_.push_back({what, Clock::now()});
  }
  std::vector<std::string> names() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.what);
    return out;
  }
  // Milliseconds from event a to event b (by index).
  long gap_ms(size_t a, size_t b) {
    std::lock_guard<std::mutex> g(mu_);
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(events_.at(b).at -
                                                                      events_.at(a).at)
                    .count());
  }

 private:
  struct Event {
    std::string what;
    Clock::time_point at;
  };
  std::mutex mu_;
  std::vector<Event> events_;
};

// Standard output into a pipe, line by line, so that a case can block until the recovery
// thread has printed its last line.
class ConsoleTap {
 public:
  ConsoleTap() {
    fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    if (pipe2(pipe_, O_CLOEXEC) != 0) abort();
    dup2(pipe_[1], STDOUT_FILENO);
    setvbuf(stdout, nullptr, _IOLBF, 0);
  }
  ~ConsoleTap() {
    fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    close(pipe_[0]);
    close(pipe_[1]);
  }
  // Reads until the text has been printed (true) or 10 s have passed without it.
  bool wait_for(const char* what) {
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (text_.find(what) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0) return false;
      struct pollfd p = {pipe_[0], POLLIN, 0};
      if (poll(&p, 1, int(left.count())) <= 0) continue;
      char buf[1024];
      ssize_t n = read(pipe_[0], buf, sizeof buf);
      if (n > 0) text_.append(buf, size_t(n));
    }
    return true;
  }
  const std::string& text() const { return text_; }

 private:
  int saved_ = -1;
  int pipe_[2] = {-1, -1};
  std::string text_;
};

// The peers of one case: the ICCID reads as the next entry of `readable` (the last one
// repeats), the radio commands are answered "OK".
struct Peers {
  explicit Peers(std::vector<bool> readable)
      : service([this, readable](const std::string& request) -> std::string {
          if (request != "qmi uim read iccid") return "";
          std::lock_guard<std::mutex> g(mu);
          bool ok = readable.at(std::min(reads++, readable.size() - 1));
          timeline.add(ok ? "iccid ok" : "iccid unreadable");
          return ok ? std::string("ok result=0 error=0 digits=") + kIccid
                    : "ok result=1 error=16";
        }),
        modem([this](const std::string& cmd) {
          timeline.add(cmd.substr(0, cmd.find('\r')));
          return ScriptedModem::ok(cmd, "");
        }) {}
  std::mutex mu;
  size_t reads = 0;
  Timeline timeline;
  ModemService service;
  ScriptedModem modem;
};

void use_time_scale() {
  setenv("IOT_TIME_SCALE", std::to_string(kScale).c_str(), 1);
  plat_reset_for_tests();
  iot_core::at_channel_create_lock();
}

bool has(const std::string& text, const char* what) { return text.find(what) != std::string::npos; }

TEST(SimRecovery, ReadableIccidEndsAtOnce) {
  use_time_scale();
  Peers peers({true});
  ConsoleTap console;
  ASSERT_EQ(wakeup_check_sim_online(), 1);
  ASSERT_TRUE(console.wait_for("check_sim_handle get_iccid.1 success .\n")) << console.text();
  EXPECT_TRUE(has(console.text(), "check_sim_handle entry.\n"));
  EXPECT_FALSE(has(console.text(), "airplane"));
  EXPECT_FALSE(has(console.text(), "reboot"));
  EXPECT_EQ(peers.timeline.names(), std::vector<std::string>{"iccid ok"});
  EXPECT_TRUE(peers.modem.commands().empty());
}

TEST(SimRecovery, IccidReadableAfterTheRadioSwitch) {
  use_time_scale();
  Peers peers({false, true});
  ConsoleTap console;
  ASSERT_EQ(wakeup_check_sim_online(), 1);
  ASSERT_TRUE(console.wait_for("check_sim_handle get_iccid.2 success .\n")) << console.text();
  const std::string& out = console.text();
  size_t pos = 0;
  for (const char* line : {"check_sim_handle entry.\n", "check_sim_handle start airplane on.\n",
                           "network_set_airplane_on --- entry ---.\n",
                           "check_sim_handle start airplane off.\n",
                           "network_set_airplane_off --- entry ---.\n",
                           "check_sim_handle get_iccid.2 success .\n"}) {
    size_t at = out.find(line, pos);
    ASSERT_NE(at, std::string::npos) << line << " in order in:\n" << out;
    pos = at;
  }
  EXPECT_FALSE(has(out, "get_iccid.1"));
  EXPECT_FALSE(has(out, "reboot"));
  ASSERT_EQ(peers.timeline.names(), (std::vector<std::string>{"iccid unreadable", "AT+CFUN=0",
                                                              "AT+CFUN=1", "iccid ok"}));
  // The 2 s after the radio went off and the 2 s after it came on again, in box time.
  EXPECT_GE(peers.timeline.gap_ms(1, 2), kPauseMs - 5);
  EXPECT_GE(peers.timeline.gap_ms(2, 3), kPauseMs - 5);
  EXPECT_LT(peers.timeline.gap_ms(0, 3), 2000);  // scaled, not real seconds
}

// Never readable: the box restarts, which the seam turns into the process's exit status. The
// recovery runs in a child that makes its peers itself (threads do not survive a fork).
TEST(SimRecovery, IccidUnreadableThroughoutRestartsTheBox) {
  const std::string log = "/run/recovery.txt";
  testroot::mkdirs("/run");
  fflush(stdout);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(20);  // a recovery that hangs fails the case instead of blocking it
    int fd = open(testroot::host_path(log).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(78);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    use_time_scale();
    Peers peers({false});
    if (wakeup_check_sim_online() != 1) _exit(79);
    for (;;) pause();  // the recovery thread ends the process
  }
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), kPlatRebootStatus);
  const std::string out = testroot::read_file(log);
  EXPECT_TRUE(has(out, "check_sim_handle start airplane on.\n")) << out;
  EXPECT_TRUE(has(out, "check_sim_handle start airplane off.\n")) << out;
  EXPECT_TRUE(has(out, "check_sim_handle get iccid failed. reboot now.\n")) << out;
  EXPECT_FALSE(has(out, "success")) << out;
}

}  // namespace
