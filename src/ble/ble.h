// BLE link internals shared by its modules (transport, routing, commands to the BLE MCU, the
// app's request handlers, the watchdog), by box/ (the receiver and its dispatch table) and by the
// tests and fuzz targets. The exported operations are declared in include/iot_api.h.
#pragma once
#include <atomic>
#include <cstdint>

#include "link/link.h"
#include "core/core.h"
#include "iot/ble.h"

namespace ble {

constexpr uint32_t kFifoSize = 256;
constexpr int32_t kRequestWaitMs = 2000;  // request_mcu_data always waits 2 s
constexpr int32_t kCaretMaxData = 200;    // data bytes of one forwarding '^' frame
constexpr int32_t kBtBufCount = 4;
constexpr int32_t kBtBufSize = 47;

// The BLE UART /dev/ttyHSL2 and its pipeline.
iot_link::UartLink& link();
// The speed of the BLE UART (mcu_baud: 38400, or 115200).
int32_t mcu_baud_rate();
// Creates the link's state once (the entries that other threads call before start-up find it).
void state_init();
// Lends the port to the BLE module update (taken true) or takes it back (false). The update marks
// it taken before it closes the link's port and given back once it has reopened it; meanwhile the
// link's retry of a port that did not open leaves the port alone.
void set_port_lent(bool taken);

// App presence: 1 while a phone app is connected; frames to the app are only sent then.
extern std::atomic<uint8_t> iot_ble;
extern std::atomic<uint8_t> ble_disconnect_cnt;

// The BLE package for the phone app: "AT>" 0x00 0x05, the frame's length, the frame, CR LF.
// Writes it into out (capacity cap); its length, or 0 when it does not fit.
int32_t build_ble_package(uint8_t* out, int32_t cap, const uint8_t* frame, int32_t len);
// A '^' command frame: 0x5E 0x00 T command data CRC16-IBM (high byte first), T = n + 6.
// Its length, or 0 when it does not fit.
int32_t build_caret_frame(uint8_t* out, int32_t cap, uint8_t command, const uint8_t* data,
                          int32_t n);
// The MCU's '^' answers are recognised byte by byte beside the link frames (only the MAC query
// is answered this way: 5E 00 0D 0A status MAC[6] CRC). Feeds one received byte.
void caret_take_byte(uint8_t byte);

// Frame handling of the handler thread. The registered receiver and its dispatch table by message
// id (ble_handle_item) are the box's; the link keeps the app's presence and answers the frames.

// A frame whose length field agrees with its bytes (all that the BLE side handles).
inline bool frame_sound(const uint8_t* frame, int32_t len) {
  return frame && len >= iot_link::kFrameMin && len <= iot_link::kFrameMax &&
         iot_link::frame_consistent(frame, len);
}
// App presence, kept from the source address src of every sound received frame: a frame from the
// app marks it connected, the seventh consecutive one from elsewhere marks it gone.
void note_app_presence(uint8_t src);

// The box's answers to the frames addressed to it (entries of ble_handle_item): identity, radio,
// position and motion, settings, requests passed on to the BLE MCU or the controller MCU, the
// BLE MCU's reports, and the MQTT server switch. Each returns 0, or -1 when it answered nothing.
int32_t handle_acc_io_status(const uint8_t* frame, int32_t len);
int32_t handle_ctal_kelo_activation(const uint8_t* frame, int32_t len);
int32_t handle_imei_msg(const uint8_t* frame, int32_t len);
int32_t handle_model_msg(const uint8_t* frame, int32_t len);
int32_t handle_test_mode(const uint8_t* frame, int32_t len);
int32_t handle_url_msg(const uint8_t* frame, int32_t len);
int32_t handle_sn_msg(const uint8_t* frame, int32_t len);
int32_t handle_app_version(const uint8_t* frame, int32_t len);
int32_t handle_iccid_msg(const uint8_t* frame, int32_t len);
int32_t handle_lte_network(const uint8_t* frame, int32_t len);
int32_t handle_4g_signal(const uint8_t* frame, int32_t len);
int32_t handle_gps_signal(const uint8_t* frame, int32_t len);
int32_t handle_gps_longitude_latitude(const uint8_t* frame, int32_t len);
int32_t handle_gyroscope(const uint8_t* frame, int32_t len);
int32_t handle_ble_app_version(const uint8_t* frame, int32_t len);
int32_t handle_ble_mac(const uint8_t* frame, int32_t len);
int32_t handle_ble_connect(const uint8_t* frame, int32_t len);
int32_t handle_gd_app_version(const uint8_t* frame, int32_t len);
int32_t handle_battery_voltage(const uint8_t* frame, int32_t len);
int32_t handle_main_battery_status(const uint8_t* frame, int32_t len);
int32_t handle_battery_charging(const uint8_t* frame, int32_t len);
int32_t handle_ble_eeprom(const uint8_t* frame, int32_t len);
int32_t handle_power_on_off(const uint8_t* frame, int32_t len);
int32_t handle_common_interval(const uint8_t* frame, int32_t len);
int32_t handle_tidy_interval(const uint8_t* frame, int32_t len);
int32_t handle_sleep_interval(const uint8_t* frame, int32_t len);
int32_t handle_battery_interval(const uint8_t* frame, int32_t len);
int32_t handle_order_number(const uint8_t* frame, int32_t len);
int32_t handle_backup_bms_model(const uint8_t* frame, int32_t len);
int32_t handle_backup_bms_capacity(const uint8_t* frame, int32_t len);
int32_t handle_positioning_info(const uint8_t* frame, int32_t len);
int32_t handle_network_standard(const uint8_t* frame, int32_t len);
int32_t handle_ble_name(const uint8_t* frame, int32_t len);
int32_t handle_ble_prefix_name(const uint8_t* frame, int32_t len);
int32_t handle_kelo_hardware_version(const uint8_t* frame, int32_t len);
int32_t handle_auto_lock_id(const uint8_t* frame, int32_t len);

// Captures frame as the answer of the outstanding request_mcu_data (awaited id, from the BLE MCU).
bool capture(const uint8_t* frame, int32_t len);

// The box's backup battery record, filled from the BLE MCU's reports.
#pragma pack(push, 1)
struct iot_battery_t {
  uint16_t voltage;
  uint8_t charging;
  uint8_t main_status;
};
#pragma pack(pop)
static_assert(sizeof(iot_battery_t) == 4, "backup battery record");
iot_battery_t battery();
void battery_set_voltage(uint16_t v);
void battery_set_charging(uint8_t v);
void battery_set_main_status(uint8_t v);
void battery_reset();

// The poller of the BLE MCU (also feeds the MCU watchdog while it is armed).
void start_poller();
void stop_poller();
// The four read requests of the poll cycle, in order.
extern const uint16_t ble_read[4];
// How often the poller feeds the armed watchdog (seconds of the box's scaled time).
constexpr int32_t kWatchdogFeedS = 20;

// init_mcu_usart clears the start-up mark.
void app_init_ok_reset();

// The data buffer thread's state (for tests): the number of full buffers.
int32_t bt_buffers_full();

}  // namespace ble

extern "C" {
// Opens the BLE MCU UART and starts its threads: 1, else 0 (start-up sequence).
int32_t init_mcu_usart(void);
// Once a supervisor pass: a BLE UART that did not open at start is tried again now and then.
int32_t retry_mcu_usart(void);
int32_t mcu_bt_init(void);
int32_t mcu_bt_deinit(void);
int32_t disconnect_bt_device(void);
int32_t reboot_bt_device(void);
}
