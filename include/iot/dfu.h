/* The exported contract of libIotSvr, one section of iot_api.h: the BLE module update. */
#ifndef IOT_SECTION_DFU_H
#define IOT_SECTION_DFU_H

#include "iot/core.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ==================================================================== BLE module update ===== */
/* The BLE module update over serial DFU (SLIP-framed requests on /dev/ttyHSL2). uart_mcu_update:
 * port name (at most 14 characters, under /dev/) and package path; 0 on success, 1 a local or
 * protocol error, 2 a CRC or offset mismatch reported by the module. */
IOT_API int32_t uart_mcu_update(const char* port, const char* package);
/* The BLE module update of the cloud's and the service tool's requests: the package
 * /iot/conf/ble_dfu_package.zip on ttyHSL2; 1 on success, else 0. */
IOT_API int32_t handle_ota_ble_task(void);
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

#ifdef __cplusplus
}
#endif

#endif /* IOT_SECTION_DFU_H */
