// The AT channel against a scripted modem on R/dev/smd7: the echo rule, the silence that ends an
// exchange, the channel lock and bad input from the port.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "cellular/cellular.h"
#include "platform/platform.h"
#include "scripted_modem.h"
#include "testroot.h"

namespace {

using Clock = std::chrono::steady_clock;
using Reply = ScriptedModem::Reply;

const std::string kCsq = "AT+CSQ\r\n";
const std::string kCsqBody = "+CSQ: 17,99";

void set_scale(const char* scale) { testroot::set_time_scale(scale); }

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Exchange {
  int32_t ret;
  std::string text;  // the buffer up to its first NUL
};

Exchange run(const std::string& cmd, int32_t size = 124) {
  char buf[128];
  memset(buf, 0, sizeof buf);
  Exchange e;
  e.ret = exec_at(cmd.c_str(), buf, size);
  e.text = buf;
  return e;
}

class AtChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    set_scale("20");  // 2 s of silence become 100 ms
    init_lte_common();
  }
};

// The one test that waits the real 2 s: a reply without its final result code is kept, and only
// the silence ends the exchange; with its final result code it ends at once.
TEST(AtChannelSilence, OnlySilenceEndsAReplyWithoutResultCode) {
  set_scale(nullptr);
  init_lte_common();
  struct Case {
    std::string chunk;
    bool whole;
  };
  const std::vector<Case> cases = {
      {kCsq + "\r\n" + kCsqBody + "\r\n", false},
      {kCsq + "\r\n" + kCsqBody + "\r\n\r\nOK\r\n", true},
  };
  for (const Case& c : cases) {
    ScriptedModem modem([&](const std::string&) { return Reply{{c.chunk}}; });
    char buf[128];
    memset(buf, 0, sizeof buf);
    bool whole = !c.whole;
    auto t0 = Clock::now();
    int32_t ret = iot_core::at_exchange(kCsq.c_str(), buf, 124, 2, false, &whole);
    double took = seconds_since(t0);
    EXPECT_EQ(ret, int32_t(c.chunk.size()));
    EXPECT_EQ(std::string(buf), c.chunk);
    EXPECT_EQ(whole, c.whole);
    if (c.whole) {
      EXPECT_LT(took, 1.5);
    } else {
      EXPECT_GE(took, 1.9);
      EXPECT_LT(took, 3.5);
    }
    EXPECT_EQ(modem.commands(), std::vector<std::string>{kCsq});
    modem.stop();
  }
}

// However the modem splits its reply, whatever line noise and unsolicited result codes come with
// it, the buffer holds the echo and the reply behind it, and the exchange ends at the final code.
TEST_F(AtChannel, TheWholeReplyIsCollectedUpToItsResultCode) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string want_text;
  };
  const std::string reply = "\r\n" + kCsqBody + "\r\n\r\nOK\r\n";
  const std::string whole = kCsq + reply;
  std::vector<std::string> bytes;
  for (char ch : whole) bytes.push_back(std::string(1, ch));
  const std::vector<Case> cases = {
      {"echo then reply", {kCsq, reply}, whole},
      {"reply line and OK apart", {kCsq, "\r\n+CSQ: 17,99\r\n", "\r\nOK\r\n"}, whole},
      {"one byte at a time", bytes, whole},
      {"no echo", {reply}, reply},
      {"echo twice", {kCsq, kCsq, reply}, kCsq + kCsq + reply},
      {"echo prefix only", {"AT+CS", reply}, "AT+CS" + reply},
      {"line noise before the echo", {"\xff\xfe", kCsq, reply}, "\xff\xfe" + whole},
      {"line noise between lines",
       {kCsq, "\r\n+CSQ: 17,99\r\n", "\x80\xff", "\r\nOK\r\n"},
       kCsq + "\r\n+CSQ: 17,99\r\n\x80\xff\r\nOK\r\n"},
      {"line noise right before the result code",
       {kCsq, "\r\n+CSQ: 17,99\r\n\r\n", "\xfe", "OK\r\n"},
       kCsq + "\r\n+CSQ: 17,99\r\n\r\n\xfeOK\r\n"},
      {"URC before the echo", {"\r\n+CREG: 1\r\n", kCsq, reply}, whole},
      {"URC between echo and reply", {kCsq, "\r\nRING\r\n", reply}, whole},
      {"URCs inside the reply",
       {kCsq, "\r\n+CSQ: 17,99\r\n", "\r\n+QIND: \"csq\",20\r\n\r\n+CEREG: 1\r\n",
        "\r\nOK\r\n"},
       whole},
      {"URC in pieces", {kCsq, "\r\n+CR", "EG: 5\r", "\n" + reply}, whole},
      {"error code", {kCsq, "\r\n+CME ERROR: SIM busy\r\n"}, kCsq + "\r\n+CME ERROR: SIM busy\r\n"},
  };
  for (const Case& c : cases) {
    // The gap is well below the silence limit (100 ms here).
    ScriptedModem modem([&](const std::string&) { return Reply{c.chunks, 5}; });
    char buf[128];
    memset(buf, 0, sizeof buf);
    bool got_whole = false;
    int32_t ret = iot_core::at_exchange(kCsq.c_str(), buf, 124, 2, false, &got_whole);
    EXPECT_EQ(std::string(buf), c.want_text) << c.name;
    EXPECT_EQ(ret, int32_t(c.want_text.size())) << c.name;
    EXPECT_TRUE(got_whole) << c.name;
    uint8_t q = 0;
    if (c.want_text.find("CSQ: 17") != std::string::npos) {
      EXPECT_EQ(get_csq(&q, nullptr), 2) << c.name;
      EXPECT_EQ(q, 17) << c.name;
    }
    modem.stop();
  }
}

// Without its result code the reply is kept as far as it came, and reported as not whole.
TEST_F(AtChannel, AReplyWithoutResultCodeIsNotWhole) {
  const std::vector<std::vector<std::string>> cases = {
      {kCsq},
      {kCsq, "\r\n" + kCsqBody + "\r\n"},
      {kCsq, "\r\n" + kCsqBody + "\r\n\r\nO"},
      {kCsq, "\r\n" + kCsqBody + "\r\n\r\nOK"},          // no line end after it
      {kCsq, "\r\n" + kCsqBody + " OK\r\n"},               // not a line of its own
      {kCsq, "\r\n" + kCsqBody + "\r\n\r\nRING\r\n"},  // only a URC after it
  };
  for (const auto& chunks : cases) {
    ScriptedModem modem([&](const std::string&) { return Reply{chunks, 5}; });
    char buf[128];
    memset(buf, 0, sizeof buf);
    bool whole = true;
    int32_t ret = iot_core::at_exchange(kCsq.c_str(), buf, 124, 2, false, &whole);
    EXPECT_FALSE(whole) << chunks.back();
    EXPECT_GT(ret, 0) << chunks.back();
    EXPECT_EQ(std::string(buf).substr(0, kCsq.size()), kCsq) << chunks.back();
    modem.stop();
  }
}

// The buffer is terminated inside the caller's size: a reply of exactly the size is cut one byte
// short, nothing past the size is written.
TEST_F(AtChannel, AReplyOfExactlyTheSizeIsCutOneShortAndTerminated) {
  const std::string reply = kCsq + "\r\n" + std::string(40, 'x') + "\r\n\r\nOK\r\n";
  const int32_t size = int32_t(reply.size());
  for (int32_t sz : {size, size + 1, 1}) {
    ScriptedModem modem([&](const std::string&) { return Reply{{reply}}; });
    char buf[128];
    memset(buf, 'Z', sizeof buf);
    bool whole = false;
    int32_t ret = iot_core::at_exchange(kCsq.c_str(), buf, sz, 2, false, &whole);
    size_t kept = size_t(std::min(sz - 1, size));
    EXPECT_EQ(buf[kept], '\0') << sz;
    EXPECT_EQ(std::string(buf), reply.substr(0, kept)) << sz;
    EXPECT_EQ(buf[sz], 'Z') << sz << ": written past the size";
    EXPECT_TRUE(whole) << sz;  // the reply filled the buffer, or came whole
    if (kept > 0) {
      EXPECT_EQ(ret, int32_t(kept)) << sz;
    }
    modem.stop();
  }
}

TEST_F(AtChannel, SilentModemGivesTheBytesWrittenAndTheCacheKeepsItsValue) {
  ScriptedModem modem([](const std::string& cmd) { return ScriptedModem::ok(cmd, kCsqBody); });
  EXPECT_EQ(load_csq(), 2);
  uint8_t q = 0;
  EXPECT_EQ(*get_lte_csq(&q), 17);

  modem.set_script([](const std::string&) { return ScriptedModem::silent(); });
  Exchange e = run(kCsq);
  EXPECT_EQ(e.ret, int32_t(kCsq.size()));
  EXPECT_EQ(e.text, "");
  EXPECT_EQ(load_csq(), 0);
  EXPECT_EQ(*get_lte_csq(&q), 17);
  EXPECT_EQ(modem.commands(), (std::vector<std::string>{kCsq, kCsq, kCsq}));
}

TEST_F(AtChannel, TimeoutVariantWaitsItsOwnSilence) {
  ScriptedModem modem([](const std::string&) { return ScriptedModem::silent(); });
  char buf[128] = {0};
  auto t0 = Clock::now();
  EXPECT_EQ(exec_at_timeout(kCsq.c_str(), buf, 124, 10), int32_t(kCsq.size()));
  double took = seconds_since(t0);
  EXPECT_GE(took, 0.45);  // 10 s scaled by 20
  EXPECT_LT(took, 2.0);
  modem.set_script([](const std::string& cmd) { return ScriptedModem::ok(cmd, kCsqBody); });
  memset(buf, 0, sizeof buf);
  EXPECT_GT(exec_at_timeout(kCsq.c_str(), buf, 124, 10), 0);
  EXPECT_NE(strstr(buf, "+CSQ: 17,99"), nullptr);
}

// A failed open, or a command without buffer, gives 0 and leaves the channel free.
TEST_F(AtChannel, EveryFailureReleasesTheLock) {
  char buf[128] = {0};
  EXPECT_EQ(exec_at(kCsq.c_str(), buf, 124), 0);  // no device at all
  EXPECT_EQ(exec_at(nullptr, buf, 124), 0);
  EXPECT_EQ(exec_at(kCsq.c_str(), nullptr, 124), 0);
  ScriptedModem modem([](const std::string& cmd) { return ScriptedModem::ok(cmd, kCsqBody); });
  auto later = std::async(std::launch::async, [] { return run(kCsq); });
  ASSERT_EQ(later.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "the channel lock was kept after a failure";
  EXPECT_NE(later.get().text.find("+CSQ: 17,99"), std::string::npos);
}

TEST(AtChannelStart, NoCommandBeforeTheChannelExists) {
  set_scale("20");
  ScriptedModem modem([](const std::string& cmd) { return ScriptedModem::ok(cmd, kCsqBody); });
  EXPECT_FALSE(iot_core::at_channel_ready());
  EXPECT_EQ(run(kCsq).ret, 0);
  uint8_t q = 0;
  EXPECT_EQ(get_csq(&q, nullptr), 0);
  EXPECT_TRUE(modem.commands().empty());
  init_lte_common();
  init_lte_common();  // a second start-up keeps the lock
  EXPECT_TRUE(iot_core::at_channel_ready());
  EXPECT_GT(run(kCsq).ret, 0);
  EXPECT_EQ(modem.commands().size(), 1u);
}

// Two threads never see each other's replies: the lock spans the whole exchange.
TEST_F(AtChannel, ConcurrentCommandsAreNotMixed) {
  ScriptedModem modem([](const std::string& cmd) {
    Reply r = ScriptedModem::ok(cmd, cmd == kCsq ? kCsqBody : "+PSRAT: FDD LTE");
    r.gap_ms = 40;
    return r;
  });
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4; i++) {
        bool csq = (t + i) % 2 == 0;
        Exchange e = run(csq ? kCsq : "AT+PSRAT\r\n");
        bool mine = csq ? e.text.find("+CSQ: 17,99") != std::string::npos &&
                              e.text.find("PSRAT") == std::string::npos
                        : e.text.find("+PSRAT: FDD LTE") != std::string::npos &&
                              e.text.find("CSQ") == std::string::npos;
        if (!mine) bad++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(modem.commands().size(), 16u);
}

// Replies that fill the buffer, and a modem that never stops talking: the buffer bounds both.
TEST_F(AtChannel, FloodsAreBoundedByTheBuffer) {
  struct Case {
    const char* name;
    Reply reply;
    double max_seconds;
  };
  Reply echo_flood;  // chunks that all begin with the echo, 5 ms apart, for 2.5 s
  echo_flood.gap_ms = 5;
  for (int i = 0; i < 500; i++) echo_flood.chunks.push_back(kCsq);
  Reply big;
  big.chunks = {kCsq, "\r\n" + std::string(3000, 'x') + "\r\n"};
  Reply urc_flood;  // unsolicited codes only, which the collector takes out, 2 ms apart for 2 s
  urc_flood.gap_ms = 2;
  urc_flood.chunks.push_back(kCsq);
  for (int i = 0; i < 1000; i++) urc_flood.chunks.push_back("\r\nRING\r\n");
  const std::vector<Case> cases = {
      {"echo flood", echo_flood, 1.5},
      {"one huge reply", big, 1.5},
      {"URC flood", urc_flood, 1.5},
  };
  for (const Case& c : cases) {
    ScriptedModem modem([&](const std::string&) { return c.reply; });
    char buf[128];
    memset(buf, 0, sizeof buf);
    memset(buf + 124, 'Z', 4);
    auto t0 = Clock::now();
    int32_t ret = exec_at(kCsq.c_str(), buf, 124);
    EXPECT_LT(seconds_since(t0), c.max_seconds) << c.name;
    EXPECT_GT(ret, 0) << c.name;
    EXPECT_LE(ret, 124) << c.name;
    EXPECT_EQ(std::string(buf + 124, 4), "ZZZZ") << c.name << ": written past the size";
    modem.stop();
  }
}

// Text stops at a NUL byte: a reply hidden behind one is not found, one before it is.
TEST_F(AtChannel, NulBytesEndTheReplyText) {
  struct Case {
    std::string body;
    int32_t want;
  };
  const std::vector<Case> cases = {
      {std::string("\r\n\0\0+CSQ: 21,99\r\n", 17), 0},
      {std::string("\r\n+CSQ: 21,99\r\n\0junk\0", 22), 2},
  };
  for (const Case& c : cases) {
    ScriptedModem modem([&](const std::string& cmd) { return Reply{{cmd, c.body}}; });
    uint8_t q = 5;
    EXPECT_EQ(get_csq(&q, nullptr), c.want);
    EXPECT_EQ(q, c.want == 2 ? 21 : 5);
    modem.stop();
  }
}

TEST_F(AtChannel, DeviceVanishingBetweenCommands) {
  auto script = [](const std::string& cmd) { return ScriptedModem::ok(cmd, kCsqBody); };
  auto modem = std::make_unique<ScriptedModem>(script);
  EXPECT_NE(run(kCsq).text.find("+CSQ: 17,99"), std::string::npos);
  modem.reset();
  EXPECT_EQ(run(kCsq).ret, 0);
  modem = std::make_unique<ScriptedModem>(script);
  EXPECT_NE(run(kCsq).text.find("+CSQ: 17,99"), std::string::npos);
}

// The port hangs up in the middle of an exchange: it ends at once with the failed read, without
// spinning on a port that keeps reporting an error.
TEST_F(AtChannel, HangUpDuringTheExchangeEndsIt) {
  set_scale(nullptr);
  ScriptedModem modem([](const std::string& cmd) { return Reply{{cmd}}; });
  auto stopper = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    modem.stop();
  });
  auto t0 = Clock::now();
  Exchange e = run(kCsq);
  double took = seconds_since(t0);
  stopper.wait();
  EXPECT_LE(e.ret, 0);
  EXPECT_LT(took, 1.5) << "a hung-up port should end the exchange before the 2 s of silence";
}

// The port has other writers, and the line may be full for a moment: a command that finds no room
// waits for it and goes whole (it was lost, and the exchange waited out its silence for nothing).
TEST_F(AtChannel, ACommandOnAFullLineWaitsForRoomAndGoesWhole) {
  set_scale(nullptr);
  std::atomic<bool> gate{true}, at_gate{false};
  ScriptedModem modem([&](const std::string& cmd) {
    if (cmd == "GATE\r\n") {
      at_gate = true;
      while (gate) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return ScriptedModem::silent();
    }
    return cmd == kCsq ? ScriptedModem::ok(cmd, kCsqBody) : ScriptedModem::silent();
  });
  struct Opener {
    std::atomic<bool>& gate;
    ~Opener() { gate = false; }  // however the test ends, the modem's thread gets out
  } opener_at_end{gate};
  // Another writer on the port stops the modem reading (it waits at the gate) and fills the line.
  int fd = open(testroot::host_path("/dev/smd7").c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "GATE\r\n", 6), 6);
  for (int i = 0; i < 200 && !at_gate; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(at_gate);  // (the modem's script runs under its lock: commands() waits for it)
  // As short as a command: a longer write may find no room where a short one still fits.
  const std::string filler(8, '\n');
  // Until a write finds no room even after the kernel had time to move what it holds along.
  size_t filled = 0;
  for (size_t round = 1; round > 0;) {
    round = 0;
    for (ssize_t n; (n = write(fd, filler.data(), filler.size())) > 0;) round += size_t(n);
    ASSERT_EQ(errno, EAGAIN);
    filled += round;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GT(filled, 4096u);
  close(fd);
  auto opener = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    gate = false;
  });
  Exchange e = run(kCsq);
  opener.wait();
  EXPECT_EQ(e.text, kCsq + "\r\n" + kCsqBody + "\r\n\r\nOK\r\n");
  EXPECT_EQ(modem.commands().back(), kCsq);
}

// What the modem sent after an exchange ended is not taken as the reply to the next command.
TEST_F(AtChannel, LeftoversOfAnEarlierReplyAreDropped) {
  ScriptedModem modem([](const std::string& cmd) { return ScriptedModem::ok(cmd, kCsqBody); });
  modem.send_now("\r\nOK\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Exchange e = run(kCsq);
  EXPECT_EQ(e.text, kCsq + "\r\n" + kCsqBody + "\r\n\r\nOK\r\n");
}

// The collector alone: sizes at the edges, the terminator, the end at a result code.
TEST(AtCollector, ResultCodeTerminatorAndBounds) {
  char buf[16];
  iot_core::AtCollector c;
  iot_core::at_collect_begin(&c, "AT+CSQ\r\n", buf, 16);
  EXPECT_EQ(c.echo_len, 5u);
  EXPECT_EQ(iot_core::at_collect_room(&c), 15);  // one byte for the terminator
  memcpy(buf, "AT+CSQ\r\n", 8);
  EXPECT_TRUE(iot_core::at_collect_take(&c, 8));
  EXPECT_EQ(iot_core::at_collect_room(&c), 7);
  EXPECT_EQ(buf[8], '\0');
  memcpy(buf + 8, "\r\nOK\r\n", 6);
  EXPECT_FALSE(iot_core::at_collect_take(&c, 6));  // the result code
  EXPECT_TRUE(c.whole);
  EXPECT_STREQ(buf, "AT+CSQ\r\n\r\nOK\r\n");
  EXPECT_EQ(iot_core::at_collect_room(&c), 0);

  iot_core::at_collect_begin(&c, "AT+CSQ\r\n", buf, 16);
  memcpy(buf, "AT+CSQ\r\nAT+CSQ\r\n", 16);
  EXPECT_FALSE(iot_core::at_collect_take(&c, 16));  // full: cut to 15
  EXPECT_FALSE(c.whole);
  EXPECT_EQ(c.fill, 15);
  EXPECT_EQ(buf[15], '\0');
  for (int32_t size : {-5, 0, 1}) {
    iot_core::at_collect_begin(&c, "AT+CSQ\r\n", buf, size);
    EXPECT_EQ(iot_core::at_collect_room(&c), 0) << size;
  }
  // A command's own reply is never taken for an unsolicited one.
  iot_core::at_collect_begin(&c, "AT+CREG?\r\n", buf, 16);
  memcpy(buf, "+CREG: 0,1\r\n", 12);
  EXPECT_TRUE(iot_core::at_collect_take(&c, 12));
  EXPECT_STREQ(buf, "+CREG: 0,1\r\n");
}

}  // namespace

namespace {

// The restart and power-off commands go out on the AT channel as the module expects them.
TEST_F(AtChannel, RestartAndPowerOffCommandsReachTheModem) {
  ScriptedModem modem([](const std::string& cmd) { return ScriptedModem::ok(cmd, ""); });
  plat_set_refuse_reboot(true);  // the kernel restart returns: the modem's reset follows
  reboot_system_now();
  poweroff_system_now();
  EXPECT_EQ(modem.commands(), (std::vector<std::string>{"at+RESET\r\n", "at+Poweroff\r\n"}));
}

}  // namespace
