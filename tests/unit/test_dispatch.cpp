// Dispatch of controller-link frames: the table, the vehicle records and status bytes, the
// error-code FIFO, the range rule, the payload rule, and forwarding to the controller MCU, the
// BLE MCU and the phone app.
#include "box/box.h"
#include "test_link_util.h"

namespace {

using linktest::BleSlot;
using linktest::Bytes;
using linktest::frame;
using linktest::LinkBox;

// Runs the receive handler in the test's own thread, so a test can check the records as soon as
// the call returns. frame() takes destination, source, id and payload; 0x06 is the box.
void dispatch(const Bytes& f) { dev_GD32_recv_handler(f.data(), int32_t(f.size())); }

// Tests here share process-wide link state, so each begins with link_state_init(): records back to
// all-ones, status bits to 0. Without it a value left by one test would pass or fail the next.
class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override { buslink::link_state_init(); }
  // These pointers are fetched when the fixture is constructed, before SetUp() runs, so
  // link_state_init() has to reset the records in place. They point at the live records: a
  // battery_count written through bat changes what the range handler does.
  mc_info_t* mc = motor_info_get_protocol();
  battery_info_t* bat = battery_info_get_protocol();
};

// Compares by position, so an entry inserted in the middle fails from there on. The ids are not
// ascending (0x0711 follows 0xF107), so a lookup must not assume a sorted table.
TEST(DispatchTable, EightyEntriesInTheirOrder) {
  const uint16_t want[80] = {
      0x0001, 0x0002, 0x0003, 0x0004, 0x0005, 0x0006, 0x0007, 0x0008, 0x0101, 0x010D,
      0x0117, 0x011B, 0x011C, 0x0120, 0x0121, 0x070A, 0x090B, 0x1002, 0xF103, 0xF104,
      0xF105, 0xF106, 0xF107, 0x0711, 0x0710, 0x011A, 0x0119, 0xF60F, 0xF400, 0xF401,
      0xF403, 0xF41B, 0xF41C, 0xF41D, 0xF41E, 0xF417, 0xF418, 0xF408, 0xF419, 0xF40B,
      0xF409, 0xF40A, 0xF40C, 0xF424, 0xF413, 0xF414, 0xF416, 0xF415, 0xF40D, 0xF40E,
      0xF402, 0xF41A, 0xF500, 0xF501, 0xF502, 0xF504, 0xF505, 0xF506, 0xF507, 0xF508,
      0xF509, 0xF50A, 0xF50B, 0xF50E, 0xF523, 0xFF12, 0xF420, 0xF425, 0xF428, 0xF429,
      0xF42C, 0xF430, 0x0158, 0xF42B, 0xF42D, 0xF41F, 0xFF03, 0xF434, 0xF442, 0xF446};
  for (int i = 0; i < 80; i++) {
    EXPECT_EQ(iot_box::handle_item[i].msg_id, want[i]) << "entry " << i;
    EXPECT_NE(iot_box::handle_item[i].handler, nullptr);
  }
}

TEST_F(Dispatch, RecordsStartClearedAndClearAsSpecified) {
  const uint8_t* m = reinterpret_cast<const uint8_t*>(mc);
  for (size_t i = 0; i < sizeof *mc; i++) ASSERT_EQ(m[i], 0xFF) << i;
  // Two addresses are set before the clear, because the clear has to leave them alone while the
  // other pack fields go back to their unset values.
  bat->address[0] = 0x05;
  bat->address[2] = 0x25;
  clear_battery_info_t();
  EXPECT_EQ(linktest::val(bat->battery_count), 0xFF);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(linktest::val(bat->present[i]), 0xFF);
    EXPECT_EQ(linktest::val(bat->error_code[i]), 0xFFFF);
    EXPECT_EQ(linktest::val(bat->soc[i]), 0xFF);
    EXPECT_EQ(linktest::val(bat->voltage[i]), 0xFFFF);
    EXPECT_EQ(linktest::val(bat->current[i]), -1);
    // The unset temperature is 0x00FF, not 0xFFFF like the other unsigned 16-bit fields.
    EXPECT_EQ(linktest::val(bat->temperature[i]), 0x00FF);
    EXPECT_EQ(linktest::val(bat->capacity_left[i]), 0xFFFF);
    EXPECT_EQ(linktest::val(bat->charging[i]), 0xFF);
  }
  EXPECT_EQ(linktest::val(bat->address[0]), 0x05);  // the pack addresses stay
  EXPECT_EQ(linktest::val(bat->address[2]), 0x25);
}

TEST_F(Dispatch, MotorValues) {
  // Payload values are little-endian: 40 E2 01 00 is 0x0001E240, which is 123456.
  dispatch(frame(0x06, 0x01, 0x010D, {0x40, 0xE2, 0x01, 0x00}));
  dispatch(frame(0x06, 0x01, 0x0117, {0x03}));
  dispatch(frame(0x06, 0x01, 0x0711, {0x34, 0x12}));
  dispatch(frame(0x06, 0x01, 0x0710, {0x78, 0x56}));
  dispatch(frame(0x06, 0x01, 0x0004, {'M', 'C', '-', '1'}));
  dispatch(frame(0x06, 0x01, 0x0002, {0x01, 0x02, 0x03, 0x04}));
  EXPECT_EQ(linktest::val(mc->odometer), 123456u);
  EXPECT_EQ(linktest::val(mc->support_level), 3);
  EXPECT_EQ(linktest::val(mc->motor_power), 0x1234);
  EXPECT_EQ(linktest::val(mc->human_power), 0x5678);
  // Four characters arrive, and the bytes behind them must read as zero rather than keep the 0xFF
  // of the cleared record.
  EXPECT_EQ(Bytes(mc->motor_sn, mc->motor_sn + 6), (Bytes{'M', 'C', '-', '1', 0, 0}));
  EXPECT_EQ(linktest::val(mc->motor_sw_version), 0x04030201u);
  // The version of another node, or one addressed elsewhere, is not the motor's.
  dispatch(frame(0x06, 0x03, 0x0002, {9, 9, 9, 9}));
  dispatch(frame(0xAA, 0x01, 0x0002, {9, 9, 9, 9}));
  EXPECT_EQ(linktest::val(mc->motor_sw_version), 0x04030201u);
  // Reserved fields stay all-ones.
  EXPECT_EQ(linktest::val(mc->reserved[0]), 0xFFFF);
  EXPECT_EQ(linktest::val(mc->bits_field8), 0xFF);
}

TEST_F(Dispatch, EmptyPayloadsAndInconsistentFramesChangeNothing) {
  // Source 0x05 is the first pack, so the battery ids would reach slot 0 if an empty payload were
  // taken as a value. 0xF523 and 0xF107 would show in the status byte, which must stay 0.
  for (uint16_t id : {0x010D, 0x0117, 0x0120, 0x1002, 0xF106, 0xF107, 0x0711, 0x0710, 0x011A,
                      0x0119, 0xF504, 0xF505, 0xF506, 0xF507, 0xF508, 0xF523})
    dispatch(frame(0x06, 0x05, id));
  Bytes bad = frame(0x06, 0x01, 0x010D, {1, 0, 0, 0});
  bad[6] = 0x01;  // the length field says 260 bytes
  dispatch(bad);
  // Five bytes end right after the id, before the two length bytes at offsets 5 and 6, so the
  // handler has to check the size before it reads the length.
  dispatch(Bytes(bad.begin(), bad.begin() + 5));
  const uint8_t* m = reinterpret_cast<const uint8_t*>(mc);
  for (size_t i = 0; i < sizeof *mc; i++) ASSERT_EQ(m[i], 0xFF) << i;
  EXPECT_EQ(linktest::val(bat->soc[0]), 0xFF);
  EXPECT_EQ(get_bike_status1(), 0);
}

// The value is divided by 10000 and rounded half up, then cut to 16 bits: 125000 gives 13, 124999
// gives 12. The number of packs does not scale it; it matters only whether there are any.
// 655355000 rounds to 65536 and wraps to 0. 0xFFFFFFFF rounds to 429497, less 6 * 65536 is 36281,
// so the rounding itself must not overflow 32 bits.
TEST_F(Dispatch, RangeRule) {
  struct Case {
    uint8_t packs;
    uint32_t v;
    uint16_t want;
  } cases[] = {{1, 125000, 13}, {1, 124999, 12}, {2, 5000, 1}, {3, 4999, 0},
               {1, 0, 0},       {0, 125000, 0xFFFF}, {1, 655350000, 65535},
               {1, 655355000, 0}, {1, 0xFFFFFFFF, 36281}};  // 16-bit wrap
  for (const Case& c : cases) {
    // The record is not reset between cases. The case with 0 packs follows one that left 0, so its
    // 0xFFFF shows that the handler writes the unset value instead of keeping the old range.
    bat->battery_count = c.packs;
    dispatch(frame(0x06, 0x01, 0x0120,
                   {uint8_t(c.v), uint8_t(c.v >> 8), uint8_t(c.v >> 16), uint8_t(c.v >> 24)}));
    EXPECT_EQ(linktest::val(mc->remaining_range), c.want) << c.v << " with " << int(c.packs) << " packs";
  }
}

TEST_F(Dispatch, StateOfChargePerPack) {
  // The source address selects the slot: 0x05 is pack 0, 0x15 pack 1, 0x25 pack 2. A value from a
  // pack also marks it present and stores its address, and the other slots stay unset.
  dispatch(frame(0x06, 0x15, 0xF507, {0x50}));
  EXPECT_EQ(linktest::val(bat->soc[1]), 80);
  EXPECT_EQ(linktest::val(bat->present[1]), 1);
  EXPECT_EQ(linktest::val(bat->address[1]), 0x15);
  EXPECT_EQ(linktest::val(bat->soc[0]), 0xFF);
  EXPECT_EQ(linktest::val(bat->present[0]), 0xFF);
  // A nonzero count is planted to show that a frame from pack 2 sets that pack's counter back to
  // 0.
  buslink::bms_status_count[2] = 50;
  dispatch(frame(0x06, 0x25, 0xF507, {0x21}));
  EXPECT_EQ(buslink::bms_status_count[2], 0u);
  dispatch(frame(0x06, 0x01, 0xF507, {0x10}));  // not a pack
  EXPECT_EQ(linktest::val(bat->soc[0]), 0xFF);
}

TEST_F(Dispatch, BatteryValuesAndCharging) {
  // Each value goes to the slot of its source. 94 8E is 0x8E94, or 36500; 50 FB is 0xFB50, which
  // as a signed 16-bit number is -1200. Reading the current as unsigned would give 64336.
  dispatch(frame(0x06, 0x05, 0xF504, {0x19, 0x00}));
  dispatch(frame(0x06, 0x15, 0xF505, {0x94, 0x8E}));
  dispatch(frame(0x06, 0x25, 0xF506, {0x50, 0xFB}));
  dispatch(frame(0x06, 0x05, 0xF508, {0x28, 0x23}));
  EXPECT_EQ(linktest::val(bat->temperature[0]), 25);
  EXPECT_EQ(linktest::val(bat->voltage[1]), 36500);
  EXPECT_EQ(linktest::val(bat->current[2]), -1200);
  EXPECT_EQ(linktest::val(bat->capacity_left[0]), 9000);
  EXPECT_EQ(linktest::val(bat->voltage[0]), 0xFFFF);

  // The two low bits of the payload land in bits 6 and 7 of the status byte: 3 gives 0xC0, and 1
  // gives 0x40 with bit 7 cleared again.
  dispatch(frame(0x06, 0x15, 0xF523, {0x03}));
  EXPECT_EQ(linktest::val(bat->charging[1]), 3);
  EXPECT_EQ(get_bike_status1() & 0xC0, 0xC0);
  dispatch(frame(0x06, 0x01, 0xF523, {0x01}));  // any source sets the bits, only packs a byte
  EXPECT_EQ(get_bike_status1() & 0xC0, 0x40);
  EXPECT_EQ(linktest::val(bat->charging[0]), 0xFF);
}

TEST_F(Dispatch, ErrorCodesAndTheirFifo) {
  // Code 0 means no error: it is stored in the pack's record but not queued. The FIFO counts
  // bytes, two for each code, which is why one motor error raises the count from 0 to 2.
  dispatch(frame(0x06, 0x05, 0x1002, {0x00}));
  EXPECT_EQ(linktest::val(bat->error_code[0]), 0);
  EXPECT_EQ(errorCode_count_read(), 0u);
  dispatch(frame(0x06, 0x01, 0x1002, {0x34, 0x12}));
  EXPECT_EQ(linktest::val(mc->motor_error), 0x1234u);
  EXPECT_EQ(errorCode_count_read(), 2u);
  dispatch(frame(0x06, 0x03, 0x1002, {0x77}));  // another source: nothing
  EXPECT_EQ(errorCode_count_read(), 2u);
  // One code is already queued, so 14 of these 15 fit: 15 codes take 30 bytes, and the single byte
  // left cannot hold another. The dropped code still reaches the record, which ends at 15.
  for (int i = 1; i <= 15; i++) dispatch(frame(0x06, 0x15, 0x1002, {uint8_t(i)}));
  EXPECT_EQ(linktest::val(bat->error_code[1]), 15);
  EXPECT_EQ(errorCode_count_read(), 30u);  // 15 codes: the 16th was dropped
  EXPECT_EQ(error_fifo_RemainingCount_read(), 1u);
  // Starts at a value that was not queued, so the first read has to overwrite it. Codes come out
  // oldest first, the motor's before the pack's.
  uint16_t code = 0xFFFF;
  errorCode_read(&code);
  EXPECT_EQ(code, 0x1234);
  for (int i = 1; i <= 14; i++) {
    errorCode_read(&code);
    EXPECT_EQ(code, i);
  }
  errorCode_read(&code);
  EXPECT_EQ(code, 0);  // empty: 0
}

TEST_F(Dispatch, DisplayStatusOnlyToTheBox) {
  // The same payload is sent twice with only the destination changed. The broadcast-like 0xFF must
  // leave the unset value, and 0x06 must store it, with the last of the six bytes as disp_status.
  dispatch(frame(0xFF, 0x03, 0xF106, {0, 0, 0xC0, 0x40, 0, 0x5A}));
  EXPECT_EQ(linktest::val(mc->disp_status_bits), 0xFFFF);
  dispatch(frame(0x06, 0x03, 0xF106, {0, 0, 0xC0, 0x40, 0, 0x5A}));
  EXPECT_EQ(linktest::val(mc->disp_status_bits), 13);
  EXPECT_EQ(linktest::val(mc->disp_status), 0x5A);
}

TEST_F(Dispatch, StatusBits) {
  // Unlike 0xF106 above, 0xF107 is taken although the frame is addressed to 0xFF.
  dispatch(frame(0xFF, 0x03, 0xF107, {0x02}));
  EXPECT_EQ(get_BikeOnStatus(), 1);
  dispatch(frame(0x06, 0x01, 0x011A, {0x01}));
  EXPECT_EQ(get_MotorLockStatus(), 1);
  dispatch(frame(0x06, 0x01, 0x0119, {0x01}));  // any source updates the light bit
  EXPECT_EQ(get_MotorLightStatus(), 1);
  set_BackUpBattery_Charge_status(1);
  // 0x2B is bits 0, 1, 3 and 5, one for each of the four states set above. Clearing the motor's
  // bits removes 0 and 3 (0x09) and leaves 0x22.
  EXPECT_EQ(get_bike_status1(), 0x2B);
  clear_Bits_motor();
  EXPECT_EQ(get_bike_status1(), 0x22);
  // Any planted count will do; the next 0xF107 frame must bring it to 0, even with a payload of 0.
  buslink::sys_status_count = 7;
  dispatch(frame(0x06, 0x03, 0xF107, {0x00}));
  EXPECT_EQ(buslink::sys_status_count, 0u);
  // The argument is a switch, not a bit pattern: 3 sets just bit 0. If it were stored as it is,
  // bit 1 would survive set_stolen_switch(0) for the wrong reason.
  set_stolen_switch(3);
  set_LowPowerStatus(1);
  EXPECT_EQ(get_bike_status2(), 0x03);
  set_stolen_switch(0);
  EXPECT_EQ(get_bike_status2(), 0x02);
}

TEST_F(Dispatch, IgnoredIdsChangeNothing) {
  // 0x7777 has no table entry, while the others have one whose handler leaves the motor record
  // alone. Both ways must end without a change.
  for (uint16_t id : {0x0001, 0x0008, 0x0101, 0x011B, 0x011C, 0x0121, 0x070A, 0x090B, 0xF105,
                      0x7777})
    dispatch(frame(0x06, 0x01, id, {1, 2, 3, 4}));
  const uint8_t* m = reinterpret_cast<const uint8_t*>(mc);
  for (size_t i = 0; i < sizeof *mc; i++) ASSERT_EQ(m[i], 0xFF) << i;
}

// Forwarding: what goes out on the controller link and to the BLE MCU.
TEST(DispatchForward, ToTheControllerMcu) {
  LinkBox box;
  // A read of the controller MCU's version from the tool goes on to 0x08 as the tool's.
  box.send(frame(0x06, 0xAA, 0xF40D));
  // A forwarded request keeps the asker's address as its source, while a forwarded answer gets the
  // box's 0x06 instead.
  EXPECT_EQ(box.reader.next(1000), frame(0x08, 0xAA, 0xF40D));
  box.send(frame(0x01, 0xAA, 0xF40E));  // whatever the destination
  EXPECT_EQ(box.reader.next(1000), frame(0x08, 0xAA, 0xF40E));
  // The controller MCU's answer to another node is sent again from the box.
  box.send(frame(0xAA, 0x08, 0xF40D, {1, 0, 2, 0}));
  EXPECT_EQ(box.reader.next(1000), frame(0xAA, 0x06, 0xF40D, {1, 0, 2, 0}));
  // Boot version: reads only when addressed to the box; answers to 0x06, 0xAA, 0x04 stay.
  box.send(frame(0x01, 0xAA, 0x0003));
  box.send(frame(0xAA, 0x08, 0x0003, {1, 2, 3, 4}));
  // One wait covers both frames above: if either were forwarded, the reader would return it here.
  EXPECT_TRUE(box.reader.next(200).empty());
  box.send(frame(0x06, 0x03, 0x0003));
  EXPECT_EQ(box.reader.next(1000), frame(0x08, 0x03, 0x0003));
  box.send(frame(0x03, 0x08, 0x0003, {1, 2, 3, 4}));
  EXPECT_EQ(box.reader.next(1000), frame(0x03, 0x06, 0x0003, {1, 2, 3, 4}));
  // A payload over the 22 bytes of the forwarding buffer is dropped.
  box.send(frame(0xAA, 0x08, 0xF40D, Bytes(23, 0x11)));
  // The 23-byte payload is sent first, so receiving the 22-byte one as the next frame proves the
  // drop without waiting for a timeout.
  box.send(frame(0xAA, 0x08, 0xF40D, Bytes(22, 0x22)));
  EXPECT_EQ(box.reader.next(1000), frame(0xAA, 0x06, 0xF40D, Bytes(22, 0x22)));
}

TEST(DispatchForward, ToTheBleMcu) {
  buslink::link_state_init();
  linktest::register_table();
  // Empties the slot of anything sent earlier, so that the list at the end holds only this test's
  // frames.
  BleSlot::take();
  dispatch(frame(0x06, 0xAA, 0xF413));
  dispatch(frame(0x06, 0xAA, 0xF413, {1}));  // reads only
  dispatch(frame(0x06, 0xAA, 0xF414));
  dispatch(frame(0x06, 0xAA, 0xF416));
  dispatch(frame(0x06, 0xAA, 0xF415));
  dispatch(frame(0x06, 0xAA, 0xF402));
  dispatch(frame(0x06, 0xAA, 0xF403, {0x01, 0x00}));
  dispatch(frame(0x06, 0xAA, 0xF403, {0x01}));  // a write needs its two bytes
  dispatch(frame(0x06, 0xAA, 0xF41A));
  // Extra bytes are cut rather than refused: of three bytes, the first two go on.
  dispatch(frame(0x06, 0xAA, 0xF41A, {0x01, 0x02, 0x03}));
  dispatch(frame(0x06, 0xAA, 0xFF03));  // writes only
  dispatch(frame(0x06, 0xAA, 0xFF03, {'b', 'i', 'k', 'e'}));
  dispatch(frame(0x06, 0xAA, 0xFF03, Bytes(23, 'x')));  // over the forwarding buffer
  // Comparing the whole list checks the order and the refusals together, since a frame that should
  // have been dropped would shift the rest.
  const std::vector<Bytes> want = {
      frame(0x07, 0xAA, 0xF413),           frame(0x07, 0xAA, 0xF414),
      frame(0x07, 0xAA, 0xF416),           frame(0x07, 0xAA, 0xF415),
      frame(0x07, 0xAA, 0xF402),           frame(0x07, 0xAA, 0xF403, {0x01, 0x00}),
      frame(0x07, 0xAA, 0xF41A),           frame(0x07, 0xAA, 0xF41A, {0x01, 0x02}),
      frame(0x07, 0xAA, 0xFF03, {'b', 'i', 'k', 'e'}),
  };
  EXPECT_EQ(BleSlot::take(), want);
}

}  // namespace
