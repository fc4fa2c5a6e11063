/* The exported contract of libIotSvr, one section of iot_api.h: the cloud link. */
#ifndef IOT_SECTION_CLOUD_H
#define IOT_SECTION_CLOUD_H

#include "iot/core.h"

#ifdef __cplusplus
extern "C" {
#endif

/* =========================================================================== cloud link ======= */

/* 1 when the MQTT session is connected and subscribed, else 0. */
IOT_API int32_t get_mqtt_connected(void);
/* 1 when the box is online (data call address and a good session), else 0. */
IOT_API int32_t get_iot_online_status(void);
/* Asks the supervisor to rebuild the session (value 1); 1. */
IOT_API int32_t set_mqtt_Reregister(int32_t value);

#ifdef __cplusplus
}
#endif

#endif /* IOT_SECTION_CLOUD_H */
