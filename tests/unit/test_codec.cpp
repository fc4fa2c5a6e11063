// Shared codecs and containers: the checksums against their published check values, MD5 against
// the RFC 1321 suite, the byte ring FIFO between a UART reader and its handler, the hex text
// codec of the cloud records, byte order.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "iot_api.h"

namespace {

// Runs the codec functions on fixed inputs and compares results, return codes and the bytes left
// in caller buffers with known values. The two helpers here turn a C string into the pointer and
// length that the byte functions take. Stateful parts need an order of calls: an MD5 context goes
// through init, updates and final, and a FIFO takes bytes only after a successful init. Buffers
// are often filled with a marker first, so a write past the reported result shows up. The cases
// share no mutable state; each FIFO test has its own static storage and its own lock.
const uint8_t* u8(const char* s) { return reinterpret_cast<const uint8_t*>(s); }
uint32_t len(const char* s) { return uint32_t(std::strlen(s)); }

// ------------------------------------------------------------------------------- checksums ---

struct CrcCase {
  const char* name;
  const char* input;
  // Wide enough for both families: the 16-bit results are widened to 32 bits before they are
  // compared.
  uint32_t expected;
};

// Selects the function by the text of its name, so a new row in the case table needs a branch here
// too. The failure recorded for an unknown name matters, because the 0 returned after it is also
// the right answer for some rows, such as crc32_compute over "".
uint32_t run_crc(const std::string& name, const char* in) {
  if (name == "crc16_ccitt") return crc16_ccitt(u8(in), len(in));
  if (name == "crc16_ibm") return crc16_ibm(u8(in), len(in));
  if (name == "crc16_IBM") return crc16_IBM(u8(in), len(in));
  if (name == "CRCCCITT8bit") return CRCCCITT8bit(u8(in), len(in), 0xFFFFFFFFu, 0);
  if (name == "crc32_compute") return crc32_compute(u8(in), len(in), nullptr);
  ADD_FAILURE() << "unknown " << name;
  return 0;
}

TEST(Crc, CheckValuesOfEveryModel) {
  // crc16_ibm and crc16_IBM have the same expected values, which holds the two functions to one
  // model.
  const CrcCase cases[] = {
      {"crc16_ccitt", "123456789", 0x29B1},      {"crc16_ccitt", "abc", 0x514A},
      {"crc16_ccitt", "", 0xFFFF},               {"crc16_ibm", "123456789", 0xBB3D},
      {"crc16_ibm", "abc", 0x9738},              {"crc16_ibm", "", 0x0000},
      {"crc16_IBM", "123456789", 0xBB3D},        {"crc16_IBM", "abc", 0x9738},
      {"CRCCCITT8bit", "123456789", 0x0376E6E7}, {"CRCCCITT8bit", "abc", 0x9B73448C},
      {"crc32_compute", "123456789", 0xCBF43926}, {"crc32_compute", "abc", 0x352441C2},
      {"crc32_compute", "", 0x00000000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run_crc(c.name, c.input), c.expected) << c.name << "(\"" << c.input << "\")";
}

TEST(Crc, ThirtyTwoBitFamilyTakesInitAndXoroutFromTheCaller) {
  const char* in = "123456789";
  // CRC-32/BZIP2 is the same unreflected CRC with a final XOR of all ones.
  EXPECT_EQ(CRCCCITT8bit(u8(in), len(in), 0xFFFFFFFFu, 0xFFFFFFFFu), 0xFC891918u);
  // CRC-32/POSIX's core (init 0, xorout all ones, without the length suffix) over the input.
  EXPECT_EQ(CRCCCITT8bit(u8(in), len(in), 0, 0) ^ 0xFFFFFFFFu,
            CRCCCITT8bit(u8(in), len(in), 0, 0xFFFFFFFFu));
  // Nothing to process: init XOR xorout.
  for (uint32_t init : {0u, 0xFFFFFFFFu, 0x12345678u}) {
    // The pointer is valid here, so only the zero length decides the result. With init 0x12345678
    // it is 0x12345678 ^ 0x0F0F0F0F = 0x1D3B5977.
    EXPECT_EQ(CRCCCITT8bit(u8(in), 0, init, 0x0F0F0F0Fu), init ^ 0x0F0F0F0Fu);
    uint16_t unit = 0x1234;
    EXPECT_EQ(CRCCCITT(&unit, 0, init, 0x0F0F0F0Fu), init ^ 0x0F0F0F0Fu);
    EXPECT_EQ(CRCCCITT2(&unit, 0, init, 0x0F0F0F0Fu), init ^ 0x0F0F0F0Fu);
  }
}

TEST(Crc, SixteenBitUnitsOrderTheirBytesDifferently) {
  // Eight bytes "12345678" as four host-order units (the box and this host are little-endian).
  const uint8_t bytes[] = {'1', '2', '3', '4', '5', '6', '7', '8'};
  uint16_t units[4];
  // Copying keeps the memory order, so on a little-endian host units[0] becomes 0x3231: its high
  // byte is '2' and its low byte '1'. That is why the swapped array starts with '2', '1'.
  std::memcpy(units, bytes, sizeof units);
  const uint8_t swapped[] = {'2', '1', '4', '3', '6', '5', '8', '7'};

  // CRCCCITT feeds each unit's high byte first: the second byte of every pair goes first.
  EXPECT_EQ(CRCCCITT(units, 4, 0xFFFFFFFFu, 0), 0x2915D198u);
  // The length counts 16-bit units for CRCCCITT and CRCCCITT2 but bytes for CRCCCITT8bit, so 4 on
  // one side matches 8 on the other.
  EXPECT_EQ(CRCCCITT(units, 4, 0xFFFFFFFFu, 0), CRCCCITT8bit(swapped, 8, 0xFFFFFFFFu, 0));
  // CRCCCITT2 feeds the low byte first, the same as the byte CRC over the same memory.
  EXPECT_EQ(CRCCCITT2(units, 4, 0xFFFFFFFFu, 0), 0x49E3C2FBu);
  EXPECT_EQ(CRCCCITT2(units, 4, 0xFFFFFFFFu, 0), CRCCCITT8bit(bytes, 8, 0xFFFFFFFFu, 0));

  // An image buffer need not be aligned for 16-bit access.
  uint8_t odd[9];
  // Whenever the array starts at an even address, odd + 1 is an odd one. The ninth byte makes room
  // for this shift, and the results must equal those of the aligned buffer.
  std::memcpy(odd + 1, bytes, 8);
  const uint16_t* unaligned = reinterpret_cast<const uint16_t*>(odd + 1);
  EXPECT_EQ(CRCCCITT2(unaligned, 4, 0xFFFFFFFFu, 0), 0x49E3C2FBu);
  EXPECT_EQ(CRCCCITT(unaligned, 4, 0xFFFFFFFFu, 0), 0x2915D198u);
}

TEST(Crc, Crc32InPiecesEqualsTheWhole) {
  std::vector<uint8_t> buf(5000);
  // The second term grows by one every 128 bytes and keeps the pattern from repeating every 256:
  // byte 0 is 0, byte 256 is 2. A piece taken from the wrong offset would therefore change the
  // CRC.
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = uint8_t(i * 131 + (i >> 7));
  const uint32_t whole = crc32_compute(buf.data(), uint32_t(buf.size()), nullptr);

  // 0 and 5000 leave one of the two pieces empty. An empty piece has to pass the running value on
  // unchanged, and continuing from the CRC of no bytes has to equal a fresh start.
  const uint32_t splits[] = {0, 1, 9, 512, 4095, 4999, 5000};
  for (uint32_t s : splits) {
    // A null third argument starts a new CRC. A pointer to an earlier result continues from it, so
    // the finished value of one piece is all the state the next one needs.
    uint32_t first = crc32_compute(buf.data(), s, nullptr);
    EXPECT_EQ(crc32_compute(buf.data() + s, uint32_t(buf.size()) - s, &first), whole) << s;
  }
  // The update image arrives in packets: many small pieces.
  uint32_t run = 0;
  bool started = false;
  // 5000 bytes make 20 pieces of 244 (4880 bytes) and a last one of 120, which the minimum below
  // cuts to size.
  for (size_t off = 0; off < buf.size(); off += 244) {
    uint32_t n = uint32_t(std::min<size_t>(244, buf.size() - off));
    // run is both the input and the target: the call has read the old value before the new one is
    // assigned. The first piece passes null because no earlier result exists yet.
    run = crc32_compute(buf.data() + off, n, started ? &run : nullptr);
    started = true;
  }
  EXPECT_EQ(run, whole);
  // The standard check input in two pieces.
  uint32_t part = crc32_compute(u8("1234"), 4, nullptr);
  EXPECT_EQ(crc32_compute(u8("56789"), 5, &part), 0xCBF43926u);
}

TEST(Crc, EmptyBufferPointersGiveTheEmptyResult) {
  // The length of 10 is deliberate: the null pointer must win over it, and the result is the one
  // for no input, not a read of ten bytes.
  EXPECT_EQ(crc16_ccitt(nullptr, 10), 0xFFFF);
  EXPECT_EQ(crc16_ibm(nullptr, 10), 0x0000);
  EXPECT_EQ(CRCCCITT8bit(nullptr, 10, 0xFFFFFFFFu, 0), 0xFFFFFFFFu);
  EXPECT_EQ(CRCCCITT(nullptr, 10, 0xFFFFFFFFu, 0), 0xFFFFFFFFu);
  EXPECT_EQ(CRCCCITT2(nullptr, 10, 0xFFFFFFFFu, 0), 0xFFFFFFFFu);
  EXPECT_EQ(crc32_compute(nullptr, 10, nullptr), 0u);
}

TEST(BitOrder, InvertReversesBits) {
  // Bit order is mirrored within the whole value: 0x12 is 00010010 and becomes 01001000, which is
  // 0x48. Both spellings of the function are held to the same table.
  const struct {
    uint8_t in, out;
  } c8[] = {{0x00, 0x00}, {0x01, 0x80}, {0x80, 0x01}, {0x12, 0x48}, {0xF0, 0x0F}, {0xFF, 0xFF}};
  for (const auto& c : c8) {
    EXPECT_EQ(InvertUint8(c.in), c.out) << int(c.in);
    EXPECT_EQ(InvertUINT8(c.in), c.out) << int(c.in);
  }
  // Here the mirror spans 16 bits, so the bytes change places as well: 0x00FF becomes 0xFF00.
  const struct {
    uint16_t in, out;
  } c16[] = {{0x0001, 0x8000}, {0x8000, 0x0001}, {0x1234, 0x2C48}, {0x00FF, 0xFF00}};
  for (const auto& c : c16) {
    EXPECT_EQ(InvertUint16(c.in), c.out) << c.in;
    EXPECT_EQ(InvertUINT16(c.in), c.out) << c.in;
  }
  // Reversing twice must give the value back. The step of 97 samples 676 values from 0 to 65475
  // instead of trying all 65536.
  for (uint32_t v = 0; v < 0x10000; v += 97) EXPECT_EQ(InvertUint16(InvertUint16(uint16_t(v))), v);
}

// ------------------------------------------------------------------------------------- MD5 ---

std::string hex_of(const uint8_t* d, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    // The high half comes first and the digits are lower case, to match the expected digest
    // strings: 0xD4 gives "d4".
    s += digits[d[i] >> 4];
    s += digits[d[i] & 15];
  }
  return s;
}

// Hashes msg in updates of the given sizes, then sends whatever is left in one last update. A size
// beyond the end is cut to the bytes that remain. With no sizes the message goes in whole, and an
// empty message makes no update call at all.
std::string md5_chunked(const std::string& msg, const std::vector<uint32_t>& chunks) {
  psMd5_t ctx;
  psMd5Init(&ctx);
  size_t off = 0;
  for (uint32_t c : chunks) {
    if (off >= msg.size()) break;
    uint32_t n = uint32_t(std::min<size_t>(c, msg.size() - off));
    EXPECT_EQ(psMd5Update(&ctx, u8(msg.data()) + off, n), 0);
    off += n;
  }
  if (off < msg.size()) psMd5Update(&ctx, u8(msg.data()) + off, uint32_t(msg.size() - off));
  uint8_t digest[16];
  // Final returns the digest length on success, not 0 as the update does.
  EXPECT_EQ(psMd5Final(&ctx, digest), 16);
  return hex_of(digest, 16);
}

TEST(Md5, Rfc1321TestSuite) {
  const struct {
    const char* msg;
    const char* digest;
  } suite[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& t : suite) EXPECT_EQ(md5_chunked(t.msg, {}), t.digest) << '"' << t.msg << '"';
}

TEST(Md5, UpdatesSplitAcrossTheBlockBoundaryAndPaddingEdges) {
  const std::string rfc80 =
      "12345678901234567890123456789012345678901234567890123456789012345678901234567890";
  // The splits meet the 64-byte block in different ways: {63, 1, 16} fills it with a single byte,
  // {10, 60, 10} crosses it in the middle of an update, and {65} overshoots by one. The eight
  // single bytes leave 72 for the last update, so 56 of them complete the block and 16 start the
  // next.
  const std::vector<std::vector<uint32_t>> splits = {
      {63, 1, 16}, {64, 16}, {1, 63, 1, 15}, {10, 60, 10}, {65}, {1, 1, 1, 1, 1, 1, 1, 1}};
  for (const auto& s : splits) EXPECT_EQ(md5_chunked(rfc80, s), "57edf4a22be3c955ac49da2e2107b67a");

  // Message lengths around the 56-byte padding limit and the block size.
  const struct {
    // MD5 padding adds one marker byte and an 8-byte length. 55 + 1 + 8 = 64 just fits one block,
    // while 56 needs a second; 119 and 120 are the same pair one block later.
    size_t n;
    const char* digest;
  } as[] = {{55, "ef1772b6dff9a122358552954ad0df65"},  {56, "3b0c8ac703f828b04c6c197006d17218"},
            {57, "652b906d60af96844ebd21b674f35e93"},  {63, "b06521f39153d618550606be297466d5"},
            {64, "014842d480b571495a4a0363793f7367"},  {65, "c743a45e0d2e6a95cb859adae0248435"},
            {119, "8a7bd0732ed6a28ce75f6dabc90e1613"}, {120, "5f61c0ccad4cac44c75ff505e1f1e537"},
            {128, "e510683b3f5ffe4093d021808bc6ff70"}, {1000, "cabe45dcc9ae5b66ba86600cca6b8ba8"}};
  for (const auto& a : as) {
    std::string msg(a.n, 'a');
    EXPECT_EQ(md5_chunked(msg, {}), a.digest) << a.n;
    // These sizes add up to 124. A 55-byte message is cut to 7 and 48, while for 1000 bytes the
    // remaining 876 go in one update that spans many blocks.
    EXPECT_EQ(md5_chunked(msg, {7, 50, 64, 3}), a.digest) << a.n << " in pieces";
  }
}

TEST(Md5, FinalClearsTheContextAndRejectsEmptyPointers) {
  psMd5_t ctx;
  psMd5Init(&ctx);
  EXPECT_EQ(psMd5Update(&ctx, u8("secret"), 6), 0);
  // The refused call must leave the context usable, since the next Final still has to produce the
  // digest of "secret".
  EXPECT_EQ(psMd5Final(&ctx, nullptr), -1);  // no digest: nothing is finished
  uint8_t digest[16];
  EXPECT_EQ(psMd5Final(&ctx, digest), 16);
  EXPECT_EQ(hex_of(digest, 16), "5ebe2294ecd0e0f08eab7690d2a6ee69");
  // The comparison covers the whole struct, so Final has to wipe any padding too, not just the
  // fields it knows.
  const uint8_t zero[sizeof ctx] = {};
  EXPECT_EQ(std::memcmp(&ctx, zero, sizeof ctx), 0);

  // Nothing is returned here; the check is that the call comes back at all.
  psMd5Init(nullptr);
  EXPECT_EQ(psMd5Update(nullptr, u8("a"), 1), -1);
  EXPECT_EQ(psMd5Final(nullptr, digest), -1);
  psMd5Init(&ctx);
  // Null with length 0 is a valid update of nothing, while null with a length is refused. Neither
  // may alter the state, so the digest below is that of the empty message.
  EXPECT_EQ(psMd5Update(&ctx, nullptr, 0), 0);
  EXPECT_EQ(psMd5Update(&ctx, nullptr, 5), -1);
  EXPECT_EQ(psMd5Final(&ctx, digest), 16);
  EXPECT_EQ(hex_of(digest, 16), "d41d8cd98f00b204e9800998ecf8427e");
}

// ------------------------------------------------------------------------------ ring FIFO ---

// The box's FIFOs live for the whole process; a test gives its FIFO's lock back when it ends.
struct TestFifo {
  // Zeroed, so the lock reads as absent until an init has created one; the destructor depends on
  // that.
  ring_fifo_t f{};
  // Also runs when a failed ASSERT returns from the test early. The storage is not owned here and
  // stays with the test.
  ~TestFifo() {
    if (f.lock) Thread_destroy_mutex(f.lock);
  }
};

TEST(RingFifo, HoldsCapacityMinusOneAndDropsWhenFull) {
  static uint8_t storage[2048];
  TestFifo holder;
  ring_fifo_t& fifo = holder.f;
  ASSERT_EQ(ring_fifo_init(&fifo, storage, sizeof storage), 0);
  EXPECT_EQ(ring_fifo_isEmpty(&fifo), 1);
  EXPECT_EQ(get_ring_fifo_size(&fifo), 0u);
  EXPECT_EQ(get_ring_fifo_RemainingSize(&fifo), 2047u);

  for (uint32_t i = 0; i < 2047; ++i) ASSERT_EQ(ring_fifo_push(&fifo, uint8_t(i * 7)), 0);
  EXPECT_EQ(ring_fifo_isFull(&fifo), 1);
  EXPECT_EQ(get_ring_fifo_size(&fifo), 2047u);
  EXPECT_EQ(get_ring_fifo_RemainingSize(&fifo), 0u);

  // Push reports 0 even when it drops the byte, so a caller cannot detect the loss from the return
  // value and must ask for the remaining size first.
  EXPECT_EQ(ring_fifo_push(&fifo, 0xEE), 0);  // the 2048th byte is dropped
  EXPECT_EQ(get_ring_fifo_size(&fifo), 2047u);

  // The newest byte is the one lost, not the oldest: the last value popped is that of i = 2046,
  // which is 0xF2, and 0xEE never appears.
  for (uint32_t i = 0; i < 2047; ++i) {
    uint8_t b = 0;
    ASSERT_EQ(ring_fifo_pop(&fifo, &b), 0);
    ASSERT_EQ(b, uint8_t(i * 7)) << i;
  }
  EXPECT_EQ(ring_fifo_isEmpty(&fifo), 1);
  EXPECT_EQ(ring_fifo_isFull(&fifo), 0);
}

TEST(RingFifo, PopOnEmptyLeavesTheOutput) {
  static uint8_t storage[32];
  TestFifo holder;
  ring_fifo_t& fifo = holder.f;
  ASSERT_EQ(ring_fifo_init(&fifo, storage, sizeof storage), 0);
  uint8_t b = 0x5A;
  // An empty FIFO still answers 0, so the return value does not tell whether a byte was delivered.
  // Callers need the size query, or a preset value as used here.
  EXPECT_EQ(ring_fifo_pop(&fifo, &b), 0);
  EXPECT_EQ(b, 0x5A);
  ASSERT_EQ(ring_fifo_push(&fifo, 0x11), 0);
  EXPECT_EQ(ring_fifo_pop(&fifo, &b), 0);
  EXPECT_EQ(b, 0x11);
  // A fresh marker, because 0x11 has already passed through the FIFO: a second delivery of it
  // would show.
  b = 0x77;
  EXPECT_EQ(ring_fifo_pop(&fifo, &b), 0);
  EXPECT_EQ(b, 0x77);
}

TEST(RingFifo, WrapsAroundWithCorrectSizes) {
  static uint8_t storage[8];
  TestFifo holder;
  ring_fifo_t& fifo = holder.f;
  ASSERT_EQ(ring_fifo_init(&fifo, storage, sizeof storage), 0);
  uint8_t next_in = 0, next_out = 0;
  uint32_t held = 0;
  // Push 5, pop 3, repeatedly: the write index passes the end many times, and for a while it
  // stands behind the read index.
  for (int round = 0; round < 40; ++round) {
    // Eight bytes of storage hold seven, so the push is cut to the free room. Rounds start with 0,
    // then 2, then 4 bytes held, which gives pushes of 5, 5 and then 3 each time; from the second
    // round on the FIFO is filled completely.
    uint32_t push = held <= 2 ? 5 : 7 - held;
    for (uint32_t i = 0; i < push; ++i) ASSERT_EQ(ring_fifo_push(&fifo, next_in++), 0);
    held += push;
    ASSERT_EQ(get_ring_fifo_size(&fifo), held) << round;
    ASSERT_EQ(get_ring_fifo_RemainingSize(&fifo), 7 - held) << round;
    ASSERT_EQ(ring_fifo_isFull(&fifo), held == 7 ? 1 : 0) << round;
    for (int i = 0; i < 3 && held > 0; ++i, --held) {
      uint8_t b = 0;
      ASSERT_EQ(ring_fifo_pop(&fifo, &b), 0);
      ASSERT_EQ(b, next_out++) << round;
    }
    ASSERT_EQ(get_ring_fifo_size(&fifo), held) << round;
    ASSERT_EQ(ring_fifo_isEmpty(&fifo), held == 0 ? 1 : 0) << round;
  }
  // The rounds push 5 + 5 + 38 * 3 = 124 bytes. That stays below 256, so the 8-bit counters do not
  // wrap.
  EXPECT_GT(next_in, 100);
}

TEST(RingFifo, RejectsEmptyPointers) {
  static uint8_t storage[16];
  TestFifo holder;
  ring_fifo_t& fifo = holder.f;
  // These three refused inits must leave the FIFO unusable, because the checks further down treat
  // it as never set up.
  EXPECT_EQ(ring_fifo_init(nullptr, storage, sizeof storage), -1);
  EXPECT_EQ(ring_fifo_init(&fifo, nullptr, 16), -1);
  EXPECT_EQ(ring_fifo_init(&fifo, storage, 0), -1);
  uint8_t b = 1;
  EXPECT_EQ(ring_fifo_push(nullptr, 1), -1);
  EXPECT_EQ(ring_fifo_pop(nullptr, &b), -1);
  // A FIFO that was never set up takes no bytes and queries report it empty.
  EXPECT_EQ(ring_fifo_push(&fifo, 1), -1);
  EXPECT_EQ(ring_fifo_pop(&fifo, &b), -1);
  EXPECT_EQ(ring_fifo_isEmpty(&fifo), 1);
  EXPECT_EQ(ring_fifo_isFull(&fifo), 0);
  EXPECT_EQ(get_ring_fifo_size(&fifo), 0u);
  // No room is reported although isFull says 0, so before init the two queries are not opposites
  // of each other.
  EXPECT_EQ(get_ring_fifo_RemainingSize(&fifo), 0u);
  ASSERT_EQ(ring_fifo_init(&fifo, storage, sizeof storage), 0);
  // Checked after a good init, so the refusal can only come from the null output pointer.
  EXPECT_EQ(ring_fifo_pop(&fifo, nullptr), -1);
}

// A reader thread pushes a megabyte through a small FIFO while the handler thread pops what
// the size query reports, as the UART links do; nothing is lost or reordered.
TEST(RingFifo, ProducerAndConsumerMoveAMegabyte) {
  static uint8_t storage[256];
  TestFifo holder;
  ring_fifo_t& fifo = holder.f;
  ASSERT_EQ(ring_fifo_init(&fifo, storage, sizeof storage), 0);
  int32_t st = -1;
  cond_type data_ready = Thread_create_cond(&st);
  ASSERT_EQ(st, 0);
  cond_type space_free = Thread_create_cond(&st);
  ASSERT_EQ(st, 0);

  constexpr uint32_t kTotal = 1u << 20;
  // Both threads compute the byte from its index, so they need no shared copy of the data. The
  // product wraps at 32 bits and the cast keeps bits 13 to 20: index 0 gives 0x00, index 1 gives
  // 0xBB.
  auto byte_at = [](uint32_t i) { return uint8_t((i * 2654435761u) >> 13); };
  std::atomic<uint32_t> mismatches{0};

  std::thread producer([&] {
    uint32_t sent = 0;
    while (sent < kTotal) {
      // The room can only grow after this query, because this is the only thread that pushes.
      // Pushing that many bytes therefore cannot hit a full FIFO, where they would be dropped
      // silently; a second producer would break this.
      uint32_t room = get_ring_fifo_RemainingSize(&fifo);
      if (room == 0) {
        // The wait is timed because a signal sent between the query and the wait would be missed.
        // After the timeout the loop simply asks again.
        Thread_wait_ms_cond(space_free, 5);
        continue;
      }
      for (uint32_t i = 0; i < room && sent < kTotal; ++i) ring_fifo_push(&fifo, byte_at(sent++));
      Thread_signal_cond(data_ready);
    }
  });
  uint32_t received = 0;
  while (received < kTotal) {
    // The mirror of the producer's rule: only this thread pops, so at least n bytes stay available
    // for the loop below, and the ignored return value of pop hides nothing.
    uint32_t n = get_ring_fifo_size(&fifo);
    if (n == 0) {
      Thread_wait_ms_cond(data_ready, 5);
      continue;
    }
    for (uint32_t i = 0; i < n; ++i) {
      uint8_t b = 0;
      ring_fifo_pop(&fifo, &b);
      if (b != byte_at(received)) ++mismatches;
      ++received;
    }
    Thread_signal_cond(space_free);
  }
  // Join comes before the condition variables are destroyed: the producer signals data_ready after
  // its last push, possibly when that byte has already been received here.
  producer.join();
  EXPECT_EQ(received, kTotal);
  EXPECT_EQ(mismatches.load(), 0u);
  EXPECT_EQ(ring_fifo_isEmpty(&fifo), 1);
  Thread_destroy_cond(data_ready);
  Thread_destroy_cond(space_free);
}

// ------------------------------------------------------------------------- hex text codec ---

TEST(HexCodec, EncodesUpperCaseHighHalfFirst) {
  const uint8_t in[] = {0x0A, 0xFF};
  char text[8];
  std::memset(text, '#', sizeof text);
  EXPECT_EQ(at_hex_to_chars(in, 2, text, sizeof text), 4);
  EXPECT_EQ(std::string(text, 5), "0AFF#");  // no terminating zero

  std::memset(text, '#', sizeof text);
  // A capacity of 3 leaves one character over. Half a pair is never written, so the third position
  // keeps its marker.
  EXPECT_EQ(at_hex_to_chars(in, 2, text, 3), 2);  // room for one byte only
  EXPECT_EQ(std::string(text, 4), "0A##");

  // The result is twice the smaller of count and capacity / 2, with negative values treated as 0.
  // The first row is the exact fit: 2 bytes in 4 characters.
  const struct {
    int32_t count, capacity, result;
  } bounds[] = {{2, 4, 4}, {2, 1, 0}, {2, 0, 0}, {2, -4, 0}, {0, 8, 0}, {-1, 8, 0}};
  for (const auto& b : bounds) {
    std::memset(text, '#', sizeof text);
    EXPECT_EQ(at_hex_to_chars(in, b.count, text, b.capacity), b.result)
        << b.count << "/" << b.capacity;
    // The result is also the index of the first character that must be untouched.
    EXPECT_EQ(text[b.result], '#');
  }
}

TEST(HexCodec, DecodesBothCasesAndStopsAtBadText) {
  uint8_t out[4] = {0x55, 0x55, 0x55, 0x55};
  // The last argument counts characters of text, not bytes of output: 4 characters give 2 bytes,
  // and the output needs room for half the count.
  EXPECT_EQ(at_chars_to_hex("0aff", out, 4), 2);
  EXPECT_EQ(out[0], 0x0A);
  EXPECT_EQ(out[1], 0xFF);
  EXPECT_EQ(out[2], 0x55);

  std::memset(out, 0x55, sizeof out);
  EXPECT_EQ(at_chars_to_hex("0AF", out, 3), 0);  // odd length: nothing decoded
  EXPECT_EQ(out[0], 0x55);

  std::memset(out, 0x55, sizeof out);
  // A result of 0 does not mean the output is unchanged: 0x0A has been stored already. The pair
  // "1G" stores nothing, and the valid "FF" after it is not reached.
  EXPECT_EQ(at_chars_to_hex("0A1GFF", out, 6), 0);  // G: stops, the bytes before it stay
  EXPECT_EQ(out[0], 0x0A);
  EXPECT_EQ(out[1], 0x55);
  EXPECT_EQ(out[2], 0x55);

  // The characters next to the valid ranges in ASCII: '/' and ':' around the digits, '@' and '`'
  // just before the letters, 'G' and 'g' just after 'F' and 'f'. Some stand in the second place,
  // so both halves of a pair are tested.
  const char* bad[] = {"G0", "0G", "0 ", " 0", "0x", "g0", ":0", "@0", "`0", "/0"};
  for (const char* t : bad) {
    out[0] = 0x55;
    EXPECT_EQ(at_chars_to_hex(t, out, 2), 0) << t;
    EXPECT_EQ(out[0], 0x55) << t;
  }
}

TEST(HexCodec, RoundTripsEveryByteValue) {
  uint8_t in[256], back[256];
  for (int i = 0; i < 256; ++i) in[i] = uint8_t(i);
  // Exactly two characters per byte with no room for a terminating zero, so this must not be used
  // as a C string.
  char text[512];
  ASSERT_EQ(at_hex_to_chars(in, 256, text, sizeof text), 512);
  for (char c : text) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << c;
  ASSERT_EQ(at_chars_to_hex(text, back, 512), 256);
  EXPECT_EQ(std::memcmp(in, back, 256), 0);
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  // Cleared so that the result of the first decode cannot satisfy the second comparison.
  std::memset(back, 0, sizeof back);
  ASSERT_EQ(at_chars_to_hex(text, back, 512), 256);
  EXPECT_EQ(std::memcmp(in, back, 256), 0);
}

TEST(HexCodec, EmptyPointersDoNothing) {
  uint8_t b[2] = {1, 2};
  char t[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(at_hex_to_chars(nullptr, 2, t, 4), 0);
  EXPECT_EQ(at_hex_to_chars(b, 2, nullptr, 4), 0);
  EXPECT_EQ(at_chars_to_hex(nullptr, b, 4), 0);
  EXPECT_EQ(at_chars_to_hex("0102", nullptr, 4), 0);
  EXPECT_EQ(at_chars_to_hex("0102", b, 0), 0);
  EXPECT_EQ(at_chars_to_hex("0102", b, -2), 0);
  EXPECT_EQ(t[0], 'x');
  EXPECT_EQ(b[0], 1);
  // Returns nothing to compare; it only has to come back without touching the null pointer.
  ReverseTab(nullptr, 4);
}

TEST(HexCodec, ReverseTabReversesInPlace) {
  const struct {
    std::vector<uint8_t> in, out;
  } cases[] = {{{}, {}},
               {{1}, {1}},
               {{1, 2}, {2, 1}},
               {{1, 2, 3}, {3, 2, 1}},
               {{0x78, 0x56, 0x34, 0x12}, {0x12, 0x34, 0x56, 0x78}}};
  // Taken by value: the reversal changes c.in in place, and the table is const.
  for (auto c : cases) {
    ReverseTab(c.in.data(), int32_t(c.in.size()));
    EXPECT_EQ(c.in, c.out);
  }
  uint8_t two[2] = {1, 2};
  // A negative count must leave the array as it is.
  ReverseTab(two, -1);
  EXPECT_EQ(two[0], 1);
}

// ----------------------------------------------------------------------------- byte order ---

TEST(ByteOrder, HostToNetworkSwapsOnTheLittleEndianBox) {
  const uint16_t s = 0x1234;
  const uint32_t l = 0x12345678u;
  uint8_t wire[4];
  uint16_t ns = m_htons(s);
  // The bytes are inspected in memory because that is what goes on the wire; as a number, ns reads
  // 0x3412 on a little-endian host.
  std::memcpy(wire, &ns, 2);
  EXPECT_EQ(wire[0], 0x12);  // network order: most significant byte first
  EXPECT_EQ(wire[1], 0x34);
  uint32_t nl = m_htonl(l);
  std::memcpy(wire, &nl, 4);
  EXPECT_EQ(wire[0], 0x12);
  EXPECT_EQ(wire[3], 0x78);
  EXPECT_EQ(m_ntohs(ns), s);
  EXPECT_EQ(m_ntohl(nl), l);
  // The variants with a capital last letter must agree with the ones above in both directions.
  EXPECT_EQ(m_htonS(s), ns);
  EXPECT_EQ(m_ntohS(ns), s);
  EXPECT_EQ(m_htonL(l), nl);
  EXPECT_EQ(m_ntohL(nl), l);
}

}  // namespace
