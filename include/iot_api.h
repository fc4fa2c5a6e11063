/*
 * libIotSvr: the application library of the telematics box.
 *
 * This header is the library's contract with its loader and with every outside caller: each
 * operation exported from libIotSvr.so is declared here, with C linkage and fixed-width types.
 * Everything not declared here is hidden.
 *
 * Results: application operations return 1 (IOT_SUCCESS) for success and 0 for failure; queries
 * return a length or a count and 0 on failure; the few exceptions are noted at the operation.
 */
#ifndef IOT_API_H
#define IOT_API_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#if defined(IOT_BUILDING_LIB)
#define IOT_API __attribute__((visibility("default")))
#else
#define IOT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define IOT_SUCCESS 1
#define IOT_FAILURE 0

/* ===================================================================== runtime core: entry === */

/* Broker connection record, packed without gaps (134 bytes). */
#pragma pack(push, 1)
typedef struct mqtt_conf {
  char hostip[64];
  uint16_t port;
  int32_t ping;
  char user_name[32];
  char user_pass[32];
} mqtt_conf_t;
#pragma pack(pop)

/* Acceleration (x, y, z in g, and a fourth value 0) and gyroscope (x, y, z in rad/s) records. */
typedef struct iot_gsensor_info {
  float x, y, z, w;
} iot_gsensor_info_t;
typedef struct iot_gyroscope_info {
  float x, y, z;
} iot_gyroscope_info_t;

typedef void (*mqtt_recv_cb_t)(const char* topic, const uint8_t* payload, int32_t length);
typedef void (*data_recv_cb_t)(const uint8_t* data, int32_t length);

/* The device-operations table: fifteen slots, in this order. */
typedef struct dev_opencpu_ops {
  int32_t (*init)(void);
  int32_t (*deinit)(void);
  int32_t (*mqtt_connect)(mqtt_conf_t* conf);
  int32_t (*mqtt_disconnect)(void);
  int32_t (*mqtt_pub)(const uint8_t* data, int32_t length);
  int32_t (*mqtt_post)(const char* topic, const uint8_t* data, int32_t length);
  int32_t (*mqtt_recv_register)(mqtt_recv_cb_t cb);
  int32_t (*send_to_bluetooth)(const uint8_t* data, int32_t length);
  int32_t (*send_to_GD32)(const uint8_t* data, int32_t length);
  int32_t (*send_to_ECU)(const uint8_t* data, int32_t length);
  int32_t (*bluetooth_recv_register)(data_recv_cb_t cb);
  int32_t (*GD32_recv_register)(data_recv_cb_t cb);
  int32_t (*ECU_recv_register)(data_recv_cb_t cb);
  int32_t (*get_gsensor_info)(iot_gsensor_info_t* info);
  int32_t (*get_gyroscope_info)(iot_gyroscope_info_t* info);
} dev_opencpu_ops_t;

/* Callbacks of the loader (init_cb). */
typedef struct iot_cb {
  int32_t (*bt_msg_cb)(const uint8_t* data, int32_t length);
  int32_t (*event_msg_cb)(void* ptr, int32_t value);
} iot_cb_t;

/* The entry: never returns. */
IOT_API void call_iotmain(const char* path);
IOT_API int32_t all_init(void);
IOT_API int32_t get_lib_load_iotsvr_name_type(void);

IOT_API int32_t dev_opencpu_register(dev_opencpu_ops_t* table);
IOT_API int32_t dev_opencpu_unregister(void);
IOT_API int32_t dev_opencpu_init(void);
IOT_API int32_t dev_opencpu_deinit(void);
IOT_API int32_t dev_mqtt_connect(mqtt_conf_t* conf);
IOT_API int32_t dev_mqtt_disconnect(void);
IOT_API int32_t dev_mqtt_pub(const uint8_t* data, int32_t length);
IOT_API int32_t dev_mqtt_post(const char* topic, const uint8_t* data, int32_t length);
IOT_API int32_t dev_mqtt_recv_register(mqtt_recv_cb_t cb);
IOT_API int32_t dev_send_to_bluetooth(const uint8_t* data, int32_t length);
IOT_API int32_t dev_send_to_GD32(const uint8_t* data, int32_t length);
IOT_API int32_t dev_send_to_ECU(const uint8_t* data, int32_t length);
IOT_API int32_t dev_bluetooth_recv_register(data_recv_cb_t cb);
IOT_API int32_t dev_GD32_recv_register(data_recv_cb_t cb);
IOT_API int32_t dev_ECU_recv_register(data_recv_cb_t cb);
IOT_API int32_t dev_get_gsensor_info(iot_gsensor_info_t* info);
IOT_API int32_t dev_get_gyroscope_info(iot_gyroscope_info_t* info);

/* The operations of the table dev_opencpu. */
IOT_API int32_t opencpu_init(void);
IOT_API int32_t opencpu_deinit(void);
IOT_API int32_t opencpu_mqtt_connect(mqtt_conf_t* conf);
IOT_API int32_t opencpu_mqtt_disconnect(void);
IOT_API int32_t opencpu_mqtt_pub(const uint8_t* data, int32_t length);
IOT_API int32_t opencpu_mqtt_post(const char* topic, const uint8_t* data, int32_t length);
IOT_API int32_t opencpu_mqtt_recv_register(mqtt_recv_cb_t cb);
IOT_API int32_t opencpu_bluetooth_recv_register(data_recv_cb_t cb);
IOT_API int32_t opencpu_GD32_recv_register(data_recv_cb_t cb);
IOT_API int32_t opencpu_ECU_recv_register(data_recv_cb_t cb);
IOT_API int32_t opencpu_get_gsensor_info(iot_gsensor_info_t* info);
IOT_API int32_t opencpu_get_gyroscope_info(iot_gyroscope_info_t* info);
IOT_API int32_t write_data_to_bluetooth(const uint8_t* data, int32_t length);
IOT_API int32_t write_data_to_GD(const uint8_t* data, int32_t length);
IOT_API int32_t write_data_to_ecu(const uint8_t* data, int32_t length);

/* Receive handlers registered at entry. */
IOT_API void dev_yun_recv_handler(const char* topic, const uint8_t* payload, int32_t length);
IOT_API void dev_GD32_recv_handler(const uint8_t* data, int32_t length);
IOT_API void dev_ECU_recv_handler(const uint8_t* data, int32_t length);
IOT_API void dev_bluetooth_recv_handler(const uint8_t* data, int32_t length);

/* The exported iot_ API. */
IOT_API int32_t init_iot(void* arg);
IOT_API int32_t init_iotsdk(void* arg);
IOT_API int32_t free_iot(void);
IOT_API int32_t iot_onoff_pwr(int32_t flag);
IOT_API int32_t iot_get_onoff_pwr(int32_t type);
IOT_API int32_t iot_get_ver(int32_t type, char* out);
IOT_API int32_t init_cb(const iot_cb_t* cbs);
IOT_API int32_t cb_bt_msg(const uint8_t* data, int32_t length);
IOT_API int32_t cb_event_msg(void* ptr, int32_t value);
IOT_API int32_t execute_command(const char* text);
IOT_API int32_t iot_set_measure_gsensor(int32_t level, int32_t a, int32_t b);
IOT_API int32_t iot_get_measure_gsensor(int32_t* level, int32_t* a, int32_t* b);
IOT_API int32_t iot_get_gsensor_info(iot_gsensor_info_t* info);
IOT_API int32_t iot_get_gyroscope_info(iot_gyroscope_info_t* info);
IOT_API int32_t iot_set_mcu_locked(intptr_t flag);
IOT_API int32_t app_init_success(void);
IOT_API int32_t get_app_init_success(void);
IOT_API int32_t factory_test_init(void);
IOT_API int32_t init_platform_sig(void);
IOT_API int32_t disable_oom_score_adj(void);
IOT_API int32_t mlog_seg(int32_t header_flag, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));

/* ===================================================================== runtime core: logging == */

IOT_API extern uint32_t gIotlevel;
IOT_API extern int32_t gIotLogtype;
IOT_API extern uint32_t gIotLevel;
IOT_API extern int32_t gIotLogType;

typedef enum KX_OL_LOG_LEVEL {
  KX_OL_LOG_NONE = 0,
  KX_OL_LOG_EMERGENCY = 1,
  KX_OL_LOG_ALERT = 3,
  KX_OL_LOG_CRITICAL = 7,
  KX_OL_LOG_ERROR = 15,
  KX_OL_LOG_WARNING = 31,
  KX_OL_LOG_NOTICE = 63,
  KX_OL_LOG_INFO = 127,
  KX_OL_LOG_DEBUG = 255
} KX_OL_LOG_LEVEL;
typedef void (*KX_Liblog_CB)(KX_OL_LOG_LEVEL level, char* line);
typedef struct st_kx_lib_log {
  KX_OL_LOG_LEVEL level;
  KX_Liblog_CB callback;
} st_kx_lib_log;

IOT_API void mLogInit(uint32_t level, int32_t type);
IOT_API int32_t mlog(uint32_t level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
IOT_API int32_t mlogHex(uint32_t level, const uint8_t* data, uint32_t count);
IOT_API int32_t dmsg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
IOT_API void dhex(const char* title, const uint8_t* data, uint32_t count);
IOT_API void iot_log_init(uint32_t level, int32_t type);
IOT_API int32_t halvo_log(uint32_t level, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
IOT_API int32_t halvo_logHex(uint32_t level, const uint8_t* data, uint32_t count);
IOT_API int32_t display_msg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
IOT_API void display_hex(const char* title, const uint8_t* data, uint32_t count);
IOT_API void kx_ol_log(KX_OL_LOG_LEVEL level, const char* file, const char* func, int32_t line,
                       const char* fmt, ...) __attribute__((format(printf, 5, 6)));
IOT_API void KX_OL_Liblog_Level_Set(KX_OL_LOG_LEVEL level, KX_Liblog_CB cb);
IOT_API st_kx_lib_log* log_configure(void);
IOT_API const char* get_shortname(const char* path);
IOT_API int32_t iot_mkdirs(const char* path);
IOT_API int32_t mkdirs(const char* path);
IOT_API void iot_get_day_dir(char* out, int32_t n);
IOT_API void get_day_dir(char* out, int32_t n);
IOT_API void iot_get_day_date(char* out, int32_t n);
IOT_API void clean_dir_log(void);
IOT_API void force_clean_log(void);
IOT_API int32_t remove_files(const char* parent, const char* name);

/* ============================================ runtime core: codecs, containers, threading ===== */

typedef struct ring_fifo {
  uint8_t* storage;
  uint32_t capacity;
  uint32_t write_index;
  uint32_t read_index;
  void* lock;
} ring_fifo_t;

IOT_API int32_t ring_fifo_init(ring_fifo_t* fifo, uint8_t* storage, uint32_t capacity);
IOT_API int32_t ring_fifo_push(ring_fifo_t* fifo, uint8_t byte);
IOT_API int32_t ring_fifo_pop(ring_fifo_t* fifo, uint8_t* out);
IOT_API int32_t ring_fifo_isEmpty(ring_fifo_t* fifo);
IOT_API int32_t ring_fifo_isFull(ring_fifo_t* fifo);
IOT_API uint32_t get_ring_fifo_size(ring_fifo_t* fifo);
IOT_API uint32_t get_ring_fifo_RemainingSize(ring_fifo_t* fifo);

IOT_API int32_t at_hex_to_chars(const uint8_t* bytes, int32_t count, char* text,
                                int32_t capacity);
IOT_API int32_t at_chars_to_hex(const char* text, uint8_t* bytes, int32_t length);
IOT_API void ReverseTab(uint8_t* bytes, int32_t length);

IOT_API uint16_t crc16_ccitt(const uint8_t* data, uint32_t length);
IOT_API uint16_t crc16_ibm(const uint8_t* data, uint32_t length);
IOT_API uint16_t crc16_IBM(const uint8_t* data, uint32_t length);
IOT_API uint32_t CRCCCITT8bit(const uint8_t* data, uint32_t length, uint32_t init,
                              uint32_t xorout);
IOT_API uint32_t CRCCCITT(const uint16_t* data, uint32_t count, uint32_t init, uint32_t xorout);
IOT_API uint32_t CRCCCITT2(const uint16_t* data, uint32_t count, uint32_t init, uint32_t xorout);
/* previous: null for the first piece, else the result of the previous call. */
IOT_API uint32_t crc32_compute(const uint8_t* data, uint32_t length, const uint32_t* previous);
IOT_API uint8_t InvertUint8(uint8_t v);
IOT_API uint16_t InvertUint16(uint16_t v);
IOT_API uint8_t InvertUINT8(uint8_t v);
IOT_API uint16_t InvertUINT16(uint16_t v);

typedef struct psMd5_t {
  uint32_t length[2]; /* message length in bits, high word first */
  uint32_t state[4];
  uint32_t curlen;
  uint8_t buf[64];
} psMd5_t;
IOT_API void psMd5Init(psMd5_t* ctx);
IOT_API int32_t psMd5Update(psMd5_t* ctx, const uint8_t* data, uint32_t length);
IOT_API int32_t psMd5Final(psMd5_t* ctx, uint8_t* digest);

IOT_API uint16_t m_htons(uint16_t v);
IOT_API uint16_t m_ntohs(uint16_t v);
IOT_API uint32_t m_htonl(uint32_t v);
IOT_API uint32_t m_ntohl(uint32_t v);
IOT_API uint16_t m_htonS(uint16_t v);
IOT_API uint16_t m_ntohS(uint16_t v);
IOT_API uint32_t m_htonL(uint32_t v);
IOT_API uint32_t m_ntohL(uint32_t v);

typedef void* thread_type;
typedef void* mutex_type;
typedef struct cond_type_struct* cond_type;
typedef void* (*thread_fn)(void*);
#define THREAD_TIMEOUT 110 /* ETIMEDOUT, the result of a wait that timed out */

IOT_API thread_type Thread_start(thread_fn fn, void* arg);
IOT_API mutex_type Thread_create_mutex(int32_t* status);
IOT_API int32_t Thread_lock_mutex(mutex_type m);
IOT_API int32_t Thread_unlock_mutex(mutex_type m);
IOT_API int32_t Thread_destroy_mutex(mutex_type m);
IOT_API cond_type Thread_create_cond(int32_t* status);
IOT_API int32_t Thread_signal_cond(cond_type c);
IOT_API int32_t Thread_wait_cond(cond_type c, int32_t seconds);
IOT_API int32_t Thread_wait_ms_cond(cond_type c, int32_t ms);
IOT_API int32_t Thread_destroy_cond(cond_type c);
/* Cancels a thread started with Thread_start (the links stop their reader and poller so). */
IOT_API int32_t Thread_cancel(thread_type t);

/* ===================================================================== runtime core: system === */

IOT_API extern int32_t sys_reboot_flag;
IOT_API extern int64_t up_time;
IOT_API extern int64_t gimei;

IOT_API int32_t execute_cmd(const char* cmd, int32_t* status, char* out, int32_t size);
IOT_API int32_t execute_cmd_ignore_output(const char* cmd);
IOT_API int32_t execute_cmd_with_output(const char* cmd, char* out, int32_t size);
IOT_API void reboot_system(void);
IOT_API void reboot_system_now(void);
IOT_API int32_t reboot_system_immediately(void);
IOT_API void reboot_sys(void);
IOT_API void poweroff_system(void);
IOT_API void poweroff_system_now(void);
IOT_API void reload_app(void);
IOT_API int32_t set_reboot_flag(void);
IOT_API int32_t check_file_exist(const char* path);
IOT_API int32_t check_file_empty(const char* path);
IOT_API int32_t get_file_buf(const char* path, void* buf, int32_t size);
IOT_API int32_t set_file_buf(const char* path, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
IOT_API int32_t remove_file(const char* path);
IOT_API int32_t system_remove_file(const char* path);
IOT_API int32_t get_file_md5(const char* path, uint8_t* digest);
IOT_API int32_t compute_file_md5(const char* path, char* out);
IOT_API uint64_t get_rom_size(void);
IOT_API uint64_t get_free_size(void);
IOT_API void check_disk_statfs(void);
IOT_API void check_root_disk(void);
IOT_API int32_t get_bootversion(char* buf);
IOT_API int32_t get_sblversion(char* buf);
IOT_API int32_t check_on_reson(void);
IOT_API int32_t check_off_reson(void);
IOT_API int32_t get_system_uptime(int64_t* seconds);
IOT_API int32_t get_process_id(const char* name);
IOT_API int32_t set_foc_status(int32_t flag);
IOT_API int32_t set_led_status(int32_t flag);
IOT_API int32_t set_bottom_led_status(int32_t flag);
IOT_API int32_t get_foc_status(void);
IOT_API int32_t get_led_status(void);
IOT_API int32_t get_bottom_led_status(void);
IOT_API int32_t get_modem_ftm_mode(void);
IOT_API int32_t set_imei(const char* text);
IOT_API int64_t getimei(void);
IOT_API void encode_32to16(const char* hex, uint8_t* out);
IOT_API void decode_16to32(const uint8_t* in, char* out);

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

/* ====================================================================== controller link ======= */
/* The link frame of the bike's bus (little-endian, packed): start 0x02, destination, source,
 * message id, payload length N, N payload bytes, CRC-16 (crc16_ccitt over destination..payload,
 * low byte first), end 0x03; N + 10 bytes in all. Frames on the links carry at most 245 payload
 * bytes: payload[] holds those, the CRC and the end byte. */
#pragma pack(push, 1)
typedef struct torel_frame {
  uint8_t start;
  uint8_t dst;
  uint8_t src;
  uint16_t msg_id;
  uint16_t len;
  uint8_t payload[245 + 3];
} torel_frame_t;
#pragma pack(pop)

/* Node addresses on the bike's bus. */
enum {
  TOREL_ADDR_MOTOR = 0x01,   /* motor controller */
  TOREL_ADDR_HMI = 0x03,     /* display */
  TOREL_ADDR_APP = 0x04,     /* the rider's phone app, through the BLE MCU */
  TOREL_ADDR_BMS1 = 0x05,    /* battery pack 1 */
  TOREL_ADDR_BMS2 = 0x15,    /* battery pack 2 */
  TOREL_ADDR_BMS3 = 0x25,    /* battery pack 3 */
  TOREL_ADDR_IOT = 0x06,     /* this box */
  TOREL_ADDR_BLE = 0x07,     /* BLE MCU */
  TOREL_ADDR_GD32 = 0x08,    /* controller MCU */
  TOREL_ADDR_TOOL = 0xAA,    /* service tool */
  TOREL_ADDR_BROADCAST = 0xFF
};

/* The motor record (105 bytes, packed, little-endian). */
#pragma pack(push, 1)
typedef struct mc_info_rec {
  uint32_t odometer;
  uint16_t remaining_range;
  uint32_t motor_error;        /* 16-bit error code of the motor controller, zero-extended */
  uint16_t motor_power;        /* motor power output */
  uint16_t human_power;        /* rider power */
  uint16_t disp_status_bits;   /* 0..15 from display status bytes 2 and 3 */
  uint8_t disp_status;         /* display status byte 5 */
  uint8_t support_level;
  uint16_t reserved[2];        /* stay all-ones */
  uint8_t bits_field8;         /* reserved, stays 0xFF */
  uint8_t motor_sn[24];
  uint32_t motor_sw_version;
  uint8_t motor_boot_version[4];
  uint8_t motor_model[20];
  uint8_t motor_branch[30];
} mc_info_t;

/* The battery record (43 bytes, packed, little-endian); arrays in pack order 1, 2, 3. */
typedef struct battery_info_rec {
  uint8_t battery_count;       /* packs present, 0..3 */
  uint8_t present[3];          /* 1 = answered its state of charge, 0xFF = absent */
  uint16_t error_code[3];
  uint8_t soc[3];
  uint16_t voltage[3];
  int16_t current[3];
  uint16_t temperature[3];
  uint16_t capacity_left[3];
  uint8_t charging[3];
  uint8_t address[3];          /* 0x05, 0x15, 0x25 */
} battery_info_t;
#pragma pack(pop)

/* Link frame and controller transport. */
IOT_API int32_t check_torel_msg_valid(const uint8_t* frame, int32_t total);
IOT_API int32_t lock_open_com(void);
IOT_API int32_t lock_usart_CloseCom(void);
IOT_API int32_t lock_read_com_byte(uint8_t* out, int32_t seconds);
IOT_API int32_t lock_write_com(const uint8_t* data, int32_t len);
/* Sends a request frame and waits timeout_s seconds for the answer with msg_id; copies the whole
 * answer frame (never more than 256 bytes: reply must hold 256) and returns its length, or 0. */
IOT_API int32_t request_lock_com(uint16_t msg_id, const uint8_t* frame, int32_t len,
                                 int32_t timeout_s, uint8_t* reply);
/* The same with a fixed wait of 100 ms. */
IOT_API int32_t request_lock_ms_data(uint16_t msg_id, const uint8_t* frame, int32_t len,
                                     int32_t ignored, uint8_t* reply);
IOT_API int32_t open_lock_uart_task(void);
IOT_API int32_t close_lock_uart_task(void);
IOT_API int32_t com_uart_read_thread_create(void);
IOT_API uint32_t lock_com_size_read(void);
IOT_API void lock_com_buf_read(uint8_t* out, uint32_t n);

/* Vehicle state. */
IOT_API mc_info_t* motor_info_get_protocol(void);
IOT_API battery_info_t* battery_info_get_protocol(void);
IOT_API uint8_t get_bike_status1(void);
IOT_API uint8_t get_bike_status2(void);
IOT_API uint8_t get_BikeOnStatus(void);
IOT_API uint8_t get_MotorLockStatus(void);
IOT_API uint8_t get_MotorLightStatus(void);
IOT_API void clear_mc_info_t(void);
IOT_API void clear_battery_info_t(void);
IOT_API void clear_Bits_motor(void);
IOT_API int32_t set_BackUpBattery_Charge_status(int32_t v);
IOT_API int32_t set_stolen_switch(int32_t v);
IOT_API int32_t set_LowPowerStatus(int32_t v);
IOT_API void errorCode_push(uint16_t code);
IOT_API int32_t errorCode_read(uint16_t* out);
IOT_API uint32_t errorCode_count_read(void);
IOT_API uint32_t error_fifo_RemainingCount_read(void);

/* Component queries: 1 when an answer was copied into out, else 0. */
IOT_API int32_t get_display_software_version(uint8_t* out); /* 4 bytes */
IOT_API int32_t get_display_model(uint8_t* out);            /* 20 bytes */
IOT_API int32_t get_display_branch(uint8_t* out);           /* 30 bytes */
IOT_API int32_t get_motor_software_version(uint8_t* out);   /* 4 bytes */
IOT_API int32_t get_motor_boot_version(uint8_t* out);       /* 4 bytes */
IOT_API int32_t get_motor_sn(uint8_t* out);                 /* 24 bytes */
IOT_API int32_t get_motor_model(uint8_t* out);              /* 20 bytes */
IOT_API int32_t get_motor_branch(uint8_t* out);             /* 30 bytes */
IOT_API int32_t get_gd_software_version(uint8_t* out);      /* 4 bytes */
IOT_API int32_t get_ble_software_version(uint8_t* out);     /* 4 bytes */
/* Answer builders; the caller fills the buffer with 0xFF first. */
IOT_API int32_t get_battery1_response_info(uint8_t* out);   /* 84 bytes */
IOT_API int32_t get_battery2_response_info(uint8_t* out);
IOT_API int32_t get_battery3_response_info(uint8_t* out);
IOT_API int32_t get_extra_display_info_t(uint8_t* out);     /* 54 bytes */
IOT_API int32_t get_extra_motor_info_t(uint8_t* out);       /* 105 bytes */
IOT_API int32_t get_extra_gd_info_t(uint8_t* out);          /* 4 bytes */
IOT_API int32_t get_extra_ble_info_t(uint8_t* out);         /* 4 bytes */

/* Vehicle commands: body = 2 bytes (value, extra byte); 1 when confirmed, else 0 (also in
 * *result). */
IOT_API int32_t get_ctrl_lock_info(const uint8_t* body, uint16_t* result);
IOT_API int32_t get_ctrl_light_info(const uint8_t* body, uint16_t* result);
IOT_API int32_t ctrl_display_skip_password_input(const uint8_t* body, uint16_t* result);
/* Power: body[0] != 0 on, 0 off (only body[0] is read). */
IOT_API int32_t get_ctrl_ecu_info(const uint8_t* body, uint16_t* result);
IOT_API int32_t set_system_power(uint8_t v);
IOT_API uint8_t get_system_power(void);

/* Communication mode: 0 normal, 1 master/slave, 2 factory, 3 test, 4 update. */
IOT_API uint8_t get_communication_mode(void);
IOT_API int32_t set_communication_mode(uint8_t mode);
IOT_API int32_t check_communication_mode(void);

/* ============================================================================= BLE link ======= */
/* The BLE MCU UART /dev/ttyHSL2: port, write paths and the request/answer call (2 s). */
IOT_API int32_t OpenMCUCom(void);
IOT_API int32_t CloseMCUCom(void);
IOT_API int32_t write_com(const uint8_t* data, int32_t len);
IOT_API int32_t write_data_to_mcu(const uint8_t* data, int32_t len);
IOT_API int32_t request_mcu_data(uint16_t msg_id, const uint8_t* frame, int32_t len, int32_t wait,
                                 uint8_t* reply); /* reply: 256 bytes; answer length or 0 */
/* Receive dispatch and routing between the app (0x04), the BLE MCU (0x07) and the bus. */
IOT_API int32_t local_OpenCPU_frame(const uint8_t* frame, int32_t len);
IOT_API int32_t router_app_frame(const uint8_t* frame, int32_t len);
IOT_API int32_t router_ble_data(const uint8_t* frame, int32_t len);
IOT_API int32_t post_BlePackageProtocol(const uint8_t* frame, int32_t len); /* 0, or -1: not sent */
/* Notifications confirmed by the BLE MCU: 1 when confirmed, else 0. */
IOT_API int32_t notify_ble_ctl_key_line(int32_t level);
IOT_API int32_t notify_ble_ready_to_sleep(void);
IOT_API int32_t set_power_key_line(intptr_t flag);
IOT_API uint8_t* get_iot_ble_proto_info(void);
/* '^' commands to the BLE MCU. */
IOT_API int32_t get_bt_mac_info_cmd(void);
IOT_API int32_t forward_date_lte2bt(const uint8_t* data, int32_t len); /* at most 200 bytes */
IOT_API int32_t sent2bt(const uint8_t* data, int32_t len);
IOT_API int32_t get_bt_mac_info(uint8_t* out); /* 6 bytes */
IOT_API int32_t handle_bt_mac_info(const uint8_t* answer);
IOT_API int32_t iot_get_bt_mac(void);
IOT_API int32_t get_bt_name_info(void);
IOT_API int32_t iot_get_battery_info(void);
/* The data buffer thread: blocks of at most 47 bytes for the loader's BLE data callback. */
IOT_API int32_t bt_msg_arrived_handle(const uint8_t* data, int32_t len);
IOT_API int32_t handle_ota_ble_task(void);
IOT_API int32_t ble_recv_thread_create(void);
IOT_API int32_t ble_recv_thread_destroy(void);
IOT_API int32_t ble_read_thread_create(void);
IOT_API int32_t ble_read_thread_destroy(void);
/* The BLE MCU's watchdog over the module. */
IOT_API int32_t iot_ctl_mcu_watchdog(int32_t on);
IOT_API int32_t mcu_ping_init(void);
IOT_API int32_t ping_timer(void);
IOT_API int32_t ping_set_timeout(void);
IOT_API int32_t ping_enable(void);
IOT_API int32_t ping_disable(void);
IOT_API void dp410_timer(void);
IOT_API int32_t get_ping_status(void);

/* ============================================================================= cellular ======= */

/* AT channel: the command with its "\r\n", a reply buffer and the size that may be filled (pass a
 * few bytes less than the buffer so that a terminator remains; the buffer is neither cleared nor
 * terminated). Result: the byte count of the last read, or of the command written when the modem
 * stayed silent; 0 or less on failure. exec_at_timeout waits the given seconds per read. */
IOT_API int32_t exec_at(const char* cmd, char* reply, int32_t size);
IOT_API int32_t exec_at_timeout(const char* cmd, char* reply, int32_t size, int32_t seconds);

/* Modem queries. */
IOT_API int32_t get_sn(char* out);                   /* out: 32 bytes or more, cleared */
IOT_API int32_t get_csq(uint8_t* out, void* unused); /* 2 on success */
IOT_API int32_t load_csq(void);
IOT_API uint8_t* get_lte_csq(uint8_t* out);          /* the cached signal quality */
IOT_API int32_t get_standard(void);                  /* 0..3, or -1 */
IOT_API int32_t load_network_standard(void);
IOT_API int8_t get_network_standard(void);           /* 0 none, 1 2G, 2 3G, 3 4G */
IOT_API int32_t check_modem(void);
IOT_API int32_t get_iccid(char* out);                /* out: 32 bytes or more */
IOT_API int32_t get_imei(char* out);                 /* out: 20 bytes or more */
IOT_API int32_t get_imsi(char* out);                 /* out: 20 bytes or more */
IOT_API int32_t load_imei(void);
IOT_API int32_t get_modem_imei(char* out);           /* out: 20 bytes or more; length */
IOT_API int32_t load_sn_info(void);
IOT_API int32_t get_modem_info(uint8_t* out);        /* 35-byte record; serial length */
IOT_API int32_t get_kvr220_version(void);
IOT_API int32_t get_lte_cellinfo(int32_t* mcc, int32_t* mnc, int32_t* cell_id, int32_t* tac,
                                 int32_t* signal);
IOT_API int32_t get_lte_mccmnc(int32_t* mcc, int32_t* mnc);
IOT_API uint8_t char2hex(char hi, char lo);
IOT_API int32_t get_lte_iccid(void);

/* LTE data connection and network supervision: 1 success, 0 failure unless noted. */
IOT_API int32_t init_lte(void);                      /* 1 when the data call was requested */
IOT_API int32_t release_lte(void);                   /* always 1 */
IOT_API int32_t get_lte_data_status(void);           /* 1 while the data call is connected */
IOT_API int32_t set_dial_mqtt_success(void);
IOT_API int32_t lte_connect_ctl(int32_t flag);       /* result of the radio command */
IOT_API int32_t network_set_airplane_on(void);       /* radio off: 0 on "OK", else -1 */
IOT_API int32_t network_set_airplane_off(void);      /* radio on: 0 on "OK", else -1 */
IOT_API int32_t lte_restart(void);                   /* 1 on "OK" */
IOT_API int32_t check_sim_handle(void);
IOT_API int32_t wakeup_check_sim_online(void);

/* Modem NV items: 2 when the item holds the required value, 1 when a fix was attempted, 0 when
 * the item could not be read. Factory flags: 1 set, 0 not set. */
IOT_API int32_t check_nvburs(void);
IOT_API int32_t check_cgdcont(void);
IOT_API int32_t check_gps_ldm(void);
IOT_API int32_t check_ps(void);
IOT_API int32_t check_data_qos(void);
IOT_API int32_t disable_ims(void);
IOT_API int32_t enable_ps(void);
IOT_API int32_t enable_data_qos(void);
IOT_API int32_t enable_ims(void);
IOT_API int32_t check_nv_common(const char* item, const char* value);
IOT_API int32_t check_efs_common(const char* path, const char* value);
IOT_API int32_t check_lte_calibration(void);
IOT_API int32_t check_PCBA_test1(void);
IOT_API int32_t check_PCBA_test2(void);

/* =========================================================================== cloud link ======= */

/* 1 when the MQTT session is connected and subscribed, else 0. */
IOT_API int32_t get_mqtt_connected(void);
/* 1 when the box is online (data call address and a good session), else 0. */
IOT_API int32_t get_iot_online_status(void);
/* Asks the supervisor to rebuild the session (value 1); 1. */
IOT_API int32_t set_mqtt_Reregister(int32_t value);

/* ====================================================================== firmware update ======= */
/* Downloads path from a plain HTTP server into save_path: 1 with the MD5 of the stored bytes in
 * digest_out (16 bytes), else 0. */
IOT_API int32_t http_get(const char* host, uint16_t port, const char* path, const char* save_path,
                         uint8_t* digest_out);
/* The raw first block of the answer (headers included, at most 512 bytes) in reply_out: 1, else 0. */
IOT_API int32_t http_get_lib_info(const char* host, uint16_t port, const char* path,
                                  uint8_t* reply_out);
/* Intel HEX records: exactly digits hex digits (at most 8) into value: 1, else 0. */
IOT_API int32_t AsciiHexToNum(const char* text, int32_t digits, uint32_t* value);
/* One record into bytes (hex8bit_parse) or 16-bit units, first byte high (hex_parse); count: in
 * the capacity, out the data byte count. 1, else 0 (type is passed out once it was read). */
IOT_API int32_t hex8bit_parse(const char* line, int32_t length, uint8_t* type, uint16_t* offset,
                              uint8_t* data, int32_t* count);
IOT_API int32_t hex_parse(const char* line, int32_t length, uint8_t* type, uint16_t* offset,
                          uint16_t* data, int32_t* count);
/* The image loaders of each target: 1 when the image is complete with its CRC, else 0. */
IOT_API int32_t OnOpenHD52FirmwareButtonClick(void);
IOT_API int32_t OnOpenHC17FirmwareButtonClick(void);
IOT_API int32_t OnOpenHC19FirmwareButtonClick(void);
IOT_API int32_t OnOpenGd32FirmwareButtonClick(void);
IOT_API int32_t OnOpenControllerFirmwareButtonClick(void);
IOT_API int32_t OnOpenMK26FirmwareButtonClick(void);
/* Peripheral updates over the controller link: 1 on success, else 0. */
IOT_API int32_t handle_ota_diaplay_task(int32_t display_type);
IOT_API int32_t handle_ota_motor_task(int32_t kind);
IOT_API int32_t handle_ota_gd_task(void);
/* The BLE module update over serial DFU (SLIP-framed requests on /dev/ttyHSL2). uart_mcu_update:
 * port name (at most 14 characters, under /dev/) and package path; 0 on success, 1 a local or
 * protocol error, 2 a CRC or offset mismatch reported by the module. */
IOT_API int32_t uart_mcu_update(const char* port, const char* package);
/* Asks the BLE firmware to restart into its bootloader: 1 when the bootloader answered, else 0. */
IOT_API int32_t switch_mcu_to_boot(void);
/* One exchange on the boot-switch port (reply: 64 bytes): the reply's byte count, 0 on none. */
IOT_API int32_t request_dfu_data(const uint8_t* data, int32_t count, uint8_t* reply);
/* Sends the abort request to the bootloader: 1 when a reply came, else 0. */
IOT_API int32_t reset_dfu_boot_to_app(void);
/* Transfers every image of the package over the open DFU port: the DFU error code. */
IOT_API int32_t dfu_send_package(int32_t fd, const char* package);
/* SLIP (RFC 1055, no leading END): *out_len holds the capacity on entry, the bytes written on
 * return. encode_slip appends the END and refuses more than 128 input bytes; decode_slip takes the
 * bytes up to the first END. 0 on success, 1 otherwise. */
IOT_API int32_t encode_slip(uint8_t* out, uint32_t* out_len, const uint8_t* in, uint32_t in_len);
IOT_API int32_t decode_slip(uint8_t* out, uint32_t* out_len, const uint8_t* in, uint32_t in_len);
/* The DFU log level (0 at start: errors only; 1 steps, 2 objects, 3 SLIP traces). */
IOT_API void logger_set_info_level(int32_t level);
/* The box's own library: the slot file /iot/conf/libiot.ini (out: 65 bytes or more). */
IOT_API int32_t get_so_libiot(char* out);
IOT_API int32_t get_so_filename(char* out);
IOT_API int32_t set_so_libiot(const char* path);
/* One command of the library update received in a link frame (0 service port, 1 controller
 * link, 2 BLE link); answers by itself. 0. */
IOT_API int32_t handle_opencpu_upgrade_task(int32_t link, const uint8_t* frame, int32_t length);
/* Switches to the other library copy and reboots: 1, or 0 when the copy is not a library of the
 * box (nothing switched). */
IOT_API int32_t handle_update_opencpu_task(void);
/* 1 when path holds a shared library for the box's architecture that exports call_iotmain. */
IOT_API int32_t check_library_image(const char* path);
/* The backup after an update: the task (started once at start-up) and the backup itself (2 on
 * success, 0 on failure). */
IOT_API void* dp410_recovery_handle_task(void* arg);
IOT_API int32_t ota_opencpu_recovery_handle(void);

/* ====================================================================== log archives ========== */
/* ZIP archives of a log directory or a single file (the buffer of iot_file_compresse holds 128
 * bytes), and the extraction of an archive's first entry. */
IOT_API int32_t iot_dir_compresse(const char* dir, const char* zip_path);
IOT_API int32_t iot_file_compresse(const char* file, char* zip_name);
IOT_API int32_t iot_zip_file_decompresse(const char* zip_path, const char* file);
IOT_API int32_t compresse_test(void);

/* ================================================================ sleep and wake control ===== */
/* Backup-battery information, written by the program that loads the library: bytes 0-1 a
 * little-endian word that is non-zero when the record is filled, byte 3 is 1 while the box runs
 * from its backup battery. The library only reads it. */
IOT_API extern uint8_t mBakBatInfo[6];
/* 1 while the main battery counts as present, 0 on the backup battery. */
IOT_API int32_t iot_check_main_battery_mode(void);
/* Starts the sleep and wake control (called by the loader); the wake-lock creation's result. */
IOT_API int32_t init_lpm(void);
IOT_API int32_t mcu_force_disable_sleeping(void);
/* The backup-battery state: 0 begin, 1 waiting for a fix, 2 sleeping, 3 main battery. */
IOT_API int32_t get_lpm_status(void);

#ifdef __cplusplus
}
#endif

#endif /* IOT_API_H */
