// The controller UART in-process against a pseudo-terminal: port settings, frames in and out byte
// for byte, the request/answer call (capture rules, one outstanding request, time-outs), noise,
// split frames and silence, input kept across writes, closing and reopening around low power.
#include <fcntl.h>
#include <termios.h>
#include <time.h>

#include <memory>

#include "platform/platform.h"
#include "test_link_util.h"

namespace {

using linktest::Bytes;
using linktest::frame;
using linktest::LinkBox;
using linktest::now_ms;

int64_t cpu_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

const Bytes kOdoAnswer = frame(0x06, 0x01, 0x010D, {0x87, 0xD6, 0x12, 0x00});  // 1234567

TEST(LinkTransport, PortIsRaw8N1At38400) {
  LinkBox box;
  const int fd = ::open(box.peer.slave_name().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  struct termios t;
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  ::close(fd);
  EXPECT_EQ(cfgetispeed(&t), speed_t(B38400));
  EXPECT_EQ(cfgetospeed(&t), speed_t(B38400));
  EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
  EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB), 0u);
  EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), tcflag_t(CREAD | CLOCAL));
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHOE | ISIG), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_iflag & (BRKINT | INPCK | ISTRIP | ICRNL | IXON | IXOFF), 0u);
  EXPECT_EQ(t.c_cc[VMIN], 0);
  EXPECT_EQ(t.c_cc[VTIME], 50);
}

TEST(LinkTransport, FramesInAndOutByteForByte) {
  LinkBox box;
  box.send(kOdoAnswer);
  EXPECT_TRUE(LinkBox::wait_for([] { return linktest::motor().odometer == 1234567u; }));

  const Bytes out = frame(0x03, 0x06, 0xF107);
  EXPECT_EQ(write_data_to_GD(out.data(), int32_t(out.size())), 10);
  EXPECT_EQ(box.reader.next(1000), out);
  EXPECT_EQ(dev_send_to_GD32(out.data(), int32_t(out.size())), 10);
  EXPECT_EQ(box.reader.next(1000), out);
}

TEST(LinkTransport, ForTheAppNeverReachesTheDispatcherButBroadcastsDo) {
  LinkBox box;
  box.send(frame(0x04, 0x01, 0x010D, {0x01, 0x00, 0x00, 0x00}));
  box.send(frame(0xFF, 0x01, 0x0117, {0x03}));
  EXPECT_TRUE(LinkBox::wait_for([] { return linktest::motor().support_level == 3; }));
  EXPECT_EQ(linktest::val(linktest::motor().odometer), 0xFFFFFFFFu);
}

// A requester on its own thread; the test answers as the bike.
struct Requester {
  Requester(uint16_t id, Bytes req, int32_t timeout_s) : request(std::move(req)) {
    th = std::thread([this, id, timeout_s] {
      const int64_t t0 = now_ms();
      result = request_lock_com(id, request.data(), int32_t(request.size()), timeout_s, reply);
      elapsed_ms = now_ms() - t0;
      done = true;
    });
  }
  ~Requester() {
    if (th.joinable()) th.join();
  }
  Bytes answer() const { return Bytes(reply, reply + (result > 0 ? result : 0)); }
  Bytes request;
  uint8_t reply[256] = {};
  int32_t result = -1;
  int64_t elapsed_ms = 0;
  std::atomic<bool> done{false};
  std::thread th;
};

TEST(LinkTransport, RequestGetsTheWholeAnswerFrame) {
  LinkBox box;
  const Bytes req = frame(0x03, 0x06, 0xF41B);
  Requester r(0xF41B, req, 2);
  EXPECT_EQ(box.reader.next(1000), req);
  // An answer addressed to another node is not the box's; the box's own answer is taken.
  box.send(frame(0xAA, 0x03, 0xF41B, {'X'}));
  const Bytes answer = frame(0x06, 0x03, 0xF41B, {'D', 'I', 'S', 'P', 'L', 'A', 'Y'});
  box.send(answer);
  r.th.join();
  EXPECT_EQ(r.result, int32_t(answer.size()));
  EXPECT_EQ(r.answer(), answer);
  EXPECT_EQ(buslink::awaited_id(), 0);
}

// The motor's software version goes into its record unless it answers the box's own request:
// while the display is asked for its version, the motor's is not that answer.
TEST(LinkTransport, MotorVersionIsStoredUnlessItIsTheAwaitedAnswer) {
  LinkBox box;
  const Bytes motor_sw = frame(0x06, 0x01, 0x0002, {1, 2, 3, 4});
  {
    Requester r(0x0002, frame(0x03, 0x06, 0x0002), 2);
    EXPECT_EQ(box.reader.next(1000), r.request);
    box.send(motor_sw);
    EXPECT_TRUE(
        LinkBox::wait_for([] { return linktest::motor().motor_sw_version == 0x04030201u; }));
    const Bytes display_sw = frame(0x06, 0x03, 0x0002, {9, 9, 9, 9});
    box.send(display_sw);
    r.th.join();
    EXPECT_EQ(r.answer(), display_sw);
  }
  Requester r(0x0002, frame(0x01, 0x06, 0x0002), 2);
  EXPECT_EQ(box.reader.next(1000), r.request);
  const Bytes answer = frame(0x06, 0x01, 0x0002, {5, 6, 7, 8});
  box.send(answer);
  r.th.join();
  EXPECT_EQ(r.answer(), answer);
  EXPECT_EQ(linktest::val(linktest::motor().motor_sw_version), 0x04030201u);
}

TEST(LinkTransport, AnAnswerWithAnotherIdIsNotDelivered) {
  LinkBox box;
  const Bytes req = frame(0x03, 0x06, 0x0119, {0x01, 0x00});
  Requester r(0x0119, req, 1);
  EXPECT_EQ(box.reader.next(1000), req);
  box.send(frame(0x06, 0x01, 0x011A, {0x01}));
  r.th.join();
  EXPECT_EQ(r.result, 0);
  EXPECT_GE(r.elapsed_ms, 900);
  EXPECT_EQ(get_MotorLockStatus(), 1);  // the lock answer still updates its bit
}

TEST(LinkTransport, ASecondRequesterWaitsForTheFirst) {
  LinkBox box;
  const Bytes req1 = frame(0x01, 0x06, 0x0002);
  const Bytes req2 = frame(0x01, 0x06, 0x0005);
  Requester r1(0x0002, req1, 3);
  EXPECT_EQ(box.reader.next(1000), req1);
  Requester r2(0x0005, req2, 3);
  EXPECT_TRUE(box.reader.next(300).empty()) << "the second request went out early";
  const Bytes a1 = frame(0x06, 0x01, 0x0002, {1, 2, 3, 4});
  box.send(a1);
  EXPECT_EQ(box.reader.next(1000), req2);
  const Bytes a2 = frame(0x06, 0x01, 0x0005, {5, 6});
  box.send(a2);
  r1.th.join();
  r2.th.join();
  EXPECT_EQ(r1.answer(), a1);
  EXPECT_EQ(r2.answer(), a2);
}

TEST(LinkTransport, TimeOutClearsTheAwaitedIdAndALateAnswerIsNotTaken) {
  LinkBox box;
  const Bytes req = frame(0x01, 0x06, 0x0004);
  {
    Requester r(0x0004, req, 1);
    EXPECT_EQ(box.reader.next(1000), req);
    r.th.join();
    EXPECT_EQ(r.result, 0);
    EXPECT_GE(r.elapsed_ms, 900);
    EXPECT_LT(r.elapsed_ms, 2000);
  }
  EXPECT_EQ(buslink::awaited_id(), 0);
  box.send(frame(0x06, 0x01, 0x0004, {'O', 'L', 'D'}));  // the late answer
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Requester again(0x0004, req, 2);
  EXPECT_EQ(box.reader.next(1000), req);
  const Bytes fresh = frame(0x06, 0x01, 0x0004, {'N', 'E', 'W'});
  box.send(fresh);
  again.th.join();
  EXPECT_EQ(again.answer(), fresh);
}

TEST(LinkTransport, RequestArgumentsAndTheShortWait) {
  LinkBox box;
  uint8_t reply[256];
  const Bytes req = frame(0x08, 0x06, 0x0007);
  EXPECT_EQ(request_lock_com(0x0007, nullptr, 10, 1, reply), 0);
  EXPECT_EQ(request_lock_com(0x0007, req.data(), 10, 1, nullptr), 0);
  EXPECT_TRUE(box.reader.next(100).empty());  // nothing was sent
  const int64_t t0 = now_ms();
  EXPECT_EQ(request_lock_ms_data(0x0007, req.data(), 10, 5, reply), 0);
  const int64_t waited = now_ms() - t0;
  EXPECT_GE(waited, 90);
  EXPECT_LT(waited, 900);
  EXPECT_EQ(box.reader.next(500), req);
}

TEST(LinkTransport, NoiseAndSplitFrames) {
  LinkBox box;
  // Noise, then a frame delivered in three pieces with short pauses: taken.
  box.send(Bytes{0x00, 0x55, 0xFF, 0x03});
  box.send(Bytes(kOdoAnswer.begin(), kOdoAnswer.begin() + 3));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  box.send(Bytes(kOdoAnswer.begin() + 3, kOdoAnswer.begin() + 8));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  box.send(Bytes(kOdoAnswer.begin() + 8, kOdoAnswer.end()));
  EXPECT_TRUE(LinkBox::wait_for([] { return linktest::motor().odometer == 1234567u; }));

  // A length byte that cannot be held, then a good frame: the good frame is taken.
  box.send(Bytes{0x02, 0x06, 0x01, 0x17, 0x01, 0xF7, 0x00, 0x11, 0x22});
  box.send(frame(0x06, 0x01, 0x0117, {0x04}));
  EXPECT_TRUE(LinkBox::wait_for([] { return linktest::motor().support_level == 4; }));
}

TEST(LinkTransport, TwoSecondsOfSilenceDropAPartialFrame) {
  LinkBox box;
  const Bytes f = frame(0x06, 0x01, 0x010D, {0x01, 0x00, 0x00, 0x00});
  box.send(Bytes(f.begin(), f.begin() + 6));
  std::this_thread::sleep_for(std::chrono::milliseconds(2300));
  box.send(Bytes(f.begin() + 6, f.end()));
  box.send(frame(0x06, 0x01, 0x0117, {0x07}));
  EXPECT_TRUE(LinkBox::wait_for([] { return linktest::motor().support_level == 7; }));
  EXPECT_EQ(linktest::val(linktest::motor().odometer), 0xFFFFFFFFu) << "the split frame was taken";
}

// Input waiting from before the port was opened is dropped once; after that a write never
// discards input: the bytes not yet read are still there after it.
TEST(LinkTransport, AWriteKeepsTheUnreadInput) {
  PtyPeer peer("/dev/ttyHSL1");
  peer.send(Bytes{0x55, 0x66});  // before the port is opened
  ASSERT_EQ(lock_open_com(), 1);
  uint8_t b = 0;
  EXPECT_EQ(lock_read_com_byte(&b, 0), 0) << "input from before the open was kept";
  peer.send(Bytes{0x11, 0x22, 0x33});
  ASSERT_EQ(lock_read_com_byte(&b, 1), 1);
  EXPECT_EQ(b, 0x11);
  const Bytes out = frame(0x01, 0x06, 0x010D);
  EXPECT_EQ(lock_write_com(out.data(), int32_t(out.size())), 10);
  for (uint8_t want : {0x22, 0x33}) {
    ASSERT_EQ(lock_read_com_byte(&b, 1), 1) << "input was discarded by the write";
    EXPECT_EQ(b, want);
  }
  linktest::FrameReader reader(peer.master_fd());
  EXPECT_EQ(reader.next(1000), out);
  lock_usart_CloseCom();
}

// Frames counted as the dispatcher receives them.
struct Taken {
  static std::atomic<int>& count() {
    static std::atomic<int> n{0};
    return n;
  }
  static void cb(const uint8_t*, int32_t) { count().fetch_add(1); }
};

// The bike streams frames while the box writes without pause: every frame is taken in.
TEST(LinkTransport, FramesArrivingWhileTheBoxWritesAreAllTaken) {
  LinkBox box(false, Taken::cb);
  std::atomic<bool> stop{false};
  std::thread drain([&] {  // the far end takes what the box writes
    while (!stop) box.reader.next(20);
  });
  std::thread writer([&] {
    const Bytes out = frame(0x01, 0x06, 0x010D);
    while (!stop) {
      write_data_to_GD(out.data(), int32_t(out.size()));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  constexpr int kFrames = 400;
  for (int i = 0; i < kFrames; i++) {
    box.send(frame(0xFF, 0x01, 0x0121, {uint8_t(i), uint8_t(i >> 8), 0, 0}));
    if (i % 8 == 7) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const bool all = LinkBox::wait_for([] { return Taken::count().load() >= kFrames; }, 5000);
  stop = true;
  writer.join();
  drain.join();
  EXPECT_TRUE(all) << Taken::count().load() << " of " << kFrames << " frames taken in";
}

// Frames as the dispatcher receives them, in order.
using Received = linktest::RecordingSlot<struct ReceivedTag>;
void receive(const uint8_t* f, int32_t n) { Received::write(f, n); }

// A stream of frames of every length with noise between them, as the line hands it over: in
// one piece (more than the reader takes in one read, so frames straddle its reads), in pieces of
// a few bytes, byte by byte. Every frame is taken once, whole and in order; the noise is not.
TEST(LinkTransport, AStreamIsTakenWholeInOrderHoweverTheLineHandsItOver) {
  LinkBox box(false, receive);
  std::vector<Bytes> sent;
  Bytes stream;
  for (int i = 0; i < 48; i++) {
    Bytes payload(size_t(i % 23));
    for (size_t k = 0; k < payload.size(); k++) payload[k] = uint8_t(i * 7 + k);
    sent.push_back(frame(0xFF, 0x01, uint16_t(0x0121 + (i % 3)), payload));
    stream.insert(stream.end(), sent.back().begin(), sent.back().end());
    if (i % 5 == 4) stream.insert(stream.end(), {0x55, 0xAA, 0x03});  // noise, no start byte
  }
  ASSERT_GT(stream.size(), 600u);
  ASSERT_LT(stream.size(), 1500u);  // within the link's FIFO even if its handler is slow
  const struct {
    const char* how;
    size_t piece;
  } cases[] = {{"in one piece", stream.size()}, {"in pieces of 7 bytes", 7}, {"byte by byte", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    for (size_t at = 0; at < stream.size(); at += c.piece) {
      box.send(Bytes(stream.begin() + long(at),
                     stream.begin() + long(std::min(stream.size(), at + c.piece))));
      if (c.piece < stream.size() && (at / c.piece) % 16 == 15)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(LinkBox::wait_for([&] { return Received::count() >= sent.size(); }, 5000))
        << Received::count() << " of " << sent.size() << " frames taken";
    EXPECT_EQ(Received::take(), sent);
  }
}

// A request to one node takes only that node's answer (the poller asks every pack the same ids);
// a broadcast status answers a request to the display only when the display sends it.
TEST(LinkTransport, AnAnswerIsTakenOnlyFromTheNodeAsked) {
  struct Case {
    uint8_t asked;
    uint16_t id;
    uint8_t other;      // answers first: not taken
    uint8_t other_dst;  // where that answer goes
    uint8_t answer_dst;
  };
  const Case cases[] = {
      {0x05, 0xF507, 0x15, 0x06, 0x06},  // pack 2's answer to a query to pack 1
      {0x15, 0xF505, 0x25, 0x06, 0x06},  // pack 3's to a query to pack 2
      {0x01, 0x0002, 0x03, 0x06, 0x06},  // the display's software version for the motor's
      {0x03, 0xF107, 0x01, 0xFF, 0xFF},  // a status broadcast by another node
  };
  LinkBox box;
  set_system_power(2);  // the status value a power command waits for
  for (const Case& c : cases) {
    SCOPED_TRACE(linktest::hex(Bytes{c.asked, uint8_t(c.id >> 8), uint8_t(c.id)}));
    const Bytes req = frame(c.asked, 0x06, c.id);
    Requester r(c.id, req, 2);
    EXPECT_EQ(box.reader.next(1000), req);
    box.send(frame(c.other_dst, c.other, c.id, {0x02, 0x11}));
    const Bytes answer = frame(c.answer_dst, c.asked, c.id, {0x02, 0x22});
    box.send(answer);
    r.th.join();
    EXPECT_EQ(r.answer(), answer);
  }
}

TEST(LinkTransport, APortThatDidNotOpenFailsCleanlyWithoutSpinning) {
  linktest::register_table();
  buslink::link_start(false);  // no /dev/ttyHSL1 in this root
  const Bytes out = frame(0x01, 0x06, 0x010D);
  EXPECT_EQ(write_data_to_GD(out.data(), 10), 0);
  uint8_t reply[256];
  EXPECT_EQ(request_lock_com(0x010D, out.data(), 10, 1, reply), 0);
  const int64_t c0 = cpu_ms();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_LT(cpu_ms() - c0, 100) << "a thread spins on the closed port";
}

TEST(LinkTransport, AHungUpLineDoesNotMakeTheReaderSpin) {
  auto peer = std::make_unique<PtyPeer>("/dev/ttyHSL1");
  linktest::register_table();
  buslink::link_start(false);
  peer.reset();  // the far end goes away
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int64_t c0 = cpu_ms();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_LT(cpu_ms() - c0, 100) << "the reader spins on a hung-up line";
}

// The reader of the closed port may still be waiting for input (up to two seconds) when the port
// is opened again: it takes nothing from the reopened port, whose reader gets every frame whole.
TEST(LinkTransport, AQuickReopenLosesNoFrame) {
  LinkBox box;
  for (uint8_t level = 1; level <= 5; level++) {
    SCOPED_TRACE(int(level));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the reader waits for input
    close_lock_uart_task();
    open_lock_uart_task();
    box.send(frame(0xFF, 0x01, 0x0117, {level}));
    EXPECT_TRUE(LinkBox::wait_for(
        [level] { return linktest::motor().support_level == level; }, 3000));
  }
}

TEST(LinkTransport, CloseAndReopenAroundLowPower) {
  setenv("IOT_TIME_SCALE", "50", 1);
  plat_reset_for_tests();
  LinkBox box(true);
  const Bytes first = box.reader.next(1000);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(linktest::id_of(first), 0x010D);

  close_lock_uart_task();
  EXPECT_EQ(testroot::read_file("/sys/class/gpio/export"), "7");
  EXPECT_EQ(testroot::read_file("/sys/class/gpio/gpio7/direction"), "out");
  EXPECT_EQ(testroot::read_file("/sys/class/gpio/gpio7/value"), "0");
  const Bytes out = frame(0x01, 0x06, 0x010D);
  EXPECT_EQ(write_data_to_GD(out.data(), 10), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  box.reader.during(20);
  EXPECT_TRUE(box.reader.during(200).empty()) << "the poller still sends";
  close_lock_uart_task();  // a second close changes nothing

  open_lock_uart_task();
  EXPECT_EQ(testroot::read_file("/sys/class/gpio/gpio7/value"), "1");
  box.send(frame(0x06, 0x01, 0x0117, {0x09}));
  EXPECT_TRUE(LinkBox::wait_for([] { return linktest::motor().support_level == 9; }));
  EXPECT_TRUE(box.reader.during(100).empty()) << "polling before com_uart_read_thread_create";
  com_uart_read_thread_create();
  const Bytes again = box.reader.next(1000);
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(linktest::id_of(again), 0x010D);  // a new cycle starts at its first entry
}

}  // namespace
