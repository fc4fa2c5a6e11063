// The link layer: what a user of one of the box's UART links needs. The link frame of the bike's
// bus (layout, builder, reader, assembler) and the UART link engine (port, reader and handler
// threads, the serialised write, the request by id and sender with its typed outcome, the frame
// callback). The controller link, the BLE link, the peripheral bootloader and the BLE module
// update run on it.
//
// The link frame: layout, builder, byte-wise reader and the frame assembler shared by the
// readers, the handlers and the fuzz targets.
//
//   0 start 0x02 | 1 destination | 2 source | 3-4 message id | 5-6 payload length N |
//   7.. payload (N bytes) | 7+N CRC-16 (low byte first) | 9+N end 0x03        N + 10 bytes
//
// The CRC is crc16_ccitt over the N + 6 bytes from the destination to the end of the payload.
#pragma once
#include <cstddef>
#include <cstdint>
#include <termios.h>
#include <atomic>

#include "core/core.h"
#include "iot/buslink.h"  // the frame record torel_frame_t and the node addresses

namespace iot_link {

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
  uint16_t id() const { return iot_core::load_le16(f + 3); }
  uint16_t n() const { return iot_core::load_le16(f + 5); }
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

// ---- the UART link engine ----
// One UART link of the bike's bus: a raw 8N1 port at 38400 baud, a reader thread that validates
// link frames into a byte FIFO, a handler thread that assembles them again and hands each to the
// link's receiver, a serialised write path, and a request/answer call with one outstanding
// request whose answer is captured by id and sender. The controller UART and the BLE MCU UART
// each run one; every piece of state lives in the link's own context object.

struct UartLink;

// What the reader does with a valid frame it assembled: true when it took the frame itself
// (the controller link hands frames for the phone app straight to the BLE side), false to queue
// it for the handler thread.
typedef bool (*reader_frame_fn)(UartLink* link, const uint8_t* frame, int32_t len);
// Where the handler thread delivers each valid frame (the registered receiver, if any).
typedef void (*deliver_fn)(const uint8_t* frame, int32_t len);

struct UartLink {
  // ---- fixed at definition ----
  const char* device;       // "/dev/ttyHSL1", "/dev/ttyHSL2"
  uint8_t* fifo_storage;    // the FIFO's bytes
  uint32_t fifo_size;
  reader_frame_fn reader_frame;  // may be null
  deliver_fn deliver;
  void (*raw_byte)(uint8_t byte);  // sees every received byte first (may be null)
  const char* reader_name = "link-reader";  // thread names
  const char* handler_name = "link-handler";

  // ---- state (created by uart_link_init) ----
  std::atomic<int> fd{0};  // 0 = closed
  ring_fifo_t fifo{};
  cond_type fifo_cond = nullptr;
  mutex_type write_mutex = nullptr;
  mutex_type request_mutex = nullptr;
  cond_type request_cond = nullptr;
  std::atomic<uint16_t> awaited_id{0};
  // The node the outstanding request went to, whose answer alone is taken (the request's
  // destination; broadcast: any node).
  std::atomic<uint8_t> awaited_src{TOREL_ADDR_BROADCAST};
  // The answer buffer and its "captured" mark are guarded by capture_mutex, so that a late
  // answer to an earlier request can never land in the buffer of the next one, and a requester
  // that starts waiting after the signal still sees its answer.
  mutex_type capture_mutex = nullptr;
  bool captured = false;
  uint8_t resp_buf[256] = {};
  // Each reader thread runs while its generation is the current one. A reader reads a byte only
  // under reader_mutex and while its generation is current, and the generation changes under
  // the same lock, so that a reader still waiting on a closed port never takes a byte of the
  // port opened after it (the same line, often the same descriptor).
  std::atomic<uint32_t> reader_generation{0};
  mutex_type reader_mutex = nullptr;
  std::atomic<uint8_t> exit_recv{0};  // readers end instead of waiting out a closed port
  // The handler thread's assembly buffer (a partial frame waits here for the next drain).
  Assembler handler_asm{};
  std::atomic<bool> handler_started{false};
  std::atomic<bool> ready{false};
  thread_type reader_thread = nullptr;
  thread_type handler_thread = nullptr;
};

// Creates the link's FIFO, locks and conditions once (concurrent first callers wait for it).
void uart_link_init(UartLink* link);
// Puts an open serial port into the links' raw mode: 8N1 at speed, receiver on, modem lines and
// flow control off, no input or output processing, no echo, VMIN 0 and VTIME 50.
void uart_configure_raw(int fd, speed_t speed);
// Opens and configures the port (raw 8N1, 38400, VMIN 0, VTIME 50; input waiting from before
// is dropped once). 1 on success; 0 with *err set to the error number otherwise.
int32_t uart_link_open(UartLink* link, int* err);
// Closes the port under the write lock (no write uses the descriptor while it is closed).
void uart_link_close(UartLink* link);
// Ends the current reader: from here on it reads no byte more. Gives the next generation.
uint32_t uart_link_new_generation(UartLink* link);
// One byte of the port within `seconds`, taken only while `generation` is the current reader's:
// 1 with the byte, else 0 (a closed or hung-up port waits the time-out out instead of spinning,
// unless the readers are told to end).
int32_t uart_link_read_byte(UartLink* link, uint8_t* out, int32_t seconds, uint32_t generation);
// The same for what the port has received, up to cap bytes: their count, else 0.
int32_t uart_link_read(UartLink* link, uint8_t* out, int32_t cap, int32_t seconds,
                       uint32_t generation);
// Starts a reader thread of a new generation.
void uart_link_start_reader(UartLink* link);
// Starts the handler thread (once per link).
void uart_link_start_handler(UartLink* link);
// Reader side for one byte: assembles, checks, and queues (or hands to reader_frame).
void uart_link_take_byte(UartLink* link, Assembler* a, uint8_t byte);
// Queues a whole frame for the handler thread (whole or not at all) and wakes it.
void uart_link_queue(UartLink* link, const uint8_t* frame, int32_t len);
// Handler side: drains the FIFO, assembles and delivers every valid frame.
void uart_link_drain(UartLink* link);
// Writes the bytes in one write under the write lock: bytes written, 0 when the port is closed.
// No input flush here: it would cut the frames that are arriving; unread input is the reader's.
int32_t uart_link_write(UartLink* link, const uint8_t* data, int32_t len);

// The request/answer call: takes the request lock (held to the end), notes the awaited id and
// sender, writes the frame with `write`, waits up to wait_ms for the capture and copies the
// answer ((byte 5 + 10) modulo 256 bytes) into reply.
enum class RequestResult { kAnswered, kNullData, kWriteFailed, kTimeout };
struct RequestOutcome {
  RequestResult result;
  int32_t length;  // bytes copied into reply when answered
};
typedef int32_t (*write_fn)(const uint8_t* data, int32_t len);
// after_write, when given, runs once the frame is written (the BLE side dumps it there).
RequestOutcome uart_link_request(UartLink* link, uint16_t msg_id, const uint8_t* frame,
                                 int32_t len, int32_t wait_ms, uint8_t* reply, write_fn write,
                                 void (*after_write)(const uint8_t* frame, int32_t len));
// Whether frame answers the outstanding request (awaited id, from the node asked).
bool uart_link_awaits(UartLink* link, const uint8_t* frame, int32_t len);
// Copies the answer and wakes the requester when frame answers the outstanding request and
// nothing was captured for it yet. True when it captured.
bool uart_link_capture(UartLink* link, const uint8_t* frame, int32_t len);

}  // namespace iot_link
