// The frame-handler tables of the links: the controller link's dispatch by message id
// (handle_item) over the handlers of the bus and of the factory and service requests.
#include "box/box.h"
#include "buslink/buslink.h"
#include "factory/factory.h"
#include "link/link.h"

namespace iot_box {

using namespace buslink;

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

}  // namespace iot_box

extern "C" void dev_GD32_recv_handler(const uint8_t* frame, int32_t length) {
  using namespace buslink;
  using iot_box::handle_item;
  // Only a frame whose length field agrees with its length is dispatched: the handlers read its
  // payload by that field.
  if (!iot_link::frame_consistent(frame, length)) return;
  iot_link::dump_frame("--->>> GD32_recv <<<---", frame, uint32_t(length));
  const uint16_t id = iot_link::frame_id(frame);
  mlog(1, "## msg_id =%x \r\n", id);
  iot_box::dispatch_by_id(handle_item, id, frame, length);
}
