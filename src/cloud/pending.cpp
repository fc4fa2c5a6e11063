// Placeholder until the cloud link is built: no session, nothing published.
#include "cloud/cloud_events.h"
#include "core/subsystems.h"

extern "C" {
int32_t init_torel_handle(void) { return 0; }
int32_t init_mqtt(void) { return 0; }
int32_t check_mqtt_connected(void) { return -1; }
int32_t init_dx410x(void) { return 0; }
int32_t opencpu_mqtt_connect(mqtt_conf_t*) { return -1; }
int32_t opencpu_mqtt_pub(const uint8_t*, int32_t) { return 0; }
int32_t opencpu_mqtt_post(const char*, const uint8_t*, int32_t) { return 0; }
void dev_yun_recv_handler(const char*, const uint8_t*, int32_t) {}
int32_t post_iot_event_trigger_message(int32_t) { return 0; }
}
