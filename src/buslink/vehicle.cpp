// The box's picture of the bike: the motor record, the battery record, the error-code FIFO and
// the staleness counters (the two status bytes are the box-wide status's, state/). The records
// are written by the link's handler thread and cleared by the supervisor, both under RecordLock.
#include <cstddef>
#include <cstring>

#include "buslink/buslink.h"

// These checks stop the build if the record's layout shifts. The offsets leave no gaps: motor_sn
// starts at 23 and motor_sw_version at 47, so the serial number has 24 bytes.
static_assert(sizeof(mc_info_t) == 105, "motor record");
static_assert(offsetof(mc_info_t, odometer) == 0, "motor record");
static_assert(offsetof(mc_info_t, remaining_range) == 4, "motor record");
static_assert(offsetof(mc_info_t, motor_error) == 6, "motor record");
static_assert(offsetof(mc_info_t, motor_power) == 10, "motor record");
static_assert(offsetof(mc_info_t, human_power) == 12, "motor record");
static_assert(offsetof(mc_info_t, disp_status_bits) == 14, "motor record");
static_assert(offsetof(mc_info_t, disp_status) == 16, "motor record");
static_assert(offsetof(mc_info_t, support_level) == 17, "motor record");
static_assert(offsetof(mc_info_t, reserved) == 18, "motor record");
static_assert(offsetof(mc_info_t, bits_field8) == 22, "motor record");
static_assert(offsetof(mc_info_t, motor_sn) == 23, "motor record");
static_assert(offsetof(mc_info_t, motor_sw_version) == 47, "motor record");
static_assert(offsetof(mc_info_t, motor_boot_version) == 51, "motor record");
static_assert(offsetof(mc_info_t, motor_model) == 55, "motor record");
static_assert(offsetof(mc_info_t, motor_branch) == 75, "motor record");

// The per-pack fields hold three entries each, packed without padding: temperature runs from 25 to
// 31, three two-byte values, and address from 40 to 43, three single bytes.
static_assert(sizeof(battery_info_t) == 43, "battery record");
static_assert(offsetof(battery_info_t, battery_count) == 0, "battery record");
static_assert(offsetof(battery_info_t, present) == 1, "battery record");
static_assert(offsetof(battery_info_t, error_code) == 4, "battery record");
static_assert(offsetof(battery_info_t, soc) == 10, "battery record");
static_assert(offsetof(battery_info_t, voltage) == 13, "battery record");
static_assert(offsetof(battery_info_t, current) == 19, "battery record");
static_assert(offsetof(battery_info_t, temperature) == 25, "battery record");
static_assert(offsetof(battery_info_t, capacity_left) == 31, "battery record");
static_assert(offsetof(battery_info_t, charging) == 37, "battery record");
static_assert(offsetof(battery_info_t, address) == 40, "battery record");

namespace buslink {

std::atomic<uint32_t> sys_status_count{0};
std::atomic<uint32_t> bms_status_count[3] = {{0}, {0}, {0}};

namespace {
mc_info_t mc_info;
battery_info_t battery_info;
ring_fifo_t error_fifo;
uint8_t error_msg[32];
}  // namespace

namespace {
// Created by its first user, whichever thread that is (the supervisor may age the records before
// the link starts).
mutex_type record_mutex() {
  // The language runs a static local's initialiser once even when threads race here, so all
  // callers share one mutex.
  static const mutex_type m = [] {
    int32_t st = 0;
    return Thread_create_mutex(&st);
  }();
  return m;
}
}  // namespace

RecordLock::RecordLock() {
  if (record_mutex()) Thread_lock_mutex(record_mutex());
}

RecordLock::~RecordLock() {
  if (record_mutex()) Thread_unlock_mutex(record_mutex());
}

// Takes no lock itself: the caller must hold a RecordLock, as clear_mc_info_t does.
void clear_motor_record() { memset(&mc_info, 0xFF, sizeof mc_info); }

void clear_battery_record() {
  // The pack addresses outlive a clear, so they are saved before the fill overwrites them. The
  // caller holds the RecordLock.
  const uint8_t address[3] = {battery_info.address[0], battery_info.address[1],
                              battery_info.address[2]};
  memset(&battery_info, 0xFF, sizeof battery_info);
  // Must follow the fill, which would leave 0xFFFF in each temperature instead of 0x00FF.
  for (int i = 0; i < 3; i++) battery_info.temperature[i] = 0x00FF;
  memcpy(battery_info.address, address, sizeof address);
}

// Copies under the lock, so the caller gets a consistent snapshot to read at leisure afterwards.
void motor_record_copy(mc_info_t* out) {
  if (!out) return;
  RecordLock hold;
  memcpy(out, &mc_info, sizeof mc_info);
}

void battery_record_copy(battery_info_t* out) {
  if (!out) return;
  RecordLock hold;
  memcpy(out, &battery_info, sizeof battery_info);
}

// Must run before the first errorCode_push or errorCode_read, which need the FIFO set up. Both
// clears take the RecordLock themselves.
void vehicle_state_init() {
  clear_battery_info_t();
  clear_mc_info_t();
  ring_fifo_init(&error_fifo, error_msg, sizeof error_msg);
}

// Maps a sender address to a pack's array index; any other sender gives -1, which must be ruled
// out before indexing.
int32_t pack_index(uint8_t src) {
  switch (src) {
    case TOREL_ADDR_BMS1: return 0;
    case TOREL_ADDR_BMS2: return 1;
    case TOREL_ADDR_BMS3: return 2;
    default: return -1;
  }
}

}  // namespace buslink

using namespace buslink;

extern "C" {

// Gives the live record, not a copy, and takes no lock: hold a RecordLock while using the pointer,
// or call motor_record_copy.
mc_info_t* motor_info_get_protocol(void) { return &mc_info; }
battery_info_t* battery_info_get_protocol(void) { return &battery_info; }

void clear_mc_info_t(void) {
  RecordLock hold;
  clear_motor_record();
}

void clear_battery_info_t(void) {
  RecordLock hold;
  clear_battery_record();
}

void errorCode_push(uint16_t code) {
  // A code goes in whole or not at all.
  if (get_ring_fifo_RemainingSize(&error_fifo) < 2) return;
  // Low byte first, the order errorCode_read relies on: 0x1234 is queued as 0x34, 0x12.
  ring_fifo_push(&error_fifo, uint8_t(code & 0xFF));
  ring_fifo_push(&error_fifo, uint8_t(code >> 8));
}

// The return value is 0 on every path; the result is in *out, where 0 stands for no code waiting.
// A null out removes nothing from the FIFO.
int32_t errorCode_read(uint16_t* out) {
  if (!out) return 0;
  // Popping a lone byte would pair the halves of later codes wrongly.
  if (get_ring_fifo_size(&error_fifo) < 2) {
    *out = 0;
    return 0;
  }
  uint8_t lo = 0, hi = 0;
  ring_fifo_pop(&error_fifo, &lo);
  ring_fifo_pop(&error_fifo, &hi);
  *out = uint16_t(lo | (hi << 8));
  return 0;
}

// Counts bytes, not codes: three queued codes give 6.
uint32_t errorCode_count_read(void) { return get_ring_fifo_size(&error_fifo); }
uint32_t error_fifo_RemainingCount_read(void) { return get_ring_fifo_RemainingSize(&error_fifo); }

}  // extern "C"
