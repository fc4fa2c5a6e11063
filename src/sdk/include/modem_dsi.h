// The modem's data-call manager as the platform SDK uses it: the C calls, parameter ids, events
// and the address record it fills (this project's own declarations of the fields used).
#pragma once
#include <cstddef>
#include <cstdint>

extern "C" {

typedef void* dsi_hndl_t;

enum : int32_t { DSI_SUCCESS = 0, DSI_ERROR = -1 };

// Call parameters.
enum : int32_t {
  DSI_CALL_INFO_UMTS_PROFILE_IDX = 1,
  DSI_CALL_INFO_APN_NAME = 2,
  DSI_CALL_INFO_USERNAME = 3,
  DSI_CALL_INFO_PASSWORD = 4,
  DSI_CALL_INFO_AUTH_PREF = 5,
  DSI_CALL_INFO_TECH_PREF = 9,
  DSI_CALL_INFO_IP_VERSION = 11,
};
typedef struct {
  char* buf_val;
  int32_t num_val;
} dsi_call_param_value_t;

// Events (1 to 19; 0 is invalid).
enum : int32_t {
  DSI_EVT_INVALID = 0,
  DSI_EVT_NET_IS_CONN = 1,
  DSI_EVT_NET_NO_NET = 2,
  DSI_EVT_PHYSLINK_DOWN_STATE = 3,
  DSI_EVT_PHYSLINK_UP_STATE = 4,
  DSI_EVT_NET_RECONFIGURED = 5,
  DSI_EVT_QOS_STATUS_IND = 6,
  DSI_EVT_NET_NEWADDR = 7,
  DSI_EVT_NET_DELADDR = 8,
  DSI_EVT_MAX = 20,
};
// QoS status words of a QoS event.
enum : int32_t {
  DSI_QOS_ACTIVATED_EV = 1,
  DSI_QOS_SUSPENDED_EV = 2,
  DSI_QOS_GONE_EV = 3,
};
typedef struct {
  uint32_t flow_id;
  int32_t flow_type;
  int32_t status_evt;
  int32_t reason;
} dsi_qos_info_t;
typedef struct {
  dsi_qos_info_t qos_info;
} dsi_evt_payload_t;

typedef void (*dsi_net_ev_cb)(dsi_hndl_t hndl, void* user_data, int32_t evt,
                              dsi_evt_payload_t* payload);

#pragma pack(push, 1)
// A socket address in 128 bytes: family first, the address bytes from the ninth byte on.
typedef struct {
  uint16_t family;      // 2 IPv4, 10 IPv6
  uint8_t data[126];
} dsi_addr_storage_t;
typedef struct {
  uint8_t valid_addr;
  uint8_t reserved[3];
  dsi_addr_storage_t addr;
} dsi_addr_t;
typedef struct {
  dsi_addr_t iface_addr_s;
  uint32_t iface_mask;
  dsi_addr_t gtwy_addr_s;
  uint32_t gtwy_mask;
  dsi_addr_t dnsp_addr_s;
  dsi_addr_t dnss_addr_s;
} dsi_addr_info_t;
#pragma pack(pop)
static_assert(sizeof(dsi_addr_storage_t) == 128, "128-byte storage");
static_assert(sizeof(dsi_addr_info_t) == 536, "536-byte address record");

int32_t dsi_init(int32_t mode);
dsi_hndl_t dsi_get_data_srvc_hndl(dsi_net_ev_cb cb, void* user_data);
int32_t dsi_set_data_call_param(dsi_hndl_t hndl, int32_t identifier, dsi_call_param_value_t* info);
int32_t dsi_start_data_call(dsi_hndl_t hndl);
int32_t dsi_stop_data_call(dsi_hndl_t hndl);
int32_t dsi_get_device_name(dsi_hndl_t hndl, char* buf, int32_t len);
int32_t dsi_get_ip_addr(dsi_hndl_t hndl, dsi_addr_info_t* info, int32_t len);
int32_t dsi_get_current_data_bearer_tech(dsi_hndl_t hndl);

}  // extern "C"

// Where the address bytes begin in a storage.
constexpr uint32_t kDsiAddrOffset = 8;
