// Platform SDK, WWAN unit: eight data-call slots, one per 3GPP profile 1 to 8.
#pragma once
#include <cstddef>
#include <cstdint>

#include "modem_dsi.h"

extern "C" {

#pragma pack(push, 4)
typedef struct {
  uint16_t valid;
  uint16_t reserved;
  dsi_addr_storage_t iface_addr;
  dsi_addr_storage_t gtwy_addr;
  dsi_addr_storage_t dnsp_addr;
  dsi_addr_storage_t dnss_addr;
} kx_wwan_addr_half_t;
typedef struct {
  kx_wwan_addr_half_t v4;
  kx_wwan_addr_half_t v6;
} kx_wwan_addr_info_t;
#pragma pack(pop)
static_assert(sizeof(kx_wwan_addr_info_t) == 1032, "1032-byte address record");
static_assert(offsetof(kx_wwan_addr_info_t, v6) == 516, "the IPv6 half at byte 516");

enum : int32_t {
  KX_WWAN_STATE_IDLE = 0,
  KX_WWAN_STATE_CONNECTING = 1,
  KX_WWAN_STATE_CONNECTED = 2,
  KX_WWAN_STATE_DISCONNECTING = 3,
};

typedef void (*kx_wwan_connstate_cb)(int32_t profile, int32_t state, void* user_data);

int32_t KX_WWAN_Initialize(void);
int32_t KX_WWAN_AddConnStateEventHandler(kx_wwan_connstate_cb cb, void* user_data);
int32_t KX_WWAN_SetAPN(int32_t profile, const char* apn, const char* user, const char* password);
int32_t KX_WWAN_GetAPN(int32_t profile, char* apn, int32_t apn_size, char* user, int32_t user_size,
                       char* password, int32_t password_size);
int32_t KX_WWAN_SetIPVersion(int32_t profile, int32_t version);
int32_t KX_WWAN_SetAuthPref(int32_t profile, int32_t auth);
int32_t KX_WWAN_StartDataCall(int32_t profile);
int32_t KX_WWAN_StopDataCall(int32_t profile);
int32_t KX_WWAN_GetDataState(int32_t profile, int32_t* state);
int32_t KX_WWAN_GetDeviceName(int32_t profile, char* buf, int32_t size);
int32_t KX_WWAN_GetIPAddr(int32_t profile, kx_wwan_addr_info_t* info);
int32_t KX_WWAN_GetCurrentData_BearerTech(int32_t profile);

// The DSI event callback of every slot.
void kx_dsi_net_ev_cb(dsi_hndl_t handle, void* user_data, int32_t event, dsi_evt_payload_t* payload);
}

namespace kx_sdk {
// The name of a DSI event in the event table, or null for one the table does not name.
const char* dsi_event_name(int32_t event);
// Files the address sets (count 1 or 2) into the record by the family of each interface
// address: 2 fills the IPv4 half, 10 the IPv6 half, others are skipped. The halves filled.
int32_t file_addresses(const dsi_addr_info_t* sets, int32_t count, kx_wwan_addr_info_t* info);
}  // namespace kx_sdk
