/* The exported contract of libIotSvr, one section of iot_api.h: the controller link. */
#ifndef IOT_SECTION_BUSLINK_H
#define IOT_SECTION_BUSLINK_H

#include "iot/core.h"

#ifdef __cplusplus
extern "C" {
#endif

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
IOT_API void clear_mc_info_t(void);
IOT_API void clear_battery_info_t(void);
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

/* The communication mode's time limit (the mode is in iot/state.h): counts the calls, one a
 * second, outside mode 0 and sets mode 0 at the 3600th. */
IOT_API int32_t check_communication_mode(void);

#ifdef __cplusplus
}
#endif

#endif /* IOT_SECTION_BUSLINK_H */
