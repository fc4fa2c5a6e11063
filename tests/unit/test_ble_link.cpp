// The BLE UART in-process against a pseudo-terminal: routing in every direction, app presence,
// the BLE package, the '^' frames and the watchdog byte for byte, the request/answer call and the
// key-line notification, the MAC answer, the data buffers, noise and bad input.
#include <thread>

#include "test_ble_util.h"

namespace {

using bletest::BleBox;
using bletest::GdSlot;
using bletest::recv;
using bletest::Unit;
using linktest::Bytes;
using linktest::frame;

// The wrapping the box puts round a frame for the app: six head bytes, the sixth being the frame's
// length, then the frame, then 0x0D 0x0A. A frame with four payload bytes is 14 long, so that byte
// is 0x0E and the package has 22 bytes. One length byte means the frame must not exceed 255.
Bytes package(const Bytes& f) {
  Bytes p(f.size() + 8, 0);
  const uint8_t head[6] = {0x41, 0x54, 0x3E, 0x00, 0x05, uint8_t(f.size())};
  for (size_t i = 0; i < 6; i++) p[i] = head[i];
  for (size_t i = 0; i < f.size(); i++) p[6 + i] = f[i];
  p[6 + f.size()] = 0x0D;
  p[7 + f.size()] = 0x0A;
  return p;
}

// Both outputs are checked in each case, so a frame that also went the wrong way is caught.
// frame() takes the destination first and the source second; where the box rebuilds a frame,
// source 0x07 becomes its own 0x06.
TEST(BleRouting, EveryDirection) {
  BleBox box;
  box.app_connected();
  struct Case {
    const char* name;
    Bytes in;
    uint8_t mode;
    Bytes to_controller;  // empty: nothing
    Bytes to_ble;         // empty: nothing
  };
  const Bytes app_to_display = frame(0x03, 0x04, 0x0101, {0x01, 0x02});
  const Case cases[] = {
      {"app to display unchanged", app_to_display, 0, app_to_display, {}},
      {"ble mcu to motor with source 0x06",
       frame(0x01, 0x07, 0x011A, {0x01, 0x00}), 0, frame(0x01, 0x06, 0x011A, {0x01, 0x00}), {}},
      {"0xF402 to the app swapped", frame(0x04, 0x07, 0xF402, {0x34, 0x12}), 0, {},
       package(frame(0x04, 0x06, 0xF402, {0x12, 0x34}))},
      {"other frames to the app copied", frame(0x04, 0x07, 0xF41A, {0x01}), 0, {},
       package(frame(0x04, 0x06, 0xF41A, {0x01}))},
      {"update mode drops app frames", app_to_display, 4, {}, {}},
      {"update mode drops frames for the app", frame(0x04, 0x07, 0xF402, {0x34, 0x12}), 4, {}, {}},
      {"rebuilt payload over 22 bytes refused", frame(0x01, 0x07, 0x0101, Bytes(23, 0x11)), 0,
       {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_communication_mode(c.mode);
    // Empties the recording, so a frame left by the previous case is not counted for this one.
    GdSlot::take();
    box.send(c.in);
    if (!c.to_controller.empty()) {
      ASSERT_TRUE(BleBox::wait_for([] { return GdSlot::count() > 0; }));
    }
    // Where no package is expected, 300 ms of silence has to serve as proof. The wait also gives
    // an unwanted controller frame time to turn up before the slot is read.
    const Unit u = box.reader.next(c.to_ble.empty() ? 300 : 2000);
    EXPECT_EQ(u.bytes, c.to_ble);
    const auto gd = GdSlot::take();
    if (c.to_controller.empty())
      EXPECT_TRUE(gd.empty());
    else
      EXPECT_EQ(gd, std::vector<Bytes>{c.to_controller});
  }
  set_communication_mode(0);
}

TEST(BleRouting, ControllerFramesForTheApp) {
  BleBox box;
  box.app_connected();
  const Bytes display = frame(0x04, 0x03, 0x0101, {0x05});
  EXPECT_EQ(router_ble_data(display.data(), int32_t(display.size())), 0);
  EXPECT_EQ(box.reader.next(1000).bytes, package(display));
  // The controller MCU's version comes back with the box as its source.
  const Bytes version = frame(0x04, 0x08, 0xF40D, {1, 2, 3, 4});
  EXPECT_EQ(router_ble_data(version.data(), int32_t(version.size())), 0);
  EXPECT_EQ(box.reader.next(1000).bytes, package(frame(0x04, 0x06, 0xF40D, {1, 2, 3, 4})));
  // The box's own frame is not echoed.
  const Bytes own = frame(0x04, 0x06, 0x0101, {0x05});
  EXPECT_EQ(router_ble_data(own.data(), int32_t(own.size())), -1);
  EXPECT_TRUE(box.reader.next(300).bytes.empty());
}

TEST(BleRouting, PackageBytesAndNoAppNoPackage) {
  BleBox box;
  const Bytes f = frame(0x04, 0x06, 0xF418, {0x01, 0x03, 0x05, 0x02});
  EXPECT_EQ(post_BlePackageProtocol(f.data(), int32_t(f.size())), -1);
  EXPECT_TRUE(box.reader.next(300).bytes.empty());
  box.app_connected();
  EXPECT_EQ(post_BlePackageProtocol(f.data(), int32_t(f.size())), 0);
  // The id 0xF418 and the payload length 4 go low byte first. The two check bytes are copied from
  // f, so their value is not tested here.
  const Bytes want = {0x41, 0x54, 0x3E, 0x00, 0x05, 0x0E, 0x02, 0x04, 0x06, 0x18, 0xF4,
                      0x04, 0x00, 0x01, 0x03, 0x05, 0x02, f[11], f[12], 0x03, 0x0D, 0x0A};
  EXPECT_EQ(box.reader.next(1000).bytes, want);
}

// recv runs the handler in the test's own thread, so presence can be read right after each frame.
// Source 0x04 is the app and sets it; source 0x07 counts towards clearing it.
TEST(BlePresence, TheSeventhNonAppFrameClearsItTheSixthDoesNot) {
  BleBox box;
  const Bytes from_app = frame(0x06, 0x04, 0x1234);
  const Bytes from_mcu = frame(0x06, 0x07, 0x1234);
  recv(from_app);
  EXPECT_EQ(*get_iot_ble_proto_info(), 1);
  for (int i = 0; i < 6; i++) recv(from_mcu);
  EXPECT_EQ(*get_iot_ble_proto_info(), 1) << "six frames cleared it";
  recv(from_app);
  for (int i = 0; i < 7; i++) recv(from_mcu);
  EXPECT_EQ(*get_iot_ble_proto_info(), 0) << "seven frames left it set";
  // A frame whose length field disagrees with its bytes changes nothing.
  Bytes bad = from_app;
  // The field now claims four payload bytes, 14 bytes in all where only 10 are present. The source
  // is still the app, so presence would return to 1 if the frame were accepted.
  bad[5] = 4;
  recv(bad);
  EXPECT_EQ(*get_iot_ble_proto_info(), 0);
}

TEST(BleCaret, FramesByteForByte) {
  BleBox box;
  struct Case {
    const char* name;
    int32_t (*send)();
    Bytes want;
  };
  // Appends the CRC over all the bytes before it, high byte first, unlike the low-first ids and
  // lengths of the link frames.
  auto with_crc = [](Bytes b) {
    const uint16_t crc = crc16_ibm(b.data(), uint32_t(b.size()));
    b.push_back(uint8_t(crc >> 8));
    b.push_back(uint8_t(crc & 0xFF));
    return b;
  };
  // The third byte counts the whole frame with its CRC: the MAC query has 11 bytes plus 2, hence
  // 0x0D. The last four frames carry their CRC as literals, so they do not depend on crc16_ibm
  // being right.
  const Case cases[] = {
      {"MAC query", get_bt_mac_info_cmd, with_crc({0x5E, 0x00, 0x0D, 0x0A, 0, 0, 0, 0, 0, 0, 0})},
      {"disconnect", disconnect_bt_device, with_crc({0x5E, 0x00, 0x07, 0xA2, 0x01})},
      {"restart", reboot_bt_device, with_crc({0x5E, 0x00, 0x07, 0x54, 0x02})},
      {"ping", ping_timer, {0x5E, 0x00, 0x09, 0xFF, 0xFF, 0x00, 0x3C, 0xF1, 0x63}},
      {"set timeout", ping_set_timeout, {0x5E, 0x00, 0x09, 0xFF, 0xA0, 0x00, 0x3C, 0xE3, 0x53}},
      {"arm", ping_enable, {0x5E, 0x00, 0x09, 0xFF, 0xB1, 0x00, 0x3C, 0xE6, 0x03}},
      {"disarm", ping_disable, {0x5E, 0x00, 0x09, 0xFF, 0xB0, 0x00, 0x01, 0xF7, 0x93}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.send();
    EXPECT_EQ(box.reader.next(1000).bytes, c.want);
  }
  const Bytes data(200, 0x7E);
  EXPECT_EQ(forward_date_lte2bt(data.data(), 200), 1);
  // 206 is 4 head bytes, 200 data bytes and 2 CRC bytes. One data byte more must be refused with
  // nothing put on the line.
  Bytes want = {0x5E, 0x00, 206, 0x09};
  want.insert(want.end(), data.begin(), data.end());
  EXPECT_EQ(box.reader.next(1000).bytes, with_crc(want));
  const Bytes over(201, 0x7E);
  EXPECT_EQ(forward_date_lte2bt(over.data(), 201), 0);
  EXPECT_EQ(sent2bt(over.data(), 201), 0);
  EXPECT_TRUE(box.reader.next(300).bytes.empty());
}

TEST(BleWatchdog, ArmPingsAndDisarm) {
  // Declared before the box, so the time scale is in force when the box's threads start and goes
  // only after the box has.
  linktest::TimeScale fast("10");
  BleBox box;
  const Bytes set_timeout = {0x5E, 0x00, 0x09, 0xFF, 0xA0, 0x00, 0x3C, 0xE3, 0x53};
  const Bytes arm = {0x5E, 0x00, 0x09, 0xFF, 0xB1, 0x00, 0x3C, 0xE6, 0x03};
  const Bytes ping = {0x5E, 0x00, 0x09, 0xFF, 0xFF, 0x00, 0x3C, 0xF1, 0x63};
  const Bytes disarm = {0x5E, 0x00, 0x09, 0xFF, 0xB0, 0x00, 0x01, 0xF7, 0x93};
  EXPECT_EQ(iot_ctl_mcu_watchdog(1), 1);
  EXPECT_EQ(get_ping_status(), 1);
  std::vector<Bytes> got;
  for (const Unit& u : box.reader.all(300)) got.push_back(u.bytes);
  EXPECT_EQ(got, (std::vector<Bytes>{set_timeout, arm, ping, ping}));
  dp410_timer();
  EXPECT_EQ(box.reader.next(1000).bytes, ping);
  EXPECT_EQ(iot_ctl_mcu_watchdog(0), 1);
  EXPECT_EQ(get_ping_status(), 0);
  EXPECT_EQ(box.reader.next(1000).bytes, disarm);
  dp410_timer();
  EXPECT_TRUE(box.reader.next(300).bytes.empty());
}

// The BLE MCU on its own thread: answers each frame the box sends as told.
class Mcu {
 public:
  using Rule = std::function<std::vector<Bytes>(const Unit&)>;
  // The thread reads box_.reader, which has no lock, so a test must not read from it while an Mcu
  // lives. The 20 ms timeout in the loop bounds how long a stop goes unnoticed.
  Mcu(BleBox& box, Rule rule) : box_(box), rule_(std::move(rule)) {
    th_ = std::thread([this] {
      while (!stop_) {
        const Unit u = box_.reader.next(20);
        if (u.bytes.empty()) continue;
        // Counted before the rule runs, so units left unanswered count too; poll requests do not,
        // because next() skips them.
        seen_++;
        for (const Bytes& a : rule_(u)) box_.send(a);
      }
    });
  }
  // The thread uses box_, rule_ and what the rule captured by reference. Declare an Mcu after all
  // of these, so that it is destroyed, and its thread joined, before they go.
  ~Mcu() {
    stop_ = true;
    th_.join();
  }
  int seen() const { return seen_; }

 private:
  BleBox& box_;
  Rule rule_;
  std::atomic<bool> stop_{false};
  std::atomic<int> seen_{0};
  std::thread th_;
};

TEST(BleRequest, NullReplyFailsAtOnce) {
  BleBox box;
  const Bytes f = frame(0x07, 0x06, 0xF413);
  StdoutCapture out;
  EXPECT_EQ(request_mcu_data(0xF413, f.data(), int32_t(f.size()), 2, nullptr), 0);
  EXPECT_NE(out.str().find("data is NULL."), std::string::npos);
  EXPECT_TRUE(box.reader.next(200).bytes.empty());
}

TEST(BleRequest, KeyLineConfirmedOnlyWithItsLevel) {
  linktest::TimeScale fast("10");
  BleBox box;
  std::atomic<int> asked{0};
  // The first answer carries the wrong level (a failed attempt), the second the right one.
  Mcu mcu(box, [&](const Unit& u) -> std::vector<Bytes> {
    if (u.kind != Unit::kFrame || linktest::id_of(u.bytes) != 0xF403) return {};
    EXPECT_EQ(u.bytes, (Bytes{0x02, 0x07, 0x06, 0x03, 0xF4, 0x02, 0x00, 0x01, 0x00, u.bytes[9],
                              u.bytes[10], 0x03}));
    // asked++ yields the count before this request: 0 for the first, which gets level 0, and 1 for
    // the second, which gets the level asked for.
    const uint8_t level = asked++ == 0 ? 0 : 1;
    return {frame(0x06, 0x07, 0xF403, {level, 0x00})};
  });
  EXPECT_EQ(notify_ble_ctl_key_line(1), 1);
  EXPECT_EQ(asked.load(), 2);
}

TEST(BleRequest, KeyLineAnswerFromAnotherNodeIsNotTaken) {
  linktest::TimeScale fast("10");
  BleBox box;
  Mcu mcu(box, [&](const Unit& u) -> std::vector<Bytes> {
    if (u.kind != Unit::kFrame || linktest::id_of(u.bytes) != 0xF403) return {};
    return {frame(0x06, 0x04, 0xF403, {0x01, 0x00})};  // the app cannot confirm the key line
  });
  EXPECT_EQ(notify_ble_ctl_key_line(1), 0);
  // Each unusable answer costs one attempt, and five requests go out before the call gives up.
  // seen() counts other units as well, so nothing else may be sent meanwhile.
  EXPECT_EQ(mcu.seen(), 5);
}

TEST(BleRequest, ReadyToSleepCarriesTheThreshold) {
  linktest::TimeScale fast("10");
  BleBox box(false, "LowPowerThreshold=7200\n");
  Mcu mcu(box, [&](const Unit& u) -> std::vector<Bytes> {
    if (u.kind != Unit::kFrame || linktest::id_of(u.bytes) != 0xF42C) return {};
    // 7200 is 0x1C20, sent low byte first.
    EXPECT_EQ(linktest::payload_of(u.bytes), (Bytes{0x20, 0x1C}));
    return {frame(0x06, 0x07, 0xF42C, {0x20, 0x1C})};
  });
  EXPECT_EQ(notify_ble_ready_to_sleep(), 1);
}

TEST(BleMac, AnswerThroughTheReaderAndSnList) {
  linktest::TimeScale fast("10");
  BleBox box;
  const Bytes mac = {0xC4, 0x7F, 0x51, 0x0A, 0x1B, 0x2C};
  Mcu mcu(box, [&](const Unit& u) -> std::vector<Bytes> {
    if (u.kind != Unit::kCaret || u.bytes[3] != 0x0A) return {};
    // Five head bytes, six address bytes and two CRC bytes make the 13 (0x0D) of the length field.
    Bytes a = {0x5E, 0x00, 0x0D, 0x0A, 0x00};
    a.insert(a.end(), mac.begin(), mac.end());
    const uint16_t crc = crc16_ibm(a.data(), uint32_t(a.size()));
    a.push_back(uint8_t(crc >> 8));
    a.push_back(uint8_t(crc & 0xFF));
    // Noise before the answer, and a frame after it: both are handled.
    Bytes out = {0x11, 0x5E, 0x22};
    // The stray 0x5E in the noise looks like the start of a '^' frame, so the reader has to give
    // it up and find the real start behind it.
    out.insert(out.end(), a.begin(), a.end());
    return {out, frame(0x06, 0x07, 0xF416, {0x01})};
  });
  uint8_t got[6] = {};
  ASSERT_EQ(get_bt_mac_info(got), 1);
  EXPECT_EQ(Bytes(got, got + 6), mac);
  EXPECT_TRUE(BleBox::wait_for([] { return ble::iot_ble.load() == 1; }));
  ASSERT_EQ(load_sn_info(), 1);
  const std::string line = testroot::read_file("/iot/conf/sn_list.txt");
  EXPECT_NE(line.find(";C4:7F:51:0A:1B:2C;"), std::string::npos) << line;
  EXPECT_EQ(line.back(), ';');
}

TEST(BleMac, SilentMcuFailsAfterThreeQueries) {
  linktest::TimeScale fast("10");
  BleBox box;
  box.reader.all(200);  // the start-up's own query, if any
  uint8_t got[6] = {};
  EXPECT_EQ(get_bt_mac_info(got), 0);
  int queries = 0;
  // The queries stay in the terminal until read, so they can be counted after the call has failed.
  for (const Unit& u : box.reader.all(200)) queries += u.kind == Unit::kCaret && u.bytes[3] == 0x0A;
  EXPECT_EQ(queries, 3);
}

std::mutex g_blocks_mu;
std::vector<Bytes> g_blocks;
std::atomic<bool> g_release{false};
// Holds up delivery until g_release is set, so the test can fill the buffers while none is freed.
// It runs on a thread of the box, hence the lock round g_blocks.
int32_t take_block(const uint8_t* data, int32_t len) {
  while (!g_release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::lock_guard<std::mutex> g(g_blocks_mu);
  g_blocks.emplace_back(data, data + len);
  return 1;
}

TEST(BleBuffers, FourBlocksHeldTheFifthDroppedOversizeRefused) {
  static iot_cb_t cb = {take_block, nullptr};
  ASSERT_EQ(init_cb(&cb), 1);
  ASSERT_EQ(mcu_bt_init(), 1);
  const Bytes big(48, 0x55);
  EXPECT_EQ(bt_msg_arrived_handle(big.data(), 48), 0);
  for (uint8_t i = 1; i <= 5; i++) {
    const Bytes block(47, i);
    // The fifth call returns 1 as well, although its block is dropped: the result tells that the
    // size was accepted, not that the block was kept.
    EXPECT_EQ(bt_msg_arrived_handle(block.data(), 47), 1);
  }
  // The block whose callback is still waiting keeps its buffer, so it is one of the four.
  EXPECT_EQ(ble::bt_buffers_full(), 4);
  g_release.store(true);
  EXPECT_TRUE(BleBox::wait_for([] { return ble::bt_buffers_full() == 0; }, 5000));
  std::lock_guard<std::mutex> g(g_blocks_mu);
  ASSERT_EQ(g_blocks.size(), 4u);
  for (uint8_t i = 0; i < 4; i++) EXPECT_EQ(g_blocks[i], Bytes(47, uint8_t(i + 1)));
}

TEST(BleTransport, NoiseAndFalseStartsThenTheRealFrame) {
  BleBox box;
  // A '^' frame, a false start (0x02 whose frame fails its check) and then a real frame.
  Bytes line = {0x5E, 0x00, 0x07, 0xA2, 0x01, 0x12, 0x34,
                0x02, 0x06, 0x07, 0x16, 0xF4, 0x01, 0x00, 0x55, 0xAA, 0xBB, 0x03};
  // Its payload 0x01 is what sets iot_ble, so the flag shows that the reader got past everything
  // before it. The false start has a fitting length and end byte; only its check is wrong.
  const Bytes real = frame(0x06, 0x07, 0xF416, {0x01});
  line.insert(line.end(), real.begin(), real.end());
  box.send(line);
  EXPECT_TRUE(BleBox::wait_for([] { return ble::iot_ble.load() == 1; }, 4000));
}

TEST(BleTransport, PollerAsksItsFourInOrder) {
  linktest::TimeScale fast("10");
  BleBox box(true);
  std::vector<uint16_t> ids;
  const int64_t end = linktest::now_ms() + 3000;
  // Five ids, one more than the cycle has, so the step from the last entry back to the first is
  // seen. The deadline makes a silent poller fail the size check instead of hanging the test.
  while (ids.size() < 5 && linktest::now_ms() < end) {
    const Unit u = box.reader.next(500, false);
    if (u.bytes.empty()) continue;
    EXPECT_EQ(u.bytes.size(), 10u);
    ids.push_back(linktest::id_of(u.bytes));
  }
  ASSERT_EQ(ids.size(), 5u);
  // Wherever the cycle was caught, it goes on in table order.
  const std::vector<uint16_t> cycle = {0xF41A, 0xF402, 0xF404, 0xF416};
  const auto at = std::find(cycle.begin(), cycle.end(), ids[0]);
  ASSERT_NE(at, cycle.end());
  // If the first id was 0xF404, at index 2, then (2 + i) % 4 gives 2, 3, 0, 1, 2: 0xF404, 0xF416,
  // 0xF41A, 0xF402 and 0xF404 again.
  for (size_t i = 0; i < ids.size(); i++)
    EXPECT_EQ(ids[i], cycle[(size_t(at - cycle.begin()) + i) % 4]) << i;
}

}  // namespace
