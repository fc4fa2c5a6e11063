// The MQTT session: client creation and options, the callbacks, the four subscriptions with
// their retries, publishing, the online test, the reconnection policy of the supervisor loop and
// the keep-alive rules the session relies on.
#include <MQTTAsync.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cloud/cloud.h"
#include "core/core.h"
#include "sdk/sdk.h"
#include "platform/platform.h"
#include "state/state.h"
#include "cellular/cellular.h"
#include "config/config.h"

// The MQTT library calls the callbacks below from its own threads, holding its own lock, while
// the supervisor holds mqtt_mutex across its calls into the library (connect, destroy, the
// online test). So a callback never takes mqtt_mutex and never calls the library: it only sets
// the atomics here, and the supervisor pass acts on them (the subscriptions of a new connection
// included).
extern "C" {
MQTTAsync Mqtt_Client = nullptr;
char Imei_Buf[20];
char IotReqTopic_Buf[64];
std::atomic<int32_t> mqtt_onSubscribel_success{0};
std::atomic<int32_t> mqtt_force_redial{0};
std::atomic<int32_t> mqtt_failed_count{11};
// Rebuilds since the session was last seen online; more than 4 lead to the airplane-mode cycle.
int32_t mqtt_retry_count = 0;
mutex_type mqtt_mutex = nullptr;
// Guards only the subscription flag. It is separate from mqtt_mutex because free_mqtt sets the
// flag while holding that one.
mutex_type mqtt_sub_mutex = nullptr;
}

namespace {

// From a count of 0, six passes only count up (0 to 5) and the seventh, at 6, rebuilds the client.
constexpr int32_t kReconnectThreshold = 5;
// Per topic, not for all four together; the sixth failure gives up without another sleep.
constexpr int32_t kSubscribeTries = 6;
char ClientID_Buf[32];
char MqttService_Buf[96];
int32_t g_ping_seconds = 0;  // keep-alive interval of the current client

// Keep-alive bookkeeping. The trace callback runs under the MQTT library's own lock: it counts
// and logs each PINGREQ and PINGRESP as it is seen; the supervisor pass acts on the counts.
std::atomic<int32_t> g_pingreq_cnt{0};       // PINGREQs since the last PINGRESP, process-wide
std::atomic<int32_t> g_pingreq_events{0};    // every PINGREQ seen
std::atomic<int32_t> g_ping_outstanding{0};
std::atomic<int64_t> g_ping_sent_ms{0};      // host monotonic time of the outstanding PINGREQ
int32_t g_seen_pingreq = 0;                  // supervisor's view of the events above
// The client whose connection the library reported accepted, until the supervisor subscribes.
std::atomic<MQTTAsync> g_accepted_client{nullptr};

// The MQTT library keeps its keep-alive on the host's own monotonic clock (not scaled).
int64_t host_ms() { return plat_host_monotonic_ms(); }

const char* const kRequestTopics[4] = {iot_cloud::kExtraRequestTopic, iot_cloud::kCmdRequestTopic,
                                       iot_cloud::kOtaRequestTopic,
                                       iot_cloud::kBatteryRequestTopic};
// Matched to kRequestTopics by index, so both tables must keep the same order. Each format takes a
// line number, a function name and the topic.
const char* const kTopicLines[4] = {" %d /%s : extra data topic:%s\n", " %d /%s : cmd topic:%s\n",
                                    " %d /%s : ota topic:%s\n", " %d /%s : adv topic:%s\n"};

void onSend(void*, MQTTAsync_successData*) {}

// Runs for each subscription granted, so the first of the four already raises the flag that
// get_mqtt_connected tests.
void onSubscribe_Success(void*, MQTTAsync_successData*) {
  mqtt_failed_count = 0;
  set_mqtt_subscribel_status(1);
  mqtt_force_redial = 0;
  printf(" %d /%s \n", __LINE__, __func__);
}

void onSubscribe_Failure(void*, MQTTAsync_failureData* resp) {
  printf("Subscribe_failed, rc %d\n", resp ? resp->code : 0);
  set_mqtt_subscribel_status(0);
  // Outweighs the zero count set below: check_mqtt_connected turns this flag into a count of 11,
  // which is over the threshold.
  mqtt_force_redial = 1;
  mqtt_failed_count = 0;
}

// Asks for one subscription, under mqtt_mutex and only while client is still the current one.
int subscribe_current(MQTTAsync client, const char* topic) {
  mqtt_lock();
  int rc = MQTTASYNC_FAILURE;
  bool gone = !Mqtt_Client || Mqtt_Client != client;
  if (!gone) {
    MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
    opts.onSuccess = onSubscribe_Success;
    opts.onFailure = onSubscribe_Failure;
    opts.context = client;
    rc = MQTTAsync_subscribe(Mqtt_Client, topic, 0, &opts);
  }
  mqtt_unlock();
  return gone ? -100 : rc;
}

// From the supervisor pass: the four subscriptions of a connection the library accepted, each
// tried up to six times a second apart. False when there was none to make.
bool subscribe_accepted() {
  MQTTAsync client = g_accepted_client.exchange(nullptr);
  if (!client) return false;
  for (int32_t t = 0; t < 4; t++) {
    memset(IotReqTopic_Buf, 0, sizeof IotReqTopic_Buf);
    snprintf(IotReqTopic_Buf, sizeof IotReqTopic_Buf, kRequestTopics[t], Imei_Buf);
    printf(kTopicLines[t], __LINE__, "onConnect_Success", IotReqTopic_Buf);
    char topic[sizeof IotReqTopic_Buf];
    memcpy(topic, IotReqTopic_Buf, sizeof topic);
    int32_t tries = 0;
    for (;;) {
      int rc = subscribe_current(client, topic);
      if (rc == -100) return true;  // this client was destroyed meanwhile
      if (rc == MQTTASYNC_SUCCESS) break;
      printf(t == 0 ? "subscribe Failed, return code %d\n"
                    : "Failed to start subscribe, return code %d\n",
             rc);
      if (++tries >= kSubscribeTries) {
        mqtt_force_redial = 1;
        mqtt_failed_count = 0;
        return true;
      }
      plat_sleep(1);
    }
  }
  mqtt_failed_count = 0;
  return true;
}

void onConnect_Success(void* context, MQTTAsync_successData*) {
  g_accepted_client.store(static_cast<MQTTAsync>(context));
}

void onConnect_Failure(void*, MQTTAsync_failureData*) {
  printf(" %d /%s \n", __LINE__, __func__);
  mqtt_failed_count = 0;
  mqtt_force_redial = 1;
  set_mqtt_subscribel_status(0);
}

// Also called by check_keepalive with null arguments, so it must not use them.
void MQTT_Connect_Lost(void*, char*) {
  printf(" %d /%s \n", __LINE__, __func__);
  mqtt_force_redial = 1;
  mqtt_failed_count = 0;
  set_mqtt_subscribel_status(0);
}

// The return value settles ownership: 1 tells the library that the message was taken and freed
// here, 0 that it was not, which leaves message and topic with the library.
int MQTT_Message_Arrivd(void*, char* topic, int, MQTTAsync_message* message) {
  if (!message) {
    printf("%d/%s : message is NULL\n", __LINE__, __func__);
    return 0;
  }
  if (!message->payload) {
    printf("%d/%s : message payload is NULL\n", __LINE__, __func__);
    return 0;
  }
  printf("%d/%s : msg len:%d\n", __LINE__, __func__, message->payloadlen);
  mqtt_failed_count = 0;
  // The callback must be done with topic and payload when it returns, since both are freed right
  // after.
  if (mqtt_callback && topic)
    mqtt_callback(topic, static_cast<const uint8_t*>(message->payload), message->payloadlen);
  MQTTAsync_freeMessage(&message);
  MQTTAsync_free(topic);
  return 1;
}

void mqtt_trace(enum MQTTASYNC_TRACE_LEVELS, char* message) {
  if (message) iot_cloud::trace_line(message);
}

// The keep-alive rules, from the supervisor pass: the close of a connection whose PINGREQ went
// unanswered for one interval or that sent a fourth PINGREQ without a PINGRESP in between.
void check_keepalive() {
  int32_t req = g_pingreq_events.load();
  bool new_req = req != g_seen_pingreq;
  g_seen_pingreq = req;
  int32_t cnt = g_pingreq_cnt.load();
  mqtt_lock();
  bool have = Mqtt_Client != nullptr && g_ping_seconds > 0;
  mqtt_unlock();
  if (!have) return;
  bool close_now = false;
  if (new_req && cnt > 3) {
    mlog(1, "Error sending PINGREQ number %ddisconnecting", cnt);
    printf("Error sending PINGREQ number %ddisconnecting\n", cnt);
    close_now = true;
  } else if (g_ping_outstanding.load() &&
             host_ms() - g_ping_sent_ms.load() >= int64_t(g_ping_seconds) * 1000) {
    printf(" %d /%s : PINGRESP not received, closing\n", __LINE__, __func__);
    close_now = true;
  }
  if (close_now) {
    free_mqtt();
    MQTT_Connect_Lost(nullptr, nullptr);
  }
}

}  // namespace

namespace iot_cloud {

void trace_line(const char* line) {
  if (strstr(line, "-> PINGREQ")) {
    g_ping_sent_ms.store(host_ms());
    g_ping_outstanding.store(1);
    int32_t cnt = g_pingreq_cnt.fetch_add(1) + 1;
    g_pingreq_events.fetch_add(1);
    mlog(1, "%d/%s -- pingreq_cnt:%d.\n", __LINE__, "MQTTAsync_keepalive", cnt);
  } else if (strstr(line, "<- PINGRESP")) {
    g_ping_outstanding.store(0);
    g_pingreq_cnt.store(0);
    mlog(1, "%d/%s -- reset_pingreq_cnt.\n", __LINE__, "MQTTAsync_keepalive");
  }
}

int32_t pingreq_count(void) { return g_pingreq_cnt.load(); }

SessionCounters session_counters(void) {
  return {mqtt_failed_count.load(), mqtt_retry_count, mqtt_force_redial.load(),
          get_mqtt_subscribel()};
}

void set_session_counters(const SessionCounters& c) {
  mqtt_failed_count = c.failed;
  mqtt_retry_count = c.retry;
  mqtt_force_redial = c.force_redial;
  set_mqtt_subscribel_status(c.subscribed);
}

}  // namespace iot_cloud

extern "C" {

// Must run before the session is used: until the mutexes exist, mqtt_lock and mqtt_sub_lock do
// nothing.
int32_t init_mqtt(void) {
  int32_t status = 0;
  if (!mqtt_mutex) mqtt_mutex = Thread_create_mutex(&status);
  if (!mqtt_sub_mutex) mqtt_sub_mutex = Thread_create_mutex(&status);
  MQTTAsync_setTraceCallback(mqtt_trace);
  // The ping lines that trace_line looks for arrive at this trace level.
  MQTTAsync_setTraceLevel(MQTTASYNC_TRACE_PROTOCOL);
  return 0;
}

void mqtt_lock(void) {
  if (mqtt_mutex) Thread_lock_mutex(mqtt_mutex);
}
void mqtt_unlock(void) {
  if (mqtt_mutex) Thread_unlock_mutex(mqtt_mutex);
}
void mqtt_sub_lock(void) {
  if (mqtt_sub_mutex) Thread_lock_mutex(mqtt_sub_mutex);
}
void mqtt_sub_unlock(void) {
  if (mqtt_sub_mutex) Thread_unlock_mutex(mqtt_sub_mutex);
}

// The callbacks set it: an atomic, so that no callback waits for a lock.
int32_t get_mqtt_subscribel(void) { return mqtt_onSubscribel_success.load(); }

void set_mqtt_subscribel_status(int32_t value) { mqtt_onSubscribel_success.store(value); }

int32_t set_mqtt_Reregister(int32_t value) {
  mqtt_force_redial = value;
  return 1;
}

int32_t opencpu_mqtt_connect(mqtt_conf_t* conf) {
  if (!conf) return -1;
  memset(ClientID_Buf, 0, sizeof ClientID_Buf);
  Mqtt_Client = nullptr;
  get_modem_imei(ClientID_Buf);
  if (strnlen(ClientID_Buf, sizeof ClientID_Buf) <= 9) return -1;
  memset(Imei_Buf, 0, sizeof Imei_Buf);
  get_modem_imei(Imei_Buf);
  Imei_Buf[sizeof Imei_Buf - 1] = 0;
  if (strlen(Imei_Buf) <= 9) {
    mlog(0, " %d /%s  get imei failed:\n", __LINE__, __func__);
    return -1;
  }
  conf->hostip[sizeof conf->hostip - 1] = 0;
  conf->user_name[sizeof conf->user_name - 1] = 0;
  conf->user_pass[sizeof conf->user_pass - 1] = 0;
  // The MQTT library opens its own sockets: the seam's network rule is applied here.
  if (!plat_host_allowed(conf->hostip)) {
    printf("Failed to start connect, return code %d\n", MQTTASYNC_BAD_STRUCTURE);
    return -1;
  }
  snprintf(MqttService_Buf, sizeof MqttService_Buf, "tcp://%s:%d", conf->hostip, conf->port);
  MQTTAsync client = nullptr;
  int rc = MQTTAsync_create(&client, MqttService_Buf, ClientID_Buf, MQTTCLIENT_PERSISTENCE_NONE,
                            nullptr);
  if (rc != MQTTASYNC_SUCCESS) {
    printf("Failed to start connect, return code %d\n", rc);
    return -1;
  }
  printf("#imei--> %s\n", Imei_Buf);
  printf("#service--> %s\n", MqttService_Buf);
  MQTTAsync_setCallbacks(client, client, MQTT_Connect_Lost, MQTT_Message_Arrivd, nullptr);

  MQTTAsync_connectOptions opts = MQTTAsync_connectOptions_initializer;
  opts.keepAliveInterval = conf->ping;
  opts.cleansession = 1;
  opts.username = conf->user_name;
  opts.password = conf->user_pass;
  opts.connectTimeout = 3;
  opts.retryInterval = 5;
  opts.automaticReconnect = 0;
  // 3.1.1 only: with the library's default a refused or lost connection makes it retry with 3.1
  // on its own, racing the session's rebuild and reporting the outcome twice.
  opts.MQTTVersion = MQTTVERSION_3_1_1;
  opts.onSuccess = onConnect_Success;
  opts.onFailure = onConnect_Failure;
  opts.context = client;
  g_ping_seconds = conf->ping;
  g_ping_outstanding.store(0);
  g_accepted_client.store(nullptr);
  Mqtt_Client = client;
  rc = MQTTAsync_connect(client, &opts);
  if (rc != MQTTASYNC_SUCCESS) {
    printf("Failed to start connect, return code %d\n", rc);
    return -1;
  }
  printf("mqtt_conf->user_name: %s\r\n", conf->user_name);
  printf("ClientID_Buf: %s\r\n", ClientID_Buf);
  printf("MqttService_Buf: %s\r\n", MqttService_Buf);
  return 0;
}

// Keeps mqtt_mutex for the whole attempt, so other threads do not see a client that is only half
// set up. It returns 0 even when the attempt fails; the supervisor judges by the connection state.
int32_t connect_mqtt(void) {
  mqtt_lock();
  mqtt_conf_t conf;
  memset(&conf, 0, sizeof conf);
  if (get_mqttinfo(&conf)) {
    dev_mqtt_connect(&conf);
  } else {
    printf("%s get_mqttinfo_failed\n", "connect_mqtt");
  }
  memset(&conf, 0, sizeof conf);  // the password does not stay on the stack
  mqtt_unlock();
  return 0;
}

// Without a client it only clears the outstanding ping. The subscription flag falls together with
// the client, so publishing is refused until a new subscription is granted.
void free_mqtt(void) {
  mqtt_lock();
  if (Mqtt_Client) {
    MQTTAsync_destroy(&Mqtt_Client);
    Mqtt_Client = nullptr;
    set_mqtt_subscribel_status(0);
  }
  g_ping_outstanding.store(0);
  mqtt_unlock();
}

// Needs both an open connection and a granted subscription: a client that has connected but is
// still subscribing counts as not connected.
int32_t get_mqtt_connected(void) {
  mqtt_lock();
  bool connected = Mqtt_Client && MQTTAsync_isConnected(Mqtt_Client);
  mqtt_unlock();
  return connected && get_mqtt_subscribel() == 1 ? 1 : 0;
}

// Takes mqtt_mutex itself, so the caller must not already hold it, and releases it on each way
// out. The lock keeps the client from being destroyed during the send.
static int32_t publish_locked(const char* topic, const uint8_t* data, int32_t length) {
  mqtt_lock();
  if (!Mqtt_Client) {
    printf(" ## Mqtt_Client == NULL \r");
    mqtt_unlock();
    return 0;
  }
  MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
  opts.onSuccess = onSend;
  MQTTAsync_message msg = MQTTAsync_message_initializer;
  msg.payload = const_cast<uint8_t*>(data);
  msg.payloadlen = length;
  // Sent at most once, without an acknowledgement. The result 1 therefore means that the library
  // accepted the message, not that the broker has it.
  msg.qos = 0;
  msg.retained = 0;
  int rc = MQTTAsync_sendMessage(Mqtt_Client, topic, &msg, &opts);
  mqtt_unlock();
  if (rc != MQTTASYNC_SUCCESS) {
    printf("Failed to start sendMessage, return code %d\n", rc);
    return 0;
  }
  printf(" ##send Message successed ");
  return 1;
}

int32_t opencpu_mqtt_post(const char* topic, const uint8_t* data, int32_t length) {
  if (!topic || !data || length < 0) return 0;
  // Refused until a subscription has been granted, even if the connection is already up; the
  // caller gets 0.
  if (get_mqtt_subscribel() == 0) {
    printf("opencpu_mqtt_post:---> save_offline_mqtt_data \r");
    return 0;
  }
  return publish_locked(topic, data, length);
}

int32_t opencpu_mqtt_pub(const uint8_t* data, int32_t length) {
  if (!data || length < 0) return 0;
  dhex("--->>> mqtt send --->>>", data, uint32_t(length));
  if (get_mqtt_subscribel() == 0) {
    printf(" ## mqtt_onSubscribel_success == 0 ");
    return 0;
  }
  char topic[64];
  snprintf(topic, sizeof topic, "%s/%s", "/iotresp", Imei_Buf);
  return publish_locked(topic, data, length);
}

// Online takes an IPv4 address, an open connection and the subscription flag, tested in that
// order. Asking can also change the session, because a stale client is freed on the way.
int32_t get_iot_online_status(void) {
  // The address record of the data call: its IPv4 half must be present.
  kx_wwan_addr_info_t addr;
  memset(&addr, 0, sizeof addr);
  KX_WWAN_GetIPAddr(1, &addr);
  if (addr.v4.valid != 1) {
    printf("WanIP_Failed \r");
    return 0;
  }
  if (get_mqtt_connected() == 1) {
    // get_mqtt_connected has tested the flag already; this second look catches a callback that
    // cleared it in between.
    if (get_mqtt_subscribel() == 1) return 1;
    printf("mqtt sub failed \r");
    return 0;
  }
  // The flag claims a subscription but the connection is down. Freeing the client clears the flag
  // as well, so the supervisor finds no session and works towards a rebuild.
  if (get_mqtt_subscribel() == 1) {
    free_mqtt();
    printf("mqtt sub failed \r");
  }
  printf("MQTT Connected Failed \r");
  return 0;
}

int32_t check_mqtt_connected(void) {
  if (get_communication_mode() == 2) return -1;
  if (get_workingMode() != 1) {
    if (get_TestMode() != 3) {
      printf(" waiting activity");
      return -1;
    }
    printf(" test mode");
  }
  if (get_lte_data_status() != 1) {
    mqtt_failed_count = 11;
    return -1;
  }
  check_keepalive();
  if (subscribe_accepted()) return -1;  // the outcome shows in a later pass
  mqtt_lock();
  bool connected = Mqtt_Client && MQTTAsync_isConnected(Mqtt_Client);
  mqtt_unlock();
  if (connected && get_mqtt_subscribel() == 1) {
    mqtt_failed_count = 0;
    mqtt_retry_count = 0;
    return 0;
  }
  printf("mqtt_failed_count:%d, mqtt_retry_count:%d, sub:%d \r\n", mqtt_failed_count.load(),
         mqtt_retry_count, get_mqtt_subscribel());
  int32_t redial = 1;
  if (mqtt_force_redial.compare_exchange_strong(redial, 0)) mqtt_failed_count = 11;
  if (get_mqtt_subscribel() == 1) {
    mqtt_failed_count = 11;
    set_mqtt_subscribel_status(0);
  }
  if (mqtt_failed_count <= kReconnectThreshold) {
    mqtt_failed_count++;
    return -1;
  }
  free_mqtt();
  connect_mqtt();
  mqtt_failed_count = 0;
  mqtt_retry_count++;
  if (mqtt_retry_count > 4) {
    printf(" mqtt_failed_count:%d.release lte\n", 0);
    release_lte();
    network_set_airplane_on();
    plat_sleep(2);
    network_set_airplane_off();
    plat_sleep(5);
    mqtt_retry_count = 0;
  }
  return -1;
}

}  // extern "C"
