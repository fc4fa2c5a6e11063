// The link frame: the worked examples, validation, and assembly from a byte stream with noise,
// false starts, split frames and length bytes that cannot be held.
#include "test_link_util.h"

namespace {

using linktest::Bytes;
using linktest::frame;

TEST(LinkFrame, WorkedExamplesAreBuiltByteForByte) {
  EXPECT_EQ(frame(0x03, 0x06, 0xF107), (Bytes{0x02, 0x03, 0x06, 0x07, 0xF1, 0x00, 0x00, 0x3A,
                                               0x88, 0x03}));
  EXPECT_EQ(frame(0x01, 0x06, 0x010D), (Bytes{0x02, 0x01, 0x06, 0x0D, 0x01, 0x00, 0x00, 0x83,
                                               0x88, 0x03}));
  // A payload: little-endian length, CRC over destination..payload, low byte first.
  const Bytes f = frame(0xAA, 0x06, 0xF418, {0x01, 0x03, 0x05, 0x02});
  ASSERT_EQ(f.size(), 14u);
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 11),
            (Bytes{0x02, 0xAA, 0x06, 0x18, 0xF4, 0x04, 0x00, 0x01, 0x03, 0x05, 0x02}));
  const uint16_t crc = crc16_ccitt(f.data() + 1, 10);
  EXPECT_EQ(f[11], crc & 0xFF);
  EXPECT_EQ(f[12], crc >> 8);
  EXPECT_EQ(f[13], 0x03);
}

TEST(LinkFrame, BuilderRefusesWhatDoesNotFit) {
  uint8_t out[32];
  uint8_t payload[23] = {};
  EXPECT_EQ(iot_link::build_frame(out, sizeof out, 1, 6, 0x1234, payload, 22), 32);
  EXPECT_EQ(iot_link::build_frame(out, sizeof out, 1, 6, 0x1234, payload, 23), 0);
  EXPECT_EQ(iot_link::build_frame(out, sizeof out, 1, 6, 0x1234, nullptr, 2), 0);
}

TEST(LinkFrame, ValidationChecksStartEndAndCrc) {
  const Bytes good = frame(0x03, 0x06, 0xF107);
  EXPECT_EQ(check_torel_msg_valid(good.data(), int32_t(good.size())), 1);
  for (size_t i = 1; i <= 6; i++) {
    Bytes bad = good;
    bad[i] ^= 0x01;
    EXPECT_EQ(check_torel_msg_valid(bad.data(), int32_t(bad.size())), 0) << "byte " << i;
  }
  Bytes end = good;
  end[9] = 0x02;
  EXPECT_EQ(check_torel_msg_valid(end.data(), int32_t(end.size())), 0);
  Bytes start = good;
  start[0] = 0x03;
  EXPECT_EQ(check_torel_msg_valid(start.data(), int32_t(start.size())), 0);
  Bytes crc = good;
  crc[8] ^= 0x80;
  EXPECT_EQ(check_torel_msg_valid(crc.data(), int32_t(crc.size())), 0);
  EXPECT_EQ(check_torel_msg_valid(nullptr, 10), 0);
  EXPECT_EQ(check_torel_msg_valid(good.data(), 3), 0);  // too short to hold a frame
}

// Feeds a stream to an assembler; returns the valid frames it completed.
std::vector<Bytes> assemble(const Bytes& stream) {
  iot_link::Assembler a;
  iot_link::assembler_reset(&a);
  std::vector<Bytes> out;
  for (uint8_t b : stream) {
    const int32_t n = iot_link::assembler_feed(&a, b);
    if (n > 0 && check_torel_msg_valid(a.buf, n)) out.emplace_back(a.buf, a.buf + n);
  }
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(LinkFrame, AssemblyFromAStream) {
  const Bytes a = frame(0x06, 0x01, 0x010D, {0x87, 0xD6, 0x12, 0x00});
  const Bytes b = frame(0xFF, 0x03, 0xF107, {0x02});
  Bytes big_payload(245, 0x5A);
  const Bytes biggest = frame(0x06, 0x01, 0x0004, big_payload);
  ASSERT_EQ(biggest.size(), 255u);
  struct Case {
    const char* what;
    Bytes stream;
    std::vector<Bytes> want;
  } cases[] = {
      {"two frames back to back", cat({a, b}), {a, b}},
      {"noise before a frame is skipped", cat({{0x00, 0xFF, 0x03, 0x55}, a}), {a}},
      {"the longest frame that can be held", cat({biggest, a}), {biggest, a}},
      // A 0x02 in the noise starts a false frame whose length comes from the noise; the real
      // frame inside it is lost with it, the next one is taken.
      {"false start swallows a frame", cat({{0x02, 0x06, 0x01, 0x0D, 0x01, 0x05, 0x00}, a, b}),
       {b}},
      // A low length byte above 245 cannot be held: dropped at once, the search goes on.
      {"length byte 246 is dropped", cat({{0x02, 0x06, 0x01, 0x0D, 0x01, 0xF6, 0x00}, a}), {a}},
      {"length byte 255 is dropped", cat({{0x02, 0x06, 0x01, 0x0D, 0x01, 0xFF, 0xFF}, b}), {b}},
      {"corrupt frame, then a good one", cat({Bytes(a.begin(), a.end() - 1), {0x02}, b}), {b}},
  };
  for (const Case& c : cases) EXPECT_EQ(assemble(c.stream), c.want) << c.what;
}

TEST(LinkFrame, ConsistencyOfTheLengthField) {
  const Bytes a = frame(0x06, 0x01, 0x010D, {1, 2, 3, 4});
  EXPECT_TRUE(iot_link::frame_consistent(a.data(), int32_t(a.size())));
  EXPECT_FALSE(iot_link::frame_consistent(a.data(), int32_t(a.size()) - 1));
  Bytes high = a;
  high[6] = 0x01;  // 0x0104: the receivers' length (low byte) says 14 bytes, the field 270
  EXPECT_FALSE(iot_link::frame_consistent(high.data(), int32_t(high.size())));
  EXPECT_FALSE(iot_link::frame_consistent(nullptr, 10));
}

}  // namespace
