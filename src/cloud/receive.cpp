// Cloud requests: the 20-slot receive pool filled on the MQTT library's thread, the receive
// thread that de-duplicates by request id and routes by topic, the request and response codec,
// and the common response tail.
#include <cstdio>
#include <cstring>

#include "cloud/cloud.h"
#include "cloud/records.h"
#include "core/core.h"
#include "cellular/cellular.h"

namespace {

using namespace iot_cloud;

// A slot goes from free to taken to ready and back to free. Taken hides it from both sides:
// get_new_cloudbuf will not hand it out again and take_ready will not route it while it is being
// filled.
enum SlotState : int32_t { kFree = 0, kTaken = 1, kReady = 2 };

cloud_recv_info_t* g_slots = nullptr;  // allocated once
int32_t g_state[kRecvSlots];
mutex_type cloud_cmd_mutex = nullptr;
mutex_type body_get_mutex = nullptr;
cond_type cloud_recv_cond = nullptr;
bool g_thread_started = false;
char g_last_id[kIdSize];
uint8_t body_buffer[kRecordSize];
uint8_t g_response[kRecordSize];
Publisher g_publisher = nullptr;

void lock() { Thread_lock_mutex(cloud_cmd_mutex); }
void unlock() { Thread_unlock_mutex(cloud_cmd_mutex); }

// Index of the ready slot with the lowest index, or -1.
int32_t take_ready() {
  // The slot found stays marked ready, so only one thread may drain the pool: a second one would
  // pick the same slot before it is freed.
  lock();
  int32_t found = -1;
  for (int32_t i = 0; i < kRecvSlots; i++) {
    if (g_state[i] == kReady) {
      found = i;
      break;
    }
  }
  unlock();
  return found;
}

}  // namespace

namespace iot_cloud {

// Creates what does not exist yet, so repeated calls change nothing. init_torel_handle calls it
// before starting the receive thread, which therefore finds its mutex and condition in place.
void init_pool(void) {
  int32_t status = 0;
  if (!cloud_cmd_mutex) cloud_cmd_mutex = Thread_create_mutex(&status);
  if (!body_get_mutex) body_get_mutex = Thread_create_mutex(&status);
  if (!cloud_recv_cond) cloud_recv_cond = Thread_create_cond(&status);
  if (!g_slots) {
    static cloud_recv_info_t slots[kRecvSlots];
    g_slots = slots;
    memset(g_state, 0, sizeof g_state);
  }
}

void reset_for_tests(void) {
  init_pool();
  lock();
  memset(g_slots, 0, sizeof(cloud_recv_info_t) * kRecvSlots);
  memset(g_state, 0, sizeof g_state);
  unlock();
  memset(g_last_id, 0, sizeof g_last_id);
  g_publisher = nullptr;
}

void set_publisher(Publisher p) { g_publisher = p; }

int32_t publish(const char* topic, const uint8_t* data, int32_t length) {
  return g_publisher ? g_publisher(topic, data, length) : dev_mqtt_post(topic, data, length);
}

// Needs 20 bytes at out and accepts an IMEI of at least 10 characters; out is terminated in either
// case.
bool read_imei(char* out) {
  memset(out, 0, 20);
  get_modem_imei(out);
  out[19] = 0;
  return strlen(out) > 9;
}

// Needs two characters a byte plus the terminator: a 207-byte record takes 415. The result 0
// stands for a refused record as well as an empty one, which is why send_response also looks at
// the length.
int32_t encode_record(const uint8_t* record, int32_t length, char* out, int32_t capacity) {
  if (length < 0 || capacity < 1 || length * 2 + 1 > capacity) return 0;
  int32_t n = length > 0 ? at_hex_to_chars(record, length, out, capacity) : 0;
  out[n] = 0;
  return n;
}

int32_t send_response(const char* topic_fmt, const char* id, const uint8_t* record,
                      int32_t length) {
  char imei[20];
  if (!read_imei(imei)) {
    printf("IMEI get failed \r");
    return 0;
  }
  printf(" id: %s \r\n", id);
  char topic[160];
  snprintf(topic, sizeof topic, topic_fmt, imei, id);
  printf(" %d /%s : pub topic:%s\n", __LINE__, __func__, topic);
  // The text is the caller's own: the update worker answers beside the receive thread.
  char text[kRecordSize * 2 + 1];
  int32_t n = encode_record(record, length, text, sizeof text);
  if (n == 0 && length > 0) return 0;
  printf(" \r\n mqtt_post: %s \r\n", text);
  return publish(topic, reinterpret_cast<const uint8_t*>(text), n);
}

int32_t queue_message(const char* topic, const uint8_t* payload, int32_t length) {
  if (!topic || !payload || length < 0) return 0;
  init_pool();
  // What does not fit a slot is rejected before a slot is taken.
  if (strnlen(topic, kMaxTopicText + 1) > size_t(kMaxTopicText) || length > kMaxPayloadText) {
    printf(" cloud msg too long, dropped \r\n");
    return 0;
  }
  cloud_recv_info_t* slot = get_new_cloudbuf();
  if (!slot) {
    printf(" cloud get new buf failed ");
    return 0;
  }
  printf(" cloud_recv_info_t: %x \n", unsigned(reinterpret_cast<uintptr_t>(slot)));
  memset(slot->topic, 0, sizeof slot->topic);
  memset(slot->data, 0, sizeof slot->data);
  strncpy(slot->topic, topic, sizeof slot->topic - 1);
  slot->data_len = 0;
  // Text that is not whole hexadecimal pairs decodes to nothing: the slot is queued empty.
  int32_t n = at_chars_to_hex(reinterpret_cast<const char*>(payload), slot->data, length);
  if (n <= 0) memset(slot->data, 0, sizeof slot->data);
  slot->data_len = n > 0 ? n : 0;
  lock();
  // Marked ready only once topic, data and length are complete; earlier, the receive thread could
  // route a half-filled slot. The filling itself needs no lock because the slot is in the taken
  // state.
  g_state[slot - g_slots] = kReady;
  unlock();
  Thread_signal_cond(cloud_recv_cond);
  return 1;
}

// Takes the text after the last slash as the request id and passes the data to one handler. A
// topic without a slash, or with an id that does not fit kIdSize with its terminator, is refused.
void route_request(const char* topic, const uint8_t* data, int32_t length) {
  printf(" topic: %s \r\n", topic);
  const char* slash = strrchr(topic, '/');
  if (!slash || strlen(slash + 1) >= size_t(kIdSize)) {
    printf(" parse id failed \r");
    return;
  }
  char id[kIdSize];
  memset(id, 0, sizeof id);
  strncpy(id, slash + 1, sizeof id - 1);
  // Only a direct repeat is dropped: of the ids 7, 7, 8, 7 the second is skipped and the last is
  // handled again.
  if (strcmp(id, g_last_id) == 0) {
    printf(" same id \r");
    return;
  }
  // The words are looked for in the whole topic and the first match wins, so the order of these
  // tests decides when a topic holds more than one.
  if (strstr(topic, "extra_data")) {
    printf(" ## extra_data \r");
    post_iot_extra_message(id, data, length);
  } else if (strstr(topic, "battery")) {
    printf(" ## battery \r");
    iot_battery_task_handle(id, data, length);
  } else if (strstr(topic, "cmd")) {
    printf(" ## cmd \r");
    iot_cmd_task_handle(id, data, length);
  } else if (strstr(topic, "ota")) {
    printf(" ## ota \r");
    iot_ota_task_handle(id, data, length);
  }
  // Stored whatever the handler returned, and also when no word matched, so a direct repeat of a
  // failed request is not tried again.
  memcpy(g_last_id, id, sizeof g_last_id);
}

int32_t drain_ready_slots(void) {
  int32_t handled = 0;
  for (;;) {
    int32_t i = take_ready();
    if (i < 0) return handled;
    cloud_recv_info_t* slot = &g_slots[i];
    // Runs without the pool lock, so messages can be queued during a slow handler. The slot is
    // freed only afterwards because topic and data point into it.
    route_request(slot->topic, slot->data, slot->data_len);
    free_new_cloudbuf(slot);
    handled++;
  }
}

}  // namespace iot_cloud

extern "C" {

int32_t init_torel_handle(void) {
  init_pool();
  if (!g_thread_started) {
    g_thread_started = true;
    Thread_start(handle_cloud_recv_loop, nullptr);
  }
  return 1;
}

void dev_yun_recv_handler(const char* topic, const uint8_t* payload, int32_t length) {
  queue_message(topic, payload, length);
}

// Hands out a zeroed slot in the taken state, or null when all 20 are in use. The caller must mark
// it ready or give it back with free_new_cloudbuf, or it stays out of use.
cloud_recv_info_t* get_new_cloudbuf(void) {
  init_pool();
  cloud_recv_info_t* out = nullptr;
  lock();
  for (int32_t i = 0; i < kRecvSlots; i++) {
    if (g_state[i] == kFree) {
      memset(&g_slots[i], 0, sizeof g_slots[i]);
      g_state[i] = kTaken;
      out = &g_slots[i];
      break;
    }
  }
  unlock();
  return out;
}

void free_new_cloudbuf(cloud_recv_info_t* slot) {
  // The state index is computed from the address, so a pointer outside the pool is ignored.
  if (!slot || !g_slots || slot < g_slots || slot >= g_slots + kRecvSlots) return;
  lock();
  memset(slot, 0, sizeof *slot);
  g_state[slot - g_slots] = kFree;
  unlock();
}

void* handle_cloud_recv_loop(void*) {
  Thread_set_name("cloud-recv");
  for (;;) {
    // The pool is drained after each return from the wait, whatever its result, so work does not
    // depend on a signal having been caught.
    Thread_wait_cond(cloud_recv_cond, 2);
    drain_ready_slots();
  }
  return nullptr;
}

uint8_t* get_request_cmdValue(const uint8_t* body, int32_t length, int32_t* out_length) {
  iot_cloud::init_pool();
  // A length outside 0 to kRecordSize counts as an empty body: the buffer is zeroed and 0 is
  // reported.
  if (length < 0 || length > kRecordSize) length = 0;
  Thread_lock_mutex(body_get_mutex);
  memset(body_buffer, 0, sizeof body_buffer);
  if (body && length > 0) memcpy(body_buffer, body, size_t(length));
  Thread_unlock_mutex(body_get_mutex);
  if (out_length) *out_length = length;
  return body_buffer;
}

// Echoes serial, target address and CmdId from the request and replaces version and length. The
// request needs 13 readable bytes; a 20-byte body gives a 33-byte response. A body that would push
// the total past kRecordSize is refused.
int32_t build_cmd_response(const uint8_t* request, const uint8_t* body, int32_t body_length,
                           uint8_t* out, int32_t* out_length) {
  if (!request || !out || body_length < 0 || body_length > kRecordSize - kCmdHeaderSize) return 0;
  CmdHeader h;
  memcpy(&h, request, sizeof h);
  memcpy(h.IoTVersion, kIoTVersion, 4);
  h.dataValidLength = uint16_t(body_length);
  printf("dataValidLength = %d\r\n", body_length);
  memcpy(out, &h, sizeof h);
  // memmove, because body and out may overlap.
  if (body_length > 0 && body) memmove(out + sizeof h, body, size_t(body_length));
  if (out_length) *out_length = body_length + kCmdHeaderSize;
  return 1;
}

int32_t build_ota_response(const uint8_t* request, uint8_t result, uint8_t* out,
                           int32_t* out_length) {
  if (!request || !out) return 0;
  OtaResponse r;
  memcpy(r.IoTVersion, kIoTVersion, 4);
  // The serial is copied as raw bytes, so it returns in the order it came. With the target address
  // at byte 8, the request needs 9 readable bytes.
  memcpy(&r.MsgSerial, request + 4, 4);
  r.TargetAddress = request[8];
  r.result = result;
  r.zero = 0;
  memcpy(out, &r, sizeof r);
  if (out_length) *out_length = int32_t(sizeof r);
  return 1;
}

int32_t compare_u8_arrays(const uint8_t* a, const uint8_t* b, int32_t length) {
  // Tested before the null check, so two null pointers, or any pair with length 0, count as equal.
  if (a == b || length <= 0) return 1;
  if (!a || !b) return 0;
  return memcmp(a, b, size_t(length)) == 0 ? 1 : 0;
}

}  // extern "C"

namespace iot_cloud {
uint8_t* response_buffer() { return g_response; }
mutex_type body_lock() {
  // Makes sure the mutex exists even if nothing has set up the pool yet.
  init_pool();
  return body_get_mutex;
}
}  // namespace iot_cloud
