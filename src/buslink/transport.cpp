// The controller UART /dev/ttyHSL1: port set-up, the receive pipeline (reader thread, byte FIFO,
// handler thread), the write path, the request/answer call with one outstanding request, and
// closing and reopening the link around low power (with the CAN enable line, GPIO 7).
#include <atomic>
#include <cstdio>
#include <cstring>

#include "core/core.h"
#include "ble/ble.h"
#include "buslink/buslink.h"
#include "link/link.h"
#include "platform/platform.h"
#include "state/state.h"

using namespace iot_link;  // the link layer's frame and UART link

namespace buslink {
namespace {

constexpr const char* kDevice = board::kControllerUart;
constexpr uint32_t kFifoSize = 2048;

uint8_t gd32_uart_msg[kFifoSize];

// Frames for the phone app go straight to the BLE side from the reader's thread.
bool reader_frame(UartLink*, const uint8_t* frame, int32_t len) {
  if (frame[1] != TOREL_ADDR_APP) return false;
  router_ble_data(frame, len);
  return true;
}

void deliver(const uint8_t* frame, int32_t len) {
  if (GD32_recv_cb) GD32_recv_cb(frame, len);
}

// The controller link (one instance).
UartLink gd_link{kDevice, gd32_uart_msg, kFifoSize, reader_frame, deliver, nullptr, "ctl-reader",
                   "ctl-handler"};
mutex_type lock_task_mutex = nullptr;
std::atomic<uint8_t> lock_uart_task_status{0};

int32_t request_common(uint16_t msg_id, const uint8_t* frame, int32_t len, int32_t wait_ms,
                       uint8_t* reply) {
  mlog(1, " request_gd_data ready send ");
  link_state_init();
  const RequestOutcome out =
      uart_link_request(&gd_link, msg_id, frame, len, wait_ms, reply, write_data_to_GD, nullptr);
  switch (out.result) {
    case RequestResult::kAnswered:
      return out.length;
    case RequestResult::kNullData:
      mlog(1, "%d/%s data is NULL.\n", __LINE__, "request_lock_com");
      break;
    case RequestResult::kWriteFailed:
      mlog(1, "%d/%s write_com data .\n", __LINE__, "request_lock_com");
      break;
    case RequestResult::kTimeout:
      mlog(1, "----%d/%s---wait cond faild----\n", __LINE__, "request_lock_com");
      break;
  }
  return 0;
}

void create_state() {
  int32_t st = 0;
  vehicle_state_init();
  uart_link_init(&gd_link);
  lock_task_mutex = Thread_create_mutex(&st);
  iot_state::communication_mode_init();
}

}  // namespace

void link_state_init() {
  // Created once, by the first caller; concurrent first callers wait for it.
  static const bool ready = (create_state(), true);
  (void)ready;
}

void link_start(bool with_poller) {
  link_state_init();
  uart_link_new_generation(&gd_link);  // a reader of an earlier start reads nothing of the new port
  lock_usart_CloseCom();  // a second start reopens the port instead of leaking it
  lock_open_com();
  lock_uart_task_status.store(1);
  set_stolen_switch(1);
  set_communication_mode(0);
  uart_link_start_handler(&gd_link);
  gd_link.exit_recv.store(0);
  uart_link_start_reader(&gd_link);
  if (with_poller) start_poller();
}

uint16_t awaited_id() { return gd_link.awaited_id.load(); }

bool awaits_answer(const uint8_t* frame, int32_t len) {
  return uart_link_awaits(&gd_link, frame, len);
}

bool capture_answer(const uint8_t* frame, int32_t len) {
  return uart_link_capture(&gd_link, frame, len);
}

void reader_take_byte(Assembler* a, uint8_t byte) { uart_link_take_byte(&gd_link, a, byte); }

void lock_uart_handle() { uart_link_drain(&gd_link); }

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
  link_state_init();
  int err = 0;
  if (!uart_link_open(&gd_link, &err)) {
    mlog(1, "start open com usart_lock_fd[%d][%s]---------------------- .\n", err, strerror(err));
    return 0;
  }
  mlog(1, "open com success :%s.\n", kDevice);
  return 1;
}

int32_t lock_usart_CloseCom(void) {
  link_state_init();
  uart_link_close(&gd_link);
  return 1;
}

int32_t lock_read_com_byte(uint8_t* out, int32_t seconds) {
  link_state_init();
  return uart_link_read_byte(&gd_link, out, seconds, gd_link.reader_generation.load());
}

int32_t lock_write_com(const uint8_t* data, int32_t len) {
  link_state_init();
  // No input flush here: it would cut the frames that are arriving. Unread input is the
  // reader's; an awaited answer is recognised by its id and its sender (awaits_answer).
  return uart_link_write(&gd_link, data, len);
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
    board::set_can_enable(1);
    lock_open_com();
    gd_link.exit_recv.store(0);
    uart_link_start_reader(&gd_link);
  }
  Thread_unlock_mutex(lock_task_mutex);
  return 0;
}

int32_t close_lock_uart_task(void) {
  link_state_init();
  Thread_lock_mutex(lock_task_mutex);
  if (lock_uart_task_status.load() == 1) {
    mlog(1, "close_lock_uart_task \r");
    gd_link.exit_recv.store(1);
    uart_link_new_generation(&gd_link);
    lock_uart_task_status.store(0);
    board::set_can_enable(0);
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

uint32_t lock_com_size_read(void) { return get_ring_fifo_size(&gd_link.fifo); }

void lock_com_buf_read(uint8_t* out, uint32_t n) {
  if (!out) return;
  for (uint32_t i = 0; i < n; i++) ring_fifo_pop(&gd_link.fifo, &out[i]);
}

}  // extern "C"
