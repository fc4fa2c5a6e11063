// The polling cycle of the controller link (78 requests and broadcasts, 300 ms apart) and the
// component queries with their answer layouts.
#include <atomic>
#include <cstring>

#include "ble/ble.h"
#include "buslink/buslink.h"
#include "state/state.h"
#include "cellular/cellular.h"
#include "gnss/gnss.h"
#include "platform/platform.h"
#include "core/core.h"

using namespace iot_link;  // the link layer's frame and UART link

namespace buslink {

namespace {
constexpr uint8_t M = TOREL_ADDR_MOTOR;
constexpr uint8_t P1 = TOREL_ADDR_BMS1;
constexpr uint8_t P2 = TOREL_ADDR_BMS2;
constexpr uint8_t P3 = TOREL_ADDR_BMS3;
constexpr uint8_t BC = TOREL_ADDR_BROADCAST;
}  // namespace

// Each group: its own requests, then the three box broadcasts, then the light and lock reads.
#define POLL_B {BC, 0xF40B, 1}, {BC, 0xF435, 2}, {BC, 0xF409, 2}
#define POLL_L {M, 0x0119, 0}, {M, 0x011A, 0}
// Nine groups of eight rows and the F106 group of six make the 78 entries. At 300 ms spacing a
// pass takes at least 23.4 s, while the broadcasts and the light and lock reads come round about
// every 2.4 s. The last number of a row is its payload length. Rows missing against kPollEntries
// would be zero-filled and still be sent, so the count has to follow the table.
const PollEntry ebike_send[kPollEntries] = {
    {M, 0x010D, 0}, {M, 0x1002, 0}, {M, 0x0117, 0}, POLL_B, POLL_L,
    {M, 0x0711, 0}, {M, 0x0710, 0}, {M, 0x0120, 0}, POLL_B, POLL_L,
    {M, 0xF106, 0}, POLL_B, POLL_L,
    {P1, 0xF504, 0}, {P1, 0xF505, 0}, {P1, 0xF506, 0}, POLL_B, POLL_L,
    {P1, 0xF507, 0}, {P1, 0xF508, 0}, {P1, 0xF523, 0}, POLL_B, POLL_L,
    {P1, 0x1002, 0}, {P2, 0xF507, 0}, {P2, 0xF504, 0}, POLL_B, POLL_L,
    {P2, 0xF505, 0}, {P2, 0xF506, 0}, {P2, 0xF508, 0}, POLL_B, POLL_L,
    {P2, 0xF523, 0}, {P2, 0x1002, 0}, {P3, 0xF507, 0}, POLL_B, POLL_L,
    {P3, 0xF504, 0}, {P3, 0xF505, 0}, {P3, 0xF506, 0}, POLL_B, POLL_L,
    {P3, 0xF508, 0}, {P3, 0xF523, 0}, {P3, 0x1002, 0}, POLL_B, POLL_L,
};
#undef POLL_B
#undef POLL_L

namespace {

constexpr uint32_t kPollSpacingMs = 300;
constexpr uint32_t kPausedMs = 1000;

// Number of the poller allowed to run. Starting and stopping both raise it, so a loop holding an
// older number ends by itself at its next check, and nobody has to join its thread.
std::atomic<uint32_t> poller_generation{0};
thread_type communication_with_gd32_thread = nullptr;

// Remembered versions of the controller MCU and the BLE MCU.
uint8_t gd_version[4] = {0xFF, 0xFF, 0xFF, 0xFF};
// All-ones until the first successful query, so a failure before that returns the same bytes as
// one in low power.
uint8_t ble_version[4] = {0xFF, 0xFF, 0xFF, 0xFF};

bool poller_current(uint32_t generation) { return generation == poller_generation.load(); }

// One pass over the cycle; false when this poller is to end.
bool ebike_send_task(uint32_t generation) {
  for (int32_t i = 0; i < kPollEntries; i++) {
    // Checked before each frame, so a retired poller ends within about one sleep instead of
    // finishing the pass.
    if (!poller_current(generation)) return false;
    const uint8_t mode = get_communication_mode();
    // Modes other than 0 and 3 silence the cycle. Returning true keeps the thread alive, and the
    // next pass starts again at entry 0, not where this one broke off.
    if (mode != 0 && mode != 3) {
      plat_sleep_ms(kPausedMs);
      return true;
    }
    // The longest polled frame is 12 bytes: 10 of overhead and a two-byte payload.
    uint8_t frame[16];
    const int32_t total = build_poll_frame(i, frame);
    dev_send_to_GD32(frame, total);
    plat_sleep_ms(kPollSpacingMs);
  }
  return true;
}

// How a query copies the answer's payload into its slot.
enum Copy { kWhole, kByte0, kU16 };

// Copies the payload of answer as told; false when the answer has no payload.
bool copy_answer(const uint8_t* answer, int32_t got, Copy how, uint8_t* out, int32_t size) {
  if (got < kFrameMin) return false;
  const int32_t n = iot_core::load_le16(answer + 5);
  const int32_t avail = got - kFrameOverhead;  // payload bytes the copied frame really holds
  const int32_t have = n < avail ? n : avail;
  if (have <= 0) return false;
  const uint8_t* p = answer + 7;
  switch (how) {
    case kWhole:
      memcpy(out, p, size_t(have < size ? have : size));
      break;
    case kByte0:
      out[0] = p[0];
      break;
    case kU16:
      out[0] = p[0];
      out[1] = have > 1 ? p[1] : 0;
      break;
  }
  return true;
}

// The shape shared by request_lock_com and request_mcu_data, so that query() can serve both
// routes.
typedef int32_t (*request_fn)(uint16_t, const uint8_t*, int32_t, int32_t, uint8_t*);

// A read request to dst, attempts times with the given wait; the answer copied into out.
int32_t query(uint8_t dst, uint16_t id, int32_t attempts, int32_t wait_s, Copy how, uint8_t* out,
              int32_t size, request_fn request = request_lock_com) {
  if (!out) return 0;
  uint8_t frame[kFrameMin];
  build_frame(frame, sizeof frame, dst, TOREL_ADDR_IOT, id, nullptr, 0);
  // Silence, a foreign id and an empty payload each use up one attempt. On failure out is
  // untouched, so callers that ignore the result see whatever they put there before.
  for (int32_t attempt = 0; attempt < attempts; attempt++) {
    uint8_t answer[kRespBuf];
    memset(answer, 0, sizeof answer);
    const int32_t got = request(id, frame, kFrameMin, wait_s, answer);
    if (got <= 0) {
      mlog(1, "not response \r");
      continue;
    }
    if (frame_id(answer) != id) continue;
    if (copy_answer(answer, got, how, out, size)) return 1;
  }
  return 0;
}

// The MCU version queries: remembered on success; on failure the remembered version, or
// all-ones while the box is in low power.
int32_t mcu_version(uint8_t dst, uint16_t id, int32_t wait_s, request_fn request,
                    uint8_t* remembered, uint8_t* out) {
  if (!out) return 0;
  // Preset so that a short answer ends in 0xFF: a two-byte version 01 02 is remembered as 01 02 FF
  // FF.
  uint8_t got[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  if (query(dst, id, 10, wait_s, kWhole, got, 4, request)) {
    memcpy(remembered, got, 4);
    memcpy(out, got, 4);
    return 1;
  }
  // out is filled on failure too; only the return value tells a fresh version from a substituted
  // one.
  if (get_lowPower_status() == 1)
    memset(out, 0xFF, 4);
  else
    memcpy(out, remembered, 4);
  return 0;
}

// The 16 battery queries, in the order of the battery answer.
struct BatteryQuery {
  uint16_t id;
  Copy how;
  // Offset in the combined battery answer. It is unused when a single value is queried, which goes
  // to the start of the caller's buffer.
  uint8_t slot;
  uint8_t size;
};
// The slots follow each other without gaps from 7 to 83 (7+10=17, 17+10=27, 27+4=31 and so on).
// The row index is also the query number used by BATTERY_QUERIES, so moving a row changes what
// those getters return.
constexpr BatteryQuery kBatteryQueries[16] = {
    {0xF500, kWhole, 7, 10},  {0xF501, kWhole, 17, 10}, {0xF502, kWhole, 27, 4},
    {0x0004, kWhole, 31, 24}, {0x0006, kWhole, 55, 4},  {0x0002, kWhole, 59, 4},
    {0x0005, kWhole, 63, 4},  {0xF50E, kByte0, 67, 1},  {0xF509, kU16, 68, 2},
    {0xF508, kU16, 70, 2},    {0xF50A, kU16, 72, 2},    {0xF50B, kU16, 74, 2},
    {0xF507, kU16, 76, 2},    {0xF505, kU16, 78, 2},    {0xF506, kU16, 80, 2},
    {0xF504, kU16, 82, 2},
};
// Tests the end of the last row only; after resizing a row, the slots behind it have to be shifted
// by hand.
static_assert(kBatteryQueries[15].slot + kBatteryQueries[15].size == 84, "battery answer");

constexpr uint8_t kPackAddress[3] = {TOREL_ADDR_BMS1, TOREL_ADDR_BMS2, TOREL_ADDR_BMS3};

// Neither index is checked: pack must be 0 to 2 and q 0 to 15. For kByte0 and kU16 rows the copy
// ignores size and writes one or two bytes.
int32_t battery_query(int32_t pack, int32_t q, uint8_t* out) {
  const BatteryQuery& bq = kBatteryQueries[q];
  return query(kPackAddress[pack], bq.id, 3, 2, bq.how, out, bq.size);
}

// Single failures are not reported: the result is 1 and an unanswered slot keeps the caller's
// bytes. Bytes 0 to 6 are never written, and out must hold 84. If every wait runs out, the call
// takes 16 x 3 x 2 s = 96 s.
int32_t battery_response(int32_t pack, uint8_t* out) {
  if (!out) return 0;
  for (int32_t q = 0; q < 16; q++) battery_query(pack, q, out + kBatteryQueries[q].slot);
  return 1;
}

}  // namespace

int32_t build_poll_frame(int32_t i, uint8_t* out) {
  const PollEntry& e = ebike_send[i];
  uint8_t payload[2] = {0, 0};
  if (e.msg_id == 0xF40B) {
    payload[0] = iot_cellular::read_radio(false).csq;
  } else if (e.msg_id == 0xF435 || e.msg_id == 0xF409) {
    const gnss::Position pos = gnss::read_position();  // a missing position reads as zeros
    const iot_gps_info_t& gps = pos.info;
    if (e.msg_id == 0xF435) {
      payload[0] = pos.fix ? 1 : 0;
    } else {
      iot_core::store_le16(payload, uint16_t(gps.snr_sum));
    }
  }
  return build_frame(out, 16, e.dst, TOREL_ADDR_IOT, e.msg_id, payload, e.len);
}

void* communication_with_gd32_loop(void* arg) {
  Thread_set_name("ctl-poller");
  // The number travels inside the pointer itself, so there is nothing to allocate or free.
  const uint32_t generation = uint32_t(reinterpret_cast<uintptr_t>(arg));
  mlog(1, "communication_with_gd32_loop \r");
  while (ebike_send_task(generation)) {
  }
  return nullptr;
}

void start_poller() {
  // fetch_add returns the old value, hence the + 1: from 4 the new poller gets 5, and one still
  // running with 4 retires at its next check.
  const uint32_t generation = poller_generation.fetch_add(1) + 1;
  communication_with_gd32_thread =
      Thread_start(communication_with_gd32_loop, reinterpret_cast<void*>(uintptr_t(generation)));
}

// Only signals and does not wait: a poller already past its check may still send one frame.
void stop_poller() { poller_generation.fetch_add(1); }

}  // namespace buslink

using namespace buslink;

// N is the pack number in the function name and P the index into kPackAddress, one lower. The
// literal in each line is the row of kBatteryQueries, and o must hold that row's size.
#define BATTERY_QUERIES(N, P)                                                                     \
  int32_t get_Battery##N##Manufacturer_info(uint8_t* o) { return battery_query(P, 0, o); }        \
  int32_t get_Battery##N##Model_info(uint8_t* o) { return battery_query(P, 1, o); }               \
  int32_t get_Battery##N##ManufactureDate_info(uint8_t* o) { return battery_query(P, 2, o); }     \
  int32_t get_Battery##N##SN_info(uint8_t* o) { return battery_query(P, 3, o); }                  \
  int32_t get_Battery##N##Protocol_info(uint8_t* o) { return battery_query(P, 4, o); }            \
  int32_t get_Battery##N##SW_Version_info(uint8_t* o) { return battery_query(P, 5, o); }          \
  int32_t get_Battery##N##HW_Version_info(uint8_t* o) { return battery_query(P, 6, o); }          \
  int32_t get_Battery##N##Health_info(uint8_t* o) { return battery_query(P, 7, o); }              \
  int32_t get_Battery##N##Full_Capacity_info(uint8_t* o) { return battery_query(P, 8, o); }       \
  int32_t get_Battery##N##CapacityLeft_info(uint8_t* o) { return battery_query(P, 9, o); }        \
  int32_t get_Battery##N##Cycle_Count_info(uint8_t* o) { return battery_query(P, 10, o); }        \
  int32_t get_Battery##N##Last_Charged_info(uint8_t* o) { return battery_query(P, 11, o); }       \
  int32_t get_Battery##N##SOC_info(uint8_t* o) { return battery_query(P, 12, o); }                \
  int32_t get_Battery##N##Voltage_info(uint8_t* o) { return battery_query(P, 13, o); }            \
  int32_t get_Battery##N##Current_info(uint8_t* o) { return battery_query(P, 14, o); }            \
  int32_t get_Battery##N##Temperature_info(uint8_t* o) { return battery_query(P, 15, o); }

extern "C" {

int32_t get_display_software_version(uint8_t* out) {
  return query(TOREL_ADDR_HMI, 0x0002, 3, 1, kWhole, out, 4);
}
int32_t get_display_model(uint8_t* out) { return query(TOREL_ADDR_HMI, 0xF41B, 3, 1, kWhole, out, 20); }
int32_t get_display_branch(uint8_t* out) { return query(TOREL_ADDR_HMI, 0xF41C, 3, 1, kWhole, out, 30); }
int32_t get_motor_software_version(uint8_t* out) {
  return query(TOREL_ADDR_MOTOR, 0x0002, 3, 1, kWhole, out, 4);
}
int32_t get_motor_boot_version(uint8_t* out) {
  return query(TOREL_ADDR_MOTOR, 0x0003, 3, 1, kWhole, out, 4);
}
int32_t get_motor_sn(uint8_t* out) { return query(TOREL_ADDR_MOTOR, 0x0004, 3, 1, kWhole, out, 24); }
int32_t get_motor_model(uint8_t* out) { return query(TOREL_ADDR_MOTOR, 0xF41B, 3, 1, kWhole, out, 20); }
int32_t get_motor_branch(uint8_t* out) { return query(TOREL_ADDR_MOTOR, 0xF41C, 3, 1, kWhole, out, 30); }

int32_t get_gd_software_version(uint8_t* out) {
  return mcu_version(TOREL_ADDR_GD32, 0xF40D, 1, request_lock_com, gd_version, out);
}
// Same fallback rules as the controller version, but asked through request_mcu_data and with a
// wait of 2 instead of 1.
int32_t get_ble_software_version(uint8_t* out) {
  return mcu_version(TOREL_ADDR_BLE, 0xF413, 2, request_mcu_data, ble_version, out);
}

BATTERY_QUERIES(1, 0)
BATTERY_QUERIES(2, 1)
BATTERY_QUERIES(3, 2)

int32_t get_battery1_response_info(uint8_t* out) { return battery_response(0, out); }
int32_t get_battery2_response_info(uint8_t* out) { return battery_response(1, out); }
int32_t get_battery3_response_info(uint8_t* out) { return battery_response(2, out); }

// Fills 54 bytes: software version at 0, model at 4, branch at 24. The queries' results are
// dropped, so a part without an answer keeps the caller's bytes, is dumped all the same, and the
// call still returns 1.
int32_t get_extra_display_info_t(uint8_t* out) {
  if (!out) return 0;
  get_display_software_version(out);
  dump_frame("--->>> soft_recv <<<---", out, 4);
  get_display_model(out + 4);
  dump_frame("--->>> model_recv <<<---", out + 4, 20);
  get_display_branch(out + 24);
  dump_frame("--->>> branch_recv <<<---", out + 24, 30);
  return 1;
}

// Writes from offset 23 to 104, so out must hold 105 bytes; the first 23 are left to the caller.
// As with the display, parts without an answer stay unchanged and the result is still 1.
int32_t get_extra_motor_info_t(uint8_t* out) {
  if (!out) return 0;
  get_motor_sn(out + 23);
  dump_frame("--->>> sn_recv <<<---", out + 23, 24);
  get_motor_software_version(out + 47);
  dump_frame("--->>> mc_soft_recv <<<---", out + 47, 4);
  get_motor_boot_version(out + 51);
  dump_frame("--->>> boot_recv <<<---", out + 51, 4);
  get_motor_model(out + 55);
  dump_frame("--->>> model_recv <<<---", out + 55, 20);
  get_motor_branch(out + 75);
  dump_frame("--->>> branch_recv <<<---", out + 75, 30);
  return 1;
}

// Returns 1 even when the four bytes are the remembered version or all-ones, unlike
// get_gd_software_version.
int32_t get_extra_gd_info_t(uint8_t* out) {
  if (!out) return 0;
  get_gd_software_version(out);
  dump_frame("--->>> gd_software_version <<<---", out, 4);
  return 1;
}

int32_t get_extra_ble_info_t(uint8_t* out) {
  if (!out) return 0;
  get_ble_software_version(out);
  dump_frame("--->>> ble_software_version <<<---", out, 4);
  return 1;
}

}  // extern "C"
