// The BLE link's frame handling: the registered receiver (the app's presence, then the dispatch
// by the frame's destination), the dispatch by message id of the frames addressed to the box
// (local_OpenCPU_frame) and its table (ble_handle_item) over the BLE link's handlers.
#include <cstdio>

#include "ble/ble.h"
#include "box/box.h"
#include "link/link.h"

namespace iot_box {

const handle_item_t ble_handle_item[kBleHandleItems] = {
    {0xF403, ble::handle_acc_io_status},
    {0xF401, ble::handle_ctal_kelo_activation},
    {0xF400, ble::handle_imei_msg},
    {0xF41B, ble::handle_model_msg},
    {0xF41D, ble::handle_test_mode},
    {0xF42E, ble::handle_url_msg},
    {0xF417, ble::handle_sn_msg},
    {0xF418, ble::handle_app_version},
    {0xF408, ble::handle_iccid_msg},
    {0xF419, ble::handle_lte_network},
    {0xF40B, ble::handle_4g_signal},
    {0xF409, ble::handle_gps_signal},
    {0xF40A, ble::handle_gps_longitude_latitude},
    {0xF40C, ble::handle_gyroscope},
    {0xF413, ble::handle_ble_app_version},
    {0xF414, ble::handle_ble_mac},
    {0xF416, ble::handle_ble_connect},
    {0xF40D, ble::handle_gd_app_version},
    {0xF402, ble::handle_battery_voltage},
    {0xF404, ble::handle_main_battery_status},
    {0xF41A, ble::handle_battery_charging},
    {0xF415, ble::handle_ble_eeprom},
    {0xF42A, ble::handle_power_on_off},
    {0xF428, ble::handle_common_interval},
    {0xF429, ble::handle_tidy_interval},
    {0xF42C, ble::handle_sleep_interval},
    {0xF430, ble::handle_battery_interval},
    {0x0158, ble::handle_order_number},
    {0xF42B, ble::handle_backup_bms_model},
    {0xF42D, ble::handle_backup_bms_capacity},
    {0xF431, ble::handle_positioning_info},
    {0xF432, ble::handle_network_standard},
    {0xFF03, ble::handle_ble_name},
    {0xFF05, ble::handle_ble_prefix_name},
    {0xF442, ble::handle_kelo_hardware_version},
    {0xF446, ble::handle_auto_lock_id},
};

}  // namespace iot_box

namespace {

// By the frame's destination: onward (to the app, the BLE MCU or the bike's bus), or to the box.
int32_t (*const BleSourceFun[2])(const uint8_t*, int32_t) = {router_app_frame,
                                                             local_OpenCPU_frame};

}  // namespace

extern "C" {

void dev_bluetooth_recv_handler(const uint8_t* frame, int32_t len) {
  if (!ble::frame_sound(frame, len)) return;
  iot_link::dump_frame("--->>> ble_recv <<<---", frame, uint32_t(len));
  ble::note_app_presence(frame[2]);
  BleSourceFun[frame[1] == TOREL_ADDR_IOT ? 1 : 0](frame, len);
}

int32_t local_OpenCPU_frame(const uint8_t* frame, int32_t len) {
  if (!ble::frame_sound(frame, len)) return 0;
  const uint16_t id = iot_link::frame_id(frame);
  printf("## ble_msg_id =%x \r\n", id);
  iot_box::dispatch_by_id(iot_box::ble_handle_item, id, frame, len);
  return 0;
}

}  // extern "C"
