// SNTP client: reply checks, the exchange against scripted UDP servers on loopback (a reply in
// two parts, wrong modes, wrong senders, oversize replies) and the thread's passes with their
// pause.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "iot_api.h"
#include "platform/platform.h"
#include "testroot.h"
#include "timesync/timesync.h"

namespace {

// Exercises the SNTP client from the inside out: handle_reply on packets built in memory,
// sntp_start against a UDP server on loopback, and stnp_handle_loop in a thread of its own.
// reply_with builds the packets, ScriptedServer takes the client's request and lets a script
// decide what goes back, and servers() writes the settings the thread works through. Success is
// read from the clock as well as from return values, so these tests first put the clock near 1970
// and then see whether it moved to the expected date. The server thread hands its records to the
// test through an atomic counter.
constexpr uint32_t kDelta = 2208988800u;
// NTP counts seconds from 1900 and time_t from 1970; kDelta is the distance, 25567 days of 86400
// s. k2026 + kDelta is 4006578600, which still fits the unsigned 32-bit field of a packet.
constexpr time_t k2026 = 1797589800;  // 2026-12-18 10:30:00 UTC

// Writes transmit big-endian into bytes 40 to 43, the whole seconds of the NTP transmit timestamp,
// so length must be at least 44. The low three bits of byte0 are the mode: 0x24 is mode 4
// (server), 0x25 mode 5 (broadcast) and 0x23 mode 3 (client).
std::vector<uint8_t> reply_with(uint8_t byte0, uint32_t transmit, size_t length = 48) {
  std::vector<uint8_t> r(length, 0);
  r[0] = byte0;
  r[40] = uint8_t(transmit >> 24);
  r[41] = uint8_t(transmit >> 16);
  r[42] = uint8_t(transmit >> 8);
  r[43] = uint8_t(transmit);
  return r;
}

int udp_socket(uint16_t* port) {
  const int fd = testroot::loopback_socket(SOCK_DGRAM, 0, port);
  EXPECT_GE(fd, 0);
  return fd;
}

// A loopback port on which nothing listens (the exchange sees its refusal at once).
uint16_t closed_port() {
  uint16_t port;
  close(udp_socket(&port));
  return port;
}

// A scripted time server: for each request it receives, script(n, request, answer) with n
// counting from 0 sends what it likes through answer(bytes, from_other_port).
class ScriptedServer {
 public:
  using Answer = std::function<void(const std::vector<uint8_t>&, bool)>;
  using Script = std::function<void(int, const std::vector<uint8_t>&, const Answer&)>;

  // The thread starts last because run() uses both sockets. other_ gives a script a second source
  // port, for replies that do not come from the address the client asked.
  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    fd_ = udp_socket(&port_);
    other_ = udp_socket(&other_port_);
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedServer() {
    // The join comes before the closes, so run() cannot poll or answer on a closed descriptor. An
    // idle run() notices stop_ after at most one poll time-out of 50 ms.
    stop_ = true;
    thread_.join();
    close(fd_);
    close(other_);
  }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  int requests() const { return count_; }
  // Read this after requests() has returned at least 1: run() fills first_ before it raises the
  // count and does not write it again.
  std::vector<uint8_t> first_request() const { return first_; }
  // Steady-clock times of the requests.
  std::vector<std::chrono::steady_clock::time_point> times;

 private:
  void run() {
    while (!stop_) {
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 50) != 1) continue;
      uint8_t buf[512];
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 0) continue;
      std::vector<uint8_t> req(buf, buf + n);
      times.push_back(std::chrono::steady_clock::now());
      // The order matters: the request is recorded, then counted, then answered. A client may
      // return as soon as the answer arrives and the test checks requests() right after; counting
      // later could still show 0 there.
      int index = count_;
      if (index == 0) first_ = req;
      count_ = index + 1;  // counted before any answer leaves
      // The callback refers to this round's from and flen, so a script may call it several times
      // before returning but must not keep it.
      script_(index, req, [&](const std::vector<uint8_t>& bytes, bool other) {
        sendto(other ? other_ : fd_, bytes.data(), bytes.size(), 0,
               reinterpret_cast<sockaddr*>(&from), flen);
      });
    }
  }

  Script script_;
  int fd_, other_;
  uint16_t port_, other_port_;
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::vector<uint8_t> first_;
  std::thread thread_;
};

class Sntp : public ::testing::Test {
 protected:
  void SetUp() override { mLogInit(5, 1); }
  // The settings file with the given server keys (1-based) and every other server left out.
  void servers(const std::vector<std::string>& list) {
    std::string ini = "[IotCfg]\n";
    // Unused keys are written with an empty value instead of being omitted, because a missing key
    // falls back to default_server, as DefaultsAndSettings checks.
    for (int i = 0; i < iot_sntp::kServerCount; ++i) {
      ini += "SntpServer" + std::to_string(i + 1) + "=" +
             (size_t(i) < list.size() ? list[size_t(i)] : "") + "\n";
    }
    testroot::write_file("/iot/conf/iot.ini", ini);
    // A failed ASSERT leaves just this helper; the calling test carries on.
    ASSERT_EQ(iniFileLoad("iot/conf/iot.ini"), 1);
  }
  // The clock runs on between being set and being read, so up to 5 s late is accepted, but nothing
  // early.
  static bool clock_near(time_t want) {
    time_t now = plat_time(nullptr);
    return now >= want && now <= want + 5;
  }
};

// The expected clocks follow from the epochs: 3900000000 - 2208988800 = 1691011200. The 32-bit NTP
// counter wraps at Unix time 2^32 - 2208988800 = 2085978496, so a small value such as 100000 means
// that many seconds after the wrap. An offset of 8 hours adds 28800 s. Lengths 48 and 128 pass
// while 47 and 129 fail, which fixes both ends of the accepted range.
TEST_F(Sntp, ReplyChecks) {
  struct Case {
    const char* what;
    std::vector<uint8_t> reply;
    int32_t hours;
    int32_t result;
    time_t clock;       // expected clock when set
    const char* line;   // expected log text
  } cases[] = {
      {"server mode", reply_with(0x24, uint32_t(k2026 + kDelta)), 0, 1, k2026, "get time ok"},
      {"broadcast mode", reply_with(0x25, uint32_t(k2026 + kDelta)), 0, 1, k2026, "get time ok"},
      {"hour offset", reply_with(0x24, uint32_t(k2026 + kDelta)), 8, 1, k2026 + 8 * 3600,
       "get time ok"},
      {"the era case", reply_with(0x24, 3900000000u), 0, 1, 1691011200, "get time ok"},
      {"after 2036 (next era)", reply_with(0x24, 100000u), 0, 1,
       sizeof(time_t) >= 8 ? time_t(2085978496LL + 100000) : 0,
       sizeof(time_t) >= 8 ? "get time ok" : "transmit time error"},
      {"client mode", reply_with(0x23, uint32_t(k2026 + kDelta)), 0, 0, 0, "mode error"},
      {"zero transmit time", reply_with(0x24, 0), 0, 0, 0, "transmit time error"},
      {"absurd transmit time (1970)", reply_with(0x24, kDelta + 1000), 0, 0, 0,
       "transmit time error"},
      {"47 bytes", reply_with(0x24, uint32_t(k2026 + kDelta), 47), 0, 0, 0, nullptr},
      {"129 bytes", reply_with(0x24, uint32_t(k2026 + kDelta), 129), 0, 0, 0, nullptr},
      {"128 bytes", reply_with(0x24, uint32_t(k2026 + kDelta), 128), 0, 1, k2026, "get time ok"},
  };
  for (const auto& c : cases) {
    if (c.result == 1 && c.clock == 0) continue;  // a time this build's time_t cannot hold
    // Going back to second 1000 before each row keeps one row's success from passing for the next
    // one's, and lets a refused reply be recognised by a clock still below 100000.
    struct timeval zero = {1000, 0};
    ASSERT_EQ(plat_settimeofday(&zero), 0);
    StdoutCapture cap;
    EXPECT_EQ(iot_sntp::handle_reply(c.reply.data(), int32_t(c.reply.size()), "peer", c.hours),
              c.result)
        << c.what;
    std::string out = cap.str();
    if (c.line) {
      EXPECT_NE(out.find(std::string("host:peer ") + c.line), std::string::npos)
          << c.what << "\n" << out;
    }
    if (c.result) {
      EXPECT_TRUE(clock_near(c.clock)) << c.what << " " << plat_time(nullptr);
    } else {
      EXPECT_LT(plat_time(nullptr), 100000) << c.what;  // not set
    }
  }
}

TEST_F(Sntp, ModeErrorDumpsTheFirst48Bytes) {
  std::vector<uint8_t> r = reply_with(0x23, uint32_t(k2026 + kDelta), 60);
  // Numbering the bytes makes their place and order visible in the dump. Bytes 40 to 43 keep the
  // transmit time, 4006578600 or 0xeecf89a8, seen in the third row.
  for (size_t i = 1; i < 40; ++i) r[i] = uint8_t(i);
  StdoutCapture cap;
  EXPECT_EQ(iot_sntp::handle_reply(r.data(), int32_t(r.size()), "peer", 0), 0);
  std::string out = cap.str();
  EXPECT_NE(out.find("host:peer mode error \n"), std::string::npos) << out;
  EXPECT_NE(out.find("23 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f \r\n"
                     "10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f \r\n"
                     "20 21 22 23 24 25 26 27 ee cf 89 a8 00 00 00 00 \r\n"),
            std::string::npos)
      << out;
  // Bytes 44 to 59 are zero, so a fourth row would start with the text searched for here.
  EXPECT_EQ(out.find("\r\n00 00 00 00"), std::string::npos) << out;  // 48 bytes, not 60
}

TEST_F(Sntp, ExchangeWithScriptedServers) {
  const uint32_t tx = uint32_t(k2026 + kDelta);
  struct Case {
    const char* what;
    ScriptedServer::Script script;
    int32_t result;
  } cases[] = {
      {"one reply", [&](int, auto&, auto& answer) { answer(reply_with(0x24, tx), false); }, 1},
      {"a reply in two parts",
       [&](int, auto&, auto& answer) {
         auto r = reply_with(0x24, tx);
         // Splits the reply into datagrams of 47 and 1 bytes. The client has to append the second
         // to the first to reach 48; the next case sends the first part alone and must fail.
         answer(std::vector<uint8_t>(r.begin(), r.begin() + 47), false);
         std::this_thread::sleep_for(std::chrono::milliseconds(100));
         answer(std::vector<uint8_t>(r.begin() + 47, r.end()), false);
       },
       1},
      {"a short reply alone",
       [&](int, auto&, auto& answer) {
         auto r = reply_with(0x24, tx);
         answer(std::vector<uint8_t>(r.begin(), r.begin() + 47), false);
       },
       0},
      {"client mode", [&](int, auto&, auto& answer) { answer(reply_with(0x23, tx), false); }, 0},
      {"from another port",
       [&](int, auto&, auto& answer) { answer(reply_with(0x24, tx), true); }, 0},
      {"over 128 bytes",
       [&](int, auto&, auto& answer) { answer(reply_with(0x24, tx, 200), false); }, 0},
      {"silence", [&](int, auto&, auto&) {}, 0},
  };
  // Waits are divided by 4, which shortens the cases that end in a time-out.
  setenv("IOT_TIME_SCALE", "4", 1);
  plat_reset_for_tests();
  for (const auto& c : cases) {
    struct timeval zero = {1000, 0};
    ASSERT_EQ(plat_settimeofday(&zero), 0);
    // A new server for each case starts its count at 0, and its destructor joins the thread before
    // the next case begins.
    ScriptedServer server(c.script);
    EXPECT_EQ(sntp_start(server.endpoint().c_str(), 0), c.result) << c.what;
    EXPECT_EQ(server.requests(), 1) << c.what;  // the request is sent once
    std::vector<uint8_t> req = server.first_request();
    ASSERT_EQ(req.size(), 48u) << c.what;
    // 0x0B is version 1 with mode 3, a client request.
    EXPECT_EQ(req[0], 0x0B);
    uint32_t sent = (uint32_t(req[40]) << 24) | (uint32_t(req[41]) << 16) |
                    (uint32_t(req[42]) << 8) | req[43];
    // The clock was set to 1000, so the field should hold about 2208989800; 10 s are allowed for
    // the run.
    EXPECT_GE(sent, 1000 + kDelta);  // our clock, in NTP seconds
    EXPECT_LE(sent, 1010 + kDelta);
    for (size_t i = 1; i < 48; ++i) {
      if (i < 40 || i > 43) {
        EXPECT_EQ(req[i], 0) << i;
      }
    }
    if (c.result) {
      EXPECT_TRUE(clock_near(k2026)) << c.what;
    } else {
      EXPECT_LT(plat_time(nullptr), 100000) << c.what;
    }
  }
}

TEST_F(Sntp, BadServerTexts) {
  // Ports 0 and 70000 lie outside 1 to 65535, and 12x has a letter after its digits. Well-formed
  // texts are in the list too and must also end in 0.
  for (const char* s : {"", ":123", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:70000",
                        "127.0.0.1:12x", "10.1.2.3:123", "time.example.org",
                        "a-host-name-that-is-far-too-long-for-the-buffer-of-one-server-text.org"}) {
    EXPECT_EQ(sntp_start(s, 0), 0) << s;
  }
  EXPECT_EQ(sntp_start(nullptr, 0), 0);
}

TEST_F(Sntp, DefaultsAndSettings) {
  testroot::write_file("/iot/conf/iot.ini", "[IotCfg]\nSntpServer2=127.0.0.1:4123\n");
  ASSERT_EQ(iniFileLoad("iot/conf/iot.ini"), 1);
  char s[iot_sntp::kServerMax];
  // server_at counts from 0 and the keys from 1: index 0 has no SntpServer1 here and yields the
  // default, index 1 reads SntpServer2.
  iot_sntp::server_at(0, s, sizeof s);
  EXPECT_STREQ(s, iot_sntp::default_server(0));
  iot_sntp::server_at(1, s, sizeof s);
  EXPECT_STREQ(s, "127.0.0.1:4123");
  // inet_pton returns 1 for a dotted IPv4 address, which sorts the defaults into addresses and
  // names. The two totals of 5 also require kServerCount to be 10.
  int hosts = 0, addresses = 0;
  for (int i = 0; i < iot_sntp::kServerCount; ++i) {
    in_addr a;
    (inet_pton(AF_INET, iot_sntp::default_server(i), &a) == 1 ? addresses : hosts)++;
  }
  EXPECT_EQ(hosts, 5);
  EXPECT_EQ(addresses, 5);
}

// The thread: servers that refuse or stay silent are passed over, a pass without success is
// followed by the pause, and the thread ends with the first success.
TEST_F(Sntp, ThreadRetriesAfterItsPauseAndEnds) {
  setenv("IOT_TIME_SCALE", "4", 1);
  plat_reset_for_tests();
  const uint32_t tx = uint32_t(k2026 + kDelta);
  // Request 0 gets no answer, so the first pass fails as a whole; request 1 belongs to the second
  // pass and succeeds.
  ScriptedServer server([&](int n, auto&, auto& answer) {
    if (n >= 1) answer(reply_with(0x24, tx), false);  // silent in the first pass
  });
  std::string refused = "127.0.0.1:" + std::to_string(closed_port());
  servers({refused, server.endpoint(), "localhost:" + std::to_string(closed_port())});
  struct timeval zero = {1000, 0};
  ASSERT_EQ(plat_settimeofday(&zero), 0);
  StdoutCapture cap;
  auto start = std::chrono::steady_clock::now();
  std::thread t([] { stnp_handle_loop(nullptr); });
  t.join();  // ends by itself
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // One request per pass. This must be an ASSERT, since times[1] is read next.
  ASSERT_EQ(server.requests(), 2);
  double gap = std::chrono::duration<double>(server.times[1] - server.times[0]).count();
  // Three waits of 1 s and the 2 s pause, four times faster.
  EXPECT_GE(gap, (3.0 + 2.0) / 4 - 0.05) << gap;
  EXPECT_LT(took, 30.0);
  EXPECT_TRUE(clock_near(k2026));
  EXPECT_NE(cap.str().find("host:" + server.endpoint() + " get time ok"), std::string::npos);
}

}  // namespace
