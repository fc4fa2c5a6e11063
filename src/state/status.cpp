// The box-wide status: the two status bytes of the bike, changed bit by bit atomically by the
// controller link's handler and by the setters of other threads; the communication mode, stored
// atomically, its writers serialised by a lock; and the low-power flag.
#include <atomic>

#include "core/core.h"
#include "state/state.h"

namespace iot_state {
namespace {

uint8_t Bits_Field8 = 0;
uint8_t bike_status2 = 0;

std::atomic<uint8_t> communication_mode_flag{0};
mutex_type communication_mode_mutex = nullptr;

std::atomic<uint8_t> lowpower_flag{0};

uint8_t load8(const uint8_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }

void set_bit(uint8_t* byte, int bit, bool on) {
  const uint8_t mask = uint8_t(1u << bit);
  if (on)
    __atomic_fetch_or(byte, mask, __ATOMIC_ACQ_REL);
  else
    __atomic_fetch_and(byte, uint8_t(~mask), __ATOMIC_ACQ_REL);
}

}  // namespace

void status1_set_bit(int bit, bool on) { set_bit(&Bits_Field8, bit, on); }

void communication_mode_init() {
  int32_t st = 0;
  if (!communication_mode_mutex) communication_mode_mutex = Thread_create_mutex(&st);
}

void set_lowpower_flag(uint8_t on) { lowpower_flag.store(on); }

}  // namespace iot_state

using namespace iot_state;

extern "C" {

uint8_t get_bike_status1(void) { return load8(&Bits_Field8); }
uint8_t get_bike_status2(void) { return load8(&bike_status2); }
uint8_t get_BikeOnStatus(void) { return load8(&Bits_Field8) & 0x01; }
uint8_t get_MotorLockStatus(void) { return (load8(&Bits_Field8) >> 1) & 0x01; }
uint8_t get_MotorLightStatus(void) { return (load8(&Bits_Field8) >> 3) & 0x01; }

void clear_Bits_motor(void) {
  __atomic_fetch_and(&Bits_Field8, uint8_t(~0x09u), __ATOMIC_ACQ_REL);
}

int32_t set_BackUpBattery_Charge_status(int32_t v) {
  set_bit(&Bits_Field8, 5, (v & 1) != 0);
  return v;
}

int32_t set_stolen_switch(int32_t v) {
  set_bit(&bike_status2, 0, (v & 1) != 0);
  return v;
}

int32_t set_LowPowerStatus(int32_t v) {
  set_bit(&bike_status2, 1, (v & 1) != 0);
  return v;
}

uint8_t get_communication_mode(void) { return communication_mode_flag.load(); }

int32_t set_communication_mode(uint8_t mode) {
  if (communication_mode_mutex) Thread_lock_mutex(communication_mode_mutex);
  communication_mode_flag.store(mode);
  if (communication_mode_mutex) Thread_unlock_mutex(communication_mode_mutex);
  return 1;
}

int32_t get_lowPower_status(void) { return lowpower_flag.load(); }

}  // extern "C"
