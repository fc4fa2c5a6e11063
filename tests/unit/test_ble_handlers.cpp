// The box's answers on the BLE link: the table, the worked examples, reports of the BLE MCU,
// settings writes inside and outside their range, text settings, the MQTT server text, and bad
// input.
#include "box/box.h"
#include "nmea_util.h"
#include "test_ble_util.h"

namespace {

using bletest::BleBox;
using bletest::GdSlot;
using bletest::recv;
using bletest::Unit;
using linktest::Bytes;
using linktest::frame;
using linktest::payload_of;

TEST(BleTable, ThirtySixEntriesInTheirOrder) {
  const uint16_t want[36] = {0xF403, 0xF401, 0xF400, 0xF41B, 0xF41D, 0xF42E, 0xF417, 0xF418, 0xF408,
                             0xF419, 0xF40B, 0xF409, 0xF40A, 0xF40C, 0xF413, 0xF414, 0xF416, 0xF40D,
                             0xF402, 0xF404, 0xF41A, 0xF415, 0xF42A, 0xF428, 0xF429, 0xF42C, 0xF430,
                             0x0158, 0xF42B, 0xF42D, 0xF431, 0xF432, 0xFF03, 0xFF05, 0xF442, 0xF446};
  for (int i = 0; i < 36; i++) {
    EXPECT_EQ(iot_box::ble_handle_item[i].msg_id, want[i]) << i;
    EXPECT_NE(iot_box::ble_handle_item[i].handler, nullptr);
  }
}

// Sends a request through the pseudo-terminal and gives what the box wrote back (packages
// unwrapped), or nothing.
struct Ask {
  BleBox& box;
  // Takes whichever unit comes next, without matching it to the request. An answer left unread by
  // an earlier step would be taken for this one, so each request must be paired with one read.
  Unit operator()(const Bytes& request, int wait_ms = 1500) {
    box.send(request);
    return box.reader.next(wait_ms);
  }
};

TEST(BleHandlers, AnswersToTheApp) {
  BleBox box(false, "MqttHost=broker.example\nMqttPort=1883\nMqttPing=60\nMqttUserName=box\nMqttUserPass=secret\nautoLock=1\n");
  box.app_connected();
  Ask ask{box};
  struct Case {
    const char* name;
    Bytes request;
    Bytes payload;  // of the answer to the app (a package)
  };
  // The rows share one box and run from top to bottom, so a read depends on the writes above it.
  // Numbers travel low byte first: {0x2C, 0x01} is 0x012C = 300 and {0x20, 0x1C} is 0x1C20 = 7200.
  // The refused threshold {0x58, 0x02} is 600, and its answer carries the 7200 still stored. An
  // overlong text is refused with an empty payload instead.
  const Case cases[] = {
      {"application version", frame(0x06, 0x04, 0xF418), {0x01, 0x03, 0x05, 0x02}},
      {"model", frame(0x06, 0x04, 0xF41B), linktest::text("Kelo71", 6)},
      {"hardware", frame(0x06, 0x04, 0xF442), linktest::text("KL71QA", 6)},
      {"no fix: zero position", frame(0x06, 0x04, 0xF40A), Bytes(8, 0)},
      {"no fix: zero signal", frame(0x06, 0x04, 0xF409), {0, 0}},
      {"interval read", frame(0x06, 0x04, 0xF446), {0x01, 0x00}},
      {"interval write echoed", frame(0x06, 0x04, 0xF428, {0x2C, 0x01}), {0x2C, 0x01}},
      {"interval read back", frame(0x06, 0x04, 0xF428), {0x2C, 0x01}},
      {"threshold write accepted", frame(0x06, 0x04, 0xF42C, {0x20, 0x1C}), {0x20, 0x1C}},
      {"threshold write refused", frame(0x06, 0x04, 0xF42C, {0x58, 0x02}), {0x20, 0x1C}},
      {"server read", frame(0x06, 0x04, 0xF42E), linktest::text("broker.example:1883", 19)},
      {"server unchanged", frame(0x06, 0x04, 0xF42E, linktest::text("broker.example:1883", 19)),
       linktest::text("broker.example:1883", 19)},
      {"server without a colon", frame(0x06, 0x04, 0xF42E, linktest::text("elsewhere", 9)),
       linktest::text("elsewhere", 9)},
      {"order number write", frame(0x06, 0x04, 0x0158, linktest::text("ORD-42", 6)),
       linktest::text("ORD-42", 6)},
      {"order number read", frame(0x06, 0x04, 0x0158), linktest::text("ORD-42", 6)},
      {"order number over 20 refused", frame(0x06, 0x04, 0x0158, Bytes(21, 'x')), {}},
      {"model over 9 refused", frame(0x06, 0x04, 0xF42B, Bytes(10, 'x')), {}},
      {"power on from the app echoed", frame(0x06, 0x04, 0xF42A, {0x01, 0x00}), {0x01, 0x00}},
      {"activation read", frame(0x06, 0x04, 0xF401), {0x00, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Unit u = ask(c.request);
    // Stops the test rather than going on, because inner() is only meaningful for a package and
    // later rows build on this one.
    ASSERT_EQ(u.kind, Unit::kPackage) << linktest::hex(u.bytes);
    const Bytes f = u.inner();
    // The answer keeps the request's id and swaps the two address bytes, 0x06 and 0x04.
    EXPECT_EQ(f, frame(0x04, 0x06, linktest::id_of(c.request), c.payload));
  }
  // The echoes alone don't show what was stored, so the settings are read directly: 600 did not
  // replace 7200, and the server text without a colon left the host as configured.
  EXPECT_EQ(get_lowpower_threshold(), 7200);
  EXPECT_EQ(get_mqtt_report_interval(), 300);
  mqtt_conf_t conf;
  ASSERT_EQ(get_mqttinfo(&conf), 1);
  EXPECT_STREQ(conf.hostip, "broker.example");
}

TEST(BleHandlers, WorkedExampleBytes) {
  BleBox box;
  box.app_connected();
  box.send(frame(0x06, 0x04, 0xF418));
  const Unit u = box.reader.next(1500);
  const Bytes head = {0x41, 0x54, 0x3E, 0x00, 0x05, 0x0E, 0x02, 0x04, 0x06,
                      0x18, 0xF4, 0x04, 0x00, 0x01, 0x03, 0x05, 0x02};
  // 22 bytes are 6 of package header, the 14-byte inner frame (0x0E in the header) and 2 at the
  // end. The inner frame runs from index 6, where 0x02 stands, to the 0x03 at index 19.
  ASSERT_EQ(u.bytes.size(), 22u);
  EXPECT_EQ(Bytes(u.bytes.begin(), u.bytes.begin() + 17), head);
  EXPECT_EQ(u.bytes[19], 0x03);
  EXPECT_TRUE(check_torel_msg_valid(u.inner().data(), 14));
}

TEST(BleHandlers, ReadsPassedOnAndReports) {
  BleBox box;
  box.app_connected();
  // A read of the MAC goes unwrapped to the BLE MCU, with the asker as source.
  box.send(frame(0x06, 0x04, 0xF414));
  Unit u = box.reader.next(1500);
  EXPECT_EQ(u.kind, Unit::kFrame);
  EXPECT_EQ(u.bytes, frame(0x07, 0x04, 0xF414));
  // The controller MCU's version goes to the controller link.
  GdSlot::take();
  box.send(frame(0x06, 0x04, 0xF40D));
  // The request crosses the pseudo-terminal, so the frame turns up some time after send() and has
  // to be waited for.
  ASSERT_TRUE(BleBox::wait_for([] { return GdSlot::count() > 0; }));
  EXPECT_EQ(GdSlot::take(), std::vector<Bytes>{frame(0x08, 0x04, 0xF40D)});
  // Reports of the BLE MCU.
  recv(frame(0x06, 0x07, 0xF402, {0x0F, 0xA0}));
  // This report is high byte first, unlike the settings: {0x0F, 0xA0} is 0x0FA0 = 4000.
  EXPECT_EQ(ble::battery().voltage, 4000);
  recv(frame(0x06, 0x07, 0xF41A, {0x01}));
  EXPECT_EQ(ble::battery().charging, 1);
  recv(frame(0x06, 0x07, 0xF404, {0x01}));
  recv(frame(0x06, 0x04, 0xF404));
  u = box.reader.next(1500);
  // The status arrived as one byte but is answered as two, low byte first.
  EXPECT_EQ(u.inner(), frame(0x04, 0x06, 0xF404, {0x01, 0x00}));
  EXPECT_EQ(ble::battery().main_status, 1);
  // The BLE name goes on with its payload; an empty write is ignored.
  recv(frame(0x06, 0x04, 0xFF03, linktest::text("bike", 4)));
  EXPECT_EQ(box.reader.next(1500).bytes, frame(0x07, 0x04, 0xFF03, linktest::text("bike", 4)));
  recv(frame(0x06, 0x04, 0xFF05));
  // Read-only requests with a payload are not answered.
  recv(frame(0x06, 0x04, 0xF431, {0x01}));
  recv(frame(0x06, 0x04, 0xF432, {0x01}));
  // One silent wait covers the three requests before it: the empty 0xFF05 write and the two reads
  // with a payload.
  EXPECT_TRUE(box.reader.next(300).bytes.empty());
  // The connection state report clears presence, and then no answer is sent.
  recv(frame(0x06, 0x07, 0xF416, {0x00}));
  EXPECT_EQ(*get_iot_ble_proto_info(), 0);
  recv(frame(0x06, 0x07, 0xF418));
  EXPECT_TRUE(box.reader.next(300).bytes.empty());
}

TEST(BleHandlers, TestModeOnAnActivatedBoxChangesNothing) {
  BleBox box(false, "WorkingMode=1\n");
  box.app_connected();
  // Starts from 0 so that a switch to mode 3 would show.
  set_communication_mode(0);
  box.send(frame(0x06, 0x04, 0xF41D, {0x01, 0x00}));
  EXPECT_EQ(box.reader.next(1500).inner(), frame(0x04, 0x06, 0xF41D, {0x00, 0x00}));
  EXPECT_EQ(get_communication_mode(), 0);
  // With the working mode cleared, the same request is echoed and takes effect, which ties the
  // earlier {0x00, 0x00} refusal to that setting.
  set_workingMode(0);
  box.send(frame(0x06, 0x04, 0xF41D, {0x01, 0x00}));
  EXPECT_EQ(box.reader.next(1500).inner(), frame(0x04, 0x06, 0xF41D, {0x01, 0x00}));
  EXPECT_EQ(get_communication_mode(), 3);
}

TEST(BleHandlers, BadServerTextsStoreNothing) {
  BleBox box(false, "MqttHost=broker.example\nMqttPort=1883\nMqttPing=60\nMqttUserName=box\nMqttUserPass=secret\n");
  box.app_connected();
  const std::string long_host = std::string(64, 'h') + ":1884";
  // In turn: a bad character, no port, port zero, no host, and a host of 64 characters. Where a
  // port is given it is mostly 1884, so a partly stored text would differ from the configured
  // 1883. The last pointer borrows from long_host, which must outlive the loop.
  const char* texts[] = {"bad*host:1884", "host:", "host:0", ":1884", long_host.c_str()};
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    recv(frame(0x06, 0x04, 0xF42E, linktest::text(t, strlen(t))));
    // A rejected text is still echoed in full, so only the stored configuration checked after the
    // loop tells rejection from success.
    EXPECT_EQ(box.reader.next(1500).inner(),
              frame(0x04, 0x06, 0xF42E, linktest::text(t, strlen(t))));
  }
  mqtt_conf_t conf;
  ASSERT_EQ(get_mqttinfo(&conf), 1);
  EXPECT_STREQ(conf.hostip, "broker.example");
  EXPECT_EQ(conf.port, 1883);
}

// The app's coordinates are signed: a fix south and west answers both as negative numbers.
TEST(BleHandlers, ASouthWestFixAnswersSignedCoordinates) {
  BleBox box;
  box.app_connected();
  StdoutCapture quiet;
  nmeatest::deliver_south_west_fix();
  iot_gps_info_t info;
  ASSERT_EQ(iot_get_gps_info(&info), 1);
  box.send(frame(0x06, 0x04, 0xF40A));
  const Unit u = box.reader.next(1500);
  ASSERT_EQ(u.kind, Unit::kPackage) << linktest::hex(u.bytes);
  EXPECT_EQ(payload_of(u.inner()),
            linktest::le32s({uint32_t(int32_t(info.longitude * 1000000.0)),
                             uint32_t(int32_t(info.latitude * 1000000.0))}));
  EXPECT_LT(int32_t(info.longitude * 1000000.0), 0);
  EXPECT_LT(int32_t(info.latitude * 1000000.0), 0);
}

TEST(BleHandlers, ImeiToTheMcuIsUnwrappedAndAMissingImeiIsNotAnswered) {
  BleBox box;
  box.app_connected();
  // Must exist before the request is handled, or the message would be printed uncaptured.
  StdoutCapture out;
  recv(frame(0x06, 0x07, 0xF400));
  EXPECT_TRUE(box.reader.next(300).bytes.empty());
  EXPECT_NE(out.str().find("IMEI get failed \r"), std::string::npos);
}

}  // namespace
