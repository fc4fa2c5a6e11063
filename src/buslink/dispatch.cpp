// Dispatch of every valid frame of the controller link by message id (handle_item), the handlers
// that keep the vehicle records, the answer captures, and the forwarding between the bike's bus,
// the controller MCU, the BLE MCU and the phone app.
#include <cstring>

#include "ble/ble_link.h"
#include "buslink/buslink.h"
#include "factory/factory.h"

namespace buslink {
namespace {

// Each frame enters through dev_GD32_recv_handler, which looks its message id up in handle_item
// and runs the one matching handler. A handler reads the payload through a FrameView and then
// stores a value in the motor or battery record, hands the frame to a waiting requester through
// capture_answer, or rebuilds it for another node. Records are written only under RecordLock,
// which is released before a capture, a log line or a queue push. An empty frame asks for a value,
// so most handlers turn it away with kNoPayload, while the forwarding ones pass it on as a
// request. The dispatcher ignores what handlers return.
constexpr int32_t kNoPayload = -1;

inline FrameView view(const uint8_t* f, int32_t len) { return FrameView{f, len}; }
// An exact match: a broadcast does not count as addressed to the box.
inline bool to_box(const FrameView& v) { return v.dst() == TOREL_ADDR_IOT; }

// For ids that are known but need no action. The effect is the same as for an id missing from the
// table.
int32_t handle_ignored(const uint8_t*, int32_t) { return 0; }

// "payload, to box: capture"
int32_t handle_capture_to_box(const uint8_t* f, int32_t len) {
  const FrameView v = view(f, len);
  if (v.n() == 0) return kNoPayload;
  // capture_answer compares the id and the sender with the outstanding request itself, so a frame
  // nobody asked for passes through here without effect.
  if (to_box(v)) capture_answer(f, len);
  return 0;
}

// Copies min(n, size) payload bytes into a text field; the rest of the field becomes 0.
void store_text(uint8_t* field, int32_t size, const FrameView& v) {
  // The loop runs over the field, not the payload, so a shorter text also wipes what an earlier,
  // longer one left behind. With a 4-byte field, a 2-byte payload gives two characters and two
  // zeros; a 6-byte payload loses its last two bytes and leaves no terminating zero.
  for (int32_t i = 0; i < size; i++) field[i] = v.pb(i);
}

int32_t handle_softWareVersion(const uint8_t* f, int32_t len) {
  const FrameView v = view(f, len);
  if (v.n() == 0) return kNoPayload;
  if (!to_box(v)) return 0;
  // A version is either captured or stored, not both: while a request for it is outstanding the
  // frame belongs to the requester, and the motor record is updated only by a version that answers
  // no request.
  if (awaits_answer(f, len)) {
    capture_answer(f, len);
  } else if (v.src() == TOREL_ADDR_MOTOR) {
    RecordLock hold;
    motor_info_get_protocol()->motor_sw_version = v.pb32(0);
  }
  return 0;
}

int32_t handle_serialnumber(const uint8_t* f, int32_t len) {
  const FrameView v = view(f, len);
  if (v.n() == 0) return kNoPayload;
  if (!to_box(v)) return 0;
  if (v.src() == TOREL_ADDR_MOTOR) {
    // Unlike the software version, the motor's serial number is stored and also offered to the
    // requester. The lock ends with this block, before capture_answer, because nothing else may be
    // taken while it is held.
    RecordLock hold;
    mc_info_t* mc = motor_info_get_protocol();
    store_text(mc->motor_sn, sizeof mc->motor_sn, v);
  }
  capture_answer(f, len);
  return 0;
}

// Sends a frame of at most 22 payload bytes, built in the forwarding buffer.
int32_t forward_frame(int32_t (*send)(const uint8_t*, int32_t), uint8_t dst, uint8_t src,
                      uint16_t id, const uint8_t* payload, uint16_t n) {
  // Framing adds 10 bytes to the payload, so 22 payload bytes make a frame of 32. A longer payload
  // is dropped whole rather than cut.
  if (n > kForwardMaxPayload) return kNoPayload;  // does not fit the forwarding buffer: dropped
  uint8_t out[kForwardBuf];
  const int32_t total = build_frame(out, sizeof out, dst, src, id, payload, n);
  if (total == 0) return kNoPayload;
  // The sender's result is not looked at, so a return of 0 means the frame was built and handed
  // over, not that it was delivered.
  send(out, total);
  return 0;
}

// Requests for the controller MCU and their answers (0x0003, 0xF40D, 0xF40E).
int32_t forward_to_gd32(const uint8_t* f, int32_t len, bool boot_version) {
  const FrameView v = view(f, len);
  if (v.n() == 0) {
    // Only the boot version request (0x0003) must be addressed to the box; the other two ids are
    // forwarded whatever their destination.
    if (boot_version && !to_box(v)) return 0;
    // The request goes out with the asker's address as its source, so the controller MCU sees who
    // asked and not the box.
    return forward_frame(dev_send_to_GD32, TOREL_ADDR_GD32, v.src(), v.id(), nullptr, 0);
  }
  // A boot version sent to the tool address is treated like one sent to the box: it is offered to
  // the requester and goes no further.
  const bool captured_here = boot_version ? (v.dst() == TOREL_ADDR_IOT || v.dst() == TOREL_ADDR_TOOL)
                                          : to_box(v);
  if (captured_here) {
    capture_answer(f, len);
    return 0;
  }
  // reader_take_byte already routes frames for the phone app to the BLE link, so such an answer is
  // not passed to the controller MCU as well.
  if (boot_version && v.dst() == TOREL_ADDR_APP) return 0;
  // A frame with payload keeps its destination but takes the box as its source, the reverse of the
  // empty request above.
  return forward_frame(dev_send_to_GD32, v.dst(), TOREL_ADDR_IOT, v.id(), v.payload(), v.n());
}

int32_t handle_bootVersion(const uint8_t* f, int32_t len) { return forward_to_gd32(f, len, true); }
int32_t handle_cmd_gd_app_version(const uint8_t* f, int32_t len) {
  return forward_to_gd32(f, len, false);
}
int32_t handle_cmd_gd_boot_version(const uint8_t* f, int32_t len) {
  return forward_to_gd32(f, len, false);
}

// Requests for the BLE MCU, sent over the BLE UART with destination 0x07.
enum BleForward { kReadsOnly, kReadsAndWrites, kWritesOnly };

// The payload decides the direction: an empty frame is a read, one with payload a write, and kind
// says which of the two the id supports. The frame's own destination is not checked.
int32_t forward_to_ble(const uint8_t* f, int32_t len, BleForward kind) {
  const FrameView v = view(f, len);
  if (v.n() == 0) {
    if (kind == kWritesOnly) return kNoPayload;
    return forward_frame(dev_send_to_bluetooth, TOREL_ADDR_BLE, v.src(), v.id(), nullptr, 0);
  }
  switch (kind) {
    // For a read-only id, a frame that carries a value is accepted and ends here; it is neither
    // forwarded nor captured.
    case kReadsOnly:
      return 0;
    case kReadsAndWrites:
      // A write carries payload bytes 0-1 (12 bytes in all); a shorter one cannot be built.
      if (v.n() < 2) return kNoPayload;
      return forward_frame(dev_send_to_bluetooth, TOREL_ADDR_BLE, v.src(), v.id(), v.payload(), 2);
    case kWritesOnly:
      // The whole payload is passed on, such as a name of variable length, up to the 22 bytes
      // forward_frame accepts.
      return forward_frame(dev_send_to_bluetooth, TOREL_ADDR_BLE, v.src(), v.id(), v.payload(),
                           v.n());
  }
  // Each enumerator returns inside the switch, so this is reached only for a value outside the
  // enum.
  return 0;
}

int32_t handle_cmd_acc_io_status(const uint8_t* f, int32_t l) { return forward_to_ble(f, l, kReadsAndWrites); }
int32_t handle_cmd_battery_charging(const uint8_t* f, int32_t l) { return forward_to_ble(f, l, kReadsAndWrites); }
int32_t handle_cmd_ble_app_version(const uint8_t* f, int32_t l) { return forward_to_ble(f, l, kReadsOnly); }
int32_t handle_cmd_ble_mac(const uint8_t* f, int32_t l) { return forward_to_ble(f, l, kReadsOnly); }
int32_t handle_cmd_ble_connect(const uint8_t* f, int32_t l) { return forward_to_ble(f, l, kReadsOnly); }
int32_t handle_cmd_ble_eeprom(const uint8_t* f, int32_t l) { return forward_to_ble(f, l, kReadsOnly); }
int32_t handle_cmd_battery_voltage(const uint8_t* f, int32_t l) { return forward_to_ble(f, l, kReadsOnly); }
int32_t handle_cmd_ble_name(const uint8_t* f, int32_t l) { return forward_to_ble(f, l, kWritesOnly); }

// Gives the BLE post function the signature that forward_frame expects of its send argument.
int32_t post_app_frame(const uint8_t* out, int32_t total) { return post_BlePackageProtocol(out, total); }

// Frames for the phone app (0xF103, 0xF104): destination 0x04, source = the frame's destination.
int32_t forward_to_app(const uint8_t* f, int32_t len) {
  const FrameView v = view(f, len);
  if (v.n() == 0) return kNoPayload;
  return forward_frame(post_app_frame, TOREL_ADDR_APP, v.dst(), v.id(), v.payload(), v.n());
}

// Neither source nor destination is checked, so the record holds the value of the latest non-empty
// frame from any node. The support level and the two power handlers work the same way.
int32_t handle_odo(const uint8_t* f, int32_t len) {
  const FrameView v = view(f, len);
  if (v.n() == 0) return kNoPayload;
  RecordLock hold;
  motor_info_get_protocol()->odometer = v.pb32(0);
  return 0;
}

int32_t handle_supportLevel(const uint8_t* f, int32_t len) {
  const FrameView v = view(f, len);
  if (v.n() == 0) return kNoPayload;
  RecordLock hold;
  motor_info_get_protocol()->support_level = v.pb(0);
  return 0;
}

int32_t handle_odoRange(const uint8_t* f, int32_t len) {
  const FrameView v = view(f, len);
  if (v.n() == 0) return kNoPayload;
  RecordLock hold;
  mc_info_t* mc = motor_info_get_protocol();
  // One RecordLock covers both records, so the battery count cannot change between this test and
  // the write of the range. With no battery counted, 0xFFFF is stored whatever the frame says.
  if (battery_info_get_protocol()->battery_count == 0) {
    mc->remaining_range = 0xFFFF;
    return 0;
  }
  const uint32_t value = v.pb32(0);
  uint16_t q = uint16_t(value / 10000);
  // Rounds to the nearest whole number, halves upward: 125000 gives 12 with 0.5 left over and
  // becomes 13, while 124999 stays 12.
  if (double(value) / 10000.0 - double(q) >= 0.5) q = uint16_t(q + 1);
  mc->remaining_range = q;
  return 0;
}

int32_t handle_error(const uint8_t* f, int32_t len) {
  const FrameView v = view(f, len);
  if (v.n() == 0) return kNoPayload;
  const int32_t pack = pack_index(v.src());
  // Stays 0 when the sender is neither a pack nor the motor, so such a frame changes no record and
  // queues nothing.
  uint16_t code = 0;
  if (pack >= 0) {
    // A pack reports its error in one byte, the motor in two. A code of 0 is stored too, which
    // clears the error kept in the record.
    code = v.pb(0);
    RecordLock hold;
    battery_info_get_protocol()->error_code[pack] = code;
  } else if (v.src() == TOREL_ADDR_MOTOR) {
    code = v.pb16(0);
    RecordLock hold;
    motor_info_get_protocol()->motor_error = code;
  }
  // The FIFO must report at least 2 remaining, otherwise the code is left out of the queue and
  // kept only in the record. Repeats are not filtered: a node that sends the same error again
  // queues it again.
  if (code != 0 && error_fifo_RemainingCount_read() >= 2) errorCode_push(code);
  return 0;
}

int32_t handle_disp_status(const uint8_t* f, int32_t len) {
  const FrameView v = view(f, len);
  if (v.n() == 0) return kNoPayload;
  if (!to_box(v)) return 0;
  RecordLock hold;
  mc_info_t* mc = motor_info_get_protocol();
  // Packs the top two bits of payload bytes 2 and 3 into one 4-bit value, byte 2 in the upper
  // half. Bytes 0x80 and 0x40 give 2 and 1, so (2 << 2) | 1 = 9.
  mc->disp_status_bits = uint16_t(((v.pb(2) >> 6) << 2) | (v.pb(3) >> 6));
  mc->disp_status = v.pb(5);
  return 0;
}

int32_t handle_sys_status(const uint8_t* f, int32_t len) {
  const FrameView v = view(f, len);
  if (v.n() == 0) return kNoPayload;
  {
    // The reset and the bit under the records' lock: the supervisor's pass sees either both
    // (and clears nothing) or neither (and its clear comes before them).
    RecordLock hold;
    // Any non-empty system status resets the counter, whoever sent it and whatever value it
    // carries.
    sys_status_count.store(0);
    status1_set_bit(0, v.pb(0) != 0);
  }
  // get_ctrl_ecu_info sets the awaited value before it asks: 2 for power-on, 0 for power-off, 3
  // when nothing is awaited. While it waits for 2, a broadcast of 1 sets the power bit above but
  // does not end the wait. The lock is already released here.
  if (v.pb(0) == get_system_power() && v.dst() == TOREL_ADDR_BROADCAST) capture_answer(f, len);
  return 0;
}

int32_t handle_motor_pwr_out(const uint8_t* f, int32_t len) {
  const FrameView v = view(f, len);
  if (v.n() == 0) return kNoPayload;
  RecordLock hold;
  motor_info_get_protocol()->motor_power = v.pb16(0);
  return 0;
}

int32_t handle_human_pwr(const uint8_t* f, int32_t len) {
  const FrameView v = view(f, len);
  if (v.n() == 0) return kNoPayload;
  RecordLock hold;
  motor_info_get_protocol()->human_power = v.pb16(0);
  return 0;
}

int32_t handle_cmd_motor_lock(const uint8_t* f, int32_t len) {
  const FrameView v = view(f, len);
  if (v.n() == 0) return kNoPayload;
  // Set from every lock frame with payload, not just from answers to the box, so the bit follows
  // changes commanded by other nodes too. It is updated before the capture, so a woken requester
  // finds it current.
  status1_set_bit(1, (v.pb(0) & 1) != 0);
  capture_answer(f, len);
  return 0;
}

int32_t handle_cmd_motor_light(const uint8_t* f, int32_t len) {
  const FrameView v = view(f, len);
  if (v.n() == 0) return kNoPayload;
  status1_set_bit(3, (v.pb(0) & 1) != 0);
  // get_ctrl_light_info sends its request to the display, so only the display's frame can confirm
  // it; a light frame from another node still updates the status bit.
  if (v.src() == TOREL_ADDR_HMI) capture_answer(f, len);
  return 0;
}

// Keeps no state of its own: the frame only serves to confirm ctrl_display_skip_password_input,
// which likewise passes -1 for no status bit.
int32_t handle_display_skip_password(const uint8_t* f, int32_t len) {
  const FrameView v = view(f, len);
  if (v.n() == 0) return kNoPayload;
  if (v.src() == TOREL_ADDR_HMI) capture_answer(f, len);
  return 0;
}

// Battery values 0xF504, 0xF505, 0xF506, 0xF508: the pack's field, then capture to the box.
template <int Field>
int32_t handle_battery_value(const uint8_t* f, int32_t len) {
  const FrameView v = view(f, len);
  if (v.n() == 0) return kNoPayload;
  // Is -1 for a sender that is not a battery. Its value is then not stored, but the frame can
  // still be captured below.
  const int32_t pack = pack_index(v.src());
  if (pack >= 0) {
    RecordLock hold;
    battery_info_t* b = battery_info_get_protocol();
    const uint16_t value = v.pb16(0);
    // Field is fixed at compile time by the table entry, so four message ids share this body. The
    // number must match the id's row in handle_item; anything other than 0 to 2 lands in
    // capacity_left.
    switch (Field) {
      case 0: b->temperature[pack] = value; break;
      case 1: b->voltage[pack] = value; break;
      // The current is the one signed value of the four: 0xFFF6 is stored as -10.
      case 2: b->current[pack] = int16_t(value); break;
      default: b->capacity_left[pack] = value; break;
    }
  }
  if (to_box(v)) capture_answer(f, len);
  return 0;
}

int32_t handle_battery_soc(const uint8_t* f, int32_t len) {
  const FrameView v = view(f, len);
  if (v.n() == 0) return kNoPayload;
  const int32_t pack = pack_index(v.src());
  if (pack >= 0) {
    {
      RecordLock hold;
      battery_info_t* b = battery_info_get_protocol();
      b->soc[pack] = v.pb(0);
      b->address[pack] = v.src();
      // Among these handlers, only a state of charge marks a pack as present and resets its
      // staleness counter. A pack that sends just voltage or temperature therefore still ages. The
      // values and the reset share one lock, so the supervisor cannot clear the record between
      // them.
      b->present[pack] = 1;
      bms_status_count[pack].store(0);
    }
    static const char* const kLines[3] = {"## battery_info.BatterySoC = %d \r\n",
                                          "## battery_info.Battery2SoC = %d \r\n",
                                          "## battery_info.Battery3SoC = %d \r\n"};
    // Logged after the lock's block has closed, since nothing may be logged while RecordLock is
    // held. pack is 0 to 2 here, which keeps the index inside kLines.
    mlog(1, kLines[pack], v.pb(0));
  }
  if (to_box(v)) capture_answer(f, len);
  return 0;
}

int32_t handle_main_battery_charging(const uint8_t* f, int32_t len) {
  const FrameView v = view(f, len);
  if (v.n() == 0) return kNoPayload;
  // Payload bits 0 and 1 become status bits 6 and 7: 0x02 clears bit 6 and sets bit 7. This
  // happens for any sender, while the charging field is written only for a known pack.
  status1_set_bit(6, (v.pb(0) & 0x01) != 0);
  status1_set_bit(7, (v.pb(0) & 0x02) != 0);
  const int32_t pack = pack_index(v.src());
  if (pack >= 0) {
    RecordLock hold;
    battery_info_get_protocol()->charging[pack] = v.pb(0);
  }
  return 0;
}

}  // namespace

// The search takes the first row with a matching id, so a second row for the same id would never
// run; the order is otherwise free. kHandleItems must equal the number of rows: spare ones would
// hold id 0 and a null handler, and a frame with id 0 would call it.
const handle_item_t handle_item[kHandleItems] = {
    {0x0001, handle_ignored},                          // handle_state
    {0x0002, handle_softWareVersion},
    {0x0003, handle_bootVersion},
    {0x0004, handle_serialnumber},
    {0x0005, handle_capture_to_box},                   // handle_hardwareVersion
    {0x0006, handle_capture_to_box},                   // handle_configHmiUartProtocol
    {0x0007, handle_bootMessage},
    {0x0008, handle_ignored},                          // handle_bikeId
    {0x0101, handle_ignored},                          // handle_nextServiceTurn
    {0x010D, handle_odo},
    {0x0117, handle_supportLevel},
    {0x011B, handle_ignored},                          // handle_bikeServiceRequired
    {0x011C, handle_ignored},                          // handle_wokenForLoraCh
    {0x0120, handle_odoRange},
    {0x0121, handle_ignored},                          // handle_movementDetected
    {0x070A, handle_ignored},                          // handle_batteryLevel
    {0x090B, handle_ignored},                          // handle_rotationRpm
    {0x1002, handle_error},
    {0xF103, forward_to_app},                          // handle_app_ctrl
    {0xF104, forward_to_app},                          // handle_app_status
    {0xF105, handle_ignored},                          // handle_disp_ctrl
    {0xF106, handle_disp_status},
    {0xF107, handle_sys_status},
    {0x0711, handle_motor_pwr_out},
    {0x0710, handle_human_pwr},
    {0x011A, handle_cmd_motor_lock},
    {0x0119, handle_cmd_motor_light},
    {0xF60F, handle_display_skip_password},
    {0xF400, factory::handle_cmd_imei_msg},
    {0xF401, factory::handle_cmd_activation},
    {0xF403, handle_cmd_acc_io_status},
    {0xF41B, factory::handle_cmd_model_msg},
    {0xF41C, handle_capture_to_box},                   // handle_cmd_branch
    {0xF41D, handle_cmd_test_mode},
    {0xF41E, factory::handle_cmd_url},
    {0xF417, factory::handle_cmd_sn_msg},
    {0xF418, factory::handle_cmd_app_version},
    {0xF408, factory::handle_cmd_iccid_msg},
    {0xF419, factory::handle_cmd_lte_network},
    {0xF40B, factory::handle_cmd_4g_signal},
    {0xF409, factory::handle_cmd_gps_signal},
    {0xF40A, factory::handle_cmd_gps_longitude_latitude},
    {0xF40C, factory::handle_cmd_gyroscope},
    {0xF424, factory::handle_cmd_gsensor},
    {0xF413, handle_cmd_ble_app_version},
    {0xF414, handle_cmd_ble_mac},
    {0xF416, handle_cmd_ble_connect},
    {0xF415, handle_cmd_ble_eeprom},
    {0xF40D, handle_cmd_gd_app_version},
    {0xF40E, handle_cmd_gd_boot_version},
    {0xF402, handle_cmd_battery_voltage},
    {0xF41A, handle_cmd_battery_charging},
    {0xF500, handle_capture_to_box},                   // handle_battery_manufacturer
    {0xF501, handle_capture_to_box},                   // handle_battery_model
    {0xF502, handle_capture_to_box},                   // handle_battery_manufacture_date
    {0xF504, handle_battery_value<0>},                 // handle_battery_temperature
    {0xF505, handle_battery_value<1>},                 // handle_battery_pack_voltage
    {0xF506, handle_battery_value<2>},                 // handle_battery_real_current
    {0xF507, handle_battery_soc},
    {0xF508, handle_battery_value<3>},                 // handle_left_capacity
    {0xF509, handle_capture_to_box},                   // handle_full_capacity
    {0xF50A, handle_capture_to_box},                   // handle_battery_cycle_count
    {0xF50B, handle_capture_to_box},                   // handle_battery_last_charge
    {0xF50E, handle_capture_to_box},                   // handle_battery_health_degree
    {0xF523, handle_main_battery_charging},
    {0xFF12, handle_slave_master_mode},
    {0xF420, factory::handle_satellites_count},
    {0xF425, factory::handle_pcba_can_test},
    {0xF428, factory::handle_cmd_common_interval},
    {0xF429, factory::handle_cmd_tidy_interval},
    {0xF42C, factory::handle_cmd_sleep_interval},
    {0xF430, factory::handle_cmd_battery_interval},
    {0x0158, factory::handle_cmd_order_number},
    {0xF42B, factory::handle_cmd_backup_bms_model},
    {0xF42D, factory::handle_cmd_backup_bms_capacity},
    {0xF41F, handle_factory_mode},
    {0xFF03, handle_cmd_ble_name},
    {0xF434, handle_cmd_update},
    {0xF442, factory::handle_cmd_kelo_hardware_version},
    {0xF446, factory::handle_cmd_auto_lock_id},
};

}  // namespace buslink

// Checks only the length, which also turns away a null frame. Start byte, end byte and CRC must
// have been verified by the caller.
extern "C" void dev_GD32_recv_handler(const uint8_t* frame, int32_t length) {
  using namespace buslink;
  // Only a frame whose length field agrees with its length is dispatched: the handlers read its
  // payload by that field.
  if (!frame_consistent(frame, length)) return;
  dump_frame("--->>> GD32_recv <<<---", frame, uint32_t(length));
  const uint16_t id = frame_id(frame);
  mlog(1, "## msg_id =%x \r\n", id);
  for (const handle_item_t& item : handle_item) {
    if (item.msg_id == id) {
      item.handler(frame, length);
      return;
    }
  }
}
