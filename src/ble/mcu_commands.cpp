// The '^' command frames for the BLE MCU itself (forwarding, MAC query, disconnect, restart),
// the MCU's answer to the MAC query, and the data buffer thread that hands data blocks to the
// loader's callback.
#include <cstdio>
#include <cstring>

#include "ble/ble.h"
#include "core/core.h"

namespace ble {
namespace {

// Outgoing commands pass through send_caret and build_caret_frame to write_data_to_mcu. Received
// bytes enter caret_take_byte one at a time, and an answer with a matching CRC reaches
// handle_bt_mac_info, which stores it under mac_mutex and wakes get_bt_mac_info. Separately,
// bt_msg_arrived_handle copies blocks into buffers guarded by g_bt_buf_mutex, and
// bt_handle_date_thread empties them. The mutexes and conditions exist only after commands_init,
// so entry points that use them call it first; mcu_bt_init also starts the thread.
constexpr uint8_t kCaret = 0x5E;
constexpr int32_t kCaretOverhead = 6;
constexpr uint8_t kCmdForward = 0x09;
constexpr uint8_t kCmdMac = 0x0A;
constexpr uint8_t kCmdDisconnect = 0xA2;
constexpr uint8_t kCmdRestart = 0x54;
constexpr int32_t kMacAnswerLen = 13;  // 5E 00 0D 0A status MAC[6] CRC

// Returns 0 when build_caret_frame refuses the arguments, in which case nothing is written.
int32_t send_caret(uint8_t command, const uint8_t* data, int32_t n) {
  uint8_t f[kCaretMaxData + kCaretOverhead];
  const int32_t total = build_caret_frame(f, sizeof f, command, data, n);
  if (total == 0) return 0;
  return write_data_to_mcu(f, total);
}

// ---- the MAC ----
mutex_type mac_mutex = nullptr;
cond_type g_mac_info_cond = nullptr;
uint8_t g_bt_mac_info[6];
bool mac_fresh = false;  // an answer arrived since the last query (under mac_mutex)

// ---- the data buffers ----
mutex_type g_bt_buf_mutex = nullptr;
cond_type g_bt_buf_cond = nullptr;
uint8_t bt_buf_list[kBtBufCount][kBtBufSize];
int32_t bt_buf_list_len[kBtBufCount];
uint8_t bt_buf_list_status[kBtBufCount];  // 0 free, 2 full
std::atomic<bool> buffer_thread_started{false};

void create() {
  int32_t st = 0;
  mac_mutex = Thread_create_mutex(&st);
  g_mac_info_cond = Thread_create_cond(&st);
  g_bt_buf_mutex = Thread_create_mutex(&st);
  g_bt_buf_cond = Thread_create_cond(&st);
}

void commands_init() {
  // A function-local static is initialised exactly once even with concurrent callers, so create()
  // cannot replace a mutex that is already in use.
  static const bool ready = (create(), true);
  (void)ready;
}

// Wait predicate that takes mac_mutex itself, so the waiting caller must have released it.
bool mac_arrived(void*) {
  Thread_lock_mutex(mac_mutex);
  const bool got = mac_fresh;
  Thread_unlock_mutex(mac_mutex);
  return got;
}

bool any_full(void*) {
  Thread_lock_mutex(g_bt_buf_mutex);
  bool full = false;
  for (uint8_t s : bt_buf_list_status) full = full || s == 2;
  Thread_unlock_mutex(g_bt_buf_mutex);
  return full;
}

void* bt_handle_date_thread(void*) {
  Thread_set_name("ble-data");
  for (;;) {
    Thread_wait_ms_cond_unless(g_bt_buf_cond, 2000, any_full, nullptr);
    // One buffer per wake-up, the full one with the lowest index. It stays full (and so taken)
    // while the callback runs.
    int32_t index = -1;
    Thread_lock_mutex(g_bt_buf_mutex);
    for (int32_t i = 0; i < kBtBufCount && index < 0; i++)
      if (bt_buf_list_status[i] == 2) index = i;
    Thread_unlock_mutex(g_bt_buf_mutex);
    // The wait can also end by its 2000 ms limit with nothing full.
    if (index < 0) continue;
    // Runs without the mutex so that new blocks can be stored meanwhile; the writer skips this
    // buffer because its status is still 2.
    cb_bt_msg(bt_buf_list[index], bt_buf_list_len[index]);
    Thread_lock_mutex(g_bt_buf_mutex);
    memset(bt_buf_list[index], 0, kBtBufSize);
    bt_buf_list_len[index] = 0;
    bt_buf_list_status[index] = 0;
    Thread_unlock_mutex(g_bt_buf_mutex);
  }
  return nullptr;
}

// The '^' answer assembler of the reader thread.
struct CaretAsm {
  uint8_t buf[kMacAnswerLen];
  int32_t count;
};
CaretAsm caret_asm = {{}, 0};

}  // namespace

// Layout is 5E 00 length command data CRC, where length counts the whole frame and the CRC covers
// all but its own two bytes, high byte first. One data byte gives 1 + 6 = 7, so the CRC runs over
// 5 bytes and lands at indexes 5 and 6. Returns 0 without touching out on bad arguments; null data
// is accepted when n is 0.
int32_t build_caret_frame(uint8_t* out, int32_t cap, uint8_t command, const uint8_t* data,
                          int32_t n) {
  if (!out || n < 0 || n > kCaretMaxData || (n > 0 && !data) || cap < n + kCaretOverhead) return 0;
  const int32_t total = n + kCaretOverhead;
  out[0] = kCaret;
  out[1] = 0x00;
  out[2] = uint8_t(total);
  out[3] = command;
  if (n > 0) memcpy(out + 4, data, size_t(n));
  const uint16_t crc = crc16_ibm(out, uint32_t(total - 2));
  out[total - 2] = uint8_t(crc >> 8);
  out[total - 1] = uint8_t(crc & 0xFF);
  return total;
}

// Keeps its position in caret_asm between calls without a lock, so bytes must come from a single
// thread.
void caret_take_byte(uint8_t byte) {
  CaretAsm& a = caret_asm;
  if (a.count == 0 && byte != kCaret) return;
  a.buf[a.count++] = byte;
  // Only the MAC answer is taken: 5E 00 0D 0A ...; anything else restarts the search.
  const bool ok = (a.count != 2 || byte == 0x00) && (a.count != 3 || byte == kMacAnswerLen) &&
                  (a.count != 4 || byte == kCmdMac);
  if (!ok) {
    // The mismatching byte may itself open a frame: in 5E 5E 00 0D 0A the second 5E fails the
    // check for 00 but is kept as the new first byte.
    a.count = byte == kCaret ? (a.buf[0] = kCaret, 1) : 0;
    return;
  }
  if (a.count < kMacAnswerLen) return;
  // Reset before the CRC check, so the next byte starts a new search whether or not this answer is
  // accepted.
  a.count = 0;
  const uint16_t crc = crc16_ibm(a.buf, kMacAnswerLen - 2);
  if (a.buf[11] == uint8_t(crc >> 8) && a.buf[12] == uint8_t(crc & 0xFF))
    handle_bt_mac_info(a.buf);
}

int32_t bt_buffers_full() {
  commands_init();
  Thread_lock_mutex(g_bt_buf_mutex);
  int32_t n = 0;
  for (uint8_t s : bt_buf_list_status) n += s == 2;
  Thread_unlock_mutex(g_bt_buf_mutex);
  return n;
}

}  // namespace ble

using namespace ble;

extern "C" {

int32_t forward_date_lte2bt(const uint8_t* data, int32_t len) {
  if (!data || len <= 0 || len > kCaretMaxData) return 0;  // one frame carries 200 bytes
  send_caret(kCmdForward, data, len);
  return 1;
}

int32_t sent2bt(const uint8_t* data, int32_t len) {
  return forward_date_lte2bt(data, len) == 1 ? 1 : 0;
}

int32_t get_bt_mac_info_cmd(void) {
  const uint8_t zeros[7] = {0, 0, 0, 0, 0, 0, 0};
  // Seven data bytes make the query 13 bytes long, the same length as the answer.
  send_caret(kCmdMac, zeros, sizeof zeros);
  return 1;
}

int32_t disconnect_bt_device(void) {
  const uint8_t data[1] = {0x01};
  return send_caret(kCmdDisconnect, data, 1);
}

int32_t reboot_bt_device(void) {
  const uint8_t data[1] = {0x02};
  const int32_t rc = send_caret(kCmdRestart, data, 1);
  printf("%d/%s --------ok\n", __LINE__, __func__);
  return rc;
}

int32_t handle_bt_mac_info(const uint8_t* answer) {
  if (!answer) return 0;
  commands_init();
  Thread_lock_mutex(mac_mutex);
  // Skips the four header bytes and the status byte, which is not examined; the MAC occupies
  // indexes 5 to 10.
  memcpy(g_bt_mac_info, answer + 5, sizeof g_bt_mac_info);
  mac_fresh = true;
  Thread_unlock_mutex(mac_mutex);
  Thread_signal_cond(g_mac_info_cond);
  return 1;
}

// Serves the stored MAC if one of its first three bytes is nonzero; otherwise queries up to three
// times, waiting up to 1000 ms each. Returns 0 with out untouched if no answer arrives.
int32_t get_bt_mac_info(uint8_t* out) {
  if (!out) return 0;
  commands_init();
  for (int attempt = 0; attempt < 3; attempt++) {
    Thread_lock_mutex(mac_mutex);
    const bool known = g_bt_mac_info[0] || g_bt_mac_info[1] || g_bt_mac_info[2];
    if (known) memcpy(out, g_bt_mac_info, sizeof g_bt_mac_info);
    // Cleared before the query goes out, so an older answer cannot end the wait and a quick new
    // one is not lost.
    mac_fresh = false;
    Thread_unlock_mutex(mac_mutex);
    if (known) return 1;
    get_bt_mac_info_cmd();
    Thread_wait_ms_cond_unless(g_mac_info_cond, 1000, mac_arrived, nullptr);
    Thread_lock_mutex(mac_mutex);
    const bool got = mac_fresh;
    // Accepts any fresh answer, even one whose first three bytes are zero.
    if (got) memcpy(out, g_bt_mac_info, sizeof g_bt_mac_info);
    Thread_unlock_mutex(mac_mutex);
    if (got) return 1;
  }
  return 0;
}

int32_t mcu_bt_init(void) {
  commands_init();
  Thread_lock_mutex(g_bt_buf_mutex);
  memset(bt_buf_list, 0, sizeof bt_buf_list);
  memset(bt_buf_list_len, 0, sizeof bt_buf_list_len);
  memset(bt_buf_list_status, 0, sizeof bt_buf_list_status);
  Thread_unlock_mutex(g_bt_buf_mutex);
  Thread_lock_mutex(mac_mutex);
  memset(g_bt_mac_info, 0, sizeof g_bt_mac_info);
  mac_fresh = false;
  Thread_unlock_mutex(mac_mutex);
  // The exchange lets only the first call start the thread; later calls just clear the state and
  // query again.
  if (!buffer_thread_started.exchange(true)) Thread_start(bt_handle_date_thread, nullptr);
  // Sent after the stored MAC is cleared, so that the clearing cannot wipe the answer to this
  // query.
  get_bt_mac_info_cmd();
  return 1;
}

int32_t mcu_bt_deinit(void) {
  // The MAC condition stays: a caller may still be waiting on it, and it is reused by a later
  // start.
  return 1;
}

// Copies the block into the lowest free buffer, so the caller may reuse data afterwards. If none
// is free the block is dropped, and the result is still 1.
int32_t bt_msg_arrived_handle(const uint8_t* data, int32_t len) {
  if (!data || len <= 0 || len > kBtBufSize) return 0;  // a block fills one 47-byte buffer
  commands_init();
  Thread_lock_mutex(g_bt_buf_mutex);
  for (int32_t i = 0; i < kBtBufCount; i++) {
    if (bt_buf_list_status[i] != 0) continue;
    memcpy(bt_buf_list[i], data, size_t(len));
    bt_buf_list_len[i] = len;
    bt_buf_list_status[i] = 2;
    break;
  }
  Thread_unlock_mutex(g_bt_buf_mutex);
  Thread_signal_cond(g_bt_buf_cond);
  return 1;
}

}  // extern "C"
