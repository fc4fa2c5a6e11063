// The link frame of the bike's bus: layout, node addresses, builder, byte-wise reader and the
// frame assembler shared by the controller reader, the controller handler and the fuzz target.
//
//   0 start 0x02 | 1 destination | 2 source | 3-4 message id | 5-6 payload length N |
//   7.. payload (N bytes) | 7+N CRC-16 (low byte first) | 9+N end 0x03        N + 10 bytes
//
// The CRC is crc16_ccitt over the N + 6 bytes from the destination to the end of the payload.
#pragma once
#include <cstddef>
#include <cstdint>

#include "iot_api.h"

namespace buslink {

constexpr uint8_t kFrameStart = 0x02;
constexpr uint8_t kFrameEnd = 0x03;
constexpr int32_t kFrameOverhead = 10;     // start, addresses, id, length, CRC, end
constexpr int32_t kFrameMin = 10;          // a frame with an empty payload
constexpr int32_t kFrameMaxPayload = 245;  // the receivers read the low length byte only
constexpr int32_t kFrameMax = kFrameMaxPayload + kFrameOverhead;  // 255
// Frames rebuilt by the forwarding handlers live in 32-byte buffers.
constexpr int32_t kForwardBuf = 32;
constexpr int32_t kForwardMaxPayload = kForwardBuf - kFrameOverhead;  // 22

static_assert(offsetof(torel_frame_t, start) == 0, "frame layout");
static_assert(offsetof(torel_frame_t, dst) == 1, "frame layout");
static_assert(offsetof(torel_frame_t, src) == 2, "frame layout");
static_assert(offsetof(torel_frame_t, msg_id) == 3, "frame layout");
static_assert(offsetof(torel_frame_t, len) == 5, "frame layout");
static_assert(offsetof(torel_frame_t, payload) == 7, "frame layout");
static_assert(sizeof(torel_frame_t) == kFrameMax, "frame layout");

// Writes a whole frame into out (capacity cap); returns its length, or 0 when it does not fit
// (nothing written then). payload may be null when n is 0.
int32_t build_frame(uint8_t* out, int32_t cap, uint8_t dst, uint8_t src, uint16_t id,
                    const uint8_t* payload, uint16_t n);
// Recomputes the CRC and the end byte of a frame whose header and payload are in place.
void seal_frame(uint8_t* frame, int32_t total);

// Read-only view of a frame whose length field has been checked against its total length.
struct FrameView {
  const uint8_t* f;
  int32_t total;
  uint8_t dst() const { return f[1]; }
  uint8_t src() const { return f[2]; }
  uint16_t id() const { return uint16_t(f[3] | (f[4] << 8)); }
  uint16_t n() const { return uint16_t(f[5] | (f[6] << 8)); }
  const uint8_t* payload() const { return f + 7; }
  // Payload byte i; a byte the payload does not have reads as 0.
  uint8_t pb(int32_t i) const { return i >= 0 && i < int32_t(n()) ? f[7 + i] : 0; }
  uint16_t pb16(int32_t i) const { return uint16_t(pb(i) | (pb(i + 1) << 8)); }
  uint32_t pb32(int32_t i) const {
    return uint32_t(pb(i)) | (uint32_t(pb(i + 1)) << 8) | (uint32_t(pb(i + 2)) << 16) |
           (uint32_t(pb(i + 3)) << 24);
  }
};

// True when the frame's 16-bit length field agrees with its total length (so every payload
// byte a handler reads lies inside the frame).
bool frame_consistent(const uint8_t* frame, int32_t total);
// The console hex dump (dhex) of a frame or a value in one piece: the dumps of the link's threads
// (frames taken in, frames written) would otherwise interleave and neither could be read back.
void dump_frame(const char* title, const uint8_t* data, uint32_t count);
uint16_t frame_id(const uint8_t* frame);

// Frame assembly from a byte stream. Bytes before a 0x02 are skipped; the expected total comes
// from the low length byte (offset 5) once offset 6 is in. A low length byte above 245 gives a
// frame that cannot be held: it is dropped there and the search for 0x02 starts again.
struct Assembler {
  uint8_t buf[256];
  uint32_t count;
  uint32_t total;
};
void assembler_reset(Assembler* a);
// Takes one byte; returns the frame length (frame in a->buf, valid until the next byte) when the
// byte completed a frame, else 0. The caller checks the frame.
int32_t assembler_feed(Assembler* a, uint8_t byte);

}  // namespace buslink
