// Stand-in for the modem's data-call manager, backed by the world's modem peer.
//
// A handle is one data-call slot of this process ("PID.N" at the peer). Start and stop are
// requests to the peer; their outcome and every later change of the call come as events
// ("dsi PID.N EVENT [FLOW STATUS]") on the peer's event socket and are delivered to the handle's
// callback on the event reader's thread.
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unistd.h>
#include <vector>

#include "modem_dsi.h"
#include "peer_link.h"

// Gives the functions unmangled C names and keeps them visible even in a library built with hidden
// visibility.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Its address is the dsi_hndl_t the caller holds. The settings and the cached answer are changed
// under lock; id stays fixed once the handle is listed, so it is read without it.
struct Handle {
  int32_t id;
  dsi_net_ev_cb cb;
  void* user_data;
  int32_t profile;
  int32_t ip_version;
  int32_t auth;
  char apn[160];
  char user[130];
  char pass[130];
  // The peer's last address answer: the call's addresses change only with an event of the call,
  // so the answer holds until the next one (the box asks every second).
  char addr_reply[1024];
  bool addr_known;
};

std::mutex lock;
// Never freed (nor the list): a late event may still name a handle.
std::vector<Handle*>& handles = *new std::vector<Handle*>();
bool initialised = false;

// Compares the pointer with the list before anything dereferences it, so null or an unknown handle
// gives nullptr. The result stays valid after the lock is released because handles are not freed.
// It takes the lock itself, so callers must not hold it.
Handle* find(dsi_hndl_t h) {
  std::lock_guard<std::mutex> g(lock);
  for (auto* x : handles)
    if (x == h) return x;
  return nullptr;
}

void on_event(const char* line) {
  int pid = 0, id = 0, evt = 0;
  unsigned long flow = 0;
  int status = 0;
  // Flow and status are optional: "dsi 1234.2 5" fills three fields, and "dsi 1234.2 5 7 1" fills
  // all five.
  int n = sscanf(line, "dsi %d.%d %d %lu %d", &pid, &id, &evt, &flow, &status);
  // Ids are counted per process, so a line with another pid could otherwise match a local handle
  // with the same number.
  if (n < 3 || pid != getpid()) return;
  Handle* h = nullptr;
  {
    std::lock_guard<std::mutex> g(lock);
    for (auto* x : handles)
      if (x->id == id) h = x;
    // Dropped before the callback runs, so a callback that asks for the address gets a new answer
    // from the peer.
    if (h) h->addr_known = false;
  }
  if (!h || !h->cb) return;
  dsi_evt_payload_t payload;
  memset(&payload, 0, sizeof payload);
  payload.qos_info.flow_id = static_cast<uint32_t>(flow);
  payload.qos_info.status_evt = status;
  // Called without the lock, as a callback may call back into the functions here, which take it.
  // The payload lives on this stack and is valid only during the call; it is passed only when flow
  // and status were both present.
  h->cb(h, h->user_data, evt, n >= 5 ? &payload : nullptr);
}

// Fills out from an IPv4 or IPv6 text. For empty or unparsable text it returns false and leaves
// out zeroed, with valid_addr 0.
bool parse_addr(const char* text, dsi_addr_t* out) {
  memset(out, 0, sizeof *out);
  if (!text[0]) return false;
  uint8_t* bytes = out->addr.data + (kDsiAddrOffset - 2);
  if (inet_pton(AF_INET, text, bytes) == 1) {
    out->addr.family = AF_INET;
  } else if (inet_pton(AF_INET6, text, bytes) == 1) {
    out->addr.family = AF_INET6;
  } else {
    return false;
  }
  out->valid_addr = 1;
  return true;
}

}  // namespace

EXPORT int32_t dsi_init(int32_t) {
  std::lock_guard<std::mutex> g(lock);
  initialised = true;
  return DSI_SUCCESS;
}

EXPORT dsi_hndl_t dsi_get_data_srvc_hndl(dsi_net_ev_cb cb, void* user_data) {
  {
    std::lock_guard<std::mutex> g(lock);
    // dsi_init has to come first; until then no handle is given out.
    if (!initialised) return nullptr;
  }
  auto* h = new Handle();
  h->cb = cb;
  h->user_data = user_data;
  // The parentheses in new Handle() zero the rest, so only defaults other than zero are set.
  h->profile = 1;
  h->ip_version = 4;
  {
    std::lock_guard<std::mutex> g(lock);
    // Ids start at 1 and follow the list's length; as nothing is removed, an id is not given
    // twice.
    h->id = static_cast<int32_t>(handles.size()) + 1;
    handles.push_back(h);
  }
  peer_link::subscribe(on_event, "dsi");
  return h;
}

EXPORT int32_t dsi_set_data_call_param(dsi_hndl_t hndl, int32_t id, dsi_call_param_value_t* info) {
  // find must finish before the guard below is taken, since std::mutex cannot be locked twice by
  // one thread.
  Handle* h = find(hndl);
  if (!h || !info) return DSI_ERROR;
  std::lock_guard<std::mutex> g(lock);
  auto text = [&](char* out, size_t size) {
    // A null text is an error and leaves the stored setting as it was; a text that is too long is
    // cut to the field.
    if (!info->buf_val) return false;
    snprintf(out, size, "%s", info->buf_val);
    return true;
  };
  switch (id) {
    case DSI_CALL_INFO_UMTS_PROFILE_IDX: h->profile = info->num_val; return DSI_SUCCESS;
    case DSI_CALL_INFO_APN_NAME: return text(h->apn, sizeof h->apn) ? DSI_SUCCESS : DSI_ERROR;
    case DSI_CALL_INFO_USERNAME: return text(h->user, sizeof h->user) ? DSI_SUCCESS : DSI_ERROR;
    case DSI_CALL_INFO_PASSWORD: return text(h->pass, sizeof h->pass) ? DSI_SUCCESS : DSI_ERROR;
    case DSI_CALL_INFO_AUTH_PREF:
      if (info->num_val < 0 || info->num_val > 3) return DSI_ERROR;
      h->auth = info->num_val;
      return DSI_SUCCESS;
    // Accepted without being stored, so it has no effect on the call.
    case DSI_CALL_INFO_TECH_PREF: return DSI_SUCCESS;
    case DSI_CALL_INFO_IP_VERSION:
      if (info->num_val != 4 && info->num_val != 6 && info->num_val != 10) return DSI_ERROR;
      h->ip_version = info->num_val;
      return DSI_SUCCESS;
    default: return DSI_ERROR;
  }
}

// Success means that the peer accepted the request, not that the call is up. The settings are read
// here, so later changes take effect only with the next start.
EXPORT int32_t dsi_start_data_call(dsi_hndl_t hndl) {
  Handle* h = find(hndl);
  if (!h) return DSI_ERROR;
  {
    std::lock_guard<std::mutex> g(lock);
    h->addr_known = false;
  }
  // Sized for the worst case of three characters per byte: 159 bytes of APN become at most 477,
  // and 129 of user name at most 387.
  char apn[500], user[400], line[1000], r[256];
  {
    std::lock_guard<std::mutex> g(lock);
    // The fields are told apart by spaces, so "-" stands in for an empty one and keeps the later
    // fields in place.
    peer_link::encode(h->apn[0] ? h->apn : "-", apn, sizeof apn);
    peer_link::encode(h->user[0] ? h->user : "-", user, sizeof user);
    // The password goes to the peer only as whether one was set: it is never recorded.
    snprintf(line, sizeof line, "dsi start %d.%d %d %d %s %s %d %d", getpid(), h->id, h->profile,
             h->ip_version, apn, user, h->pass[0] ? 1 : 0, h->auth);
  }
  // Sent without the lock, because the wait for the peer can last seconds and on_event needs the
  // lock meanwhile.
  if (!peer_link::request(line, r, sizeof r)) return DSI_ERROR;
  // An "ok" answer without a result key counts as 0, hence success.
  return peer_link::number(r, "result", 0) == 0 ? DSI_SUCCESS : DSI_ERROR;
}

EXPORT int32_t dsi_stop_data_call(dsi_hndl_t hndl) {
  Handle* h = find(hndl);
  if (!h) return DSI_ERROR;
  {
    std::lock_guard<std::mutex> g(lock);
    h->addr_known = false;
  }
  char line[64], r[256];
  snprintf(line, sizeof line, "dsi stop %d.%d", getpid(), h->id);
  if (!peer_link::request(line, r, sizeof r)) return DSI_ERROR;
  return peer_link::number(r, "result", 0) == 0 ? DSI_SUCCESS : DSI_ERROR;
}

EXPORT int32_t dsi_get_device_name(dsi_hndl_t hndl, char* buf, int32_t len) {
  Handle* h = find(hndl);
  if (!h || !buf || len <= 0) return DSI_ERROR;
  char line[64], r[256];
  snprintf(line, sizeof line, "dsi device %d.%d", getpid(), h->id);
  if (!peer_link::request(line, r, sizeof r) || peer_link::number(r, "result", 0) != 0)
    return DSI_ERROR;
  peer_link::value(r, "name", buf, static_cast<size_t>(len));
  return DSI_SUCCESS;
}

// Fills up to len entries, one for each address family, from the cached answer or a new request.
// It fails when neither family has an interface address.
EXPORT int32_t dsi_get_ip_addr(dsi_hndl_t hndl, dsi_addr_info_t* info, int32_t len) {
  Handle* h = find(hndl);
  if (!h || !info || len < 1 || len > 2) return DSI_ERROR;
  char line[64], r[sizeof h->addr_reply];
  bool known;
  {
    std::lock_guard<std::mutex> g(lock);
    known = h->addr_known;
    if (known) memcpy(r, h->addr_reply, sizeof r);
  }
  if (!known) {
    snprintf(line, sizeof line, "dsi addr %d.%d", getpid(), h->id);
    // A failed answer returns before the copy below, so only a successful one is cached.
    if (!peer_link::request(line, r, sizeof r) || peer_link::number(r, "result", 0) != 0)
      return DSI_ERROR;
    std::lock_guard<std::mutex> g(lock);
    memcpy(h->addr_reply, r, sizeof r);
    h->addr_known = true;
  }
  // Clears all len entries, so one that stays unused reads as having no valid addresses.
  memset(info, 0, sizeof(dsi_addr_info_t) * static_cast<size_t>(len));
  static const char* kKeys[2][4] = {{"ip", "gw", "dns1", "dns2"},
                                    {"ip6", "gw6", "dns6_1", "dns6_2"}};
  int32_t set = 0;
  // Entries are packed from the front: with only IPv6 present it lands in info[0], and with both
  // present and len 1 only IPv4 is returned.
  for (int fam = 0; fam < 2 && set < len; ++fam) {
    char text[64];
    peer_link::value(r, kKeys[fam][0], text, sizeof text);
    dsi_addr_info_t* a = &info[set];
    // The interface address decides whether the family counts; a missing gateway or DNS server
    // just leaves its field zeroed.
    if (!parse_addr(text, &a->iface_addr_s)) continue;
    peer_link::value(r, kKeys[fam][1], text, sizeof text);
    parse_addr(text, &a->gtwy_addr_s);
    peer_link::value(r, kKeys[fam][2], text, sizeof text);
    parse_addr(text, &a->dnsp_addr_s);
    peer_link::value(r, kKeys[fam][3], text, sizeof text);
    parse_addr(text, &a->dnss_addr_s);
    ++set;
  }
  return set > 0 ? DSI_SUCCESS : DSI_ERROR;
}

// Asks the peer each time. An unknown handle, a failed request and an answer without a numeric
// tech all give -1.
EXPORT int32_t dsi_get_current_data_bearer_tech(dsi_hndl_t hndl) {
  Handle* h = find(hndl);
  if (!h) return -1;
  char line[64], r[256];
  snprintf(line, sizeof line, "dsi bearer %d.%d", getpid(), h->id);
  if (!peer_link::request(line, r, sizeof r)) return -1;
  return static_cast<int32_t>(peer_link::number(r, "tech", -1));
}
