// WWAN unit of the platform SDK: eight data-call slots over the data-call manager, the modem's
// 3GPP profiles over WDS, and the call state from the data-call events.
#include <cstdio>
#include <cstring>

#include "iot/core.h"
#include "kx_log.h"
#include "kx_qmi.h"
#include "kx_wwan.h"

// Runs up to eight data calls, one slot per profile number, through the DSI library and keeps the
// matching modem profiles in step over WDS. KX_WWAN_Initialize must come first; the first call
// that needs a slot then checks the modem's profiles and obtains the DSI handle. Starting and
// stopping a call only requests the change: the outcome arrives in kx_dsi_net_ev_cb, which updates
// the slot and informs the registered handler. A mutex per slot protects its state between API
// callers and that callback.
#define KX_TAG "kx_wwan"

namespace {

// Serves as both the array size and the highest profile number, so the text of the error message
// in valid_profile depends on it too.
constexpr int32_t kSlots = 8;

// Profile n lives at index n - 1. The lock covers the state field alone; the other fields are
// accessed without it.
struct dsi_net_hndl_t {
  // Null until kx_dsi_srvc_hndl_init has finished; afterwards it marks the slot as ready.
  dsi_hndl_t handle;
  char tech[16];
  // Decides in KX_WWAN_GetIPAddr whether one or two address sets are requested.
  char ip_version[8];
  int32_t profile;
  int32_t state;
  mutex_type lock;
  // Remembered from the activation event, so that a later suspend message can name the flow.
  uint32_t qos_flow_id;
};
dsi_net_hndl_t dsi_net_hndl[kSlots];

bool initialised = false;
// Set after all eight profiles have passed the check; a failure leaves it false, and the next
// attempt starts again at profile 1.
bool profiles_checked = false;
kx_wwan_connstate_cb conn_cb = nullptr;
void* conn_user_data = nullptr;

// Indexed by event number, so the null entries have to stay to keep the later names in place.
const char* const event_string_tbl[] = {
    "DSI_EVT_INVALID", "DSI_EVT_NET_IS_CONN", "DSI_EVT_NET_NO_NET",
    "DSI_EVT_PHYSLINK_DOWN_STATE", "DSI_EVT_PHYSLINK_UP_STATE", "DSI_EVT_NET_RECONFIGURED",
    "DSI_EVT_QOS_STATUS_IND", "DSI_EVT_NET_NEWADDR", "DSI_EVT_NET_DELADDR", nullptr,
    "DSI_NET_TMGI_ACTIVATED", "DSI_NET_TMGI_DEACTIVATED", nullptr, "DSI_NET_TMGI_LIST_CHANGED",
    nullptr, nullptr, nullptr, "DSI_NET_HANDOFF"};

// Guards the index profile - 1, so it must run before a slot is touched.
bool valid_profile(int32_t profile) {
  if (profile < 1 || profile > kSlots) {
    kx_log(KX_OL_LOG_ERROR, "profileId is invalid, must between 1-8.");
    return false;
  }
  return true;
}

bool check_initialised() {
  if (!initialised) {
    kx_log(KX_OL_LOG_ERROR, "need exec KX_WWAN_Initialize previous.");
    return false;
  }
  return true;
}

int32_t wds_send(uint32_t id, void* req, uint32_t req_len, void* resp, uint32_t resp_len,
                 const char* what) {
  if (kx_qmi_wds_client_init() != 0) return -1;
  return kx_qmi::send(KX_TAG, get_qmi_wds_svc_client(), id, req, req_len, resp, resp_len,
                      kx_qmi::kTimeoutMs, what);
}

// Fails when the profile does not exist as well as when the request itself fails; the return value
// does not tell these apart.
int32_t read_profile(int32_t index, qmi_msg::WdsProfileSettingsResp* resp) {
  qmi_msg::WdsProfileReq req = {qmi_msg::kProfile3gpp, static_cast<uint8_t>(index)};
  memset(resp, 0, sizeof *resp);
  if (kx_qmi_wds_client_init() != 0) return -1;
  return kx_qmi::send(KX_TAG, get_qmi_wds_svc_client(), qmi_msg::kWdsGetProfileSettings, &req,
                      sizeof req, resp, sizeof *resp, kx_qmi::kTimeoutMs, "get profile settings");
}

// Creates an IPv4 profile. Success needs three things: delivery of the message, a zero result, and
// no extended error.
int32_t kx_qmi_wds_create_profile_info(int32_t index) {
  qmi_msg::WdsCreateProfileReq req = {qmi_msg::kProfile3gpp, 1, qmi_msg::kPdpIpv4, 1,
                                      static_cast<uint8_t>(index)};
  qmi_msg::WdsCreateProfileResp resp;
  memset(&resp, 0, sizeof resp);
  if (kx_qmi_wds_client_init() != 0) return -1;
  qmi_client_error_type rc =
      qmi_client_send_msg_sync(get_qmi_wds_svc_client(), qmi_msg::kWdsCreateProfile, &req,
                               sizeof req, &resp, sizeof resp, kx_qmi::kTimeoutMs);
  if (rc != QMI_NO_ERR) {
    kx_log(KX_OL_LOG_ERROR, "qmi_wds_mod_pro_info error: qmi_error is %d", rc);
    return -1;
  }
  if (resp.resp.result != 0) {
    kx_log(KX_OL_LOG_ERROR, "qmi_wds_sw_resp result=%d, qmi_wds_sw_resp error=%d\n",
           resp.resp.result, resp.resp.error);
    return -1;
  }
  if (resp.extended_error_valid && resp.extended_error != 0) {
    kx_log(KX_OL_LOG_ERROR, "qmi_wds_mod_pro_info extended_error_code: extended_error_code is %d",
           resp.extended_error);
    return -1;
  }
  return 0;
}

int32_t delete_profile(int32_t index) {
  qmi_msg::WdsProfileReq req = {qmi_msg::kProfile3gpp, static_cast<uint8_t>(index)};
  qmi_msg::WdsDeleteProfileResp resp;
  return wds_send(qmi_msg::kWdsDeleteProfile, &req, sizeof req, &resp, sizeof resp,
                  "delete profile");
}

// A profile that is missing is created; one with another PDP context number is deleted and
// created again.
int32_t kx_qmi_wds_profile_checkout(int32_t index) {
  qmi_msg::WdsProfileSettingsResp settings;
  // A read that fails for whatever reason is treated as a missing profile and leads to a create
  // request.
  bool missing = read_profile(index, &settings) != 0;
  if (!missing && settings.pdp_context_valid && settings.pdp_context == index) return 0;
  // The old profile has to go first, because the new one takes the same index.
  if (!missing && delete_profile(index) != 0) {
    kx_log(KX_OL_LOG_ERROR, "delete profile:%d failed.", index);
    return -1;
  }
  if (kx_qmi_wds_create_profile_info(index) != 0) {
    kx_log(KX_OL_LOG_ERROR, "create profile:%d failed.", index);
    return -1;
  }
  return 0;
}

// Sends the whole fixed-size request; the valid flags inside it mark the fields to change.
int32_t modify_profile(qmi_msg::WdsModifyProfileReq* req) {
  qmi_msg::WdsModifyProfileResp resp;
  memset(&resp, 0, sizeof resp);
  if (kx_qmi_wds_client_init() != 0) return -1;
  qmi_client_error_type rc =
      qmi_client_send_msg_sync(get_qmi_wds_svc_client(), qmi_msg::kWdsModifyProfile, req,
                               sizeof *req, &resp, sizeof resp, kx_qmi::kTimeoutMs);
  if (rc != QMI_NO_ERR) {
    kx_log(KX_OL_LOG_ERROR, "qmi_wds_mod_pro_info error: qmi_error is %d", rc);
    return -1;
  }
  if (resp.resp.result != 0) {
    kx_log(KX_OL_LOG_ERROR, "qmi_wds_sw_resp result=%d, qmi_wds_sw_resp error=%d\n",
           resp.resp.result, resp.resp.error);
    return -1;
  }
  return 0;
}

// Zeroing clears the valid flags, so a caller marks just what it wants changed and the other
// settings of the profile are not named in the request.
void new_modify(qmi_msg::WdsModifyProfileReq* req, int32_t profile) {
  memset(req, 0, sizeof *req);
  req->profile_type = qmi_msg::kProfile3gpp;
  req->profile_index = static_cast<uint8_t>(profile);
}

// Lengths are checked up front, since snprintf would otherwise store a shortened APN or credential
// without an error. A null user leaves both credentials unmarked, and a password given without a
// user is ignored here; a user without a password sets an empty one.
int32_t kx_qmi_wds_set_apn(int32_t profile, const char* apn, const char* user, const char* pass) {
  if (strlen(apn) > qmi_msg::kMaxApn || (user && strlen(user) > qmi_msg::kMaxCredential) ||
      (user && pass && strlen(pass) > qmi_msg::kMaxCredential)) {
    kx_log(KX_OL_LOG_ERROR, "apn, userName or password too long.");
    return -1;
  }
  qmi_msg::WdsModifyProfileReq req;
  new_modify(&req, profile);
  req.apn_valid = 1;
  snprintf(req.apn, sizeof req.apn, "%s", apn);
  if (user) {
    req.username_valid = 1;
    snprintf(req.username, sizeof req.username, "%s", user);
    req.password_valid = 1;
    snprintf(req.password, sizeof req.password, "%s", pass ? pass : "");
  }
  return modify_profile(&req);
}

int32_t kx_qmi_wds_set_ip_version(int32_t profile, uint8_t pdp_type) {
  qmi_msg::WdsModifyProfileReq req;
  new_modify(&req, profile);
  req.pdp_type_valid = 1;
  req.pdp_type = pdp_type;
  return modify_profile(&req);
}

// One helper for both kinds of parameter: text passes its length in num, while numeric settings
// pass null text and the value itself. The cast is needed because the value structure takes a
// non-const pointer.
int32_t set_param(dsi_hndl_t h, int32_t id, const char* text, int32_t num) {
  dsi_call_param_value_t v;
  v.buf_val = const_cast<char*>(text);
  v.num_val = num;
  return dsi_set_data_call_param(h, id, &v);
}

// Prepares a slot on first use and returns at once when it already has a handle. The caller must
// have validated the profile and initialised the unit, because the slot's mutex is used here.
int32_t kx_dsi_srvc_hndl_init(int32_t profile) {
  dsi_net_hndl_t& slot = dsi_net_hndl[profile - 1];
  if (slot.handle) return 0;
  if (!profiles_checked) {
    for (int32_t i = 1; i <= kSlots; ++i)
      if (kx_qmi_wds_profile_checkout(i) != 0) return -1;
    profiles_checked = true;
  }
  // The slot's address comes back as user_data with each event, which lets the callback find the
  // slot before its handle has been stored.
  dsi_hndl_t h = dsi_get_data_srvc_hndl(kx_dsi_net_ev_cb, &slot);
  if (!h) {
    kx_log(KX_OL_LOG_ERROR, "get data srvc hndl failed.");
    return -1;
  }
  snprintf(slot.tech, sizeof slot.tech, "AUTOMATIC");
  Thread_lock_mutex(slot.lock);
  slot.state = KX_WWAN_STATE_IDLE;
  Thread_unlock_mutex(slot.lock);
  set_param(h, DSI_CALL_INFO_TECH_PREF, nullptr, 0);
  snprintf(slot.ip_version, sizeof slot.ip_version, "IP");
  // The number 4 here and the text "IP" above describe the same default and must change together.
  set_param(h, DSI_CALL_INFO_IP_VERSION, nullptr, 4);
  slot.profile = profile;
  set_param(h, DSI_CALL_INFO_UMTS_PROFILE_IDX, nullptr, profile);
  // Stored last, so a slot with a handle has its defaults in place.
  slot.handle = h;
  return 0;
}

// The order matters: the profile is checked before it is used as an index, and the initialisation
// before the slot's mutex is needed.
bool ready(int32_t profile) {
  if (!valid_profile(profile) || !check_initialised()) return false;
  if (kx_dsi_srvc_hndl_init(profile) != 0) {
    kx_log(KX_OL_LOG_ERROR, "dsi_srvc_hndl_init failed.");
    return false;
  }
  return true;
}

int32_t slot_state(dsi_net_hndl_t& slot) {
  Thread_lock_mutex(slot.lock);
  int32_t s = slot.state;
  Thread_unlock_mutex(slot.lock);
  return s;
}

// The state becomes next only while it is still seen: an event that already reported the
// outcome is not overwritten.
void set_state_if(dsi_net_hndl_t& slot, int32_t seen, int32_t next) {
  Thread_lock_mutex(slot.lock);
  if (slot.state == seen) slot.state = next;
  Thread_unlock_mutex(slot.lock);
}

}  // namespace

namespace kx_sdk {

// Returns null both for numbers outside the table and for its unnamed entries, so callers need a
// fallback text.
const char* dsi_event_name(int32_t event) {
  if (event < 0 || event >= static_cast<int32_t>(sizeof event_string_tbl / sizeof event_string_tbl[0]))
    return nullptr;
  return event_string_tbl[event];
}

// Sorts at most two address sets by family, 2 into the IPv4 half and 10 into the IPv6 half, and
// returns how many it used. Sets of another family, such as the zeroed ones that were never
// filled, are skipped. Halves without a set are not cleared, so the caller resets the valid flags
// beforehand.
int32_t file_addresses(const dsi_addr_info_t* sets, int32_t count, kx_wwan_addr_info_t* info) {
  int32_t filled = 0;
  for (int32_t i = 0; i < count && i < 2; ++i) {
    const dsi_addr_info_t& s = sets[i];
    kx_wwan_addr_half_t* half = nullptr;
    if (s.iface_addr_s.addr.family == 2) half = &info->v4;
    if (s.iface_addr_s.addr.family == 10) half = &info->v6;
    if (!half) continue;
    half->valid = 1;
    half->iface_addr = s.iface_addr_s.addr;
    half->gtwy_addr = s.gtwy_addr_s.addr;
    half->dnsp_addr = s.dnsp_addr_s.addr;
    half->dnss_addr = s.dnss_addr_s.addr;
    ++filled;
  }
  return filled;
}

}  // namespace kx_sdk

extern "C" {

// Succeeds once; a further call returns -1 and leaves the slots alone. The slots and their mutexes
// are set up before dsi_init, so they exist by the time the library is running.
int32_t KX_WWAN_Initialize(void) {
  if (initialised) {
    kx_log(KX_OL_LOG_ERROR, "KX_WWAN_Initialize has been initialized!");
    return -1;
  }
  for (auto& slot : dsi_net_hndl) {
    memset(&slot, 0, sizeof slot);
    slot.lock = Thread_create_mutex(nullptr);
  }
  int32_t rc = dsi_init(0);
  if (rc != DSI_SUCCESS) {
    kx_log(KX_OL_LOG_ERROR, "dsi_init failed, result:%d.", rc);
    return -1;
  }
  initialised = true;
  return 0;
}

// Keeps a single handler: a second call replaces the first, and null stops the reports. It does
// not depend on KX_WWAN_Initialize.
int32_t KX_WWAN_AddConnStateEventHandler(kx_wwan_connstate_cb cb, void* user_data) {
  conn_user_data = user_data;
  conn_cb = cb;
  return 0;
}

// Writes the settings twice, to the DSI handle and then to the modem's stored profile. An error on
// the way returns -1 but does not undo the steps already done.
int32_t KX_WWAN_SetAPN(int32_t profile, const char* apn, const char* user, const char* password) {
  if (!ready(profile)) return -1;
  if (!apn) {
    kx_log(KX_OL_LOG_ERROR, "parameter is invalid, apn is null.");
    return -1;
  }
  dsi_hndl_t h = dsi_net_hndl[profile - 1].handle;
  if (set_param(h, DSI_CALL_INFO_APN_NAME, apn, static_cast<int32_t>(strlen(apn))) < 0) {
    kx_log(KX_OL_LOG_ERROR, "set apn failed.");
    return -1;
  }
  if (user && set_param(h, DSI_CALL_INFO_USERNAME, user, static_cast<int32_t>(strlen(user))) < 0) {
    kx_log(KX_OL_LOG_ERROR, "set userName failed.");
    return -1;
  }
  if (password &&
      set_param(h, DSI_CALL_INFO_PASSWORD, password, static_cast<int32_t>(strlen(password))) < 0) {
    kx_log(KX_OL_LOG_ERROR, "set password failed.");
    return -1;
  }
  return kx_qmi_wds_set_apn(profile, apn, user, password);
}

// Reads the values back from the modem's profile, not from the slot. Text longer than a buffer is
// cut and terminated.
int32_t KX_WWAN_GetAPN(int32_t profile, char* apn, int32_t apn_size, char* user, int32_t user_size,
                       char* password, int32_t password_size) {
  if (!ready(profile)) return -1;
  if (!apn || !user || !password || apn_size <= 0 || user_size <= 0 || password_size <= 0) {
    kx_log(KX_OL_LOG_ERROR, "parameter is invalid, apn, userName or password is null.");
    return -1;
  }
  qmi_msg::WdsProfileSettingsResp resp;
  if (read_profile(profile, &resp) != 0) return -1;
  // The fields come from the modem, so terminators are forced in before %s reads them.
  resp.apn[qmi_msg::kMaxApn] = resp.username[qmi_msg::kMaxCredential] =
      resp.password[qmi_msg::kMaxCredential] = 0;
  snprintf(apn, static_cast<size_t>(apn_size), "%s", resp.apn);
  snprintf(user, static_cast<size_t>(user_size), "%s", resp.username);
  snprintf(password, static_cast<size_t>(password_size), "%s", resp.password);
  return 0;
}

// One version has three forms: 10 becomes "IPV4V6" in the slot, the number 10 on the DSI handle
// and the IPv4v6 type in the modem's profile. Other numbers than 4, 6 and 10 are refused before
// anything is changed.
int32_t KX_WWAN_SetIPVersion(int32_t profile, int32_t version) {
  if (!ready(profile)) return -1;
  const char* text;
  uint8_t pdp;
  switch (version) {
    case 4: text = "IP"; pdp = qmi_msg::kPdpIpv4; break;
    case 6: text = "IPV6"; pdp = qmi_msg::kPdpIpv6; break;
    case 10: text = "IPV4V6"; pdp = qmi_msg::kPdpIpv4v6; break;
    default:
      kx_log(KX_OL_LOG_ERROR, "ip_version:%d is invalid.", version);
      return -1;
  }
  dsi_net_hndl_t& slot = dsi_net_hndl[profile - 1];
  snprintf(slot.ip_version, sizeof slot.ip_version, "%s", text);
  if (set_param(slot.handle, DSI_CALL_INFO_IP_VERSION, nullptr, version) < 0) {
    kx_log(KX_OL_LOG_ERROR, "set ip_version failed.");
    return -1;
  }
  return kx_qmi_wds_set_ip_version(profile, pdp);
}

// Sets the preference on the DSI handle alone; the modem's profile is not modified.
int32_t KX_WWAN_SetAuthPref(int32_t profile, int32_t auth) {
  if (!ready(profile)) return -1;
  if (auth < 0 || auth > 3) {
    kx_log(KX_OL_LOG_ERROR, "auth :%d is invalid.", auth);
    return -1;
  }
  if (set_param(dsi_net_hndl[profile - 1].handle, DSI_CALL_INFO_AUTH_PREF, nullptr, auth) < 0) {
    kx_log(KX_OL_LOG_ERROR, "set auth failed.");
    return -1;
  }
  return 0;
}

// Returns 0 when the request was accepted, not when the call is up; the connection is reported by
// an event.
int32_t KX_WWAN_StartDataCall(int32_t profile) {
  if (!ready(profile)) return -1;
  dsi_net_hndl_t& slot = dsi_net_hndl[profile - 1];
  // Taken before the request, because the event may come before dsi_start_data_call returns. If
  // the state was idle and the event has already made it connected, it no longer equals seen and
  // connecting is not written over it.
  int32_t seen = slot_state(slot);
  if (seen == KX_WWAN_STATE_CONNECTED) {
    kx_log(KX_OL_LOG_ERROR, "profileId:%d has been connected.", profile);
    return -1;
  }
  int32_t rc = dsi_start_data_call(slot.handle);
  if (rc < 0) {
    kx_log(KX_OL_LOG_ERROR, "dsi_start_data_call failed.result:%d", rc);
    return -1;
  }
  set_state_if(slot, seen, KX_WWAN_STATE_CONNECTING);
  return 0;
}

int32_t KX_WWAN_StopDataCall(int32_t profile) {
  if (!ready(profile)) return -1;
  dsi_net_hndl_t& slot = dsi_net_hndl[profile - 1];
  // The same guard as for starting: a slot that an event has already moved from connected to idle
  // does not fall back to disconnecting.
  int32_t seen = slot_state(slot);
  if (dsi_stop_data_call(slot.handle) < 0) {
    kx_log(KX_OL_LOG_ERROR, "dsi_stop_data_call failed.");
    return -1;
  }
  set_state_if(slot, seen, KX_WWAN_STATE_DISCONNECTING);
  return 0;
}

// Works before KX_WWAN_Initialize as well: a slot without a mutex is reported as idle. It neither
// creates a handle nor contacts the modem.
int32_t KX_WWAN_GetDataState(int32_t profile, int32_t* state) {
  if (!valid_profile(profile)) return -1;
  if (!state) {
    kx_log(KX_OL_LOG_ERROR, "status is null.");
    return -1;
  }
  dsi_net_hndl_t& slot = dsi_net_hndl[profile - 1];
  *state = slot.lock ? slot_state(slot) : KX_WWAN_STATE_IDLE;
  return 0;
}

// Does not set up a slot as ready() would, because a profile that was never used cannot be
// connected. The result of the DSI call is passed on unchanged.
int32_t KX_WWAN_GetDeviceName(int32_t profile, char* buf, int32_t size) {
  if (!valid_profile(profile) || !check_initialised()) return -1;
  if (!buf || size <= 0) {
    kx_log(KX_OL_LOG_ERROR, "parameter error:name is null.");
    return -1;
  }
  dsi_net_hndl_t& slot = dsi_net_hndl[profile - 1];
  if (!slot.handle || slot_state(slot) != KX_WWAN_STATE_CONNECTED) {
    kx_log(KX_OL_LOG_ERROR, "get deviceNamefailed, APN:%d not connected.", profile);
    return -1;
  }
  return dsi_get_device_name(slot.handle, buf, size);
}

int32_t KX_WWAN_GetIPAddr(int32_t profile, kx_wwan_addr_info_t* info) {
  // Cleared before the other checks, so that after a failure neither half looks valid to a caller
  // who ignores the return value.
  if (info) {
    info->v4.valid = 0;
    info->v6.valid = 0;
  }
  if (!valid_profile(profile) || !check_initialised()) return -1;
  if (!info) {
    kx_log(KX_OL_LOG_ERROR, "info_ptr is null.");
    return -1;
  }
  dsi_net_hndl_t& slot = dsi_net_hndl[profile - 1];
  if (!slot.handle || slot_state(slot) != KX_WWAN_STATE_CONNECTED) {
    kx_log(KX_OL_LOG_ERROR, "get deviceNamefailed, APN:%d not connected.", profile);
    return -1;
  }
  dsi_addr_info_t sets[2];
  memset(sets, 0, sizeof sets);
  // A dual-stack call has one set per family, other versions a single one; the array holds two,
  // which is the maximum.
  int32_t count = strcmp(slot.ip_version, "IPV4V6") == 0 ? 2 : 1;
  if (dsi_get_ip_addr(slot.handle, sets, count) != DSI_SUCCESS) {
    kx_log(KX_OL_LOG_ERROR, "dsi_get_ip_addr error.");
    return -1;
  }
  kx_sdk::file_addresses(sets, count, info);
  return 0;
}

int32_t KX_WWAN_GetCurrentData_BearerTech(int32_t profile) {
  if (!ready(profile)) return -1;
  return dsi_get_current_data_bearer_tech(dsi_net_hndl[profile - 1].handle);
}

// Receives the DSI events. It first records the connection state, then adds QoS details, prints
// the event and finally passes connects and disconnects to the registered handler.
void kx_dsi_net_ev_cb(dsi_hndl_t handle, void* user_data, int32_t event,
                      dsi_evt_payload_t* payload) {
  if (event < 1 || event > 19) return;
  auto* slot = static_cast<dsi_net_hndl_t*>(user_data);
  bool known_slot = false;
  // The pointer is compared with the slots before it is dereferenced; for an unknown one the state
  // and QoS steps are skipped.
  for (auto& s : dsi_net_hndl)
    if (&s == slot) known_slot = true;
  if (known_slot && (event == DSI_EVT_NET_IS_CONN || event == DSI_EVT_NET_NO_NET)) {
    // Updated ahead of the handler call, so a handler that asks for the state sees the new one.
    Thread_lock_mutex(slot->lock);
    slot->state = event == DSI_EVT_NET_IS_CONN ? KX_WWAN_STATE_CONNECTED : KX_WWAN_STATE_IDLE;
    Thread_unlock_mutex(slot->lock);
  }
  char qos[64] = "";
  if (event == DSI_EVT_QOS_STATUS_IND && payload && known_slot) {
    switch (payload->qos_info.status_evt) {
      case DSI_QOS_ACTIVATED_EV:
        slot->qos_flow_id = payload->qos_info.flow_id;
        snprintf(qos, sizeof qos, " ACTIVATED - QOS Flow ID [0x%lx]",
                 static_cast<unsigned long>(slot->qos_flow_id));
        break;
      case DSI_QOS_SUSPENDED_EV:
        snprintf(qos, sizeof qos, " SUSPENDED - QOS Flow ID [0x%lx]",
                 static_cast<unsigned long>(slot->qos_flow_id));
        break;
      case DSI_QOS_GONE_EV:
        slot->qos_flow_id = 0;
        snprintf(qos, sizeof qos, " RELEASED");
        break;
      // These statuses add no detail, but the event is still printed; an unlisted status ends the
      // callback.
      case 4: case 5: case 6: case 16: case 17: break;
      default:
        kx_log(KX_OL_LOG_DEBUG, "Received unsupported event [%d]", DSI_EVT_QOS_STATUS_IND);
        return;
    }
  }
  // Numbers 9 and 12 have no name in the table; these and the numbers from 14 up are dropped
  // without output.
  if (event == 9 || event == 12 || event >= 14) return;
  const char* name = kx_sdk::dsi_event_name(event);
  printf("<<< callback received event [%s]%s\r\n", name ? name : "", qos);
  if ((event != DSI_EVT_NET_IS_CONN && event != DSI_EVT_NET_NO_NET) || !conn_cb) return;
  for (auto& s : dsi_net_hndl) {
    // The profile is found by handle here, not by user_data, so an event that comes before the
    // slot's handle is stored ends in the warning below.
    if (s.handle && s.handle == handle) {
      // slot_state has released the mutex by the time the handler runs, so the handler may call
      // KX_WWAN_GetDataState without blocking on it.
      conn_cb(s.profile, slot_state(s), conn_user_data);
      return;
    }
  }
  kx_log(KX_OL_LOG_WARNING, "profileIdx not match.");
}

}  // extern "C"
