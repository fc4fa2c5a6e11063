// The BLE module update: SLIP both ways, the manifest matcher, the MTU rule, the response check,
// and whole transfers against a DFU target on a pseudo-terminal (CRC and offset faults, a
// flooding target, a packet that never ends, a second update while one runs, the BLE link's retry
// held off while the update has the port).
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ble/ble.h"
#include "iot_api.h"
#include "platform/platform.h"
#include "pty_peer.h"
#include "testroot.h"
#include "link/link.h"
#include "dfu/dfu.h"

namespace {

using Bytes = std::vector<uint8_t>;
using iot_dfu::dfu_object_t;
using testroot::testdata;

// Takes a host path as it stands, unlike testroot::read_file, because the captures lie outside the
// root. A file that can't be opened gives an empty string, so callers must check for that.
std::string slurp(const std::string& host_path) {
  std::ifstream f(host_path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void set_scale(const char* scale) { testroot::set_time_scale(scale); }

// Turns pairs of hex digits into bytes and skips every other character, so the spaces are for the
// reader alone: "C0 DB" gives the two bytes C0 and DB. A single digit left at the end is dropped.
Bytes hexb(const char* text) {
  Bytes out;
  unsigned v = 0;
  int nib = 0;
  for (const char* p = text; *p; ++p) {
    const char c = *p;
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) continue;
    v = v << 4 | unsigned(d);
    if (++nib == 2) {
      out.push_back(uint8_t(v));
      v = 0;
      nib = 0;
    }
  }
  return out;
}

// ---- SLIP ----
TEST(BleDfuSlip, EncodeEscapesAndEndsEachPacket) {
  // C0 ends a packet, so inside one it is sent as DB DC, and DB itself as DB DD. For "C0 DB" that
  // gives DB DC DB DD and then the closing C0. There is no C0 in front of a packet.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "C0"},
      {"C0 DB", "DB DC DB DD C0"},
      {"09 01", "09 01 C0"},
      {"DB DC DD C0 00", "DB DD DC DD DB DC 00 C0"},
      {"08 C0 C0 DB", "08 DB DC DB DC DB DD C0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const Bytes in = hexb(c.in);
    uint8_t out[iot_dfu::kSlipBufSize];
    // The length goes in as the capacity of the buffer and comes back as the number of bytes
    // written, so it has to be set again before each call.
    uint32_t n = sizeof out;
    ASSERT_EQ(encode_slip(out, &n, in.data(), uint32_t(in.size())), 0);
    EXPECT_EQ(Bytes(out, out + n), hexb(c.out));
  }
  // A fully escaped request of 128 bytes fills the 257-byte buffer; 129 bytes are refused, and
  // so is an output that does not fit.
  const Bytes full(128, 0xC0);
  uint8_t out[iot_dfu::kSlipBufSize];
  uint32_t n = sizeof out;
  ASSERT_EQ(encode_slip(out, &n, full.data(), 128), 0);
  EXPECT_EQ(n, 257u);
  n = sizeof out;
  // These bytes need no escape and would take just 130 bytes, so the refusal depends on the length
  // of the input and not on the space this particular packet needs.
  const Bytes over(129, 0x01);
  EXPECT_EQ(encode_slip(out, &n, over.data(), 129), 1);
  n = 4;
  // Two escaped bytes and the end byte need 5 bytes, one more than the capacity of 4 given here.
  EXPECT_EQ(encode_slip(out, &n, full.data(), 2), 1);
}

TEST(BleDfuSlip, DecodeTakesOnePacketUpToItsEnd) {
  const struct {
    const char* in;
    int32_t result;
    const char* out;
  } cases[] = {
      {"C0", 0, ""},                             // a packet that starts with END is empty
      {"60 09 01 01 C0", 0, "60 09 01 01"},
      {"DB DC DB DD C0", 0, "C0 DB"},
      {"01 C0 02 03 C0", 0, "01"},               // only the first packet
      {"01 02", 1, ""},                          // no END: not whole
      {"DB 01 C0", 1, ""},                       // a bad escape
      {"01 DB", 1, ""},                          // an escape cut off
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const Bytes in = hexb(c.in);
    uint8_t out[iot_dfu::kRecvBufSize];
    uint32_t n = sizeof out;
    ASSERT_EQ(decode_slip(out, &n, in.data(), uint32_t(in.size())), c.result);
    // The output is looked at after a success only; for a refused packet the test expects nothing
    // of the buffer or the length.
    if (c.result == 0) {
      EXPECT_EQ(Bytes(out, out + n), hexb(c.out));
    }
  }
  // The output is bounded by its capacity.
  const Bytes big = hexb("01 02 03 04 05 C0");
  uint8_t out[4];
  uint32_t n = sizeof out;
  // Five decoded bytes against a capacity of 4.
  EXPECT_EQ(decode_slip(out, &n, big.data(), uint32_t(big.size())), 1);
  // Every byte value survives the round trip.
  for (int b = 0; b < 256; ++b) {
    // Pairing b with 255 - b puts each value in both positions. No pair holds both special bytes
    // (C0 goes with 3F, DB with 24), so at most 4 encoded bytes come out and the 8-byte buffer is
    // ample.
    const uint8_t in[2] = {uint8_t(b), uint8_t(255 - b)};
    uint8_t enc[8];
    uint32_t en = sizeof enc;
    ASSERT_EQ(encode_slip(enc, &en, in, 2), 0);
    uint8_t dec[4];
    uint32_t dn = sizeof dec;
    ASSERT_EQ(decode_slip(dec, &dn, enc, en), 0);
    ASSERT_EQ(Bytes(dec, dec + dn), Bytes(in, in + 2));
  }
}

// ---- the MTU rule and the response check ----
TEST(BleDfuCodec, WriteSizeOfTheMtu) {
  const struct {
    uint16_t mtu;
    uint32_t size;
  } cases[] = {{0, 0}, {4, 0}, {5, 1}, {6, 1}, {7, 2}, {65, 31}, {131, 64}, {257, 127},
               {258, 127}, {1024, 127}};
  // The table follows (MTU - 1) / 2 - 1 in whole numbers, never below 0 and capped at 127. MTU 65
  // gives 32 - 1 = 31, MTU 7 gives 3 - 1 = 2, and MTU 1024 stops at the cap.
  for (const auto& c : cases) {
    EXPECT_EQ(iot_dfu::dfu_write_size(c.mtu), c.size) << "MTU " << c.mtu;
    // A request of that size escapes fully into the MTU and fits the send buffer.
    if (c.size) {
      // The 1 inside the brackets is the opcode byte, doubling allows for every byte being
      // escaped, and the last 1 is the end byte. For MTU 65 that is 2 x 32 + 1 = 65, an exact fit.
      EXPECT_LE(2 * (c.size + 1) + 1, uint32_t(c.mtu));
      EXPECT_LE(c.size + 1, iot_dfu::kSendBufSize);
    }
  }
}

TEST(BleDfuCodec, ResponseCheckAndItsErrorLines) {
  // A good response is 60, the opcode asked for, then result code 01; data may follow. With
  // another result code the error shows that byte, joined with the next one if there is one: 0B 0C
  // is printed as 0xB0C, a lone 04 as 0x4.
  const struct {
    uint8_t opcode;
    const char* rsp;
    int32_t result;
    const char* error;
  } cases[] = {
      {0x09, "60 09 01 05", 0, ""},
      {0x04, "60 04 01", 0, ""},
      {0x04, "60 04", 1, "Invalid response!\n"},
      {0x04, "", 1, "Invalid response!\n"},
      {0x04, "61 04 01", 1, "Invalid response!\n"},
      {0x04, "60 03 01", 1, "Invalid response!\n"},
      {0x01, "60 01 04", 1, "Bad result code (0x4)!\n"},
      {0x04, "60 04 0B 0C", 1, "Bad result code (0xB0C)!\n"},
      {0x06, "60 06 05 00 10 00 00", 1, "Bad result code (0x500)!\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rsp);
    const Bytes rsp = hexb(c.rsp);
    testing::internal::CaptureStderr();
    EXPECT_EQ(iot_dfu::dfu_check_response(c.opcode, rsp.data(), uint32_t(rsp.size())),
              c.result);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.error);
  }
}

// ---- the manifest ----
struct ManifestResult {
  int32_t result;
  int32_t count;
  dfu_object_t objects[iot_dfu::kMaxImages];
  std::string error;
};

ManifestResult parse(const std::string& json) {
  // Zeroing the result matters: the tests read the object behind the last image and expect type 0
  // there. The text is passed with its length, so the parser gets no more than json.size() bytes
  // to look at.
  ManifestResult r{};
  testing::internal::CaptureStderr();
  r.result = iot_dfu::dfu_parse_manifest(json.data(), uint32_t(json.size()), r.objects, &r.count);
  r.error = testing::internal::GetCapturedStderr();
  return r;
}

// Writes bin_file before dat_file, the order the matcher insists on; the case with the two swapped
// has to spell out its JSON by hand.
std::string image(const char* key, const char* bin, const char* dat) {
  return std::string("\"") + key + "\": {\"bin_file\": \"" + bin + "\", \"dat_file\": \"" + dat +
         "\"}";
}

std::string manifest(const std::string& images) {
  return "{\"manifest\": {" + images + "}}";
}

// The n-th value of "key": "..." in a manifest's text.
std::string nth_value(const std::string& text, const std::string& key, int n) {
  // Finds the expected names without the parser under test. After the loop pos is just behind the
  // n-th quoted key, and the value is the next quoted text after the colon: "bin_file": "a.bin"
  // gives a.bin. With too few keys the result is empty.
  size_t pos = 0;
  for (int i = 0; i <= n; ++i) {
    pos = text.find("\"" + key + "\"", pos);
    if (pos == std::string::npos) return "";
    pos += key.size() + 2;
  }
  const size_t open = text.find('"', text.find(':', pos));
  const size_t close = text.find('"', open + 1);
  return text.substr(open + 1, close - open - 1);
}

TEST(BleDfuManifest, RealManifestsGiveTheirImages) {
  const struct {
    const char* file;
    int32_t count;
    uint8_t types[2];
  } cases[] = {
      {"manifest_application_only.json", 1, {1, 0}},
      {"manifest_bootloader_only.json", 1, {2, 0}},
      {"manifest_bootloader_plus_application.json", 2, {2, 1}},
      {"manifest_softdevice_bootloader.json", 1, {4, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string text = slurp(testdata(std::string("nordic_dfu/manifests/") + c.file));
    // slurp() gives an empty text for a missing file, so a missing capture shows up here and not
    // as a parser error.
    ASSERT_FALSE(text.empty());
    const ManifestResult r = parse(text);
    ASSERT_EQ(r.result, 0) << r.error;
    ASSERT_EQ(r.count, c.count);
    for (int32_t i = 0; i < c.count; ++i) {
      EXPECT_EQ(r.objects[i].type, c.types[i]);
      EXPECT_EQ(r.objects[i].bin_file, nth_value(text, "bin_file", i));
      EXPECT_EQ(r.objects[i].dat_file, nth_value(text, "dat_file", i));
      EXPECT_FALSE(std::string(r.objects[i].bin_file).empty());
    }
    // The slot behind the last image must stay as parse() zeroed it, so the parser writes no more
    // objects than it counts.
    EXPECT_EQ(r.objects[c.count].type, 0);
  }
}

TEST(BleDfuManifest, ShapesAndTheirErrors) {
  const std::string app = image("application", "a.bin", "a.dat");
  // Four images stay within the token limit, so the case fails for lack of storage: 3 tokens for
  // the wrapper and 6 for each image make 27. The case with a fifth image needs 33, goes over 30
  // and fails in the tokenizer instead.
  const std::string four =
      image("application", "a.bin", "a.dat") + ", " + image("bootloader", "b.bin", "b.dat") +
      ", " + image("softdevice", "s.bin", "s.dat") + ", " + image("application", "c.bin", "c.dat");
  // A name of exactly kNameMax characters must be refused, so the longest name accepted is shorter
  // than that.
  std::string long_name(iot_dfu::kNameMax, 'x');
  const struct {
    const char* what;
    std::string json;
    int32_t result;
    const char* error;
  } cases[] = {
      {"crlf line ends",
       "{\r\n  \"manifest\": {\r\n    \"application\": {\r\n      \"bin_file\": \"a.bin\",\r\n"
       "      \"dat_file\": \"a.dat\"\r\n    }\r\n  }\r\n}\r\n",
       0, ""},
      {"softdevice", manifest(image("softdevice", "s.bin", "s.dat")), 0, ""},
      {"three images",
       manifest(image("softdevice", "s.bin", "s.dat") + "," + image("bootloader", "b", "c") +
                "," + app),
       0, ""},
      {"dat_file before bin_file",
       manifest("\"application\": {\"dat_file\": \"a.dat\", \"bin_file\": \"a.bin\"}"), 1,
       "Cannot find json DFU image object!\n"},
      {"unknown image", manifest(image("firmware", "a.bin", "a.dat")), 1,
       "Cannot find json DFU image object!\n"},
      {"extra member", manifest("\"application\": {\"bin_file\": \"a\", \"dat_file\": \"b\", "
                                "\"x\": \"y\"}"),
       1, "Cannot find json DFU image object!\n"},
      {"file name too long", manifest(image("application", long_name.c_str(), "a.dat")), 1,
       "Cannot find json DFU image object!\n"},
      {"number for a name", manifest("\"application\": {\"bin_file\": 1, \"dat_file\": \"b\"}"),
       1, "Cannot find json DFU image object!\n"},
      {"fourth image", manifest(four), 1, "No data storage for json DFU image object!\n"},
      {"over 30 tokens", manifest(four + ", " + app), 1,
       "Cannot parse package manifest json (-1)!\n"},
      {"not json", "{\"manifest\": {\"application\": ", 1,
       "Cannot parse package manifest json (-3)!\n"},
      {"leftovers", manifest(app) + " {\"x\": 1}", 1,
       "Incoherent json object structure detected!\n"},
      {"no wrapper", "{" + app + "}", 1, "Cannot get json manifest object!\n"},
      {"second top member", "{\"manifest\": {" + app + "}, \"x\": 1}", 1,
       "Cannot get json manifest object!\n"},
      {"empty", "", 1, "Cannot get json manifest object!\n"},
      {"no images", "{\"manifest\": {}}", 1, "Cannot get json number of DFU images!\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ManifestResult r = parse(c.json);
    EXPECT_EQ(r.result, c.result);
    // The error text is compared whole, so a failure must print its one line and nothing else, and
    // a good manifest must print nothing.
    EXPECT_EQ(r.error, c.error);
  }
  // The table checks the result and the error only; this looks at what was stored for three
  // images, and that the application, last in the text, is also the last object.
  const ManifestResult three =
      parse(manifest(image("softdevice", "s.bin", "s.dat") + "," + image("bootloader", "b", "c") +
                     "," + app));
  EXPECT_EQ(three.count, 3);
  EXPECT_EQ(three.objects[2].type, iot_dfu::kImageApplication);
  EXPECT_STREQ(three.objects[2].dat_file, "a.dat");
}

// ---- transfers against a target on a pseudo-terminal ----
uint32_t crc32_of(const Bytes& data) {
  // The target computes its CRC with the library's own function, so the transfers check that both
  // sides cover the same bytes, not that the CRC algorithm is right.
  return crc32_compute(data.data(), uint32_t(data.size()), nullptr);
}

// Low byte first, as the target's replies carry their numbers: 4096 becomes 00 10 00 00.
void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// A small serial DFU target: answers every request, keeps the command and data objects.
class FakeTarget {
 public:
  // kCrc and kOffset falsify just the answer to opcode 0x03. kFlood and kUnended spoil every
  // reply: the first sends 400 bytes without an end byte in place of it, the second leaves the end
  // byte off.
  enum Fault { kNone, kCrc, kOffset, kFlood, kUnended };
  FakeTarget(PtyPeer& pty, uint16_t mtu, Fault fault) : pty_(pty), mtu_(mtu), fault_(fault) {
    // The thread starts in the constructor's body, when every member run() uses has been
    // initialised.
    thread_ = std::thread([this] { run(); });
  }
  ~FakeTarget() {
    // run() looks at the flag at least after each 20 ms poll, so the join is short. It must happen
    // before the members go, since the thread uses them.
    stop_ = true;
    thread_.join();
  }
  Bytes command() {
    // The target's thread may be adding bytes at this moment, so the accessors return copies made
    // under the lock.
    std::lock_guard<std::mutex> l(m_);
    return cmd_;
  }
  Bytes data() {
    std::lock_guard<std::mutex> l(m_);
    return fw_;
  }
  std::map<size_t, int> writes() {
    std::lock_guard<std::mutex> l(m_);
    return writes_;
  }
  std::vector<uint8_t> opcodes() {
    std::lock_guard<std::mutex> l(m_);
    return ops_;
  }
  // Every image's init packet and firmware, in the order they came.
  std::vector<std::pair<Bytes, Bytes>> images() {
    std::lock_guard<std::mutex> l(m_);
    auto out = done_;
    // done_ receives an image only when the next one begins, so the last image is still in cmd_
    // and fw_ and has to be added here.
    if (!cmd_.empty()) out.emplace_back(cmd_, fw_);
    return out;
  }

 private:
  void reply(uint8_t op, const Bytes& data = {}) {
    Bytes r = {0x60, op, 0x01};
    r.insert(r.end(), data.begin(), data.end());
    uint8_t enc[600];
    uint32_t n = sizeof enc;
    // encode_slip takes at most 128 bytes, so a longer reply is dropped and the sender gets no
    // answer.
    if (r.size() > 128) return;
    encode_slip(enc, &n, r.data(), uint32_t(r.size()));
    if (fault_ == kFlood) {
      pty_.send(Bytes(400, 0x55));
      return;
    }
    if (fault_ == kUnended) --n;
    pty_.send(Bytes(enc, enc + n));
  }
  void take(const Bytes& p) {
    if (p.empty()) return;
    std::lock_guard<std::mutex> l(m_);
    const uint8_t op = p[0];
    ops_.push_back(op);
    // Writes and the 0x03 answer concern the object created last: type 1 is the init packet,
    // anything else the firmware.
    Bytes& obj = type_ == 1 ? cmd_ : fw_;
    switch (op) {
      // The ping's identifier is sent back behind the result code: 09 04 is answered with 60 09 01
      // 04.
      case 0x09: reply(op, Bytes(p.begin() + 1, p.end())); break;
      case 0x02: reply(op); break;
      case 0x07: reply(op, {uint8_t(mtu_), uint8_t(mtu_ >> 8)}); break;
      case 0x06: {
        Bytes d;
        const bool command = p.size() > 1 && p[1] == 1;
        // The maximum object size sets how the sender cuts the firmware: with 4096 bytes, a file
        // of 9000 goes as 4096, 4096 and 808. The offset and CRC that follow describe what the
        // target already holds.
        put32(d, command ? 512 : 4096);
        put32(d, uint32_t(command ? cmd_.size() : fw_.size()));
        put32(d, command ? crc32_of(cmd_) : crc32_of(fw_));
        reply(op, d);
        break;
      }
      case 0x01:
        type_ = p.size() > 1 ? p[1] : 0;
        // Creating a data object clears nothing, so the objects of one firmware pile up in fw_.
        // Only a new init packet starts over, after the finished image has been put aside.
        if (type_ == 1) {
          // A new image begins with its init packet.
          if (!cmd_.empty()) done_.emplace_back(cmd_, fw_);
          cmd_.clear();
          fw_.clear();
        }
        reply(op);
        break;
      case 0x08:
        // Counted by the number of data bytes without the opcode. A write gets no reply; the
        // sender learns what arrived from the 0x03 request.
        writes_[p.size() - 1]++;
        obj.insert(obj.end(), p.begin() + 1, p.end());
        break;
      case 0x03: {
        Bytes d;
        // Offset and CRC cover everything received for this kind of object so far, not just the
        // latest data object. With kOffset, the 140-byte init packet is reported as 141 bytes.
        put32(d, uint32_t(obj.size()) + (fault_ == kOffset ? 1 : 0));
        put32(d, crc32_of(obj) ^ (fault_ == kCrc ? 0x00FF0000u : 0));
        reply(op, d);
        break;
      }
      case 0x04: reply(op); break;
      default: break;
    }
  }
  void run() {
    Bytes raw;
    while (!stop_) {
      struct pollfd p = {pty_.master_fd(), POLLIN, 0};
      // The 20 ms limit lets the loop see stop_ while the line is silent.
      if (poll(&p, 1, 20) <= 0) continue;
      uint8_t buf[512];
      const ssize_t n = read(pty_.master_fd(), buf, sizeof buf);
      for (ssize_t i = 0; i < n; ++i) {
        raw.push_back(buf[i]);
        // A C0 in the data travels escaped, so a plain one always closes a packet. raw is kept
        // from one read to the next because a read may end in the middle of a packet. What can't
        // be decoded is dropped without an answer.
        if (buf[i] != 0xC0) continue;
        uint8_t dec[300];
        uint32_t dn = sizeof dec;
        if (decode_slip(dec, &dn, raw.data(), uint32_t(raw.size())) == 0) take(Bytes(dec, dec + dn));
        raw.clear();
      }
    }
  }
  PtyPeer& pty_;
  uint16_t mtu_;
  Fault fault_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  uint8_t type_ = 0;
  Bytes cmd_, fw_;
  std::vector<std::pair<Bytes, Bytes>> done_;
  std::map<size_t, int> writes_;
  std::vector<uint8_t> ops_;
  std::thread thread_;
};

Bytes pattern_bytes(size_t n, uint8_t seed) {
  Bytes b(n);
  // i * 7 alone would repeat every 256 bytes. Adding i >> 8 makes neighbouring blocks differ, so a
  // block sent twice or left out changes the content. n must be at least 1 for the two escaped
  // bytes set below.
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + seed + (i >> 8));
  b[n / 2] = 0xC0;  // bytes the SLIP framing escapes
  b[n / 3] = 0xDB;
  return b;
}

// Writes a package (device path) with the manifest and entries.
void write_package(const std::string& path, const std::string& manifest_text,
                   const std::map<std::string, Bytes>& entries) {
  testroot::mkdirs(path.substr(0, path.rfind('/')));
  int err = 0;
  zip_t* za = zip_open(testroot::host_path(path).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  std::vector<std::string> keep;
  // libzip does not copy these buffers and reads them in zip_close, so the strings must stay where
  // they are until then. Without the reservation, growing the vector could move them and leave
  // earlier sources with dead pointers.
  keep.reserve(entries.size() + 1);
  keep.push_back(manifest_text);
  zip_file_add(za, "manifest.json",
               zip_source_buffer(za, keep.back().data(), keep.back().size(), 0), 0);
  for (const auto& e : entries) {
    keep.emplace_back(e.second.begin(), e.second.end());
    zip_file_add(za, e.first.c_str(),
                 zip_source_buffer(za, keep.back().data(), keep.back().size(), 0), 0);
  }
  ASSERT_EQ(zip_close(za), 0);
}

struct Transfer {
  int32_t result;
  std::string error;
  std::string console;
};

Transfer transfer(const char* package) {
  const int fd = iot_dfu::dfu_uart_open("ttyHSL2");
  EXPECT_GE(fd, 0);
  testing::internal::CaptureStderr();
  StdoutCapture out;
  Transfer t{};
  t.result = dfu_send_package(fd, package);
  // Standard output is given back before the error text is collected and the port closed. The
  // caller gets both texts and has no descriptor to look after.
  t.console = out.str();
  t.error = testing::internal::GetCapturedStderr();
  close(fd);
  return t;
}

class BleDfuTransfer : public testing::Test {
 protected:
  void SetUp() override {
    // At this scale the 5 s become 500 ms, which the case with the packet that never ends has to
    // wait out.
    set_scale("10");  // the 5-s read time-out of a silent target
    dat_ = pattern_bytes(140, 3);
    bin_ = pattern_bytes(9000, 11);  // three data objects, the last one short
    write_package("/iot/conf/ble_dfu_package.zip", manifest(image("application", "a.bin", "a.dat")),
                  {{"a.bin", bin_}, {"a.dat", dat_}});
  }
  void TearDown() override { set_scale(nullptr); }
  // As a member of the fixture, the port exists before SetUp and outlives the FakeTarget each case
  // makes, which keeps a reference to it.
  PtyPeer pty_{"/dev/ttyHSL2"};
  Bytes dat_, bin_;
};

TEST_F(BleDfuTransfer, TargetHoldsThePackageBytesWrittenInMtuSizedRequests) {
  FakeTarget target(pty_, 65, FakeTarget::kNone);
  const Transfer t = transfer("/iot/conf/ble_dfu_package.zip");
  ASSERT_EQ(t.result, 0) << t.error;
  EXPECT_EQ(t.error, "");
  EXPECT_EQ(target.command(), dat_);
  EXPECT_EQ(target.data(), bin_);
  // MTU 65: 31 data bytes per write at most; the init packet 140 = 4 x 31 + 16, each 4096-byte
  // object 132 x 31 + 4, the last object of 808 bytes 26 x 31 + 2.
  const std::map<size_t, int> want = {{31, 4 + 2 * 132 + 26}, {16, 1}, {4, 2}, {2, 1}};
  // The counts add up to the package: 294 x 31 + 16 + 2 x 4 + 2 = 9140 = 140 + 9000 bytes. A
  // repeated or differently cut write would show.
  EXPECT_EQ(target.writes(), want);
  // ping, receipt notifications, MTU, then the init packet and the three data objects.
  const std::vector<uint8_t> ops = target.opcodes();
  // Stops the case here if fewer requests came, since the range below takes the first four without
  // looking.
  ASSERT_GE(ops.size(), 4u);
  EXPECT_EQ(std::vector<uint8_t>(ops.begin(), ops.begin() + 4),
            (std::vector<uint8_t>{0x09, 0x02, 0x07, 0x06}));
  EXPECT_NE(t.console.find("Sending Application image."), std::string::npos);
  EXPECT_NE(t.console.find("Application: object 1 of 3, 4096 of 9000 bytes"), std::string::npos);
  EXPECT_NE(t.console.find("Application: object 3 of 3, 9000 of 9000 bytes"), std::string::npos);
}

TEST_F(BleDfuTransfer, ImagesGoInTheirOrderWhateverTheManifestSays) {
  // 5000 bytes need two data objects (4096 + 904) and 700 just one, so the images also differ in
  // their number of objects.
  const Bytes sd_dat = pattern_bytes(60, 1), sd_bin = pattern_bytes(5000, 2);
  const Bytes bl_dat = pattern_bytes(61, 3), bl_bin = pattern_bytes(700, 4);
  write_package("/iot/conf/three.zip",
                manifest(image("application", "a.bin", "a.dat") + ", " +
                         image("softdevice", "s.bin", "s.dat") + ", " +
                         image("bootloader", "b.bin", "b.dat")),
                {{"a.bin", bin_}, {"a.dat", dat_}, {"s.bin", sd_bin}, {"s.dat", sd_dat},
                 {"b.bin", bl_bin}, {"b.dat", bl_dat}});
  FakeTarget target(pty_, 131, FakeTarget::kNone);
  const Transfer t = transfer("/iot/conf/three.zip");
  ASSERT_EQ(t.result, 0) << t.error;
  const auto images = target.images();
  // Each init packet opened a new image at the target, so the list shows the order on the line:
  // SoftDevice, bootloader, application, though the manifest names the application first.
  ASSERT_EQ(images.size(), 3u);
  EXPECT_EQ(images[0], std::make_pair(sd_dat, sd_bin));
  EXPECT_EQ(images[1], std::make_pair(bl_dat, bl_bin));
  EXPECT_EQ(images[2], std::make_pair(dat_, bin_));
  const size_t sd = t.console.find("Sending SoftDevice image.");
  const size_t bl = t.console.find("Sending Bootloader image.");
  const size_t app = t.console.find("Sending Application image.");
  EXPECT_TRUE(sd < bl && bl < app) << t.console;
}

TEST_F(BleDfuTransfer, TargetFaultsEndWithTheirErrors) {
  // Result 2 stands for a target that answers properly but reports other bytes than were sent.
  // Result 1 stands for an exchange that broke down, by a flood or by a reply that never ended.
  const struct {
    FakeTarget::Fault fault;
    int32_t result;
    const char* error;
  } cases[] = {
      {FakeTarget::kCrc, 2, "Invalid CRC (0x"},
      {FakeTarget::kOffset, 2, "Invalid offset (140 -> 141)!\n"},
      {FakeTarget::kFlood, 1, "UART buffer overflow!\n"},
      {FakeTarget::kUnended, 1, "Read no data from UART!\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // All cases share one pseudo-terminal, so bytes left over from the case before must go before
    // a new target starts reading.
    pty_.drain();
    FakeTarget target(pty_, 131, c.fault);
    const Transfer t = transfer("/iot/conf/ble_dfu_package.zip");
    EXPECT_EQ(t.result, c.result);
    // Compared as a prefix, because the CRC values that follow "Invalid CRC (0x" are not spelled
    // out in the table.
    EXPECT_EQ(t.error.rfind(c.error, 0), 0u) << t.error;
  }
}

TEST_F(BleDfuTransfer, BrokenPackagesAreRefused) {
  testroot::write_file("/iot/conf/not_a_zip.zip", "PK not really");
  write_package("/iot/conf/no_manifest.zip", "", {});
  write_package("/iot/conf/no_bin.zip", manifest(image("application", "a.bin", "a.dat")),
                {{"a.dat", dat_}});
  write_package("/iot/conf/no_dat.zip", manifest(image("application", "a.bin", "a.dat")),
                {{"a.bin", bin_}});
  write_package("/iot/conf/empty_bin.zip", manifest(image("application", "a.bin", "a.dat")),
                {{"a.bin", {}}, {"a.dat", dat_}});
  // One byte over the limit: kEntryMax is 1048576, and the expected error names 1048577.
  write_package("/iot/conf/too_large.zip", manifest(image("application", "a.bin", "a.dat")),
                {{"a.bin", Bytes(iot_dfu::kEntryMax + 1, 0x00)}, {"a.dat", dat_}});
  // A manifest entry named differently is missing.
  {
    int err = 0;
    zip_t* za = zip_open(testroot::host_path("/iot/conf/no_manifest.zip").c_str(), 0, &err);
    ASSERT_NE(za, nullptr);
    // Entry 0 is manifest.json, which write_package adds first. libzip carries out the removal and
    // the addition at zip_close, which is why its result is asserted.
    zip_delete(za, 0);
    static const char kOther[] = "x";
    zip_file_add(za, "other.json", zip_source_buffer(za, kOther, 1, 0), 0);
    ASSERT_EQ(zip_close(za), 0);
  }
  const struct {
    const char* path;
    const char* error;
  } cases[] = {
      {"/iot/conf/absent.zip", "Cannot open ZIP package file!\n"},
      {"/iot/conf/not_a_zip.zip", "Cannot open ZIP package file!\n"},
      {"/iot/conf/no_manifest.zip", "Cannot open package manifest file!\n"},
      {"/iot/conf/no_dat.zip", "Cannot open package DAT file!\n"},
      {"/iot/conf/no_bin.zip", "Cannot open package BIN file!\n"},
      {"/iot/conf/empty_bin.zip", "Invalid firmware data!\n"},
      {"/iot/conf/too_large.zip",
       "Package entry a.bin too large (1048577 bytes)!\nCannot read package BIN file!\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    pty_.drain();
    // No target is running here: a broken package has to be refused before the first request, so
    // nothing needs an answer.
    const Transfer t = transfer(c.path);
    EXPECT_EQ(t.result, 1);
    EXPECT_EQ(t.error, c.error);
    // Nothing went to the target.
    EXPECT_TRUE(pty_.read_quiet(50, 200).empty());
  }
}

TEST_F(BleDfuTransfer, LogLevelsAddStepsObjectsAndSlipTraces) {
  // Each level keeps the lines of the lower ones and adds its own; the absent lists check that a
  // level does not show lines of a higher one. The second data object gives the line with offset
  // 4096.
  const struct {
    int32_t level;
    std::vector<const char*> present;
    std::vector<const char*> absent;
  } cases[] = {
      {0, {}, {"Sending init packet...", "Selecting Object", "SLIP:"}},
      {1, {"Sending init packet...\n", "Sending firmware file...\n"},
       {"Set Packet Receipt Notification", "Streaming Data", "SLIP:"}},
      {2,
       {"Set Packet Receipt Notification 0\n", "Selecting Object: type:1\n",
        "Object selected:  max_size:512 offset:0 crc:0x00000000\n",
        "Streaming Data: len:140 offset:0 crc:0x00000000\n", "Selecting Object: type:2\n",
        "Streaming Data: len:4096 offset:4096 crc:0x"},
       {"SLIP:"}},
      // the fourth transfer of the process: the ping identifier went up before each ping
      {3, {"SLIP: --> [9, 4]\n", "SLIP: <-- [96, 9, 1, 4]\n", "SLIP: --> [2, 0, 0]\n",
           "SLIP: --> [7]\n", "SLIP: <-- [96, 7, 1, 131, 0]\n"},
       {}},
  };
  // The order of the rows matters: one transfer per row makes the level 3 row the fourth, with
  // ping identifier 4. The traces print bytes in decimal, so [96, 7, 1, 131, 0] is 60 07 01 83 00,
  // the MTU 131 with its low byte first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    pty_.drain();
    FakeTarget target(pty_, 131, FakeTarget::kNone);
    logger_set_info_level(c.level);
    const Transfer t = transfer("/iot/conf/ble_dfu_package.zip");
    // The level holds for the whole process, so it is put back before the ASSERT, which may leave
    // the test.
    logger_set_info_level(0);
    ASSERT_EQ(t.result, 0) << t.error;
    for (const char* line : c.present) EXPECT_NE(t.console.find(line), std::string::npos) << line;
    for (const char* line : c.absent) EXPECT_EQ(t.console.find(line), std::string::npos) << line;
  }
}

// The BLE MCU before and after its switch into the bootloader, on the pseudo-terminal: answers
// the boot-switch frame (when asked to) and the bootloader check, and records what came.
class BootMcu {
 public:
  BootMcu(PtyPeer& pty, bool answer_switch, bool answer_ping)
      : pty_(pty), switch_(answer_switch), ping_(answer_ping) {
    thread_ = std::thread([this] { run(); });
  }
  ~BootMcu() {
    stop_ = true;
    thread_.join();
  }
  Bytes received() {
    std::lock_guard<std::mutex> l(m_);
    return got_;
  }

 private:
  void run() {
    Bytes pending;
    while (!stop_) {
      const Bytes in = pty_.read_quiet(30, 60);
      if (in.empty()) continue;
      std::lock_guard<std::mutex> l(m_);
      got_.insert(got_.end(), in.begin(), in.end());
      pending.insert(pending.end(), in.begin(), in.end());
      if (pending.size() >= 12 && pending[0] == 0x02 && pending[11] == 0x03) {
        if (switch_) {
          uint8_t f[16];
          const uint8_t payload[2] = {0x20, 0x00};
          const int32_t n = iot_link::build_frame(f, sizeof f, TOREL_ADDR_IOT, TOREL_ADDR_BLE,
                                                 0x0007, payload, 2);
          pty_.send(Bytes(f, f + n));
        }
        pending.erase(pending.begin(), pending.begin() + 12);
      }
      if (pending.size() >= 3 && pending[0] == 0x09 && pending[2] == 0xC0) {
        if (ping_) pty_.send(hexb("60 09 01 01 C0"));
        pending.erase(pending.begin(), pending.begin() + 3);
      }
      if (pending.size() >= 2 && pending[0] == 0x0C && pending[1] == 0xC0) {
        pending.erase(pending.begin(), pending.begin() + 2);
      }
    }
  }
  PtyPeer& pty_;
  bool switch_, ping_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  Bytes got_;
  std::thread thread_;
};

TEST(BleDfuBootSwitch, FrameAndCheckOnTheWire) {
  // Each request waits 2 s of the box's clock for its answer: 400 ms here, time enough for the
  // peer thread's answer on a loaded machine (a missed one is taken as none and asked again).
  set_scale("5");
  PtyPeer pty("/dev/ttyHSL2");
  // The link frame to the BLE MCU, message 0x0007, payload 20 00, its CRC low byte first.
  uint8_t f[16];
  const uint8_t payload[2] = {0x20, 0x00};
  const int32_t n =
      iot_link::build_frame(f, sizeof f, TOREL_ADDR_BLE, TOREL_ADDR_IOT, 0x0007, payload, 2);
  ASSERT_EQ(n, 12);
  const Bytes frame(f, f + n);
  ASSERT_EQ(Bytes(frame.begin(), frame.begin() + 9), hexb("02 07 06 07 00 02 00 20 00"));
  ASSERT_EQ(frame[11], 0x03);
  const Bytes check = hexb("09 01 C0");
  const struct {
    bool answer_switch, answer_ping;
    int32_t result;
    int switches, checks;
    const char* line;
  } cases[] = {
      {true, true, 1, 1, 1, "check_mcu_boot_mode success.\n"},
      {false, true, 1, 3, 1, "check_mcu_boot_mode success.\n"},  // already in its bootloader
      {true, false, 0, 1, 3, "check_mcu_boot_mode failed.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    pty.drain();
    BootMcu mcu(pty, c.answer_switch, c.answer_ping);
    StdoutCapture out;
    EXPECT_EQ(switch_mcu_to_boot(), c.result);
    const std::string console = out.str();
    usleep(100000);
    Bytes want;
    for (int i = 0; i < c.switches; ++i) want.insert(want.end(), frame.begin(), frame.end());
    for (int i = 0; i < c.checks; ++i) want.insert(want.end(), check.begin(), check.end());
    EXPECT_EQ(mcu.received(), want);
    EXPECT_NE(console.find(c.line), std::string::npos) << console;
    EXPECT_EQ(console.find("get success") != std::string::npos, c.answer_switch);
  }
}

TEST(BleDfuBootSwitch, AbortRequestToTheBootloader) {
  set_scale("20");
  PtyPeer pty("/dev/ttyHSL2");
  BootMcu mcu(pty, true, true);
  EXPECT_EQ(reset_dfu_boot_to_app(), 0);  // the bootloader restarts without an answer
  // No answer marks the end of this request, so the test waits for the peer to have read it.
  usleep(100000);
  EXPECT_EQ(mcu.received(), hexb("0C C0"));
}

TEST(BleDfuUpdate, SecondUpdateWhileOneRunsIsRefused) {
  set_scale("50");
  PtyPeer pty("/dev/ttyHSL2");  // a BLE MCU that never answers
  // Starts at -1, so that the final check for 1 can't pass before the first update has set its
  // result.
  std::atomic<int32_t> first{-1};
  std::thread t([&] { first = uart_mcu_update("ttyHSL2", "/iot/conf/absent.zip"); });
  // The first update is under way once its boot-switch frame is on the line.
  EXPECT_FALSE(pty.read_n(12, 5000).empty());
  // The capture takes the output of the whole process, so lines of the first update may be in it
  // too; the check therefore searches for its line instead of comparing the text.
  StdoutCapture out;
  const int32_t second = uart_mcu_update("ttyHSL2", "/iot/conf/absent.zip");
  const std::string console = out.str();
  t.join();
  // Both updates end with 1, so the result alone does not tell a refusal from a failed update; the
  // console line does.
  EXPECT_EQ(second, 1);
  EXPECT_NE(console.find("the BLE module update is running already"), std::string::npos);
  EXPECT_EQ(first.load(), 1);
  // The scale stays: the update's receive thread may still wait out its last read (each case
  // runs in a process of its own).
}

TEST(BleDfuUpdate, LinkRetryLeavesThePortAloneWhileTheUpdateHasIt) {
  // The BLE link's port did not open at start; its retry comes every 60th supervisor pass. While
  // the update has the port, no retry takes it; once the update gave it back, the next does.
  set_scale("5");  // the update of an absent package takes about 3 s here
  PtyPeer pty("/dev/ttyHSL2");  // a BLE MCU that never answers
  std::atomic<int32_t> result{-1};
  std::thread t([&] { result = uart_mcu_update("ttyHSL2", "/iot/conf/absent.zip"); });
  ASSERT_FALSE(pty.read_n(12, 5000).empty());  // its boot-switch frame: the update has the port
  for (int pass = 0; pass < 120; ++pass) EXPECT_EQ(retry_mcu_usart(), 0) << pass;
  t.join();
  EXPECT_EQ(result.load(), 1);
  int32_t opened = 0;
  for (int pass = 0; pass < 60 && !opened; ++pass) opened = retry_mcu_usart();
  EXPECT_EQ(opened, 1);
}

TEST(BleDfuUpdate, PortNamesAreBounded) {
  PtyPeer pty("/dev/ttyHSL2");
  const int fd = iot_dfu::dfu_uart_open("ttyHSL2");
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
  EXPECT_LT(iot_dfu::dfu_uart_open("ttyHSL2_far_too_long"), 0);  // over 14 characters
  // This name has 13 characters and is within the length limit, so it must be refused for its
  // path: it would lead out of the device folder.
  EXPECT_LT(iot_dfu::dfu_uart_open("../iot/conf/x"), 0);
  EXPECT_LT(iot_dfu::dfu_uart_open(nullptr), 0);
}

}  // namespace
