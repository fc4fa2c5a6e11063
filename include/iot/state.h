/* The exported contract of libIotSvr, one section of iot_api.h: the box-wide status. */
#ifndef IOT_SECTION_STATE_H
#define IOT_SECTION_STATE_H

#include "iot/core.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ======================================================================= box-wide status ===== */
/* The two status bytes of the box's picture of the bike. Byte 1: bit 0 bike on, 1 motor locked,
 * 2 box activated, 3 motor light on, 5 backup battery charging, 6 and 7 the main battery's
 * charging bits. Byte 2: bit 0 stolen switch, 1 low power. */
IOT_API uint8_t get_bike_status1(void);
IOT_API uint8_t get_bike_status2(void);
IOT_API uint8_t get_BikeOnStatus(void);
IOT_API uint8_t get_MotorLockStatus(void);
IOT_API uint8_t get_MotorLightStatus(void);
/* Clears the bike-on and the light bits (the controller went silent). */
IOT_API void clear_Bits_motor(void);
IOT_API int32_t set_BackUpBattery_Charge_status(int32_t v);
IOT_API int32_t set_stolen_switch(int32_t v);
IOT_API int32_t set_LowPowerStatus(int32_t v);

/* Communication mode: 0 normal, 1 master/slave, 2 factory, 3 test, 4 update. */
IOT_API uint8_t get_communication_mode(void);
IOT_API int32_t set_communication_mode(uint8_t mode);

#ifdef __cplusplus
}
#endif

#endif /* IOT_SECTION_STATE_H */
