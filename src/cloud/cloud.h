// The cloud link inside the library: the MQTT session and its reconnection policy, the topics,
// the receive pool and thread, the command, query and telemetry handlers.
#pragma once
#include <cstdint>

#include "cloud/cloud.h"
#include "core/core.h"
#include "iot/cloud.h"

extern "C" {
// ---- session ----
int32_t connect_mqtt(void);
void free_mqtt(void);
int32_t get_mqtt_subscribel(void);
void set_mqtt_subscribel_status(int32_t value);
void mqtt_lock(void);
void mqtt_unlock(void);
void mqtt_sub_lock(void);
void mqtt_sub_unlock(void);

// ---- receive pool and responses ----
typedef struct cloud_recv_info {
  int32_t data_len;
  char topic[128];
  uint8_t data[1024];
} cloud_recv_info_t;

cloud_recv_info_t* get_new_cloudbuf(void);
void free_new_cloudbuf(cloud_recv_info_t* slot);
void* handle_cloud_recv_loop(void* arg);
uint8_t* get_request_cmdValue(const uint8_t* body, int32_t length, int32_t* out_length);
int32_t build_cmd_response(const uint8_t* request, const uint8_t* body, int32_t body_length,
                           uint8_t* out, int32_t* out_length);
int32_t build_ota_response(const uint8_t* request, uint8_t result, uint8_t* out,
                           int32_t* out_length);
int32_t compare_u8_arrays(const uint8_t* a, const uint8_t* b, int32_t length);

// ---- handlers called by the receive thread (id, decoded request, its length) ----
int32_t iot_cmd_task_handle(const char* id, const uint8_t* request, int32_t length);
int32_t iot_ota_task_handle(const char* id, const uint8_t* request, int32_t length);
// The update tasks of the OTA targets, run by the update worker (id, decoded request, length).
int32_t handle_MC_ota_task(const char* id, const uint8_t* request, int32_t length);
int32_t handle_Display_ota_task(const char* id, const uint8_t* request, int32_t length);
int32_t handle_openCPU_ota_task(const char* id, const uint8_t* request, int32_t length);
int32_t handle_ble_ota_task(const char* id, const uint8_t* request, int32_t length);
int32_t handle_GD32_ota_task(const char* id, const uint8_t* request, int32_t length);
// Splits a download address into host (64 bytes), port and path (128 bytes): 0, or -1.
int32_t get_url_info(const char* address, char* host_out, int32_t* port_out, char* path_out);
int32_t post_iot_extra_message(const char* id, const uint8_t* request, int32_t length);
int32_t iot_battery_task_handle(const char* id, const uint8_t* request, int32_t length);
int32_t handle_mqtt_info(const uint8_t* text, int32_t length);
int32_t build_extra_response(const uint8_t* request, const uint8_t* iccid, int32_t iccid_len,
                             uint8_t* out, int32_t* out_length);
int32_t build_battery_response(const uint8_t* request, int32_t pack_index, uint8_t* out,
                               int32_t* out_length);

// ---- telemetry ----
void* tidy_data_report_task(void* arg);
void* battery_data_report_task(void* arg);
int32_t tidy_data_report_loop(void);
int32_t battery_data_report_loop(void);
int32_t post_iot_tidy_data_message(int32_t unused);
int32_t post_iot_battery_data_message(int32_t unused);
}

namespace iot_cloud {

// Topic formats (the IMEI, then the request id where there is one).
constexpr const char* kCmdRequestTopic = "zq/ebike/devices/%s/cmd/request/+";
constexpr const char* kOtaRequestTopic = "zq/ebike/devices/%s/ota/request/+";
constexpr const char* kExtraRequestTopic = "zq/ebike/devices/%s/extra_data/request/+";
constexpr const char* kBatteryRequestTopic = "zq/ebike/devices/%s/battery/request/+";
constexpr const char* kCmdResponseTopic = "zq/ebike/devices/%s/cmd/response/%s";
constexpr const char* kOtaResponseTopic = "zq/ebike/devices/%s/ota/response/%s";
constexpr const char* kExtraResponseTopic = "zq/ebike/devices/%s/extra_data/response/%s";
constexpr const char* kBatteryResponseTopic = "zq/ebike/devices/%s/battery/response/%s";
constexpr const char* kTidyTopic = "zq/ebike/devices/%s/tidy/data/";
constexpr const char* kEventTopic = "zq/ebike/devices/%s/evt/data/";
constexpr const char* kBatteryDataTopic = "zq/ebike/devices/%s/battery/data/";

constexpr int32_t kRecvSlots = 20;
constexpr int32_t kMaxTopicText = 127;    // longer topics do not fit a slot
constexpr int32_t kMaxPayloadText = 2048; // longer payload texts do not fit a slot
constexpr int32_t kRecordSize = 1024;
constexpr int32_t kIdSize = 32;

// The box's own protocol version, first in every response.
constexpr uint8_t kIoTVersion[4] = {0x01, 0x03, 0x05, 0x02};

// Sends a record on a response topic formatted with the IMEI and the request id (the common tail
// of every handler): the publication's result, 0 when nothing was sent.
int32_t send_response(const char* topic_fmt, const char* id, const uint8_t* record,
                      int32_t length);
// Hex text of a record into out (upper case, terminated): the text length, 0 when it does not fit.
int32_t encode_record(const uint8_t* record, int32_t length, char* out, int32_t capacity);
// The IMEI into out (20 bytes): true when it has 10 characters or more.
bool read_imei(char* out);

// Publisher used by the receive path and the reports; replaced by tests and fuzz targets to record what would be
// sent (nullptr restores dev_mqtt_post).
using Publisher = int32_t (*)(const char* topic, const uint8_t* data, int32_t length);
void set_publisher(Publisher p);
int32_t publish(const char* topic, const uint8_t* data, int32_t length);

// Takes one message off the MQTT library's thread (what dev_yun_recv_handler does): 1 when
// queued, 0 when rejected (too long, missing) or the pool is full.
int32_t queue_message(const char* topic, const uint8_t* payload, int32_t length);
// Runs the receive thread's scan once: handles every ready slot, returns how many.
int32_t drain_ready_slots(void);
// Routes one decoded request as the receive thread does (de-duplication included).
void route_request(const char* topic, const uint8_t* data, int32_t length);
// Creates the pool and locks without starting the thread (tests); idempotent.
void init_pool(void);
void reset_for_tests(void);
void set_report_times_for_tests(uint32_t tidy, uint32_t battery);

// ---- session internals reached by tests ----
struct SessionCounters {
  int32_t failed;
  int32_t retry;
  int32_t force_redial;
  int32_t subscribed;
};
SessionCounters session_counters(void);
void set_session_counters(const SessionCounters& c);
// Process-wide count of PINGREQs since the last PINGRESP.
int32_t pingreq_count(void);
// Feeds one trace line of the MQTT library (as its trace callback does).
void trace_line(const char* line);

}  // namespace iot_cloud

// The cloud link's start-up and supervision entries.
extern "C" {
int32_t init_torel_handle(void);
int32_t init_mqtt(void);
int32_t check_mqtt_connected(void);
int32_t init_dx410x(void);
// Takes up a peripheral update that a cut interrupted (on a thread of its own): 1 when one runs.
int32_t resume_peripheral_update(void);
}

// ---- events reported by other subsystems ----
extern "C" {
// Builds and publishes one event record of the given type (1 fall, 2 theft, 4 power, 5 light,
// 7 auto-lock, 8 motor lock, ...): 1 when handed to the MQTT client, else 0.
int32_t post_iot_event_trigger_message(int32_t type);
}
