// The UART link machinery shared by the controller link and the BLE link.
#include "link/link.h"
#include "core/core.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "platform/platform.h"

namespace iot_link {
namespace {

constexpr int32_t kReadSeconds = 2;   // silence that resynchronises the receiver
constexpr int32_t kReadChunk = 256;   // bytes the reader takes from the port at most at once
constexpr int32_t kHandlerWaitS = 2;  // the handler drains at least this often

struct ReaderArg {
  UartLink* link;
  uint32_t generation;
};

void create(UartLink* link) {
  int32_t st = 0;
  link->fifo_cond = Thread_create_cond(&st);
  link->request_cond = Thread_create_cond(&st);
  ring_fifo_init(&link->fifo, link->fifo_storage, link->fifo_size);
  link->write_mutex = Thread_create_mutex(&st);
  link->request_mutex = Thread_create_mutex(&st);
  link->capture_mutex = Thread_create_mutex(&st);
  link->reader_mutex = Thread_create_mutex(&st);
  assembler_reset(&link->handler_asm);
}

// The mutex that guards the one-time creation of every link's state.
mutex_type init_mutex() {
  static mutex_type m = [] {
    int32_t st = 0;
    return Thread_create_mutex(&st);
  }();
  return m;
}

void* reader_loop(void* arg) {
  ReaderArg* ra = static_cast<ReaderArg*>(arg);
  UartLink* link = ra->link;
  const uint32_t generation = ra->generation;
  delete ra;
  Thread_set_name(link->reader_name);
  Assembler a;
  assembler_reset(&a);
  // Whatever the line has delivered is taken in one read: a read and a select per byte would
  // cost the reader two system calls for every byte of a busy line.
  uint8_t chunk[kReadChunk];
  for (;;) {
    if (generation != link->reader_generation.load()) break;
    const int32_t n = uart_link_read(link, chunk, sizeof chunk, kReadSeconds, generation);
    if (n <= 0) {
      if (link->exit_recv.load() || generation != link->reader_generation.load()) break;
      assembler_reset(&a);  // two seconds of silence drop a partial frame
      continue;
    }
    for (int32_t i = 0; i < n; i++) {
      if (link->raw_byte) link->raw_byte(chunk[i]);
      uart_link_take_byte(link, &a, chunk[i]);
    }
  }
  return nullptr;
}

bool fifo_has_bytes(void* arg) {
  return !ring_fifo_isEmpty(&static_cast<UartLink*>(arg)->fifo);
}

bool answer_captured(void* arg) {
  UartLink* link = static_cast<UartLink*>(arg);
  Thread_lock_mutex(link->capture_mutex);
  const bool got = link->captured;
  Thread_unlock_mutex(link->capture_mutex);
  return got;
}

void* handler_loop(void* arg) {
  UartLink* link = static_cast<UartLink*>(arg);
  Thread_set_name(link->handler_name);
  // Drain before every wait: frames queued before this thread first waits (a signal without a
  // waiter is lost) are handled at once, not after the next time-out.
  for (;;) {
    uart_link_drain(link);
    Thread_wait_ms_cond_unless(link->fifo_cond, kHandlerWaitS * 1000, fifo_has_bytes, link);
  }
  return nullptr;
}

// uart_link_awaits for a caller holding capture_mutex (or reading a snapshot without it).
bool answers_request(UartLink* link, const uint8_t* frame) {
  const uint16_t tag = link->awaited_id.load();
  if (tag == 0 || tag != frame_id(frame)) return false;
  const uint8_t from = link->awaited_src.load();
  return from == TOREL_ADDR_BROADCAST || frame[2] == from;
}

}  // namespace

void uart_link_init(UartLink* link) {
  if (link->ready.load()) return;
  Thread_lock_mutex(init_mutex());
  if (!link->ready.load()) {
    create(link);
    link->ready.store(true);
  }
  Thread_unlock_mutex(init_mutex());
}

void uart_configure_raw(int fd, speed_t speed) {
  struct termios tio;
  memset(&tio, 0, sizeof tio);
  tcgetattr(fd, &tio);
  cfsetispeed(&tio, speed);
  cfsetospeed(&tio, speed);
  tio.c_cflag &= ~tcflag_t(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CREAD | CLOCAL;
  tio.c_lflag &= ~tcflag_t(ICANON | ECHO | ECHOE | ECHONL | ISIG | IEXTEN);
  tio.c_oflag &= ~tcflag_t(OPOST);
  tio.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL |
                           IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 50;
  tcsetattr(fd, TCSANOW, &tio);
}

int32_t uart_link_open(UartLink* link, int* err) {
  uart_link_init(link);
  const int fd = plat_open(link->device, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (err) *err = errno;
    link->fd.store(0);
    return 0;
  }
  uart_configure_raw(fd, B38400);
  // Input that was waiting before the port was opened (and was taken in under the earlier line
  // settings) is dropped, once, right after the raw settings apply. From here on the reader
  // takes every byte.
  tcflush(fd, TCIFLUSH);
  link->fd.store(fd);
  return 1;
}

void uart_link_close(UartLink* link) {
  uart_link_init(link);
  // Under the reader's lock too: a reader that found the port current reads it whole before it
  // is closed, never a descriptor that is closed (or already reused by another file).
  Thread_lock_mutex(link->write_mutex);
  Thread_lock_mutex(link->reader_mutex);
  const int fd = link->fd.exchange(0);
  if (fd > 0) close(fd);
  Thread_unlock_mutex(link->reader_mutex);
  Thread_unlock_mutex(link->write_mutex);
}

uint32_t uart_link_new_generation(UartLink* link) {
  uart_link_init(link);
  Thread_lock_mutex(link->reader_mutex);
  const uint32_t generation = link->reader_generation.fetch_add(1) + 1;
  Thread_unlock_mutex(link->reader_mutex);
  return generation;
}

int32_t uart_link_read_byte(UartLink* link, uint8_t* out, int32_t seconds, uint32_t generation) {
  return uart_link_read(link, out, 1, seconds, generation) == 1 ? 1 : 0;
}

int32_t uart_link_read(UartLink* link, uint8_t* out, int32_t cap, int32_t seconds,
                       uint32_t generation) {
  if (!out || cap <= 0) return 0;
  uart_link_init(link);
  if (seconds < 0) seconds = 0;
  const int fd = link->fd.load();
  if (fd <= 0) {
    // A closed port answers at once when the reader is to end; otherwise the time-out is
    // waited out, so that a port that is closed does not make the reader spin.
    if (!link->exit_recv.load()) plat_sleep_ms(uint32_t(seconds) * 1000);
    return 0;
  }
  fd_set rd;
  FD_ZERO(&rd);
  FD_SET(fd, &rd);
  struct timeval tv = {seconds, 0};
  const int rc = plat_select(fd + 1, &rd, nullptr, nullptr, &tv);
  if (rc <= 0) return 0;
  Thread_lock_mutex(link->reader_mutex);
  const bool current = generation == link->reader_generation.load() && fd == link->fd.load();
  const ssize_t n = current ? read(fd, out, size_t(cap)) : 0;
  const int err = errno;
  Thread_unlock_mutex(link->reader_mutex);
  if (!current) return 0;  // the port was closed or reopened meanwhile: not this reader's
  if (n > 0) return int32_t(n);
  if (n < 0 && (err == EAGAIN || err == EINTR)) return 0;
  // End of file or an error on a readable port (a hung-up line): wait out the time-out instead
  // of turning the reader into a busy loop.
  if (!link->exit_recv.load()) plat_sleep_ms(uint32_t(seconds) * 1000);
  return 0;
}

void uart_link_start_reader(UartLink* link) {
  const uint32_t generation = uart_link_new_generation(link);
  link->exit_recv.store(0);
  link->reader_thread = Thread_start(reader_loop, new ReaderArg{link, generation});
}

void uart_link_start_handler(UartLink* link) {
  uart_link_init(link);
  if (!link->handler_started.exchange(true))
    link->handler_thread = Thread_start(handler_loop, link);
}

void uart_link_take_byte(UartLink* link, Assembler* a, uint8_t byte) {
  const int32_t total = assembler_feed(a, byte);
  if (total <= 0 || !check_torel_msg_valid(a->buf, total)) return;
  if (link->reader_frame && link->reader_frame(link, a->buf, total)) return;
  uart_link_queue(link, a->buf, total);
}

void uart_link_queue(UartLink* link, const uint8_t* frame, int32_t len) {
  uart_link_init(link);
  // A frame goes into the FIFO whole or not at all: a cut frame would also spoil the frames
  // assembled after it.
  if (len <= 0 || get_ring_fifo_RemainingSize(&link->fifo) < uint32_t(len)) return;
  for (int32_t i = 0; i < len; i++) ring_fifo_push(&link->fifo, frame[i]);
  Thread_signal_cond(link->fifo_cond);
}

void uart_link_drain(UartLink* link) {
  uart_link_init(link);
  for (;;) {
    uint32_t n = get_ring_fifo_size(&link->fifo);
    if (n == 0) break;
    while (n-- > 0) {
      uint8_t byte = 0;
      ring_fifo_pop(&link->fifo, &byte);
      const int32_t total = assembler_feed(&link->handler_asm, byte);
      if (total > 0 && check_torel_msg_valid(link->handler_asm.buf, total) && link->deliver)
        link->deliver(link->handler_asm.buf, total);
    }
  }
}

int32_t uart_link_write(UartLink* link, const uint8_t* data, int32_t len) {
  if (!data || len <= 0) return 0;
  uart_link_init(link);
  Thread_lock_mutex(link->write_mutex);
  int32_t written = 0;
  const int fd = link->fd.load();
  if (fd > 0) {
    const ssize_t n = write(fd, data, size_t(len));
    written = n > 0 ? int32_t(n) : 0;
  }
  Thread_unlock_mutex(link->write_mutex);
  return written;
}

RequestOutcome uart_link_request(UartLink* link, uint16_t msg_id, const uint8_t* frame,
                                 int32_t len, int32_t wait_ms, uint8_t* reply, write_fn write,
                                 void (*after_write)(const uint8_t*, int32_t)) {
  uart_link_init(link);
  Thread_lock_mutex(link->request_mutex);
  RequestOutcome out = {RequestResult::kNullData, 0};
  if (frame && reply && len > 0) {
    Thread_lock_mutex(link->capture_mutex);
    link->captured = false;
    link->awaited_src.store(len > 1 ? frame[1] : uint8_t(TOREL_ADDR_BROADCAST));
    link->awaited_id.store(msg_id);
    Thread_unlock_mutex(link->capture_mutex);
    if (write(frame, len) < len) {
      out.result = RequestResult::kWriteFailed;
    } else {
      if (after_write) after_write(frame, len);
      const int64_t deadline = plat_uptime_ms() + wait_ms;
      bool got = false;
      for (;;) {
        got = answer_captured(link);
        if (got) break;
        const int64_t left = deadline - plat_uptime_ms();
        if (left <= 0) break;
        Thread_wait_ms_cond_unless(link->request_cond, int32_t(left), answer_captured, link);
      }
      if (got) {
        Thread_lock_mutex(link->capture_mutex);
        // The whole answer frame: its low length byte + 10, modulo 256 (never over 256 bytes).
        out.length = (link->resp_buf[5] + kFrameOverhead) % 256;
        memcpy(reply, link->resp_buf, size_t(out.length));
        Thread_unlock_mutex(link->capture_mutex);
        out.result = RequestResult::kAnswered;
      } else {
        out.result = RequestResult::kTimeout;
      }
    }
  }
  Thread_lock_mutex(link->capture_mutex);
  link->awaited_id.store(0);
  Thread_unlock_mutex(link->capture_mutex);
  Thread_unlock_mutex(link->request_mutex);
  return out;
}

bool uart_link_awaits(UartLink* link, const uint8_t* frame, int32_t len) {
  return frame && len >= kFrameMin && answers_request(link, frame);
}

bool uart_link_capture(UartLink* link, const uint8_t* frame, int32_t len) {
  if (!frame || len < kFrameMin || !link->ready.load()) return false;
  bool done = false;
  Thread_lock_mutex(link->capture_mutex);
  if (answers_request(link, frame) && !link->captured) {
    memset(link->resp_buf, 0, sizeof link->resp_buf);
    memcpy(link->resp_buf, frame, size_t(len < 256 ? len : 256));
    link->captured = true;
    done = true;
  }
  Thread_unlock_mutex(link->capture_mutex);
  if (done) Thread_signal_cond(link->request_cond);
  return done;
}

}  // namespace iot_link
