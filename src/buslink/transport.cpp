// The controller UART /dev/ttyHSL1: port set-up, the receive pipeline (reader thread, byte FIFO,
// handler thread), the write path, the request/answer call with one outstanding request, and
// closing and reopening the link around low power (with the CAN enable line, GPIO 7).
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "core/threads.h"
#include "ble/ble_link.h"
#include "buslink/buslink.h"
#include "core/entry.h"
#include "core/subsystems.h"
#include "platform/platform.h"

namespace buslink {
namespace {

constexpr const char* kDevice = "/dev/ttyHSL1";
constexpr uint32_t kFifoSize = 2048;
constexpr int32_t kReadSeconds = 2;     // silence that resynchronises the receiver
constexpr int32_t kHandlerWaitS = 2;    // the handler drains at least this often

// Link state (one instance).
std::atomic<int> usart_lock_fd{0};  // 0 = closed
ring_fifo_t lock_com_fifo;
uint8_t gd32_uart_msg[kFifoSize];
cond_type usart_lock_buf_cond = nullptr;
mutex_type lock_com_mutex = nullptr;
mutex_type request_com_mutex = nullptr;
cond_type request_com_cond = nullptr;
std::atomic<uint16_t> request_com_cond_tag{0};
// The node the outstanding request went to, whose answer alone is taken (the request's
// destination; broadcast: any node).
std::atomic<uint8_t> request_com_cond_src{TOREL_ADDR_BROADCAST};
uint8_t request_com_resp_buf[kRespBuf];
mutex_type lock_task_mutex = nullptr;
std::atomic<uint8_t> lock_uart_task_status{0};
std::atomic<uint8_t> exit_lock_recv{0};
thread_type lock_uart_recv_thread = nullptr;
thread_type lock_uart_handle_thread = nullptr;

// The answer buffer and its "captured" mark are guarded by this lock, so that a late answer to
// an earlier request can never land in the buffer of the next one, and a requester that starts
// waiting after the signal still sees its answer.
mutex_type capture_mutex = nullptr;
bool captured = false;

// Each reader thread runs while its generation is the current one: a reader of a closed link
// never lives on beside the reader of the reopened link. A reader reads a byte only under
// reader_mutex and while its generation is current, and the generation changes under the same
// lock, so that a reader still waiting on a closed port (its wait ends only with its time-out)
// never takes a byte of the port opened after it (the same line, often the same descriptor).
std::atomic<uint32_t> reader_generation{0};
mutex_type reader_mutex = nullptr;

// The assembly buffer of the handler thread (a partial frame waits here for the next drain).
Assembler handler_asm;

void write_sys_file(const char* path, const char* text) {
  FILE* fp = plat_fopen(path, "w");
  if (!fp) return;
  fputs(text, fp);
  fclose(fp);
}

// The CAN enable line (GPIO 7) through sysfs.
void set_can_enable(int level) {
  write_sys_file("/sys/class/gpio/export", "7");
  write_sys_file("/sys/class/gpio/gpio7/direction", "out");
  write_sys_file("/sys/class/gpio/gpio7/value", level ? "1" : "0");
}

// Ends the current reader: from here on it reads no byte more. Gives the next reader's generation.
uint32_t change_reader_generation() {
  Thread_lock_mutex(reader_mutex);
  const uint32_t generation = reader_generation.fetch_add(1) + 1;
  Thread_unlock_mutex(reader_mutex);
  return generation;
}

// One byte of the port within `seconds`, taken only while `generation` is the current reader's
// (lock_read_com_byte's contract otherwise).
int32_t read_port_byte(uint8_t* out, int32_t seconds, uint32_t generation) {
  if (!out) return 0;
  if (seconds < 0) seconds = 0;
  const int fd = usart_lock_fd.load();
  if (fd <= 0) {
    // A closed port answers at once when the reader is to end; otherwise the time-out is
    // waited out, so that a port that never opened does not make the reader spin.
    if (!exit_lock_recv.load()) plat_sleep_ms(uint32_t(seconds) * 1000);
    return 0;
  }
  fd_set rd;
  FD_ZERO(&rd);
  FD_SET(fd, &rd);
  struct timeval tv = {seconds, 0};
  const int rc = plat_select(fd + 1, &rd, nullptr, nullptr, &tv);
  if (rc <= 0) return rc;
  Thread_lock_mutex(reader_mutex);
  const bool current = generation == reader_generation.load();
  const ssize_t n = current ? read(fd, out, 1) : 0;
  const int err = errno;
  Thread_unlock_mutex(reader_mutex);
  if (!current) return 0;  // the port was closed or reopened meanwhile: not this reader's
  if (n == 1) return 1;
  if (n < 0 && (err == EAGAIN || err == EINTR)) return 0;
  // End of file or an error on a readable port (a hung-up line): wait out the time-out instead
  // of turning the reader into a busy loop.
  if (!exit_lock_recv.load()) plat_sleep_ms(uint32_t(seconds) * 1000);
  return 0;
}

void* lock_uart_recv_loop(void* arg) {
  const uint32_t generation = uint32_t(reinterpret_cast<uintptr_t>(arg));
  Assembler a;
  assembler_reset(&a);
  for (;;) {
    if (generation != reader_generation.load()) break;
    uint8_t byte = 0;
    if (read_port_byte(&byte, kReadSeconds, generation) != 1) {
      if (exit_lock_recv.load() || generation != reader_generation.load()) break;
      assembler_reset(&a);  // two seconds of silence drop a partial frame
      continue;
    }
    reader_take_byte(&a, byte);
  }
  return nullptr;
}

bool fifo_has_bytes(void*) { return !ring_fifo_isEmpty(&lock_com_fifo); }

bool answer_captured(void*) {
  Thread_lock_mutex(capture_mutex);
  const bool got = captured;
  Thread_unlock_mutex(capture_mutex);
  return got;
}

void* lock_uart_handle_loop(void*) {
  // Drain before every wait: frames queued before this thread first waits (a signal without a
  // waiter is lost) are handled at once, not after the next time-out.
  for (;;) {
    lock_uart_handle();
    Thread_wait_ms_cond_unless(usart_lock_buf_cond, kHandlerWaitS * 1000, fifo_has_bytes, nullptr);
  }
  return nullptr;
}

void start_reader() {
  const uint32_t generation = change_reader_generation();
  lock_uart_recv_thread =
      Thread_start(lock_uart_recv_loop, reinterpret_cast<void*>(uintptr_t(generation)));
}

int32_t request_common(uint16_t msg_id, const uint8_t* frame, int32_t len, int32_t wait_ms,
                       uint8_t* reply) {
  mlog(1, " request_gd_data ready send ");
  link_state_init();
  Thread_lock_mutex(request_com_mutex);
  int32_t result = 0;
  if (!frame || !reply || len <= 0) {
    mlog(1, "%d/%s data is NULL.\n", __LINE__, "request_lock_com");
  } else {
    Thread_lock_mutex(capture_mutex);
    captured = false;
    request_com_cond_src.store(len > 1 ? frame[1] : uint8_t(TOREL_ADDR_BROADCAST));
    request_com_cond_tag.store(msg_id);
    Thread_unlock_mutex(capture_mutex);
    if (write_data_to_GD(frame, len) < len) {
      mlog(1, "%d/%s write_com data .\n", __LINE__, "request_lock_com");
    } else {
      const int64_t deadline = plat_uptime_ms() + wait_ms;
      bool got = false;
      for (;;) {
        got = answer_captured(nullptr);
        if (got) break;
        const int64_t left = deadline - plat_uptime_ms();
        if (left <= 0) break;
        Thread_wait_ms_cond_unless(request_com_cond, int32_t(left), answer_captured, nullptr);
      }
      if (got) {
        Thread_lock_mutex(capture_mutex);
        // The whole answer frame: its low length byte + 10, modulo 256 (never over 256 bytes).
        result = (request_com_resp_buf[5] + kFrameOverhead) % 256;
        memcpy(reply, request_com_resp_buf, size_t(result));
        Thread_unlock_mutex(capture_mutex);
      } else {
        mlog(1, "----%d/%s---wait cond faild----\n", __LINE__, "request_lock_com");
      }
    }
  }
  Thread_lock_mutex(capture_mutex);
  request_com_cond_tag.store(0);
  Thread_unlock_mutex(capture_mutex);
  Thread_unlock_mutex(request_com_mutex);
  return result;
}

}  // namespace

namespace {
void create_state() {
  int32_t st = 0;
  vehicle_state_init();
  usart_lock_buf_cond = Thread_create_cond(&st);
  request_com_cond = Thread_create_cond(&st);
  ring_fifo_init(&lock_com_fifo, gd32_uart_msg, kFifoSize);
  lock_com_mutex = Thread_create_mutex(&st);
  request_com_mutex = Thread_create_mutex(&st);
  lock_task_mutex = Thread_create_mutex(&st);
  capture_mutex = Thread_create_mutex(&st);
  reader_mutex = Thread_create_mutex(&st);
  mode_state_init();
  assembler_reset(&handler_asm);
}
}  // namespace

void link_state_init() {
  // Created once, by the first caller; concurrent first callers wait for it.
  static const bool ready = (create_state(), true);
  (void)ready;
}

void link_start(bool with_poller) {
  link_state_init();
  change_reader_generation();  // a reader of an earlier start reads nothing of the new port
  lock_usart_CloseCom();  // a second start reopens the port instead of leaking it
  lock_open_com();
  lock_uart_task_status.store(1);
  set_stolen_switch(1);
  set_communication_mode(0);
  static std::atomic<bool> handler_started{false};
  if (!handler_started.exchange(true))
    lock_uart_handle_thread = Thread_start(lock_uart_handle_loop, nullptr);
  exit_lock_recv.store(0);
  start_reader();
  if (with_poller) start_poller();
}

uint16_t awaited_id() { return request_com_cond_tag.load(); }

namespace {
// awaits_answer for a caller holding capture_mutex (or reading a snapshot without it).
bool answers_request(const uint8_t* frame) {
  const uint16_t tag = request_com_cond_tag.load();
  if (tag == 0 || tag != frame_id(frame)) return false;
  const uint8_t from = request_com_cond_src.load();
  return from == TOREL_ADDR_BROADCAST || frame[2] == from;
}
}  // namespace

bool awaits_answer(const uint8_t* frame, int32_t len) {
  return frame && len >= kFrameMin && answers_request(frame);
}

bool capture_answer(const uint8_t* frame, int32_t len) {
  if (!frame || len < kFrameMin || !capture_mutex) return false;
  bool done = false;
  Thread_lock_mutex(capture_mutex);
  if (answers_request(frame) && !captured) {
    memset(request_com_resp_buf, 0, sizeof request_com_resp_buf);
    memcpy(request_com_resp_buf, frame, size_t(len < kRespBuf ? len : kRespBuf));
    captured = true;
    done = true;
  }
  Thread_unlock_mutex(capture_mutex);
  if (done) Thread_signal_cond(request_com_cond);
  return done;
}

void reader_take_byte(Assembler* a, uint8_t byte) {
  const int32_t total = assembler_feed(a, byte);
  if (total <= 0 || !check_torel_msg_valid(a->buf, total)) return;
  if (a->buf[1] == TOREL_ADDR_APP) {
    router_ble_data(a->buf, total);
    return;
  }
  // A frame goes into the FIFO whole or not at all: a cut frame would also spoil the frames
  // assembled after it.
  if (get_ring_fifo_RemainingSize(&lock_com_fifo) < uint32_t(total)) return;
  for (int32_t i = 0; i < total; i++) ring_fifo_push(&lock_com_fifo, a->buf[i]);
  Thread_signal_cond(usart_lock_buf_cond);
}

void lock_uart_handle() {
  for (;;) {
    uint32_t n = get_ring_fifo_size(&lock_com_fifo);
    if (n == 0) break;
    while (n-- > 0) {
      uint8_t byte = 0;
      ring_fifo_pop(&lock_com_fifo, &byte);
      const int32_t total = assembler_feed(&handler_asm, byte);
      if (total > 0 && check_torel_msg_valid(handler_asm.buf, total) && GD32_recv_cb)
        GD32_recv_cb(handler_asm.buf, total);
    }
  }
}

int32_t send_answer(const FrameView& request, const uint8_t* payload, uint16_t n) {
  uint8_t out[kFrameMax];
  const int32_t total =
      build_frame(out, sizeof out, request.src(), request.dst(), request.id(), payload, n);
  if (total == 0) return 0;
  return dev_send_to_GD32(out, total);
}

int32_t send_answer_value(const FrameView& request, uint8_t value) {
  const uint8_t payload[2] = {value, 0};
  return send_answer(request, payload, 2);
}

}  // namespace buslink

using namespace buslink;

extern "C" {

int32_t lock_open_com(void) {
  const int fd = plat_open(kDevice, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    usart_lock_fd.store(0);
    mlog(1, "start open com usart_lock_fd[%d][%s]---------------------- .\n", err, strerror(err));
    return 0;
  }
  struct termios tio;
  memset(&tio, 0, sizeof tio);
  tcgetattr(fd, &tio);
  cfsetispeed(&tio, B38400);
  cfsetospeed(&tio, B38400);
  tio.c_cflag &= ~tcflag_t(CSIZE | PARENB | CSTOPB);
  tio.c_cflag |= CS8 | CREAD | CLOCAL;
  tio.c_lflag &= ~tcflag_t(ICANON | ECHO | ECHOE | ISIG);
  tio.c_oflag &= ~tcflag_t(OPOST);
  tio.c_iflag &= ~tcflag_t(BRKINT | INPCK | ISTRIP | ICRNL | IXON | IXOFF);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 50;
  tcsetattr(fd, TCSANOW, &tio);
  // Input that was waiting before the port was opened (and was taken in under the earlier line
  // settings) is dropped, once, right after the raw settings apply. From here on the reader takes
  // every byte: a write never discards input.
  tcflush(fd, TCIFLUSH);
  usart_lock_fd.store(fd);
  mlog(1, "open com success :%s.\n", kDevice);
  return 1;
}

int32_t lock_usart_CloseCom(void) {
  // Under the write lock, so that no write uses the descriptor while it is closed.
  Thread_lock_mutex(lock_com_mutex);
  const int fd = usart_lock_fd.exchange(0);
  if (fd > 0) close(fd);
  Thread_unlock_mutex(lock_com_mutex);
  return 1;
}

int32_t lock_read_com_byte(uint8_t* out, int32_t seconds) {
  link_state_init();
  return read_port_byte(out, seconds, reader_generation.load());
}

int32_t lock_write_com(const uint8_t* data, int32_t len) {
  if (!data || len <= 0) return 0;
  link_state_init();
  Thread_lock_mutex(lock_com_mutex);
  int32_t written = 0;
  const int fd = usart_lock_fd.load();
  if (fd > 0) {
    // No input flush here: it would cut the frames that are arriving. Unread input is the
    // reader's; an awaited answer is recognised by its id and its sender (awaits_answer).
    const ssize_t n = write(fd, data, size_t(len));
    written = n > 0 ? int32_t(n) : 0;
  }
  Thread_unlock_mutex(lock_com_mutex);
  return written;
}

int32_t write_data_to_GD(const uint8_t* data, int32_t len) {
  if (!data || len <= 0) return 0;
  if (len <= 254) dump_frame("write_data_to_GD:", data, uint32_t(len));
  return lock_write_com(data, len);
}

int32_t request_lock_com(uint16_t msg_id, const uint8_t* frame, int32_t len, int32_t timeout_s,
                         uint8_t* reply) {
  if (timeout_s < 0) timeout_s = 0;
  if (timeout_s > 3600) timeout_s = 3600;
  return request_common(msg_id, frame, len, timeout_s * 1000, reply);
}

int32_t request_lock_ms_data(uint16_t msg_id, const uint8_t* frame, int32_t len, int32_t,
                             uint8_t* reply) {
  return request_common(msg_id, frame, len, 100, reply);
}

int32_t init_lock_usart(void) {
  link_start(true);
  return 1;
}

int32_t open_lock_uart_task(void) {
  link_state_init();
  Thread_lock_mutex(lock_task_mutex);
  if (lock_uart_task_status.load() == 0) {
    lock_uart_task_status.store(1);
    mlog(1, "open_lock_uart_task \r");
    set_can_enable(1);
    lock_open_com();
    exit_lock_recv.store(0);
    start_reader();
  }
  Thread_unlock_mutex(lock_task_mutex);
  return 0;
}

int32_t close_lock_uart_task(void) {
  link_state_init();
  Thread_lock_mutex(lock_task_mutex);
  if (lock_uart_task_status.load() == 1) {
    mlog(1, "close_lock_uart_task \r");
    exit_lock_recv.store(1);
    change_reader_generation();
    lock_uart_task_status.store(0);
    set_can_enable(0);
    lock_usart_CloseCom();
    stop_poller();
  }
  Thread_unlock_mutex(lock_task_mutex);
  return 0;
}

int32_t com_uart_read_thread_create(void) {
  link_state_init();
  start_poller();
  return 0;
}

uint32_t lock_com_size_read(void) { return get_ring_fifo_size(&lock_com_fifo); }

void lock_com_buf_read(uint8_t* out, uint32_t n) {
  if (!out) return;
  for (uint32_t i = 0; i < n; i++) ring_fifo_pop(&lock_com_fifo, &out[i]);
}

}  // extern "C"
