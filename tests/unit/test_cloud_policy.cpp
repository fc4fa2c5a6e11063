// The MQTT reconnection policy driven pass by pass, as the supervisor loop runs it: the counters,
// the six passes a slow session gets, the rebuild a callback asks for, the radio restart after
// the fifth reconnect (seen at the modem on a pseudo-terminal), and the boxes that never connect.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cellular/cellular.h"
#include "cloud/cloud.h"
#include "iot_api.h"
#include "modem_service.h"
#include "platform/platform.h"
#include "scripted_modem.h"
#include "testroot.h"

namespace {

class CloudPolicy : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("IOT_TIME_SCALE", "50", 1);  // the radio restart's 7 s waits
    plat_reset_for_tests();
    // In service, but no broker settings: every connect attempt fails at once.
    testroot::write_file("/iot/conf/iot.ini", "[IotCfg]\nWorkingMode=1\n");
    ASSERT_EQ(iniFileLoad("iot/conf/iot.ini"), 1);
    iot_core::at_channel_create_lock();
    gLte_Status = 1;  // the data call is up
    init_mqtt();
  }
  ScriptedModem modem{[](const std::string& cmd) { return ScriptedModem::ok(cmd, ""); }};
  ModemService service{ModemService::identity("861234050000017")};
  iot_cloud::SessionCounters pass() {
    check_mqtt_connected();
    return iot_cloud::session_counters();
  }
  int cfun_commands() {
    int n = 0;
    for (const auto& c : modem.commands())
      if (c.find("AT+CFUN=") == 0) n++;
    return n;
  }
};

TEST_F(CloudPolicy, FirstPassConnectsAndASlowSessionGetsSixMorePasses) {
  StdoutCapture cap;
  auto c = pass();  // the start value 11 connects at once
  EXPECT_EQ(c.failed, 0);
  EXPECT_EQ(c.retry, 1);
  for (int i = 1; i <= 6; i++) {
    c = pass();
    EXPECT_EQ(c.failed, i);
    EXPECT_EQ(c.retry, 1);
  }
  c = pass();  // the seventh pass without a good session reconnects
  EXPECT_EQ(c.failed, 0);
  EXPECT_EQ(c.retry, 2);
  std::string out = cap.str();
  EXPECT_NE(out.find("connect_mqtt get_mqttinfo_failed"), std::string::npos);
  EXPECT_NE(out.find("mqtt_failed_count:11, mqtt_retry_count:0, sub:0"), std::string::npos);
}

TEST_F(CloudPolicy, FifthReconnectInARowRestartsTheRadio) {
  for (int i = 1; i <= 4; i++) {
    set_mqtt_Reregister(1);  // what a failed connect's callback asks for
    auto c = pass();
    EXPECT_EQ(c.retry, i);
    EXPECT_EQ(c.force_redial, 0);
  }
  EXPECT_EQ(cfun_commands(), 0);
  set_mqtt_Reregister(1);
  StdoutCapture cap;
  auto c = pass();
  EXPECT_EQ(c.retry, 0);
  EXPECT_NE(cap.str().find(" mqtt_failed_count:0.release lte"), std::string::npos);
  std::vector<std::string> cfun;
  for (const auto& cmd : modem.commands())
    if (cmd.find("AT+CFUN=") == 0) cfun.push_back(cmd);
  ASSERT_EQ(cfun.size(), 2u);
  EXPECT_EQ(cfun[0], "AT+CFUN=0\r\n");
  EXPECT_EQ(cfun[1], "AT+CFUN=1\r\n");
}

TEST_F(CloudPolicy, BoxesThatMayNotConnectNeverTry) {
  const struct {
    const char* ini;
    uint8_t comm_mode;
    const char* printed;
  } cases[] = {
      {"[IotCfg]\nWorkingMode=0\n", 0, " waiting activity"},
      {"[IotCfg]\nWorkingMode=1\n", 2, ""},  // factory mode: nothing at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ini);
    testroot::write_file("/iot/conf/iot.ini", c.ini);
    ASSERT_EQ(iniFileLoad("iot/conf/iot.ini"), 1);
    set_communication_mode(c.comm_mode);
    iot_cloud::set_session_counters({11, 0, 0, 0});
    StdoutCapture cap;
    for (int i = 0; i < 3; i++) EXPECT_EQ(check_mqtt_connected(), -1);
    std::string out = cap.str();
    EXPECT_EQ(out.find("get_mqttinfo_failed"), std::string::npos);
    if (*c.printed) {
      EXPECT_NE(out.find(c.printed), std::string::npos);
    }
    EXPECT_EQ(iot_cloud::session_counters().retry, 0);
    set_communication_mode(0);
  }
}

TEST_F(CloudPolicy, KeepAliveCountsPingsAcrossConnectionsUntilAPingResponse) {
  for (int i = 1; i <= 5; i++) {
    iot_cloud::trace_line("20230101 120000.000 3 861234050000017 -> PINGREQ (0)");
    EXPECT_EQ(iot_cloud::pingreq_count(), i);
    free_mqtt();  // a new connection does not reset the count
  }
  iot_cloud::trace_line("20230101 120001.000 3 861234050000017 <- PINGRESP");
  EXPECT_EQ(iot_cloud::pingreq_count(), 0);
}

TEST_F(CloudPolicy, KeepAliveLinesAreWrittenWhenThePingIsSeen) {
  // Each line as the library reports the packet, with the count it made, before any pass.
  mLogInit(2, 1);
  const struct {
    const char* trace;
    const char* logged;
  } cases[] = {
      {"20230101 120000.000 3 861234050000017 -> PINGREQ (0)", "-- pingreq_cnt:1.\n"},
      {"20230101 120010.000 3 861234050000017 -> PINGREQ (0)", "-- pingreq_cnt:2.\n"},
      {"20230101 120011.000 3 861234050000017 <- PINGRESP", "-- reset_pingreq_cnt.\n"},
      {"20230101 120020.000 3 861234050000017 -> PINGREQ (0)", "-- pingreq_cnt:1.\n"},
      {"20230101 120021.000 3 861234050000017 <- PINGRESP", "-- reset_pingreq_cnt.\n"},
      {"20230101 120022.000 3 861234050000017 -> PUBLISH msgid: 3", nullptr},
  };
  iot_cloud::trace_line("20230101 115959.000 3 861234050000017 <- PINGRESP");
  for (const auto& c : cases) {
    StdoutCapture cap;
    iot_cloud::trace_line(c.trace);
    std::string out = cap.str();
    if (c.logged) {
      EXPECT_NE(out.find(c.logged), std::string::npos) << c.trace << ": " << out;
    } else {
      EXPECT_EQ(out.find("pingreq"), std::string::npos) << c.trace << ": " << out;
    }
  }
  mLogInit(0, 1);
}

}  // namespace
