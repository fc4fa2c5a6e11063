// Communication modes and the per-second supervision: the activated bit, ageing of the records,
// packs present, events on change, the one-hour fall-back, and the mode requests with their
// answers on the controller link.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "buslink/buslink.h"
#include "platform/platform.h"
#include "state/state.h"
#include "test_link_util.h"

namespace {

using linktest::Bytes;
using linktest::frame;
using linktest::LinkBox;

void dispatch(const Bytes& f) { dev_GD32_recv_handler(f.data(), int32_t(f.size())); }

TEST(Supervision, ABoxThatIsNotActivatedOnlyKeepsItsBit) {
  buslink::link_state_init();
  linktest::load_settings("WorkingMode=0\n");
  iot_state::status1_set_bit(2, true);
  set_communication_mode(2);
  dispatch(frame(0x06, 0x01, 0x010D, {1, 0, 0, 0}));
  for (int i = 0; i < 3700; i++) check_sys_status();
  EXPECT_EQ(get_bike_status1() & 0x04, 0);
  EXPECT_EQ(linktest::val(motor_info_get_protocol()->odometer), 1u);  // never aged
  EXPECT_EQ(get_communication_mode(), 2);               // never timed out
}

TEST(Supervision, TestModeSettingSupervisesABoxThatIsNotActivated) {
  buslink::link_state_init();
  linktest::load_settings("WorkingMode=0\n");
  set_TestMode(3);
  dispatch(frame(0x06, 0x01, 0x010D, {1, 0, 0, 0}));
  for (int i = 0; i < 10; i++) check_sys_status();
  EXPECT_EQ(linktest::val(motor_info_get_protocol()->odometer), 0xFFFFFFFFu);
}

TEST(Supervision, SilenceAgesTheRecords) {
  buslink::link_state_init();
  linktest::load_settings("WorkingMode=1\n");
  dispatch(frame(0xFF, 0x03, 0xF107, {0x01}));
  dispatch(frame(0x06, 0x01, 0x0119, {0x01}));
  dispatch(frame(0x06, 0x01, 0x011A, {0x01}));
  dispatch(frame(0x06, 0x01, 0x010D, {1, 0, 0, 0}));
  for (int i = 0; i < 9; i++) check_sys_status();
  EXPECT_EQ(get_bike_status1() & 0x0F, 0x0F);  // on, locked, activated, light
  EXPECT_EQ(linktest::val(motor_info_get_protocol()->odometer), 1u);
  check_sys_status();  // ten seconds without a system status
  EXPECT_EQ(get_bike_status1() & 0x0F, 0x06);
  EXPECT_EQ(linktest::val(motor_info_get_protocol()->odometer), 0xFFFFFFFFu);
  dispatch(frame(0x06, 0x01, 0x010D, {2, 0, 0, 0}));
  check_sys_status();  // and again every second while the silence lasts
  EXPECT_EQ(linktest::val(motor_info_get_protocol()->odometer), 0xFFFFFFFFu);
  dispatch(frame(0xFF, 0x03, 0xF107, {0x01}));
  dispatch(frame(0x06, 0x01, 0x010D, {3, 0, 0, 0}));
  check_sys_status();
  EXPECT_EQ(linktest::val(motor_info_get_protocol()->odometer), 3u);
}

TEST(Supervision, PacksPresentAndTheirSilence) {
  buslink::link_state_init();
  linktest::load_settings("WorkingMode=1\n");
  battery_info_t* b = battery_info_get_protocol();
  auto soc = [](uint8_t src) { dispatch(frame(0x06, src, 0xF507, {0x40})); };
  soc(0x05);
  check_sys_status();
  EXPECT_EQ(linktest::val(b->battery_count), 1);
  soc(0x15);
  check_sys_status();
  EXPECT_EQ(linktest::val(b->battery_count), 2);
  soc(0x25);
  check_sys_status();
  EXPECT_EQ(linktest::val(b->battery_count), 3);
  // Pack 3 falls silent: after 120 s it is absent; packs 1 and 2 keep answering.
  for (int i = 0; i < 120; i++) {
    soc(0x05);
    soc(0x15);
    check_sys_status();
  }
  EXPECT_EQ(linktest::val(b->present[2]), 0xFF);
  EXPECT_EQ(linktest::val(b->battery_count), 2);
  // Pack 1 falls silent: the whole record is cleared.
  for (int i = 0; i < 120; i++) {
    soc(0x15);
    check_sys_status();
  }
  EXPECT_EQ(linktest::val(b->soc[0]), 0xFF);
  EXPECT_EQ(linktest::val(b->soc[1]), 0xFF);
  EXPECT_EQ(linktest::val(b->temperature[1]), 0x00FF);
  EXPECT_EQ(linktest::val(b->battery_count), 0);
}

// The supervisor's pass and the link's handler run at once (as on the box): the staleness
// counters, the present flags, the pack count and the record clears are shared by the two
// threads. A status and the states of charge keep arriving, each at most a few passes apart,
// so no record may ever be wiped and the bike may never be reported off.
TEST(Supervision, ConcurrentHandlerAndSupervisorKeepALiveRecord) {
  buslink::link_state_init();
  linktest::load_settings("WorkingMode=1\n");
  auto feed = [](uint32_t i) {
    dispatch(frame(0xFF, 0x03, 0xF107, {0x02}));
    dispatch(frame(0x06, 0x01, 0x010D, {uint8_t(i), uint8_t(i >> 8), 0, 0}));
    dispatch(frame(0x06, 0x05, 0xF507, {0x50}));
    dispatch(frame(0x06, 0x15, 0xF507, {0x40}));
  };
  feed(0);
  check_sys_status();
  ASSERT_EQ(get_BikeOnStatus(), 1);
  ASSERT_EQ(linktest::battery().battery_count, 2);
  const uint32_t off_events = buslink::events_posted(4);  // the one for "on"

  // The handler runs at most kLead frames' groups ahead of the supervisor and the supervisor at
  // most kLead passes ahead of the handler, so a counter sees at most 2 * kLead + 1 passes
  // between two resets: below the 10 s of silence that clears the motor record.
  constexpr int kPasses = 2000;
  constexpr int kLead = 4;
  std::mutex mu;
  std::condition_variable cv;
  int handled = 0, supervised = 0;
  std::thread handler([&] {
    for (int i = 1; i <= kPasses; i++) {
      feed(uint32_t(i));
      std::unique_lock<std::mutex> lk(mu);
      handled = i;
      cv.notify_all();
      cv.wait(lk, [&] { return supervised >= i - kLead; });
    }
  });
  int wiped = 0, miscounted = 0;
  for (int j = 1; j <= kPasses; j++) {
    {
      std::unique_lock<std::mutex> lk(mu);
      cv.wait(lk, [&] { return handled >= j - kLead; });
    }
    check_sys_status();
    if (linktest::motor().odometer == 0xFFFFFFFFu) wiped++;
    const battery_info_t b = linktest::battery();
    if (b.battery_count != 2 || b.soc[0] != 0x50) miscounted++;
    std::lock_guard<std::mutex> lk(mu);
    supervised = j;
    cv.notify_all();
  }
  handler.join();
  EXPECT_EQ(wiped, 0) << "a live motor record was cleared";
  EXPECT_EQ(miscounted, 0) << "a live battery record was cleared or its packs miscounted";
  EXPECT_EQ(get_BikeOnStatus(), 1);
  EXPECT_EQ(buslink::events_posted(4), off_events) << "a false bike-off event";
}

TEST(Supervision, EventsOnChange) {
  buslink::link_state_init();
  linktest::load_settings("WorkingMode=1\nautoLock=0\n");
  auto count = [](int t) { return buslink::events_posted(t); };
  check_sys_status();
  EXPECT_EQ(count(4) + count(5) + count(7) + count(8), 0u);
  dispatch(frame(0x06, 0x03, 0x0119, {0x01}));
  check_sys_status();
  check_sys_status();
  EXPECT_EQ(count(5), 1u);  // once
  dispatch(frame(0xFF, 0x03, 0xF107, {0x01}));
  dispatch(frame(0x06, 0x01, 0x011A, {0x01}));
  ASSERT_EQ(set_auto_lock_status(1), 1);
  check_sys_status();
  EXPECT_EQ(count(4), 1u);
  EXPECT_EQ(count(7), 1u);
  EXPECT_EQ(count(8), 1u);
  dispatch(frame(0x06, 0x03, 0x0119, {0x00}));
  check_sys_status();
  EXPECT_EQ(count(5), 2u);
  EXPECT_EQ(count(4), 1u);
}

TEST(Supervision, OneHourOutsideNormalModeFallsBack) {
  buslink::link_state_init();
  linktest::load_settings("WorkingMode=1\n");
  dispatch(frame(0x06, 0xAA, 0xF41F, {0x01}));
  EXPECT_EQ(get_communication_mode(), 2);
  for (int i = 0; i < 3599; i++) check_sys_status();
  EXPECT_EQ(get_communication_mode(), 2);
  check_sys_status();
  EXPECT_EQ(get_communication_mode(), 0);
}

class ModeRequests : public ::testing::Test {
 protected:
  explicit ModeRequests(const char* scale = "1") : scale(scale) {}
  linktest::TimeScale scale;
  LinkBox box;
  // Sends a request as the tool and returns the box's answer (or nothing within wait_ms).
  Bytes ask(const Bytes& request, int wait_ms = 1000) {
    box.send(request);
    return box.reader.next(wait_ms);
  }
};

TEST_F(ModeRequests, TestMode) {
  linktest::load_settings("WorkingMode=0\n");
  EXPECT_EQ(ask(frame(0x06, 0xAA, 0xF41D, {0x01})), frame(0xAA, 0x06, 0xF41D, {0x01, 0x00}));
  EXPECT_EQ(get_communication_mode(), 3);
  EXPECT_EQ(ask(frame(0x06, 0xAA, 0xF41D)), frame(0xAA, 0x06, 0xF41D, {0x03, 0x00}));
  EXPECT_EQ(ask(frame(0x06, 0xAA, 0xF41D, {0x00})), frame(0xAA, 0x06, 0xF41D, {0x00, 0x00}));
  EXPECT_EQ(get_communication_mode(), 0);
  ASSERT_EQ(set_workingMode(1), 1);
  set_communication_mode(2);
  EXPECT_EQ(ask(frame(0x06, 0xAA, 0xF41D, {0x01})), frame(0xAA, 0x06, 0xF41D, {0x02, 0x00}));
  EXPECT_EQ(get_communication_mode(), 2);  // an activated box keeps its mode
  EXPECT_TRUE(ask(frame(0x03, 0xAA, 0xF41D, {0x01}), 200).empty());  // not the box's
}

TEST_F(ModeRequests, FactoryAndMasterSlaveModes) {
  EXPECT_EQ(ask(frame(0x06, 0xAA, 0xF41F, {0x05})), frame(0xAA, 0x06, 0xF41F, {0x05, 0x00}));
  EXPECT_EQ(get_communication_mode(), 2);
  EXPECT_EQ(ask(frame(0x06, 0xAA, 0xF41F, {0x00})), frame(0xAA, 0x06, 0xF41F, {0x00, 0x00}));
  EXPECT_EQ(get_communication_mode(), 0);
  EXPECT_TRUE(ask(frame(0x06, 0xAA, 0xF41F), 200).empty());  // payload required

  EXPECT_EQ(ask(frame(0x06, 0xAA, 0xFF12, {0x01})), frame(0xAA, 0x06, 0xFF12, {0x01, 0x00}));
  EXPECT_EQ(get_communication_mode(), 1);
  EXPECT_EQ(ask(frame(0x06, 0xAA, 0xFF12, {0x02})), frame(0xAA, 0x06, 0xFF12, {0x02, 0x00}));
  EXPECT_EQ(get_communication_mode(), 0);
  EXPECT_TRUE(ask(frame(0x03, 0xAA, 0xFF12, {0x01}), 200).empty());
  EXPECT_EQ(get_communication_mode(), 0);
}

TEST_F(ModeRequests, MasterSlaveAnswersToTheToolAreCaptured) {
  const Bytes req = frame(0x01, 0xAA, 0xFF12, {0x01});
  uint8_t reply[256];
  int32_t got = -1;
  std::thread t([&] { got = request_lock_com(0xFF12, req.data(), int32_t(req.size()), 2, reply); });
  EXPECT_EQ(box.reader.next(1000), req);
  box.send(frame(0xAA, 0x05, 0xFF12, {0x01}));  // not from the motor controller or display
  const Bytes answer = frame(0xAA, 0x01, 0xFF12, {0x01});
  box.send(answer);
  t.join();
  EXPECT_EQ(Bytes(reply, reply + (got > 0 ? got : 0)), answer);
  EXPECT_EQ(get_communication_mode(), 0);
}

TEST_F(ModeRequests, BootMessage) {
  EXPECT_EQ(ask(frame(0x06, 0xAA, 0x0007)), frame(0xAA, 0x06, 0x0007, {0x01, 0x00}));
  set_communication_mode(4);
  EXPECT_EQ(ask(frame(0x06, 0xAA, 0x0007)), frame(0xAA, 0x06, 0x0007, {0x00, 0x00}));
  EXPECT_TRUE(ask(frame(0x01, 0xAA, 0x0007), 200).empty());
  // A bootloader state from the controller MCU is delivered to a waiting requester.
  const Bytes req = frame(0x08, 0x06, 0x0007);
  uint8_t reply[256];
  int32_t got = -1;
  std::thread t([&] { got = request_lock_com(0x0007, req.data(), int32_t(req.size()), 2, reply); });
  EXPECT_EQ(box.reader.next(1000), req);
  const Bytes answer = frame(0x06, 0x08, 0x0007, {0x02, 0x00});
  box.send(answer);
  t.join();
  EXPECT_EQ(Bytes(reply, reply + (got > 0 ? got : 0)), answer);
}

class UpdateRequests : public ModeRequests {
 protected:
  UpdateRequests() : ModeRequests("50") {}
};

TEST_F(UpdateRequests, UpdateFromLocalStorage) {
  EXPECT_TRUE(ask(frame(0x06, 0xAA, 0xF434, {0x06}), 300).empty());  // mode 0: ignored
  set_communication_mode(2);
  EXPECT_TRUE(ask(frame(0x06, 0xAA, 0xF434), 300).empty());  // no payload: ignored
  EXPECT_EQ(ask(frame(0x06, 0xAA, 0xF434, {0x06})), frame(0xAA, 0x06, 0xF434, {0x00}));
  EXPECT_EQ(ask(frame(0x06, 0xAA, 0xF434, {0x09})), frame(0xAA, 0x06, 0xF434, {0x00}));
  testroot::write_file("/iot/conf/ble_dfu_package.zip", "pkg");
  // A controller image whose first record fails its checksum: the loader gives up, and the
  // update thread answers failure and removes the image.
  testroot::write_file("/iot/conf/GD32.hex", ":0400000001020304FF\n:00000001FF\n");
  EXPECT_EQ(ask(frame(0x06, 0x03, 0xF434, {0x07})), frame(0xAA, 0x06, 0xF434, {0x00}));
  EXPECT_FALSE(testroot::exists("/iot/conf/ble_dfu_package.zip"));
  EXPECT_TRUE(testroot::exists("/iot/conf/GD32.hex"));
  EXPECT_EQ(ask(frame(0x06, 0x03, 0xF434, {0x08}), 3000), frame(0xAA, 0x06, 0xF434, {0x00}));
  EXPECT_FALSE(testroot::exists("/iot/conf/GD32.hex"));
}

}  // namespace
