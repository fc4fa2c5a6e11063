/* The exported contract of libIotSvr, one section of iot_api.h: sleep and wake control. */
#ifndef IOT_SECTION_POWER_H
#define IOT_SECTION_POWER_H

#include "iot/core.h"

#ifdef __cplusplus
extern "C" {
#endif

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

#endif /* IOT_SECTION_POWER_H */
