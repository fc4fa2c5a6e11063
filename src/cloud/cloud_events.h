// Cloud link operations that other subsystems call to report events.
#pragma once
#include <cstdint>

extern "C" {
// Builds and publishes one event record of the given type (1 fall, 2 theft, 4 power, 5 light,
// 7 auto-lock, 8 motor lock, ...): 1 when handed to the MQTT client, else 0.
int32_t post_iot_event_trigger_message(int32_t type);
}
