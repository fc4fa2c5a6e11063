// Controller link internals shared by its modules (transport, dispatch, vehicle state, polling,
// commands, modes) and by the service requests of the factory folder.
#pragma once
#include <atomic>
#include <cstdint>

#include "link/link.h"
#include "core/core.h"
#include "iot/buslink.h"

namespace buslink {

// ---- transport ----
// Bytes of the answer buffer of the request/answer call.
constexpr int32_t kRespBuf = 256;
// Creates the records, FIFOs, conditions and locks once (idempotent); the entries that other
// threads may call before the link starts then find them.
void link_state_init();
// The start-up of the link: state, port, status, stolen switch, mode 0, handler and reader
// threads, and the poller when with_poller (init_lock_usart passes true).
void link_start(bool with_poller);
// The awaited message id (0 = none).
uint16_t awaited_id();
// Whether frame answers the outstanding request: it has the awaited message id and comes from
// the node the request was sent to (from any node when the request was a broadcast). The poller
// asks every pack the same ids, so the id alone would take one pack's answer for another's.
bool awaits_answer(const uint8_t* frame, int32_t len);
// Answer capture: when frame answers the outstanding request (awaits_answer) and nothing was
// captured for it yet, copies the whole frame into the answer buffer and wakes the requester.
// Returns true when it captured.
bool capture_answer(const uint8_t* frame, int32_t len);
// Reader side of the pipeline for one received byte stream (also used by the fuzz target):
// assembles frames, routes those for the phone app to the BLE link and queues the others for the
// handler thread.
void reader_take_byte(iot_link::Assembler* a, uint8_t byte);
// Handler side: drains the FIFO, assembles and dispatches every valid frame.
void lock_uart_handle();
// Sends an answer to the asker of request: destination = its source, source = its destination,
// same message id, the given payload.
int32_t send_answer(const iot_link::FrameView& request, const uint8_t* payload, uint16_t n);
// The 12-byte answer [value, 0] of the mode and service requests.
int32_t send_answer_value(const iot_link::FrameView& request, uint8_t value);

// ---- vehicle state ----
// Clears the records and sets up the error-code FIFO (once, from link_state_init).
void vehicle_state_init();
// Staleness counters (seconds without a system status / a state of charge of pack 1..3): the
// supervisor adds a second (fetch-add), the handler resets one when its frame arrives (store 0).
extern std::atomic<uint32_t> sys_status_count;
extern std::atomic<uint32_t> bms_status_count[3];
// The lock of the motor and battery records. The handler holds it while it writes fields of a
// record and resets their staleness counter; the supervisor holds it while it ages the records,
// and it alone clears them (clear_mc_info_t and clear_battery_info_t take the lock as well). So
// a clear is never interleaved with a write: a frame taken in before the supervisor's pass resets
// its counter first, a frame taken in after it writes into the cleared record. A leaf lock:
// nothing else is taken, logged or sent while it is held.
class RecordLock {
 public:
  RecordLock();
  ~RecordLock();
  RecordLock(const RecordLock&) = delete;
  RecordLock& operator=(const RecordLock&) = delete;
};
// The clears themselves, for a holder of RecordLock.
void clear_motor_record();
void clear_battery_record();
// Consistent copies of the records, taken under RecordLock (for readers on other threads).
void motor_record_copy(mc_info_t* out);
void battery_record_copy(battery_info_t* out);
// Pack index 0..2 for a battery source address, or -1.
int32_t pack_index(uint8_t src);

// ---- dispatch ----
// The frame handlers of the dispatch table (the table itself, handle_item, is the composition
// root's): each takes a frame whose length field agrees with its length.
int32_t forward_to_app(const uint8_t* frame, int32_t len);
int32_t handle_battery_soc(const uint8_t* frame, int32_t len);
int32_t handle_bootVersion(const uint8_t* frame, int32_t len);
int32_t handle_capture_to_box(const uint8_t* frame, int32_t len);
int32_t handle_cmd_acc_io_status(const uint8_t* frame, int32_t len);
int32_t handle_cmd_battery_charging(const uint8_t* frame, int32_t len);
int32_t handle_cmd_battery_voltage(const uint8_t* frame, int32_t len);
int32_t handle_cmd_ble_app_version(const uint8_t* frame, int32_t len);
int32_t handle_cmd_ble_connect(const uint8_t* frame, int32_t len);
int32_t handle_cmd_ble_eeprom(const uint8_t* frame, int32_t len);
int32_t handle_cmd_ble_mac(const uint8_t* frame, int32_t len);
int32_t handle_cmd_ble_name(const uint8_t* frame, int32_t len);
int32_t handle_cmd_gd_app_version(const uint8_t* frame, int32_t len);
int32_t handle_cmd_gd_boot_version(const uint8_t* frame, int32_t len);
int32_t handle_cmd_motor_light(const uint8_t* frame, int32_t len);
int32_t handle_cmd_motor_lock(const uint8_t* frame, int32_t len);
int32_t handle_disp_status(const uint8_t* frame, int32_t len);
int32_t handle_display_skip_password(const uint8_t* frame, int32_t len);
int32_t handle_error(const uint8_t* frame, int32_t len);
int32_t handle_human_pwr(const uint8_t* frame, int32_t len);
int32_t handle_ignored(const uint8_t* frame, int32_t len);
int32_t handle_main_battery_charging(const uint8_t* frame, int32_t len);
int32_t handle_motor_pwr_out(const uint8_t* frame, int32_t len);
int32_t handle_odo(const uint8_t* frame, int32_t len);
int32_t handle_odoRange(const uint8_t* frame, int32_t len);
int32_t handle_serialnumber(const uint8_t* frame, int32_t len);
int32_t handle_softWareVersion(const uint8_t* frame, int32_t len);
int32_t handle_supportLevel(const uint8_t* frame, int32_t len);
int32_t handle_sys_status(const uint8_t* frame, int32_t len);
template <int Field>
int32_t handle_battery_value(const uint8_t* frame, int32_t len);

// ---- polling ----
constexpr int32_t kPollEntries = 78;
struct PollEntry {
  uint8_t dst;
  uint16_t msg_id;
  uint8_t len;
};
extern const PollEntry ebike_send[kPollEntries];
// Builds the frame of poll entry i (with its broadcast payload) into out (at least 16 bytes);
// returns its length.
int32_t build_poll_frame(int32_t i, uint8_t* out);
void* communication_with_gd32_loop(void* arg);
// Starts a new poller; an older one ends at its next step.
void start_poller();
// Tells the running poller to end at its next step.
void stop_poller();

// ---- modes ----
int32_t handle_cmd_test_mode(const uint8_t* frame, int32_t len);
int32_t handle_factory_mode(const uint8_t* frame, int32_t len);
int32_t handle_slave_master_mode(const uint8_t* frame, int32_t len);
// How many events of each type (0..15) check_sys_status has posted (diagnostics).
uint32_t events_posted(int32_t type);

}  // namespace buslink

// The battery queries of each pack (the slot to fill; 1 when an answer was copied, else 0).
#define BUSLINK_BATTERY_QUERY_DECLS(N)                          \
  int32_t get_Battery##N##Manufacturer_info(uint8_t* out);      \
  int32_t get_Battery##N##Model_info(uint8_t* out);             \
  int32_t get_Battery##N##ManufactureDate_info(uint8_t* out);   \
  int32_t get_Battery##N##SN_info(uint8_t* out);                \
  int32_t get_Battery##N##Protocol_info(uint8_t* out);          \
  int32_t get_Battery##N##SW_Version_info(uint8_t* out);        \
  int32_t get_Battery##N##HW_Version_info(uint8_t* out);        \
  int32_t get_Battery##N##Health_info(uint8_t* out);            \
  int32_t get_Battery##N##Full_Capacity_info(uint8_t* out);     \
  int32_t get_Battery##N##CapacityLeft_info(uint8_t* out);      \
  int32_t get_Battery##N##Cycle_Count_info(uint8_t* out);       \
  int32_t get_Battery##N##Last_Charged_info(uint8_t* out);      \
  int32_t get_Battery##N##SOC_info(uint8_t* out);               \
  int32_t get_Battery##N##Voltage_info(uint8_t* out);           \
  int32_t get_Battery##N##Current_info(uint8_t* out);           \
  int32_t get_Battery##N##Temperature_info(uint8_t* out);
extern "C" {
BUSLINK_BATTERY_QUERY_DECLS(1)
BUSLINK_BATTERY_QUERY_DECLS(2)
BUSLINK_BATTERY_QUERY_DECLS(3)
}
#undef BUSLINK_BATTERY_QUERY_DECLS

extern "C" {
// Opens the controller UART and starts its reader, handler and poller (start-up sequence).
int32_t init_lock_usart(void);
// The controller link's pass of the supervisor loop: the system-status events.
int32_t check_sys_status(void);
}
