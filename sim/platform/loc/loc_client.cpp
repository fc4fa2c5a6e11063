// Stand-in for the modem's location client, backed by the world's modem peer.
//
// A start request asks the peer to run its GNSS engine ("gnss start"), a stop request (or the
// close of the last started client) to stop it. While it runs the peer writes one burst of NMEA
// sentences a second to its event socket ("loc nmea <encoded sentence>", then "loc position ..."
// when the burst has a fix); the event reader's thread (blocking in its read) delivers each
// sentence to every started client as an NMEA event (0x26) and each position as a position
// report (0x24). Callbacks run under the client list's lock, so a close waits for a callback
// that is running.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "modem_loc.h"
#include "peer_link.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {
struct Client {
  locClientCallbacksType callbacks;
  uint64_t mask;
  const void* cookie;
  bool started;
};
std::recursive_mutex lock;
std::vector<Client*>& clients = *new std::vector<Client*>();

bool any_started() {
  for (auto* c : clients)
    if (c->started) return true;
  return false;
}

void engine(bool run) {
  char reply[128];
  peer_link::request(run ? "gnss start" : "gnss stop", reply, sizeof reply);
}

void deliver(uint32_t id, const void* payload) {
  std::lock_guard<std::recursive_mutex> g(lock);
  for (auto* c : clients) {
    if (!c->started || !c->callbacks.eventIndCb) continue;
    locClientEventIndUnionType u;
    u.pRaw = payload;
    c->callbacks.eventIndCb(c, id, u, const_cast<void*>(c->cookie));
  }
}

double real(const char* text, const char* key) {
  char v[48];
  return peer_link::value(text, key, v, sizeof v) ? strtod(v, nullptr) : 0.0;
}

void on_event(const char* line) {
  if (strncmp(line, "loc nmea ", 9) == 0) {
    // The sentence is the one value of the line: decode it through the key lookup.
    char text[16 + 3 * (kLocMaxNmea + 1)];
    static const char kKey[] = "s=";
    if (strlen(line + 9) + sizeof kKey > sizeof text) return;
    memcpy(text, kKey, sizeof kKey - 1);
    strcpy(text + sizeof kKey - 1, line + 9);
    locClientEventNmea ev;
    memset(&ev, 0, sizeof ev);
    peer_link::value(text, "s", ev.nmea, sizeof ev.nmea);
    deliver(QMI_LOC_EVENT_NMEA_IND_V02, &ev);
  } else if (strncmp(line, "loc position ", 13) == 0) {
    locClientEventPosition pos;
    memset(&pos, 0, sizeof pos);
    const char* kv = line + 13;
    pos.latitude = real(kv, "lat");
    pos.longitude = real(kv, "lon");
    pos.altitude = float(real(kv, "alt"));
    pos.satellites = uint32_t(peer_link::number(kv, "sats", 0));
    deliver(QMI_LOC_EVENT_POSITION_REPORT_IND_V02, &pos);
  }
}
}  // namespace

EXPORT locClientStatusEnumType locClientOpen(uint64_t mask, const locClientCallbacksType* cbs,
                                             locClientHandleType* handle, const void* cookie) {
  if (!cbs || !handle) return eLOC_CLIENT_FAILURE_GENERAL;
  auto* c = new Client();
  c->callbacks = *cbs;
  c->mask = mask;
  c->cookie = cookie;
  c->started = false;
  {
    std::lock_guard<std::recursive_mutex> g(lock);
    clients.push_back(c);
  }
  peer_link::subscribe(on_event, "loc");
  *handle = c;
  return eLOC_CLIENT_SUCCESS;
}

EXPORT locClientStatusEnumType locClientClose(locClientHandleType* handle) {
  if (!handle || !*handle) return eLOC_CLIENT_FAILURE_GENERAL;
  bool stop = false;
  {
    std::lock_guard<std::recursive_mutex> g(lock);
    auto* c = static_cast<Client*>(*handle);
    bool found = false;
    for (size_t i = 0; i < clients.size(); ++i)
      if (clients[i] == c) {
        clients.erase(clients.begin() + long(i));
        found = true;
        break;
      }
    if (!found) return eLOC_CLIENT_FAILURE_GENERAL;
    stop = c->started && !any_started();
    delete c;
  }
  if (stop) engine(false);
  *handle = nullptr;
  return eLOC_CLIENT_SUCCESS;
}

EXPORT int32_t locClientRegisterEventMask(locClientHandleType handle, uint64_t mask) {
  if (!handle) return 0;
  std::lock_guard<std::recursive_mutex> g(lock);
  static_cast<Client*>(handle)->mask = mask;
  return 1;
}

EXPORT locClientStatusEnumType locClientSendReq(locClientHandleType handle, uint32_t id,
                                                locClientReqUnionType) {
  if (!handle) return eLOC_CLIENT_FAILURE_GENERAL;
  if (id != QMI_LOC_START_REQ_V02 && id != QMI_LOC_STOP_REQ_V02)
    return eLOC_CLIENT_FAILURE_GENERAL;
  bool tell = false;
  {
    std::lock_guard<std::recursive_mutex> g(lock);
    auto* c = static_cast<Client*>(handle);
    const bool before = any_started();
    c->started = id == QMI_LOC_START_REQ_V02;
    tell = before != any_started();
  }
  if (tell) engine(id == QMI_LOC_START_REQ_V02);
  return eLOC_CLIENT_SUCCESS;
}

EXPORT int32_t loc_sync_process_ind(locClientHandleType, uint32_t, const void*, uint32_t) {
  return 0;
}
