// The record of a peripheral update in progress, as a start after a cut finds it: only a whole
// record is taken (a torn or damaged file is no update to resume), and it keeps only its own
// node's image.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "testroot.h"
#include "update/update.h"

namespace {

using iot_update::PendingUpdate;

const char* kRecord = "/iot/conf/peripheral_update.rec";

PendingUpdate gd32_record() {
  iot_update::owe_cloud_answer("req-42", reinterpret_cast<const uint8_t*>("\x01\x03\x05\x02"
                                                                         "ABCD\x08\x10\x00"));
  PendingUpdate r = iot_update::take_owed_answer();
  r.target = iot_update::kNodeGd32;
  iot_update::store_le32(r.image_crc, 0xDEADBEEF);
  return r;
}

TEST(UpdateRecord, OnlyAWholeRecordIsTakenAndItKeepsOnlyItsImage) {
  testroot::mkdirs("/iot/conf");
  PendingUpdate got;
  EXPECT_FALSE(iot_update::read_pending(&got));
  ASSERT_TRUE(iot_update::write_pending(gd32_record()));
  ASSERT_TRUE(iot_update::read_pending(&got));
  EXPECT_EQ(got.owed, iot_update::kOwedCloud);
  EXPECT_STREQ(got.id, "req-42");
  EXPECT_EQ(got.request[8], 0x08);
  EXPECT_EQ(iot_update::load_le32(got.image_crc), 0xDEADBEEFu);
  EXPECT_TRUE(iot_update::image_kept("/iot/conf/GD32.hex"));
  EXPECT_FALSE(iot_update::image_kept("/iot/conf/HC19_CAN.hex"));
  // The answer context is taken once.
  EXPECT_EQ(iot_update::take_owed_answer().owed, iot_update::kOwedNone);

  const std::string whole = testroot::read_file(kRecord);
  ASSERT_EQ(whole.size(), sizeof(PendingUpdate));
  std::string flipped = whole;
  flipped[30] ^= 0x01;
  const struct {
    const char* name;
    std::string text;
  } damaged[] = {{"torn", whole.substr(0, 40)}, {"one bit flipped", flipped}, {"empty", ""},
                 {"other magic", "X" + whole.substr(1)}};
  for (const auto& d : damaged) {
    SCOPED_TRACE(d.name);
    testroot::write_file(kRecord, d.text);
    EXPECT_FALSE(iot_update::read_pending(&got));
    EXPECT_FALSE(iot_update::image_kept("/iot/conf/GD32.hex"));
  }
  testroot::write_file(kRecord, whole);
  iot_update::clear_pending();
  EXPECT_FALSE(testroot::exists(kRecord));
  EXPECT_FALSE(iot_update::image_kept("/iot/conf/GD32.hex"));
}

}  // namespace
