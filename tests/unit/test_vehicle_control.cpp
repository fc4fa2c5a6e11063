// Vehicle commands against the bike on a pseudo-terminal: lock, light and password skip with
// their confirmation rules and attempts, and bike power with its awaited status broadcast.
#include "platform/platform.h"
#include "test_link_util.h"

namespace {

using linktest::answer;
using linktest::Bike;
using linktest::Bytes;
using linktest::frame;
using linktest::id_of;
using linktest::LinkBox;

class Commands : public ::testing::Test {
 protected:
  linktest::TimeScale scale{"50"};
  LinkBox box;
  Bike bike{box};
  size_t count(uint16_t id) {
    size_t n = 0;
    for (const Bytes& r : bike.requests()) n += id_of(r) == id ? 1 : 0;
    return n;
  }
};

// The node at node answers a command with payload byte 0 = value.
Bike::Rule node_answers(uint8_t node, uint8_t value) {
  return [=](const Bytes& r) -> std::vector<Bytes> {
    if (r[1] != 0x01 && r[1] != 0x03) return {};
    return {frame(0x06, node, id_of(r), {value, 0x00})};
  };
}

TEST_F(Commands, LockConfirmedAtTheFirstAttempt) {
  bike.rule(node_answers(0x01, 0x01));
  const uint8_t body[2] = {0x01, 0x5A};
  uint16_t result = 0;
  EXPECT_EQ(get_ctrl_lock_info(body, &result), 1);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(get_MotorLockStatus(), 1);
  ASSERT_EQ(bike.requests().size(), 1u);
  EXPECT_EQ(bike.requests()[0], frame(0x01, 0x06, 0x011A, {0x01, 0x5A}));

  bike.rule(node_answers(0x01, 0x00));
  const uint8_t unlock[2] = {0x00, 0x00};
  EXPECT_EQ(get_ctrl_lock_info(unlock, &result), 1);
  EXPECT_EQ(get_MotorLockStatus(), 0);
}

TEST_F(Commands, AnotherValueIsNoConfirmation) {
  bike.rule(node_answers(0x01, 0x00));
  const uint8_t body[2] = {0x01, 0x00};
  uint16_t result = 7;
  EXPECT_EQ(get_ctrl_lock_info(body, &result), 0);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(count(0x011A), 10u);
}

TEST_F(Commands, LightIsConfirmedByTheDisplayOnly) {
  bike.rule(node_answers(0x01, 0x01));  // the motor controller answers instead
  const uint8_t on[2] = {0x01, 0x00};
  uint16_t result = 7;
  EXPECT_EQ(get_ctrl_light_info(on, &result), 0);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(count(0x0119), 10u);
  EXPECT_EQ(get_MotorLightStatus(), 1);  // the bit follows the answer's value all the same

  bike.rule(node_answers(0x03, 0x00));
  const uint8_t off[2] = {0x00, 0x00};
  EXPECT_EQ(get_ctrl_light_info(off, &result), 1);
  EXPECT_EQ(get_MotorLightStatus(), 0);
}

TEST_F(Commands, PasswordSkip) {
  bike.rule(node_answers(0x03, 0x02));
  const uint8_t body[2] = {0x02, 0x01};
  uint16_t result = 0;
  EXPECT_EQ(ctrl_display_skip_password_input(body, &result), 1);
  EXPECT_EQ(bike.requests()[0], frame(0x03, 0x06, 0xF60F, {0x02, 0x01}));
  EXPECT_EQ(get_bike_status1(), 0);  // no status bit
  bike.rule(node_answers(0x01, 0x02));
  EXPECT_EQ(ctrl_display_skip_password_input(body, &result), 0);
  EXPECT_EQ(ctrl_display_skip_password_input(nullptr, &result), 0);
}

TEST_F(Commands, PowerAlreadyInTheRequestedStateSendsNothing) {
  box.send(frame(0xFF, 0x03, 0xF107, {0x02}));
  ASSERT_TRUE(LinkBox::wait_for([] { return get_BikeOnStatus() == 1; }));
  const uint8_t on[1] = {0x01};
  uint16_t result = 0;
  EXPECT_EQ(get_ctrl_ecu_info(on, &result), 1);
  EXPECT_EQ(result, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(bike.requests().empty());
}

TEST_F(Commands, PowerWithoutAConfirmedKeyLineFailsCleanly) {
  // The BLE MCU does not confirm the key line: no status read goes out, the result is 0.
  const uint8_t on[1] = {0x01};
  uint16_t result = 7;
  EXPECT_EQ(get_ctrl_ecu_info(on, &result), 0);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(get_system_power(), 3);
  EXPECT_EQ(get_BikeOnStatus(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(count(0xF107), 0u);
}

TEST_F(Commands, OnlyTheBroadcastWithTheAwaitedPowerValueCompletesTheRequest) {
  // What the power command waits for: the display's status broadcast showing the value.
  bike.rule([](const Bytes& r) -> std::vector<Bytes> {
    if (id_of(r) != 0xF107) return {};
    return {frame(0x06, 0x03, 0xF107, {0x02}),   // addressed to the box: not the broadcast
            frame(0xFF, 0x03, 0xF107, {0x01}),   // another value
            frame(0xFF, 0x03, 0xF107, {0x02})};
  });
  set_system_power(2);
  const Bytes read = frame(0x03, 0x06, 0xF107);
  uint8_t reply[256];
  const int32_t got = request_lock_com(0xF107, read.data(), 10, 5, reply);
  set_system_power(3);
  EXPECT_EQ(Bytes(reply, reply + (got > 0 ? got : 0)), frame(0xFF, 0x03, 0xF107, {0x02}));
  // With nothing awaited (3) no broadcast is delivered.
  EXPECT_EQ(request_lock_com(0xF107, read.data(), 10, 1, reply), 0);
}

}  // namespace
