/* The exported contract of libIotSvr, one section of iot_api.h: configuration. */
#ifndef IOT_SECTION_CONFIG_H
#define IOT_SECTION_CONFIG_H

#include "iot/core.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ======================================================================= configuration ======== */

IOT_API int32_t iniFileLoad(const char* path);
IOT_API void iniFileFree(void);
IOT_API int32_t iniGetString(const char* section, const char* key, char* out, int32_t size,
                             const char* def);
IOT_API int32_t iniGetInt(const char* section, const char* key, int32_t def);
IOT_API double iniGetDouble(const char* section, const char* key, double def);
IOT_API int32_t iniSetString(const char* section, const char* key, const char* value);
IOT_API int32_t iniSetInt(const char* section, const char* key, int32_t value, int32_t base);

IOT_API int32_t init_iotconfig(void);
IOT_API int32_t get_mqttinfo(mqtt_conf_t* conf);
IOT_API int32_t get_test_mqttinfo(mqtt_conf_t* conf);
IOT_API int32_t get_official_mqttinfo(mqtt_conf_t* conf);
IOT_API int32_t set_domain_name(const char* host);
IOT_API int32_t set_port_number(int32_t port);
IOT_API int32_t set_user_name(const char* name);
IOT_API int32_t set_user_pass(const char* pass);
IOT_API int32_t set_test_domain_name(const char* host);
IOT_API int32_t set_test_port_number(int32_t port);
IOT_API int32_t set_official_domain_name(const char* host);
IOT_API int32_t set_official_port_number(int32_t port);
IOT_API int32_t get_workingMode(void);
IOT_API int32_t set_workingMode(int32_t v);
IOT_API int32_t get_mqtt_report_interval(void);
IOT_API int32_t set_mqtt_report_interval(int32_t v);
IOT_API int32_t get_tidyData_report_interval(void);
IOT_API int32_t set_tidyData_report_interval(int32_t v);
IOT_API int32_t get_battery_report_interval(void);
IOT_API int32_t set_battery_report_interval(int32_t v);
IOT_API int32_t get_lowpower_threshold(void);
IOT_API int32_t set_lowpower_threshold(int32_t v);
IOT_API int32_t get_stolen_mode(void);
IOT_API int32_t set_stolen_mode(int32_t v);
IOT_API int32_t get_auto_lock_status(void);
IOT_API int32_t set_auto_lock_status(int32_t v);
IOT_API int32_t get_backupbattery_capacity(void);
IOT_API int32_t set_backupbattery_capacity(int32_t v);
IOT_API int32_t get_backup_bms_model(char* out);
IOT_API int32_t set_backup_bms_model(const char* v);
IOT_API int32_t get_order_number(char* out);
IOT_API int32_t set_order_number(const char* v);
IOT_API int32_t get_enable_check_nv(void);
IOT_API int32_t set_enable_check_nv(void);
IOT_API int32_t get_bt_auth(void);
IOT_API int32_t set_bt_auth(int32_t v);
IOT_API int32_t get_systerm_backup(void);
IOT_API int32_t set_systerm_backup(int32_t v);
IOT_API int32_t get_sensor_level(void);
IOT_API int32_t set_sensor_level(int32_t v);
IOT_API int32_t get_gps_interval(void);
IOT_API int32_t set_gps_interval(int32_t v);
IOT_API int32_t get_sleep_interval(void);
IOT_API int32_t set_sleep_interval(int32_t v);
IOT_API int32_t get_backupbattery_interval(void);
IOT_API int32_t set_backupbattery_interval(int32_t v);
IOT_API int32_t get_lte_reboot_timeout(void);
IOT_API int32_t set_lte_reboot_timeout(int32_t v);
IOT_API int32_t get_bt_auth_timeout(void);
IOT_API int32_t set_bt_auth_timeout(int32_t v);
IOT_API int32_t get_lowPower_mode(void);
IOT_API int32_t set_lowPower_mode(int32_t v);
IOT_API int32_t get_TestMode(void);
IOT_API int32_t set_TestMode(int32_t v);
IOT_API int32_t check_factory_booting(void);
IOT_API int32_t save_auth_data(const uint8_t* data, int32_t length);
IOT_API int32_t load_auth_data(uint8_t* buf, int32_t size);
IOT_API int32_t load_auth_data_from_file(void);
IOT_API int32_t get_lte_ftm_mode(void);
IOT_API int32_t set_usb_debugauth(int32_t flag);
IOT_API int32_t get_usb_debug(void);
IOT_API int32_t rewrite_buf2file(const char* path, const char* text);
IOT_API int32_t write_buf2file(const char* path, const uint8_t* data, int32_t length);
IOT_API int32_t read_file2buf(const char* path, uint8_t* buf, int32_t size);
IOT_API int32_t get_filesize(const char* path);
IOT_API int32_t get_loglevel(void);
IOT_API int32_t set_loglevel(int32_t v);

#ifdef __cplusplus
}
#endif

#endif /* IOT_SECTION_CONFIG_H */
