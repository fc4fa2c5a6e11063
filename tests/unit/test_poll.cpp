// The polling cycle on the line (order, broadcasts, spacing, pause in other modes) and the
// component queries with their attempts and answer layouts, the bike answering through a
// pseudo-terminal.
#include <algorithm>
#include <functional>
#include <map>

#include "platform/platform.h"
#include "test_link_util.h"

namespace {

using linktest::answer;
using linktest::Bike;
using linktest::Bytes;
using linktest::frame;
using linktest::id_of;
using linktest::LinkBox;
using linktest::now_ms;
using linktest::text;

// One expected frame of the cycle: the command id and the address it goes to. The sender is left
// out because it is 0x06 for the whole cycle.
struct Entry {
  uint16_t id;
  uint8_t dst;
};

// Builds the order by hand rather than from the code under test. Ten groups hold 28 requests (nine
// of three, one of a single id), and five more frames follow each group, so the total is 28 + 10 *
// 5 = 78. Changing the cycle means changing this table and the 78s in the tests below.
std::vector<Entry> expected_cycle() {
  const std::vector<std::vector<Entry>> groups = {
      {{0x010D, 0x01}, {0x1002, 0x01}, {0x0117, 0x01}},
      {{0x0711, 0x01}, {0x0710, 0x01}, {0x0120, 0x01}},
      {{0xF106, 0x01}},
      {{0xF504, 0x05}, {0xF505, 0x05}, {0xF506, 0x05}},
      {{0xF507, 0x05}, {0xF508, 0x05}, {0xF523, 0x05}},
      {{0x1002, 0x05}, {0xF507, 0x15}, {0xF504, 0x15}},
      {{0xF505, 0x15}, {0xF506, 0x15}, {0xF508, 0x15}},
      {{0xF523, 0x15}, {0x1002, 0x15}, {0xF507, 0x25}},
      {{0xF504, 0x25}, {0xF505, 0x25}, {0xF506, 0x25}},
      {{0xF508, 0x25}, {0xF523, 0x25}, {0x1002, 0x25}},
  };
  std::vector<Entry> out;
  // After each group come three broadcasts to 0xFF and then the two requests 0x0119 and 0x011A to
  // 0x01. These therefore recur ten times per cycle, while an id and address pair from the table
  // is sent once.
  for (const auto& g : groups) {
    out.insert(out.end(), g.begin(), g.end());
    out.insert(out.end(), {{0xF40B, 0xFF}, {0xF435, 0xFF}, {0xF409, 0xFF}});
    out.insert(out.end(), {{0x0119, 0x01}, {0x011A, 0x01}});
  }
  return out;
}

// Gives frame i of the cycle as bytes, cut to the length the builder returns. The index runs from
// 0 to 77; callers that go past one cycle wrap it themselves with i % 78.
Bytes poll_frame(int i) {
  uint8_t out[16];
  const int32_t n = buslink::build_poll_frame(i, out);
  return Bytes(out, out + n);
}

TEST(PollCycle, SeventyEightFramesWithTheirBroadcasts) {
  const std::vector<Entry> want = expected_cycle();
  // Stops the test here if the table has another size, because the loop below indexes it up to 77.
  ASSERT_EQ(want.size(), 78u);
  for (int i = 0; i < 78; i++) {
    const Bytes f = poll_frame(i);
    // Id, destination and sender are compared on their own first so a failure names the wrong
    // part. The whole-frame comparison after them also covers the payload and the rest of the
    // frame.
    EXPECT_EQ(id_of(f), want[size_t(i)].id) << i;
    EXPECT_EQ(f[1], want[size_t(i)].dst) << i;
    EXPECT_EQ(f[2], 0x06) << i;
    // No GNSS position and no signal quality read yet: zeros.
    if (want[size_t(i)].id == 0xF40B)
      EXPECT_EQ(f, frame(0xFF, 0x06, 0xF40B, {0x00})) << i;
    else if (want[size_t(i)].id == 0xF435)
      EXPECT_EQ(f, frame(0xFF, 0x06, 0xF435, {0x00, 0x00})) << i;
    else if (want[size_t(i)].id == 0xF409)
      EXPECT_EQ(f, frame(0xFF, 0x06, 0xF409, {0x00, 0x00})) << i;
    else
      EXPECT_EQ(f, frame(want[size_t(i)].dst, 0x06, want[size_t(i)].id)) << i;
  }
}

// Speeds up the link's timing fifty times. As a fixture member the scale is in force before a test
// builds its LinkBox and outlasts it.
class Poller : public ::testing::Test {
 protected:
  linktest::TimeScale scale{"50"};
};

TEST_F(Poller, SendsTheCycleInOrderThreeHundredMillisecondsApart) {
  LinkBox box(true);
  std::vector<Bytes> frames;
  std::vector<int64_t> times;
  // 158 frames are two whole cycles and two more, so the wrap from frame 77 back to frame 0 is
  // seen twice.
  while (frames.size() < 78 + 80) {
    Bytes f = box.reader.next(1000);
    // An empty result means no frame came. Ending here keeps it from being stored as a frame and
    // from being waited for again on every later turn.
    ASSERT_FALSE(f.empty());
    times.push_back(now_ms());
    frames.push_back(f);
  }
  // The first frame of the box is the first of the cycle; a whole cycle follows, then again.
  for (int i = 0; i < 78 + 80; i++) EXPECT_EQ(frames[size_t(i)], poll_frame(i % 78)) << i;
  // The 158 arrival times give 157 gaps. Their median is used because a few frames held up by a
  // busy host would shift an average or a maximum, but hardly move the middle value. The upper
  // bound of 30 ms is five times the nominal gap for the same reason.
  std::vector<int64_t> gaps;
  for (size_t i = 1; i < times.size(); i++) gaps.push_back(times[i] - times[i - 1]);
  std::nth_element(gaps.begin(), gaps.begin() + long(gaps.size() / 2), gaps.end());
  const int64_t median = gaps[gaps.size() / 2];
  EXPECT_GE(median, 4) << "300 ms at time scale 50 is 6 ms";
  EXPECT_LE(median, 30);
}

TEST_F(Poller, PausesOutsideModesZeroAndThree) {
  LinkBox box(true);
  // Waits until polling has visibly begun, so that the silence checked further down comes from the
  // mode change and not from a slow start.
  ASSERT_FALSE(box.reader.next(1000).empty());
  set_communication_mode(3);
  // At about 6 ms a frame, 100 ms has room for some 16 frames; asking for five leaves slack for a
  // loaded machine.
  EXPECT_GE(box.reader.during(100).size(), 5u) << "test mode polls";
  set_communication_mode(2);
  // Drains frames that were already on their way when the mode changed. Without this they would be
  // counted in the silent stretch that follows.
  box.reader.during(30);
  EXPECT_TRUE(box.reader.during(150).empty()) << "factory mode polls";
  set_communication_mode(0);
  // The cycle restarts at frame 0 instead of resuming where it paused: many frames had gone out
  // before the pause, so a resumed cycle would most likely show another id here.
  const Bytes f = box.reader.next(1000);
  EXPECT_EQ(f, poll_frame(0)) << "back in mode 0 the cycle starts with the odometer request";
}

// Order of members matters: the bike is built on the box, so the box has to be declared first, and
// it is then also destroyed last. Unlike the polling tests, the box is built without the true
// argument, and the exact request counts below need a line that carries nothing but the queries.
class Queries : public Poller {
 protected:
  LinkBox box;
  Bike bike{box};
};

TEST_F(Queries, ComponentQueriesCopyTheAnswer) {
  // A rule is handed each request and returns the frames to send back; an empty list is silence.
  // Byte 1 of the request is the component addressed, so a query sent to the wrong component gets
  // no answer and the test fails.
  bike.rule([](const Bytes& r) -> std::vector<Bytes> {
    if (r[1] == 0x03 && id_of(r) == 0xF41B) return {answer(r, text("HMI-7", 5))};
    if (r[1] == 0x01 && id_of(r) == 0x0003) return {answer(r, {4, 3, 2, 1})};
    return {};
  });
  uint8_t model[20];
  // The 0xEE fill shows how far the query writes. The five-byte answer leaves the sixth byte at
  // 0xEE, so neither padding nor a terminator is added and the caller must supply its own.
  memset(model, 0xEE, sizeof model);
  EXPECT_EQ(get_display_model(model), 1);
  EXPECT_EQ(Bytes(model, model + 6), (Bytes{'H', 'M', 'I', '-', '7', 0xEE}));
  uint8_t boot[4] = {};
  EXPECT_EQ(get_motor_boot_version(boot), 1);
  EXPECT_EQ(Bytes(boot, boot + 4), (Bytes{4, 3, 2, 1}));
}

// Covers both ways to fail: the motor serial number request gets no reply at all, and the display
// branch request gets a reply whose id does not match.
TEST_F(Queries, SilenceAndWrongAnswersUseUpTheAttempts) {
  bike.rule([](const Bytes& r) -> std::vector<Bytes> {
    if (id_of(r) == 0xF41C) return {frame(0x06, r[1], 0xF41B, {1})};  // another id
    return {};
  });
  uint8_t out[30];
  memset(out, 0xEE, sizeof out);
  EXPECT_EQ(get_motor_sn(out), 0);
  EXPECT_EQ(get_display_branch(out), 0);
  EXPECT_EQ(out[0], 0xEE);  // left as it was
  const auto reqs = bike.requests();
  // Whole frames are compared, so this also shows that a retry repeats the request unchanged.
  EXPECT_EQ(std::count_if(reqs.begin(), reqs.end(),
                          [](const Bytes& r) { return r == frame(0x01, 0x06, 0x0004); }),
            3);
  // A reply with the wrong id neither ends the query early nor earns it extra attempts: the count
  // is three, as with silence.
  EXPECT_EQ(std::count_if(reqs.begin(), reqs.end(),
                          [](const Bytes& r) { return r == frame(0x03, 0x06, 0xF41C); }),
            3);
}

// The poller asks every pack the same ids, so another pack's answer may arrive while a query to
// one pack waits: it is not that pack's value, and an absent pack gets none.
TEST_F(Queries, APackQueryTakesOnlyThatPacksAnswer) {
  const Bytes pack2 = frame(0x06, 0x15, 0xF507, {64, 0});
  bike.rule([pack2](const Bytes& r) -> std::vector<Bytes> {
    if (id_of(r) != 0xF507) return {};
    // The other pack's frame goes first on purpose. A query that took the first 0xF507 answer
    // would return 64, not 80.
    if (r[1] == 0x05) return {pack2, answer(r, {80, 0})};
    // Here the foreign frame is the only reply, so the query has to run out of attempts, return 0
    // and leave the caller's buffer untouched.
    if (r[1] == 0x25) return {pack2};  // pack 3 is absent
    return {};
  });
  uint8_t soc[2] = {0xEE, 0xEE};
  EXPECT_EQ(get_Battery1SOC_info(soc), 1);
  EXPECT_EQ(Bytes(soc, soc + 2), (Bytes{80, 0}));
  uint8_t absent[2] = {0xEE, 0xEE};
  EXPECT_EQ(get_Battery3SOC_info(absent), 0);
  EXPECT_EQ(Bytes(absent, absent + 2), (Bytes{0xEE, 0xEE}));
}

TEST_F(Queries, BatteryAnswerLayout) {
  // Answers by id for the pack at 0x15. Two of them are shorter than the room kept for them in the
  // record: 0xF500 has 6 bytes for 10, and 0xF507 has 1 byte for 2.
  const std::map<uint16_t, Bytes> pack = {
      {0xF500, text("Torel", 6)},      {0xF501, text("TB36V14", 10)},
      {0xF502, {0x24, 0x05, 0x11, 0x00}}, {0x0004, text("BMS01", 24)},
      {0x0006, {1, 0, 2, 0}},          {0x0002, {1, 2, 0, 5}},
      {0x0005, {2, 0, 0, 1}},          {0xF50E, {97}},
      {0xF509, {0xB0, 0x36}},          {0xF508, {0x28, 0x23}},
      {0xF50A, {42, 0}},               {0xF50B, {3, 0}},
      {0xF507, {80}},                  {0xF505, {0x94, 0x8E}},
      {0xF506, {0x50, 0xFB}},          {0xF504, {25, 0}},
  };
  bike.rule([pack](const Bytes& r) -> std::vector<Bytes> {
    auto it = pack.find(id_of(r));
    // Requests to any address but 0x15 stay unanswered, so a field asked from another pack would
    // show up as missing.
    if (r[1] != 0x15 || it == pack.end()) return {};
    return {answer(r, it->second)};
  });
  uint8_t out[84];
  memset(out, 0xFF, sizeof out);
  // Byte 0 is given a value of its own and expected back unchanged, and bytes 1 to 6 are expected
  // to stay at 0xFF: the call fills the record from byte 7 on.
  out[0] = 0x01;
  get_battery2_response_info(out);
  Bytes want(84, 0xFF);
  want[0] = 0x01;
  // Copies a field to its offset in the expected record. From 7 to 84 the fields adjoin, each
  // offset being the previous one plus the field's room, as in 17 + 10 = 27.
  auto put = [&](size_t at, const Bytes& b) { std::copy(b.begin(), b.end(), want.begin() + long(at)); };
  put(7, text("Torel", 6));  // a 6-byte answer fills 7-12, 13-16 stay all-ones
  put(17, text("TB36V14", 10));
  put(27, {0x24, 0x05, 0x11, 0x00});
  put(31, text("BMS01", 24));
  put(55, {1, 0, 2, 0});
  put(59, {1, 2, 0, 5});
  put(63, {2, 0, 0, 1});
  put(67, {97});
  put(68, {0xB0, 0x36});
  put(70, {0x28, 0x23});
  put(72, {42, 0});
  put(74, {3, 0});
  // The one-byte answer 80 is expected as 80, 0. Since the buffer held 0xFF, the zero must have
  // been written, unlike the short name at 7, whose tail stays as it was.
  put(76, {80, 0});
  put(78, {0x94, 0x8E});
  put(80, {0x50, 0xFB});
  put(82, {25, 0});
  EXPECT_EQ(Bytes(out, out + 84), want);
}

TEST_F(Queries, ExtraDisplayAndMotorAnswers) {
  bike.rule([](const Bytes& r) -> std::vector<Bytes> {
    switch (id_of(r)) {
      // Puts the queried address into the answer, so one rule serves both calls and the result
      // tells who was asked: 3 first for the display, 1 for the motor.
      case 0x0002: return {answer(r, {r[1], 0, 0, 9})};
      case 0xF41B: return {answer(r, text(r[1] == 0x03 ? "HMI" : "MC", 20))};
      case 0xF41C: return {answer(r, text("branch", 30))};
      case 0x0004: return {answer(r, text("MCSN", 24))};
      case 0x0003: return {answer(r, {7, 7, 7, 7})};
    }
    return {};
  });
  uint8_t disp[54];
  memset(disp, 0xFF, sizeof disp);
  get_extra_display_info_t(disp);
  // The display record is 4 bytes of 0x0002, 20 of 0xF41B and 30 of 0xF41C, 54 in all with no
  // gaps.
  Bytes want(54, 0xFF);
  std::copy_n(Bytes{3, 0, 0, 9}.begin(), 4, want.begin());
  const Bytes hmi = text("HMI", 20), br = text("branch", 30);
  std::copy(hmi.begin(), hmi.end(), want.begin() + 4);
  std::copy(br.begin(), br.end(), want.begin() + 24);
  EXPECT_EQ(Bytes(disp, disp + 54), want);

  uint8_t mot[105];
  memset(mot, 0xFF, sizeof mot);
  get_extra_motor_info_t(mot);
  EXPECT_EQ(Bytes(mot, mot + 23), Bytes(23, 0xFF));  // not written here
  // The motor record has another order: after the 23 untouched bytes come 24 for 0x0004, then 4,
  // 4, 20 and 30, which ends at 105.
  EXPECT_EQ(Bytes(mot + 23, mot + 47), text("MCSN", 24));
  EXPECT_EQ(Bytes(mot + 47, mot + 51), (Bytes{1, 0, 0, 9}));
  EXPECT_EQ(Bytes(mot + 51, mot + 55), (Bytes{7, 7, 7, 7}));
  EXPECT_EQ(Bytes(mot + 55, mot + 75), text("MC", 20));
  EXPECT_EQ(Bytes(mot + 75, mot + 105), text("branch", 30));
}

// The steps build on each other: no version yet, then an answer, then silence again. The first
// check holds only while no version has been seen.
TEST_F(Queries, ControllerMcuVersionIsRemembered) {
  uint8_t out[4];
  // Never seen: all-ones after ten attempts.
  EXPECT_EQ(get_gd_software_version(out), 0);
  EXPECT_EQ(Bytes(out, out + 4), Bytes(4, 0xFF));
  // Ten requests for one call, against three for the component queries above.
  EXPECT_EQ(bike.requests().size(), 10u);
  bike.rule([](const Bytes& r) -> std::vector<Bytes> {
    if (r[1] == 0x08 && id_of(r) == 0xF40D) return {answer(r, {1, 2, 3, 4})};
    return {};
  });
  EXPECT_EQ(get_gd_software_version(out), 1);
  EXPECT_EQ(Bytes(out, out + 4), (Bytes{1, 2, 3, 4}));
  // Takes the rule away, so the bike is silent again. The buffer is then zeroed so that 1, 2, 3, 4
  // can come only from the remembered version.
  bike.rule(nullptr);
  memset(out, 0, sizeof out);
  // The return value still reports failure although the buffer is filled. A caller that needs a
  // fresh version has to look at the result, not at the bytes.
  EXPECT_EQ(get_gd_software_version(out), 0);
  EXPECT_EQ(Bytes(out, out + 4), (Bytes{1, 2, 3, 4}));  // the last version seen
  uint8_t extra[4];
  get_extra_gd_info_t(extra);
  EXPECT_EQ(Bytes(extra, extra + 4), (Bytes{1, 2, 3, 4}));
}

TEST_F(Queries, BleMcuVersionWithoutAnswersIsAllOnes) {
  // Starts from zeros so that the all-ones bytes are known to be written by the failing call.
  uint8_t out[4] = {};
  EXPECT_EQ(get_ble_software_version(out), 0);
  EXPECT_EQ(Bytes(out, out + 4), Bytes(4, 0xFF));
  EXPECT_TRUE(bike.requests().empty());  // it asks over the BLE link, not this one
}

}  // namespace
