// The cloud link's receive path and codec: requests routed through the real receive pool and
// handlers to a recording publisher (the modem's service socket gives the IMEI), response
// records byte for byte, request-id de-duplication, the pool's 20 slots, oversize and hostile
// input, the server-switch parser, and updates beside the receive path.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "buslink/buslink.h"
#include "cellular/cellular.h"
#include "cloud/cloud.h"
#include "cloud/records.h"
#include "iot_api.h"
#include "modem_service.h"
#include "platform/platform.h"
#include "scripted_modem.h"
#include "testroot.h"

namespace {

// The scripted modem and the modem service both report this number, and the request topics are
// built from it, so the three have to agree.
const std::string kImei = "861234050000017";

struct Sent {
  std::string topic;
  std::string text;
};
// Global because the publisher is a plain function that can carry no state; SetUp empties it,
// since it outlives each test.
std::vector<Sent> g_sent;

// The data comes with a length and is copied here, so nothing depends on a terminating zero or on
// the buffer after the call. Returning 1 reports the publish as done.
int32_t record_publish(const char* topic, const uint8_t* data, int32_t length) {
  g_sent.push_back({topic, std::string(reinterpret_cast<const char*>(data), size_t(length))});
  return 1;
}

std::string hex(const std::vector<uint8_t>& b) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

// A request record: four bytes 0x09, the serial, the target, the command and the body length, then
// the body, with numbers low byte first. Command 1001 is 0x03E9 and goes out as E9 03. The length
// sits at indexes 11 and 12, which the hostile cases overwrite.
std::vector<uint8_t> cmd_request(uint32_t serial, uint16_t cmd, std::vector<uint8_t> body,
                                 uint8_t target = 0x11) {
  std::vector<uint8_t> r = {0x09, 0x09, 0x09, 0x09, uint8_t(serial), uint8_t(serial >> 8),
                            uint8_t(serial >> 16), uint8_t(serial >> 24), target,
                            uint8_t(cmd), uint8_t(cmd >> 8), uint8_t(body.size()),
                            uint8_t(body.size() >> 8)};
  for (uint8_t b : body) r.push_back(b);
  return r;
}

std::string cmd_topic(const std::string& id) {
  return "zq/ebike/devices/" + kImei + "/cmd/request/" + id;
}

class CloudCodec : public ::testing::Test {
 protected:
  void SetUp() override {
    testroot::write_file("/iot/conf/iot.ini", "[IotCfg]\nWorkingMode=1\nTidyDataInterval=30\n");
    ASSERT_EQ(iniFileLoad("iot/conf/iot.ini"), 1);
    iot_core::at_channel_create_lock();
    iot_cloud::reset_for_tests();
    iot_cloud::set_publisher(record_publish);
    g_sent.clear();
  }
  void deliver(const std::string& topic, const std::string& text) {
    ASSERT_EQ(iot_cloud::queue_message(topic.c_str(),
                                       reinterpret_cast<const uint8_t*>(text.data()),
                                       int32_t(text.size())), 1);
    iot_cloud::drain_ready_slots();
  }
  ScriptedModem modem{[](const std::string& cmd) { return ScriptedModem::ok(cmd, kImei); }};
  ModemService service{ModemService::identity(kImei)};
};

TEST_F(CloudCodec, CommandsAnswerOnTheResponseTopicWithTheirBodies) {
  struct Case {
    uint16_t cmd;
    std::vector<uint8_t> body;
    std::string response_body;  // hex, or "" for no answer
  } cases[] = {
      {1001, {0x0A, 0x0B, 0x0C}, "0A0B0C"},   // diagnosis: the body unchanged
      {1003, {0x3C, 0x00}, "0100"},           // tidy interval 60
      {1005, {0x10, 0x0E}, "0100"},           // threshold 3600 stored
      {1005, {0x08, 0x07}, "0000"},           // 1800 refused
      {1006, {0x2C, 0x00}, "0100"},
      {1015, {0x01}, "01"},                   // one-byte body: only the low byte
      {1015, {0x01, 0x00}, "0100"},
      // the settings' own ranges, and bodies shorter than their value: 0, nothing stored
      {1003, {0x00, 0x00}, "0000"},           // tidy interval 0
      {1003, {0x3C, 0x00}, "0100"},           // as it is already
      {1002, {0x2C, 0x01}, "0100"},           // report interval 300
      {1002, {0x00, 0x00}, "0000"},
      {1002, {0x01}, "00"},
      {1006, {0x2D}, "00"},
      {1006, {0x00, 0x00}, "0000"},
      {1005, {0x10}, "00"},
      {1008, {0x00}, "00"},
      {1011, {0x01}, "00"},
      {4, {0x01, 0x00}, ""},                  // not in the table
      {1002, {}, ""},                         // empty body
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    g_sent.clear();
    std::string id = "17000000001" + std::to_string(n++);
    deliver(cmd_topic(id), hex(cmd_request(0x11223344, c.cmd, c.body)));
    if (c.response_body.empty()) {
      EXPECT_TRUE(g_sent.empty());
      continue;
    }
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].topic, "zq/ebike/devices/" + kImei + "/cmd/response/" + id);
    const std::string len = hex({uint8_t(c.response_body.size() / 2), 0});
    const std::string cmd = hex({uint8_t(c.cmd), uint8_t(c.cmd >> 8)});
    EXPECT_EQ(g_sent[0].text,
              std::string("01030502") + "44332211" + "11" + cmd + len + c.response_body);
  }
  EXPECT_EQ(get_tidyData_report_interval(), 60);
  EXPECT_EQ(get_lowpower_threshold(), 3600);
  EXPECT_EQ(get_battery_report_interval(), 0x2C);
  EXPECT_EQ(get_mqtt_report_interval(), 300);
  EXPECT_EQ(get_stolen_mode(), 1);
}

// Only the id of the request just before is compared, so an id seen earlier counts as new once
// another has come between. That gives one answer for the first pair and two more after it.
TEST_F(CloudCodec, SameRequestIdTwiceInARowIsCarriedOutOnce) {
  std::string req = hex(cmd_request(1, 1001, {0x55}));
  deliver(cmd_topic("1700000000123"), req);
  deliver(cmd_topic("1700000000123"), req);
  EXPECT_EQ(g_sent.size(), 1u);
  deliver(cmd_topic("1700000000124"), req);
  deliver(cmd_topic("1700000000123"), req);  // again after another request: carried out again
  EXPECT_EQ(g_sent.size(), 3u);
}

TEST_F(CloudCodec, HostileRequestsAreRejectedAndTheirSlotsStayUsable) {
  std::string good = hex(cmd_request(1, 1001, {0x01}));
  std::vector<uint8_t> beyond = cmd_request(1, 1001, {0x01, 0x02});
  beyond[11] = 0x10;  // says 16 body bytes, carries 2
  std::vector<uint8_t> huge = cmd_request(1, 1001, {0x01});
  huge[11] = 0x01;
  huge[12] = 0x04;    // 1025 bytes
  const struct {
    std::string topic, text;
    bool queued;
  } cases[] = {
      {cmd_topic("a1"), good.substr(1), true},                      // odd text: empty record
      {cmd_topic("a2"), "ZZ" + good.substr(2), true},               // not hex
      {cmd_topic("a3"), hex(beyond), true},                         // length beyond the bytes
      {cmd_topic("a4"), hex(huge), true},                           // beyond the buffer
      {cmd_topic(std::string(32, '7')), good, true},                // id of 32 characters
      {"no-slash-topic", good, true},
      {"zq/ebike/devices/" + kImei + "/unknown/request/a5", good, true},
      {cmd_topic("a6") + std::string(128, 'x'), good, false},       // topic over 127
      {cmd_topic("a7"), good + std::string(2048, '0'), false},      // text over 2048
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic.substr(0, 60));
    // Queuing checks only the sizes of topic and text, so malformed requests are accepted here
    // with 1 and must be rejected when the slots are drained.
    EXPECT_EQ(iot_cloud::queue_message(c.topic.c_str(),
                                       reinterpret_cast<const uint8_t*>(c.text.data()),
                                       int32_t(c.text.size())), c.queued ? 1 : 0);
    iot_cloud::drain_ready_slots();
  }
  EXPECT_TRUE(g_sent.empty());
  deliver(cmd_topic("a8"), good);  // the pool is intact
  EXPECT_EQ(g_sent.size(), 1u);
}

// Nothing is drained while the loop runs, so every accepted request keeps its slot: indexes 0 to
// 19 fill the pool and index 20 gets 0.
TEST_F(CloudCodec, TheTwentyFirstWaitingRequestIsDropped) {
  for (int i = 0; i < 21; i++) {
    std::string t = cmd_topic("q" + std::to_string(i));
    std::string text = hex(cmd_request(uint32_t(i), 1001, {uint8_t(i)}));
    EXPECT_EQ(iot_cloud::queue_message(t.c_str(), reinterpret_cast<const uint8_t*>(text.data()),
                                       int32_t(text.size())), i < 20 ? 1 : 0);
  }
  EXPECT_EQ(iot_cloud::drain_ready_slots(), 20);
  ASSERT_EQ(g_sent.size(), 20u);
  // The last answer belongs to the last request accepted, so the overflow did not overwrite a
  // waiting slot.
  EXPECT_EQ(g_sent[19].topic.substr(g_sent[19].topic.rfind('/') + 1), "q19");
}

TEST_F(CloudCodec, ResponseRecordsAreLaidOutByteForByte) {
  std::vector<uint8_t> req = cmd_request(0xA1B2C3D4, 2, {0x01, 0x00}, 0x42);
  uint8_t out[64];
  int32_t n = 0;
  const uint8_t body[2] = {0x01, 0x00};
  ASSERT_EQ(build_cmd_response(req.data(), body, 2, out, &n), 1);
  EXPECT_EQ(hex(std::vector<uint8_t>(out, out + n)), "01030502D4C3B2A142020002000100");
  // This record has neither command nor length: after the target come the result 0x01 and a zero
  // byte, 11 bytes in all.
  ASSERT_EQ(build_ota_response(req.data(), 0x01, out, &n), 1);
  EXPECT_EQ(hex(std::vector<uint8_t>(out, out + n)), "01030502D4C3B2A1420100");
  uint8_t a[3] = {1, 2, 3}, b[3] = {1, 2, 4};
  EXPECT_EQ(compare_u8_arrays(a, a, 3), 1);
  // Only the given count of elements is compared: a and b differ in the third, so they are equal
  // over two and unequal over three.
  EXPECT_EQ(compare_u8_arrays(a, b, 2), 1);
  EXPECT_EQ(compare_u8_arrays(a, b, 3), 0);
  EXPECT_EQ(compare_u8_arrays(a, nullptr, 3), 0);
}

TEST_F(CloudCodec, ServerTextsStoreTheirPartsOrNothing) {
  const struct {
    std::string text;
    int32_t result;
    std::string host, port, user, pass;
  } cases[] = {
      {"mq.example:1883", 1, "mq.example", "1883", "olduser", "oldpass"},
      {"10.0.0.1:8883,alice,pw1", 1, "10.0.0.1", "8883", "alice", "pw1"},
      {"h:1,bob", 1, "h", "1", "olduser", "oldpass"},             // no second comma
      {"h:2,carol,pw,extra", 1, "h", "2", "carol", "oldpass"},    // a third comma
      {"no-colon", 0, "old", "1", "olduser", "oldpass"},
      {"ba*d:1883", 0, "old", "1", "olduser", "oldpass"},
      {":1883", 0, "old", "1", "olduser", "oldpass"},
      {std::string(64, 'h') + ":1", 0, "old", "1", "olduser", "oldpass"},
      {"h:1," + std::string(32, 'u') + ",p", 0, "old", "1", "olduser", "oldpass"},
      {"h:1,u," + std::string(32, 'p'), 0, "old", "1", "olduser", "oldpass"},
      {"h:70000", 0, "old", "1", "olduser", "oldpass"},
      // comment characters and quotes are stored so that they read back whole
      {"h:1,u,PA#SS", 1, "h", "1", "u", "PA#SS"},
      {"h;1:5,u#x,'p'", 1, "h;1", "5", "u#x", "'p'"},
      {"h:1,u,a\"b'c", 0, "old", "1", "olduser", "oldpass"},    // cannot be stored whole
      {"h\"x'y:1", 0, "old", "1", "olduser", "oldpass"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    testroot::write_file("/iot/conf/iot.ini",
                         "[IotCfg]\nMqttHost=old\nMqttPort=1\nMqttPing=60\nMqttUserName=olduser\n"
                         "MqttUserPass=oldpass\n");
    ASSERT_EQ(iniFileLoad("iot/conf/iot.ini"), 1);
    StdoutCapture cap;
    EXPECT_EQ(handle_mqtt_info(reinterpret_cast<const uint8_t*>(c.text.data()),
                               int32_t(c.text.size())), c.result);
    std::string printed = cap.str();
    mqtt_conf_t conf;
    memset(&conf, 0, sizeof conf);
    ASSERT_EQ(get_mqttinfo(&conf), 1);
    EXPECT_EQ(std::string(conf.hostip), c.host);
    EXPECT_EQ(std::to_string(conf.port), c.port);
    EXPECT_EQ(std::string(conf.user_name), c.user);
    EXPECT_EQ(std::string(conf.user_pass), c.pass);
    if (c.pass != "oldpass") {
      EXPECT_EQ(printed.find(c.pass), std::string::npos) << printed;
    }
  }
}

TEST_F(CloudCodec, ServerSwitchCommandTakesTheReversedTextAndRestarts) {
  plat_set_refuse_reboot(true);  // the restart is refused: the handler's return is observable
  testroot::write_file("/iot/conf/iot.ini", "[IotCfg]\nMqttHost=old\nMqttPort=1\n");
  ASSERT_EQ(iniFileLoad("iot/conf/iot.ini"), 1);
  std::string text = "localhost:1884";
  // The command carries the text back to front, so "localhost:1884" is sent as "4881:tsohlacol".
  std::vector<uint8_t> body(text.rbegin(), text.rend());
  StdoutCapture cap;
  deliver(cmd_topic("s1"), hex(cmd_request(7, 1004, body)));
  std::string printed = cap.str();
  ASSERT_EQ(g_sent.size(), 1u);
  // Skips 18 hex digits, which are the four leading bytes, the serial and the target. What remains
  // is command 1004 (0x03EC), length 2 and the body 01 00.
  EXPECT_EQ(g_sent[0].text.substr(18), "EC03" "0200" "0100");
  EXPECT_NE(printed.find("ready to restart"), std::string::npos);
  mqtt_conf_t conf;
  memset(&conf, 0, sizeof conf);
  get_test_mqttinfo(&conf);
  char host[64] = {0};
  iniGetString("IotCfg", "MqttHost", host, sizeof host, "");
  EXPECT_STREQ(host, "localhost");
}

// An image server on loopback that takes every connection and never answers; it counts them.
class SilentServer {
 public:
  SilentServer() {
    fd_ = testroot::loopback_socket(SOCK_STREAM, 8, &port_);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard<std::mutex> l(m_);
        held_.push_back(c);
      }
    });
  }
  ~SilentServer() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
    for (int c : held_) close(c);
  }
  uint16_t port() const { return port_; }
  size_t count() {
    std::lock_guard<std::mutex> l(m_);
    return held_.size();
  }

 private:
  int fd_;
  uint16_t port_;
  std::mutex m_;
  std::vector<int> held_;
  std::thread thread_;
};

// What the box published, from any of its threads, and a hook run after each publication.
std::mutex g_sent_mutex;
std::condition_variable g_sent_cv;
std::function<void(const std::string& topic)> g_after_publish;

int32_t record_publish_locked(const char* topic, const uint8_t* data, int32_t length) {
  std::function<void(const std::string&)> after;
  {
    std::lock_guard<std::mutex> l(g_sent_mutex);
    g_sent.push_back({topic, std::string(reinterpret_cast<const char*>(data), size_t(length))});
    after = g_after_publish;
    g_sent_cv.notify_all();  // under the lock: the waiter is gone only after this returns
  }
  if (after) after(topic);
  return 1;
}

std::vector<uint8_t> ota_request(uint32_t serial, uint8_t target, const std::string& url) {
  std::vector<uint8_t> r = {0x09, 0x09, 0x09, 0x09, uint8_t(serial), uint8_t(serial >> 8),
                            uint8_t(serial >> 16), uint8_t(serial >> 24), target,
                            uint8_t(url.size()), uint8_t(url.size() >> 8)};
  for (size_t i = url.size(); i > 0; i--) r.push_back(uint8_t(url[i - 1]));  // reversed
  r.push_back(0);  // the model
  return r;
}

std::string ota_topic(const std::string& id) {
  return "zq/ebike/devices/" + kImei + "/ota/request/" + id;
}

// The texts published on the response topics of id, in order.
std::vector<std::string> answers_to(const std::string& id) {
  std::vector<std::string> out;
  for (const Sent& s : g_sent)
    if (s.topic.size() > id.size() && s.topic.compare(s.topic.size() - id.size() - 1,
                                                      std::string::npos, "/" + id) == 0)
      out.push_back(s.text);
  return out;
}

TEST_F(CloudCodec, UpdatesRunBesideTheReceivePathOneAtATime) {
  // The download's three tries of 2 s and their 1 s pauses leave about 2 s for the checks below.
  setenv("IOT_TIME_SCALE", "4", 1);
  plat_reset_for_tests();
  iot_cloud::set_publisher(record_publish_locked);
  SilentServer server;
  const std::string hang = "http://127.0.0.1:" + std::to_string(server.port()) + "/HC19_CAN.hex";
  // u1 is answered at once on the worker (an address with a blank is refused); on that answer the
  // receive thread takes u2, which hangs at the silent server.
  const std::vector<uint8_t> u2 = ota_request(2, 3, hang);
  std::string u2_took;
  std::unique_lock<std::mutex> hook(g_sent_mutex);
  g_after_publish = [&](const std::string& topic) {
    if (topic.size() < 3 || topic.compare(topic.size() - 3, 3, "/u1") != 0) return;
    iot_ota_task_handle("u2", u2.data(), int32_t(u2.size()));
    std::lock_guard<std::mutex> l(g_sent_mutex);
    u2_took = answers_to("u2").empty() ? "taken" : "refused";
  };
  hook.unlock();
  deliver(ota_topic("u1"), hex(ota_request(1, 3, "http://a b/x.hex")));
  for (int i = 0; i < 2000 && server.count() == 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(server.count(), 1u) << "u2's download never reached the server";

  // While u2 hangs: a command is answered within its handler, a further update is refused.
  deliver(cmd_topic("c1"), hex(cmd_request(5, 1001, {0x0A})));
  deliver(ota_topic("u3"), hex(ota_request(3, 7, hang)));
  {
    std::unique_lock<std::mutex> l(g_sent_mutex);
    EXPECT_EQ(u2_took, "taken");
    EXPECT_EQ(answers_to("u1"), std::vector<std::string>{"0103050201000000" "03" "00" "00"});
    EXPECT_EQ(answers_to("c1"),
              std::vector<std::string>{"01030502" "05000000" "11" "E903" "0100" "0A"});
    EXPECT_EQ(answers_to("u3"), std::vector<std::string>{"0103050203000000" "07" "00" "00"});
    EXPECT_TRUE(answers_to("u2").empty());
    // u2's own failure answer comes when its three tries have given up.
    ASSERT_TRUE(g_sent_cv.wait_for(l, std::chrono::seconds(30),
                                   [] { return !answers_to("u2").empty(); }));
    EXPECT_EQ(answers_to("u2"), std::vector<std::string>{"0103050202000000" "03" "00" "00"});
    g_after_publish = nullptr;
  }
  EXPECT_EQ(server.count(), 3u);
}

TEST_F(CloudCodec, TidyRecordsTakeTheQueuedFaultCodes) {
  // Queued codes, then the two codes of the first and of the second record that follow.
  const struct {
    std::vector<uint16_t> queued;
    uint16_t first[2], second[2];
  } cases[] = {
      {{}, {0, 0}, {0, 0}},
      {{0x1234, 7}, {0x1234, 7}, {0, 0}},
      {{7, 7, 9}, {7, 9}, {0, 0}},          // duplicates of the first are dropped
      {{5, 5, 5}, {5, 0}, {0, 0}},
      {{7, 9, 11}, {7, 9}, {11, 0}},        // the rest waits for the next record
      {{0, 3, 4}, {0, 3}, {4, 0}},          // a first code 0 takes exactly one more
  };
  buslink::vehicle_state_init();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.queued.size() ? c.queued[0] : 0);
    for (uint16_t code : c.queued) errorCode_push(code);
    for (const uint16_t* want : {c.first, c.second}) {
      g_sent.clear();
      {
        StdoutCapture cap;
        post_iot_tidy_data_message(0);
      }
      ASSERT_EQ(g_sent.size(), 1u);
      ASSERT_EQ(g_sent[0].text.size(), 84u);
      EXPECT_EQ(g_sent[0].text.substr(56, 8),
                hex({uint8_t(want[0]), uint8_t(want[0] >> 8), uint8_t(want[1]),
                     uint8_t(want[1] >> 8)}));
    }
    EXPECT_EQ(errorCode_count_read(), 0u);
  }
}

}  // namespace
