// The service tool's requests over the controller link, answered byte for byte: identity,
// radio, position and sensors (values that cannot be read answered as zeros or a shorter text),
// settings, activation with its restart, the server profile, order number, backup battery model
// and the bus test echo.
#include "nmea_util.h"
#include "platform/platform.h"
#include "test_link_util.h"

namespace {

using linktest::Bytes;
using linktest::frame;
using linktest::LinkBox;
using linktest::text;

class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    linktest::load_settings(
        "WorkingMode=0\nMqttHost=broker.example-iot.net\nMqttPort=1883\nMqttPing=60\n"
        "MqttUserName=box\nMqttUserPass=secret\nMqttTestHost=10.1.2.3\nMqttTestPort=1884\n"
        "MqttOfficialHost=broker.example-iot.net\nMqttOfficialPort=8883\n");
  }
  LinkBox box;
  // The box's answer to a request from the tool (or nothing within wait_ms). A settings write
  // is flushed to storage before its answer, which takes a while on a busy machine.
  Bytes ask(const Bytes& request, int wait_ms = 3000) {
    box.send(request);
    return box.reader.next(wait_ms);
  }
  Bytes ask_tool(uint16_t id, const Bytes& payload = {}) {
    return ask(frame(0x06, 0xAA, id, payload));
  }
  static Bytes from_box(uint16_t id, const Bytes& payload) {
    return frame(0xAA, 0x06, id, payload);
  }
  static std::string ini(const char* key) {
    char out[64] = {};
    iniGetString("IotCfg", key, out, sizeof out, "");
    return out;
  }
};

TEST_F(Service, AppVersionExample) {
  EXPECT_EQ(ask_tool(0xF418), (Bytes{0x02, 0xAA, 0x06, 0x18, 0xF4, 0x04, 0x00, 0x01, 0x03, 0x05,
                                     0x02, 0x8B, 0xC9, 0x03}));
  // Any asker gets the answer back; a request for another node is not the box's.
  EXPECT_EQ(ask(frame(0x06, 0x03, 0xF418)), frame(0x03, 0x06, 0xF418, {1, 3, 5, 2}));
  EXPECT_TRUE(ask(frame(0x03, 0xAA, 0xF418), 200).empty());
}

TEST_F(Service, IdentityAndRadioWhenTheModemGivesNothing) {
  EXPECT_EQ(ask_tool(0xF400), from_box(0xF400, {}));  // no IMEI: the shorter text
  EXPECT_EQ(ask_tool(0xF417), from_box(0xF417, {}));
  EXPECT_EQ(ask_tool(0xF408), from_box(0xF408, {}));
  EXPECT_EQ(ask_tool(0xF419), from_box(0xF419, {0, 0, 0, 0}));
  EXPECT_EQ(ask_tool(0xF40B), from_box(0xF40B, {0}));
  EXPECT_EQ(ask_tool(0xF41B), from_box(0xF41B, text("Kelo71", 6)));
  EXPECT_EQ(ask_tool(0xF442, {0x01}), from_box(0xF442, text("KL71QA", 6)));
}

TEST_F(Service, ReadOnlyRequestsWithAPayloadGetNoAnswer) {
  for (uint16_t id : {0xF400, 0xF417, 0xF408, 0xF418, 0xF419, 0xF40B, 0xF409, 0xF420, 0xF40A,
                      0xF424, 0xF40C})
    EXPECT_TRUE(ask(frame(0x06, 0xAA, id, {0x01}), 100).empty()) << std::hex << id;
}

TEST_F(Service, PositionAndSensorsThatCannotBeReadAreZeros) {
  EXPECT_EQ(ask_tool(0xF409), from_box(0xF409, {0, 0}));
  EXPECT_EQ(ask_tool(0xF420), from_box(0xF420, {0, 0}));
  EXPECT_EQ(ask_tool(0xF40A), from_box(0xF40A, Bytes(8, 0)));
  EXPECT_EQ(ask_tool(0xF424), from_box(0xF424, Bytes(12, 0)));
  EXPECT_EQ(ask_tool(0xF40C), from_box(0xF40C, Bytes(12, 0)));
}

// The service tool's coordinates are unsigned: a fix south and west answers both as 0, while
// its signal figure shows the fix was there.
TEST_F(Service, ASouthWestFixAnswersItsCoordinatesAsZero) {
  StdoutCapture quiet;
  nmeatest::deliver_south_west_fix();
  iot_gps_info_t info;
  ASSERT_EQ(iot_get_gps_info(&info), 1);
  // The record is packed: its fields are taken by value before they are compared.
  const double longitude = info.longitude;
  const uint32_t snr_sum = info.snr_sum;
  ASSERT_LT(longitude, 0.0);
  ASSERT_GT(snr_sum, 0u);
  EXPECT_EQ(ask_tool(0xF40A), from_box(0xF40A, Bytes(8, 0)));
  EXPECT_EQ(ask_tool(0xF409), from_box(0xF409, {uint8_t(snr_sum), uint8_t(snr_sum >> 8)}));
}

TEST_F(Service, Settings) {
  struct Case {
    uint16_t id;
    const char* key;
    uint16_t before;  // default
  } cases[] = {{0xF428, "ReportingInterval", 3600},
               {0xF429, "TidyDataInterval", 30},
               {0xF430, "BatteryReportInterval", 3600},
               {0xF446, "autoLock", 0},
               {0xF42D, "BackupBatteryCapacity", 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(ask_tool(c.id), from_box(c.id, {uint8_t(c.before), uint8_t(c.before >> 8)}))
        << std::hex << c.id;
    EXPECT_EQ(ask_tool(c.id, {0x58, 0x02}), from_box(c.id, {0x58, 0x02})) << std::hex << c.id;
    EXPECT_EQ(ini(c.key), "600") << c.key;
    EXPECT_EQ(ask_tool(c.id), from_box(c.id, {0x58, 0x02})) << std::hex << c.id;
    EXPECT_TRUE(ask(frame(0x06, 0xAA, c.id, {0x01}), 100).empty()) << "a write needs 2 bytes";
  }
}

TEST_F(Service, LowPowerThresholdAnswersWhatTheSettingAccepted) {
  EXPECT_EQ(ask_tool(0xF42C), from_box(0xF42C, {0x60, 0x54}));           // 21600
  EXPECT_EQ(ask_tool(0xF42C, {0x64, 0x00}), from_box(0xF42C, {0x60, 0x54}));  // 100 refused
  EXPECT_EQ(ask_tool(0xF42C, {0x10, 0x0E}), from_box(0xF42C, {0x10, 0x0E}));  // 3600
  EXPECT_EQ(ini("LowPowerThreshold"), "3600");
}

TEST_F(Service, ActivationCannotBeUndone) {
  EXPECT_EQ(ask_tool(0xF401), from_box(0xF401, {0x00, 0x00}));
  EXPECT_EQ(ask_tool(0xF401, {0x00}), from_box(0xF401, {0x02, 0x00}));
  EXPECT_EQ(get_workingMode(), 0);
  // The restart is attempted, not carried out here; told through the root's flag file, as the
  // link thread that carries it out is already running.
  testroot::write_file("/run/refuse-reboot", "");
  EXPECT_EQ(ask_tool(0xF401, {0x05}), from_box(0xF401, {0x05, 0x00}));
  EXPECT_TRUE(LinkBox::wait_for([] { return get_workingMode() == 1; }));
  EXPECT_EQ(ask_tool(0xF401), from_box(0xF401, {0x01, 0x00}));
}

TEST(ServiceDeathTest, ActivationRestartsTheBox) {
  linktest::load_settings("WorkingMode=0\n");
  buslink::link_state_init();
  const Bytes req = frame(0x06, 0xAA, 0xF401, {0x01});
  EXPECT_EXIT(dev_GD32_recv_handler(req.data(), int32_t(req.size())),
              ::testing::ExitedWithCode(kPlatRebootStatus), "");
}

TEST_F(Service, ServerProfileSwitch) {
  EXPECT_EQ(ask_tool(0xF41E), from_box(0xF41E, {0x01, 0x00}));  // 22 characters: official
  EXPECT_EQ(ask_tool(0xF41E, {0x01}), from_box(0xF41E, {0x01, 0x00}));
  EXPECT_EQ(ini("MqttHost"), "broker.example-iot.net");
  EXPECT_EQ(ask_tool(0xF41E, {0x00}), from_box(0xF41E, {0x00, 0x00}));
  EXPECT_EQ(ini("MqttHost"), "10.1.2.3");
  EXPECT_EQ(ini("MqttPort"), "1884");
  EXPECT_EQ(ask_tool(0xF41E), from_box(0xF41E, {0x00, 0x00}));
  EXPECT_EQ(ask_tool(0xF41E, {0x01}), from_box(0xF41E, {0x01, 0x00}));
  EXPECT_EQ(ini("MqttPort"), "8883");
}

TEST_F(Service, ServerProfileWithoutReadableSettings) {
  ASSERT_EQ(iniSetString("IotCfg", "MqttPing", nullptr), 1);
  EXPECT_EQ(ask_tool(0xF41E), from_box(0xF41E, {0x02, 0x00}));
  ASSERT_EQ(iniSetString("IotCfg", "MqttTestHost", nullptr), 1);
  EXPECT_EQ(ask_tool(0xF41E, {0x00}), from_box(0xF41E, {0x02, 0x00}));  // nothing to load
  EXPECT_EQ(ini("MqttHost"), "broker.example-iot.net");
}

TEST_F(Service, OrderNumber) {
  EXPECT_EQ(ask_tool(0x0158), from_box(0x0158, text("unknown", 21)));
  EXPECT_EQ(ask(frame(0x06, 0x03, 0x0158, text("X1", 2))), frame(0x03, 0x06, 0x0158, {}));
  EXPECT_EQ(ini("OrderNumber"), "");
  EXPECT_EQ(ask_tool(0x0158, text("PO-2024-000123", 14)),
            from_box(0x0158, text("PO-2024-000123", 14)));
  EXPECT_EQ(ini("OrderNumber"), "PO-2024-000123");
  EXPECT_EQ(ask_tool(0x0158), from_box(0x0158, text("PO-2024-000123", 21)));
  // The read answer's padded form is taken back; a text over 20 characters is refused.
  EXPECT_EQ(ask_tool(0x0158, text("PO-9", 21)), from_box(0x0158, text("PO-9", 21)));
  EXPECT_EQ(ini("OrderNumber"), "PO-9");
  EXPECT_EQ(ask_tool(0x0158, text("123456789012345678901", 21)), from_box(0x0158, {}));
  EXPECT_EQ(ini("OrderNumber"), "PO-9");
}

TEST_F(Service, BackupBatteryModel) {
  EXPECT_EQ(ask_tool(0xF42B), from_box(0xF42B, text("unknown", 7)));
  EXPECT_EQ(ask_tool(0xF42B, text("LFP-12V", 7)), from_box(0xF42B, text("LFP-12V", 7)));
  EXPECT_EQ(ini("BackupBatteryModel"), "LFP-12V");
  EXPECT_EQ(ask_tool(0xF42B), from_box(0xF42B, text("LFP-12V", 7)));
  EXPECT_EQ(ask_tool(0xF42B, text("0123456789", 10)), from_box(0xF42B, {}));  // over 9
  EXPECT_EQ(ini("BackupBatteryModel"), "LFP-12V");
  ASSERT_EQ(iniSetString("IotCfg", "BackupBatteryModel", "ABCDEFGHIJKL"), 1);
  EXPECT_EQ(ask_tool(0xF42B), from_box(0xF42B, text("ABCDEFGHI", 9)));  // cut to 9
}

TEST_F(Service, BusTestEcho) {
  const Bytes answer = ask_tool(0xF425, {0x55, 0xAA});
  EXPECT_EQ(answer, from_box(0xF425, {0x55, 0xAA}));
  EXPECT_EQ(answer.size(), 12u);
}

}  // namespace
