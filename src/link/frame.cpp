// The link frame: validation, building and assembly from a byte stream.
#include "link/link.h"

#include <cstdio>
#include <cstring>

namespace iot_link {

void dump_frame(const char* title, const uint8_t* data, uint32_t count) {
  // The console is stdout; its own lock (recursive) held across the dump's writes keeps every
  // other thread's output out of it.
  flockfile(stdout);
  dhex(title, data, count);
  funlockfile(stdout);
}

int32_t build_frame(uint8_t* out, int32_t cap, uint8_t dst, uint8_t src, uint16_t id,
                    const uint8_t* payload, uint16_t n) {
  const int32_t total = int32_t(n) + kFrameOverhead;
  if (!out || cap < total || (n > 0 && !payload)) return 0;
  out[0] = kFrameStart;
  out[1] = dst;
  out[2] = src;
  iot_core::store_le16(out + 3, id);
  iot_core::store_le16(out + 5, n);
  if (n > 0) memcpy(out + 7, payload, n);
  seal_frame(out, total);
  return total;
}

void seal_frame(uint8_t* frame, int32_t total) {
  if (!frame || total < kFrameMin) return;
  const uint16_t crc = crc16_ccitt(frame + 1, uint32_t(total - 4));
  iot_core::store_le16(frame + total - 3, crc);
  frame[total - 1] = kFrameEnd;
}

bool frame_consistent(const uint8_t* frame, int32_t total) {
  if (!frame || total < kFrameMin || total > kFrameMax) return false;
  const int32_t n = iot_core::load_le16(frame + 5);
  return n + kFrameOverhead == total;
}

uint16_t frame_id(const uint8_t* frame) { return iot_core::load_le16(frame + 3); }

void assembler_reset(Assembler* a) {
  a->count = 0;
  a->total = 0;
}

int32_t assembler_feed(Assembler* a, uint8_t byte) {
  if (a->count == 0) {
    if (byte != kFrameStart) return 0;
    a->buf[0] = byte;
    a->count = 1;
    a->total = 0;
    return 0;
  }
  a->buf[a->count] = byte;
  if (a->count == 6) {
    const uint32_t n = a->buf[5];
    if (n > uint32_t(kFrameMaxPayload)) {  // cannot be held: drop, look for the next start
      assembler_reset(a);
      return 0;
    }
    a->total = n + kFrameOverhead;
  }
  a->count++;
  if (a->total != 0 && a->count == a->total) {
    const int32_t t = int32_t(a->count);
    assembler_reset(a);
    return t;
  }
  return 0;
}

}  // namespace iot_link

extern "C" int32_t check_torel_msg_valid(const uint8_t* frame, int32_t total) {
  if (!frame || total < iot_link::kFrameMin) return 0;
  if (frame[0] != iot_link::kFrameStart) {
    mlog(1, "%d/%s start byte %02x error\n", __LINE__, __func__, frame[0]);
    return 0;
  }
  if (frame[total - 1] != iot_link::kFrameEnd) {
    mlog(1, "%d/%s end byte %02x error\n", __LINE__, __func__, frame[total - 1]);
    return 0;
  }
  const uint16_t stored = iot_core::load_le16(frame + total - 3);
  if (stored != crc16_ccitt(frame + 1, uint32_t(total - 4))) {
    iot_link::dump_frame("check_torel_msg_valid crc_error ", frame, uint32_t(total));
    return 0;
  }
  return 1;
}
