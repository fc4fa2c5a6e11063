/* The exported contract of libIotSvr, one section of iot_api.h: the runtime core (entry and
 * device-operations table, logging, codecs, threading, system services, the modem's AT channel,
 * log archives). */
#ifndef IOT_SECTION_CORE_H
#define IOT_SECTION_CORE_H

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

/* ================================================================ runtime core: AT channel === */

/* AT channel: the command with its "\r\n", a reply buffer and the size that may be filled (pass a
 * few bytes less than the buffer so that a terminator remains; the buffer is neither cleared nor
 * terminated). Result: the byte count of the last read, or of the command written when the modem
 * stayed silent; 0 or less on failure. exec_at_timeout waits the given seconds per read. */
IOT_API int32_t exec_at(const char* cmd, char* reply, int32_t size);
IOT_API int32_t exec_at_timeout(const char* cmd, char* reply, int32_t size, int32_t seconds);

/* ====================================================================== log archives ========== */
/* ZIP archives of a log directory or a single file (the buffer of iot_file_compresse holds 128
 * bytes), and the extraction of an archive's first entry. */
IOT_API int32_t iot_dir_compresse(const char* dir, const char* zip_path);
IOT_API int32_t iot_file_compresse(const char* file, char* zip_name);
IOT_API int32_t iot_zip_file_decompresse(const char* zip_path, const char* file);
IOT_API int32_t compresse_test(void);

#ifdef __cplusplus
}
#endif

#endif /* IOT_SECTION_CORE_H */
