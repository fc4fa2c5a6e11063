/* The exported contract of libIotSvr, one section of iot_api.h: firmware update. */
#ifndef IOT_SECTION_UPDATE_H
#define IOT_SECTION_UPDATE_H

#include "iot/core.h"

#ifdef __cplusplus
extern "C" {
#endif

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

#ifdef __cplusplus
}
#endif

#endif /* IOT_SECTION_UPDATE_H */
