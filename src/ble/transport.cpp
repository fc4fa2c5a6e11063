// The BLE MCU UART /dev/ttyHSL2: port set-up, the receive pipeline (reader thread, 256-byte FIFO,
// handler thread), the write paths, the request/answer call of the BLE side, the poller of the
// BLE MCU, and the start-up of the link.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ble/ble.h"
#include "state/state.h"
#include "core/core.h"
#include "platform/platform.h"

namespace ble {
namespace {

using iot_link::UartLink;

constexpr const char* kDevice = board::kBleUart;

uint8_t ble_uart_msg[kFifoSize];

void deliver(const uint8_t* frame, int32_t len) {
  if (bluetooth_recv_cb) bluetooth_recv_cb(frame, len);
}

// The BLE link (one instance); its reader also looks for the MCU's '^' answers.
UartLink ble_link{kDevice, ble_uart_msg, kFifoSize, nullptr, deliver, caret_take_byte, "ble-reader", "ble-handler"};

std::atomic<int32_t> mcu_baud{0};
std::atomic<bool> started{false};
// The port is lent to the BLE module update (set before the update closes it, cleared after the
// update reopened it): the retry of a port that did not open leaves it alone meanwhile.
std::atomic<bool> lent{false};
// A port that did not open at start is tried again every this many supervisor passes.
constexpr int32_t kRetryPasses = 60;
int32_t passes_since_try = 0;  // the supervisor's thread alone counts

void start_reader() { iot_link::uart_link_start_reader(&ble_link); }

// The link's threads on the open port.
void start_threads() {
  iot_link::uart_link_start_handler(&ble_link);
  start_reader();
  start_poller();
  started.store(true);
}

void dump_request(const uint8_t* frame, int32_t len) {
  iot_link::dump_frame("--->>> request_bluetooth_data <<<---", frame, uint32_t(len));
}

// ---- the poller ----
std::atomic<uint32_t> poller_generation{0};

// Sleeps ms in steps of at most one pause between requests (each step is a wake-up of the idle
// box); false when the poller is to end.
bool poller_sleep(uint32_t generation, uint32_t ms, uint32_t* since_feed_ms) {
  while (ms > 0) {
    const uint32_t step = ms < 2000 ? ms : 2000;
    plat_sleep_ms(step);
    ms -= step;
    *since_feed_ms += step;
    if (*since_feed_ms >= uint32_t(kWatchdogFeedS) * 1000) {
      *since_feed_ms = 0;
      dp410_timer();  // an armed watchdog is fed well within its 60 s
    }
    if (generation != poller_generation.load()) return false;
  }
  return true;
}

void* communication_with_ble_loop(void* arg) {
  Thread_set_name("ble-poller");
  const uint32_t generation = uint32_t(reinterpret_cast<uintptr_t>(arg));
  uint32_t since_feed_ms = 0;
  for (;;) {
    const uint8_t mode = get_communication_mode();
    if (mode != 0 && mode != 3) {
      if (!poller_sleep(generation, 1000, &since_feed_ms)) break;
      continue;
    }
    bool go_on = true;
    for (uint16_t id : ble_read) {
      uint8_t f[iot_link::kFrameMin];
      const int32_t n =
          iot_link::build_frame(f, sizeof f, TOREL_ADDR_BLE, TOREL_ADDR_IOT, id, nullptr, 0);
      dev_send_to_bluetooth(f, n);
      if (!poller_sleep(generation, 2000, &since_feed_ms)) {
        go_on = false;
        break;
      }
    }
    if (!go_on) break;
  }
  return nullptr;
}

}  // namespace

const uint16_t ble_read[4] = {0xF41A, 0xF402, 0xF404, 0xF416};

iot_link::UartLink& link() { return ble_link; }

void state_init() { iot_link::uart_link_init(&ble_link); }

int32_t mcu_baud_rate() {
  const int32_t baud = mcu_baud.load();
  return baud == 115200 ? 115200 : 38400;
}

void start_poller() {
  const uint32_t generation = poller_generation.fetch_add(1) + 1;
  Thread_start(communication_with_ble_loop, reinterpret_cast<void*>(uintptr_t(generation)));
}

void stop_poller() { poller_generation.fetch_add(1); }

void set_port_lent(bool taken) { lent.store(taken); }

bool capture(const uint8_t* frame, int32_t len) {
  return iot_link::uart_link_capture(&ble_link, frame, len);
}

}  // namespace ble

using ble::ble_link;

extern "C" {

int32_t OpenMCUCom(void) {
  int err = 0;
  if (!iot_link::uart_link_open(&ble_link, &err)) {
    printf("start open com hCom[%d][%s]------ .\n", err, strerror(err));
    return 0;
  }
  printf("%s open com success :%s.\n", "OpenMCUCom", ble::kDevice);
  return 1;
}

int32_t CloseMCUCom(void) {
  iot_link::uart_link_close(&ble_link);
  return 1;
}

int32_t write_com(const uint8_t* data, int32_t len) {
  // No input flush before the write: it would cut the frames that are arriving (an answer to
  // this very request among them). Unread input is the reader's.
  return iot_link::uart_link_write(&ble_link, data, len);
}

int32_t write_data_to_mcu(const uint8_t* data, int32_t len) {
  if (!data || len <= 0) return 1;
  const int32_t n = write_com(data, len);
  if (n < len) printf("%d/%s -----write to com failed---%d---%d---\n", __LINE__, __func__, len, n);
  return 1;
}

int32_t write_data_to_bluetooth(const uint8_t* data, int32_t length) {
  if (!data || length <= 0) return 1;
  iot_link::dump_frame("--->>> write_data_to_bluetooth <<<---", data, uint32_t(length));
  const int32_t n = write_com(data, length);
  if (n < length)
    printf("%d/%s -----write to com failed---%d---%d---\n", __LINE__, __func__, length, n);
  return 1;
}

int32_t request_mcu_data(uint16_t msg_id, const uint8_t* frame, int32_t len, int32_t,
                         uint8_t* reply) {
  const iot_link::RequestOutcome out = iot_link::uart_link_request(
      &ble_link, msg_id, frame, len, ble::kRequestWaitMs, reply, write_com, ble::dump_request);
  switch (out.result) {
    case iot_link::RequestResult::kAnswered:
      return out.length;
    case iot_link::RequestResult::kNullData:
      printf("%d/%s data is NULL.\n", __LINE__, __func__);
      break;
    case iot_link::RequestResult::kWriteFailed:
      printf("%d/%s write mcu data failed.\n", __LINE__, __func__);
      break;
    case iot_link::RequestResult::kTimeout:
      printf("----%d/%s---wait cond faild----\n", __LINE__, __func__);
      break;
  }
  return 0;
}

int32_t init_mcu_usart(void) {
  ble::app_init_ok_reset();
  ble::mcu_baud.store(38400);
  ble::state_init();
  ble::stop_poller();
  ble_link.exit_recv.store(1);
  iot_link::uart_link_new_generation(&ble_link);  // a reader of an earlier start ends
  CloseMCUCom();  // a second start reopens the port instead of leaking it
  if (OpenMCUCom() != 1) {
    printf("%d/%s open com failed.\n", __LINE__, __func__);
    return 0;
  }
  ble::start_threads();
  return 1;
}

int32_t retry_mcu_usart(void) {
  if (ble::started.load()) return 1;
  if (++ble::passes_since_try < ble::kRetryPasses) return 0;
  ble::passes_since_try = 0;
  if (ble::lent.load()) return 0;  // the update owns the port meanwhile
  // Quiet while the port stays absent: its failure was logged at start.
  iot_link::uart_link_new_generation(&ble_link);
  CloseMCUCom();
  int err = 0;
  if (!iot_link::uart_link_open(&ble_link, &err)) return 0;
  printf("%s open com success :%s.\n", "OpenMCUCom", ble::kDevice);
  mlog(1, "BLE UART %s open on a later try\r\n", ble::kDevice);
  ble::start_threads();
  get_bt_mac_info_cmd();
  return 1;
}

int32_t ble_recv_thread_create(void) {
  ble::state_init();
  ble::start_reader();
  return 0;
}

int32_t ble_recv_thread_destroy(void) {
  ble::state_init();
  ble_link.exit_recv.store(1);
  iot_link::uart_link_new_generation(&ble_link);
  return 0;
}

int32_t ble_read_thread_create(void) {
  ble::start_poller();
  return 0;
}

int32_t ble_read_thread_destroy(void) {
  ble::stop_poller();
  return 0;
}

}  // extern "C"
