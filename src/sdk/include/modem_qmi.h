// The modem's QMI client interface as the platform SDK uses it: the client calls of the modem's
// QMI client library, the service objects of its service library, and the request, response and
// indication records of the DMS, NAS, UIM and WDS messages the SDK sends.
//
// The records are this project's own: they hold the fields the SDK reads and writes, in a fixed
// layout of fixed-width fields (the client library fills and reads them as they stand).
#pragma once
#include <cstddef>
#include <cstdint>

extern "C" {

typedef struct qmi_client_opaque* qmi_client_type;
typedef const struct qmi_service_opaque* qmi_idl_service_object_type;
typedef int32_t qmi_client_error_type;

// Operating-system parameters of a client (the library keeps what it needs in them).
typedef struct {
  int32_t signal_fd;
  int32_t timed_out;
} qmi_client_os_params;

enum : int32_t {
  QMI_NO_ERR = 0,
  QMI_INTERNAL_ERR = -1,
  QMI_SERVICE_ERR = -2,
  QMI_TIMEOUT_ERR = -3,
  QMI_XPORT_BUSY_ERR = -5,
};
enum : uint32_t { QMI_CLIENT_INSTANCE_ANY = 0xFFFF };
enum : int32_t { QMI_IDL_INDICATION = 2 };

typedef void (*qmi_client_ind_cb)(qmi_client_type client, uint32_t msg_id, void* ind_buf,
                                  uint32_t ind_buf_len, void* ind_cb_data);
typedef void (*qmi_client_error_cb)(qmi_client_type client, qmi_client_error_type error,
                                    void* err_cb_data);
// Service availability: event 0 the service is back up, 1 it went down.
typedef void (*qmi_client_notify_cb)(qmi_client_type client, qmi_idl_service_object_type service,
                                     int32_t service_event, void* notify_cb_data);

qmi_idl_service_object_type dms_get_service_object_internal_v01(int32_t major, int32_t minor,
                                                                int32_t tool);
qmi_idl_service_object_type nas_get_service_object_internal_v01(int32_t major, int32_t minor,
                                                                int32_t tool);
qmi_idl_service_object_type uim_get_service_object_internal_v01(int32_t major, int32_t minor,
                                                                int32_t tool);
qmi_idl_service_object_type wds_get_service_object_internal_v01(int32_t major, int32_t minor,
                                                                int32_t tool);

qmi_client_error_type qmi_client_notifier_init(qmi_idl_service_object_type service,
                                               qmi_client_os_params* os_params,
                                               qmi_client_type* notifier);
qmi_client_error_type qmi_client_init_instance(qmi_idl_service_object_type service,
                                               uint32_t instance, qmi_client_ind_cb ind_cb,
                                               void* ind_cb_data, qmi_client_os_params* os_params,
                                               uint32_t timeout, qmi_client_type* client);
qmi_client_error_type qmi_client_register_error_cb(qmi_client_type client,
                                                   qmi_client_error_cb err_cb, void* err_cb_data);
qmi_client_error_type qmi_client_register_notify_cb(qmi_client_type client,
                                                    qmi_client_notify_cb notify_cb,
                                                    void* notify_cb_data);
qmi_client_error_type qmi_client_release(qmi_client_type client);
qmi_client_error_type qmi_client_send_msg_sync(qmi_client_type client, uint32_t msg_id,
                                               void* req, uint32_t req_len, void* resp,
                                               uint32_t resp_len, uint32_t timeout_msecs);
qmi_client_error_type qmi_client_message_decode(qmi_client_type client, int32_t type,
                                                uint32_t msg_id, const void* in_buf,
                                                uint32_t in_buf_len, void* out, uint32_t out_len);

}  // extern "C"

namespace qmi_msg {

// Message ids.
constexpr uint32_t kDmsGetSerialNumbers = 0x25;
constexpr uint32_t kDmsGetSwVersion = 0x51;
constexpr uint32_t kNasGetSignalStrength = 0x20;
constexpr uint32_t kNasGetServingSystem = 0x24;  // also the serving-system indication
constexpr uint32_t kNasGetCellLocation = 0x43;
constexpr uint32_t kNasGetSysInfo = 0x4D;
constexpr uint32_t kUimReadTransparent = 0x20;
constexpr uint32_t kUimSetPinProtection = 0x25;
constexpr uint32_t kUimVerifyPin = 0x26;
constexpr uint32_t kUimUnblockPin = 0x27;
constexpr uint32_t kUimChangePin = 0x28;
constexpr uint32_t kUimGetCardStatus = 0x2F;
constexpr uint32_t kWdsCreateProfile = 0x27;
constexpr uint32_t kWdsModifyProfile = 0x28;
constexpr uint32_t kWdsDeleteProfile = 0x29;
constexpr uint32_t kWdsGetProfileSettings = 0x2B;

// The result of every response: result 0 success, 1 failure with the error code.
#pragma pack(push, 1)
struct Result {
  uint16_t result;
  uint16_t error;
};
static_assert(sizeof(Result) == 4, "result word and error word");

// ---- DMS ----
struct DmsSerialNumbersResp {
  Result resp;
  char esn[33];
  char imei[33];
  char meid[33];
};
struct DmsSwVersionResp {
  Result resp;
  char version[33];
};

// ---- NAS ----
// Radio interfaces of the system information and the signal query.
constexpr uint8_t kRadioNone = 0;
constexpr uint8_t kRadioGsm = 4;
constexpr uint8_t kRadioUmts = 5;
constexpr uint8_t kRadioLte = 8;
constexpr uint8_t kRadioTdscdma = 9;
constexpr uint16_t kSignalMaskLteRsrp = 0x80;

struct NasSignalStrengthReq {
  uint8_t mask_valid;
  uint16_t mask;
};
struct NasSignalStrengthResp {
  Result resp;
  int8_t signal;      // dBm of the serving radio
  uint8_t radio_if;
  uint8_t rsrp_valid;
  int16_t rsrp;       // dBm
};
// Serving system: response and indication share the record.
struct NasServingSystem {
  uint32_t registration_state;  // 0 not registered, 1 registered, 2 searching, 3 denied, 4 unknown
  uint8_t cs_attach_state;
  uint8_t ps_attach_state;
  uint8_t radio_if;
  uint8_t plmn_valid;
  uint16_t mcc;
  uint16_t mnc;
  uint8_t mnc_pcs_valid;
  uint8_t mnc_includes_pcs_digit;
  char network_description[256];
};
struct NasServingSystemResp {
  Result resp;
  NasServingSystem ss;
};
// A serving-system indication is decoded into a record of this size.
constexpr uint32_t kServingSystemIndSize = 1512;
static_assert(sizeof(NasServingSystem) <= kServingSystemIndSize, "indication record");
static_assert(offsetof(NasServingSystem, registration_state) == 0, "state is the first word");

struct NasSysInfoResp {
  Result resp;
  uint8_t srv_status;   // 0 no service, 1 limited, 2 service
  uint8_t sys_mode;     // radio interface in service
  uint8_t roam_valid;
  uint8_t roam_status;  // the detail value: 1 roaming
};

struct NasLteNeighbour {
  uint16_t pci;
  int16_t rsrq;   // tenths of dB
  int16_t rsrp;   // tenths of dBm
  int16_t rssi;   // tenths of dBm
  int16_t srxlev;
};
static_assert(sizeof(NasLteNeighbour) == 10, "10-byte neighbour entry");
constexpr uint32_t kMaxLteNeighbours = 16;
struct NasCellLocationResp {
  Result resp;
  uint8_t lte_valid;
  uint8_t ue_in_idle;
  uint8_t plmn[3];
  uint16_t tac;
  uint32_t global_cell_id;
  uint16_t earfcn;
  uint16_t serving_cell_id;
  uint8_t neighbour_count;
  NasLteNeighbour neighbours[kMaxLteNeighbours];
};

// ---- UIM ----
constexpr uint16_t kFileIccid = 0x2FE2;
constexpr uint16_t kFileImsi = 0x6F07;
constexpr uint32_t kMaxFileContent = 256;
struct UimReadTransparentReq {
  uint8_t session_type;  // 0 primary GW provisioning, 6 card slot 1
  uint16_t file_id;
  uint8_t path_len;
  uint8_t path[10];
  uint16_t offset;
  uint16_t length;       // 0: the whole file
};
struct UimReadTransparentResp {
  Result resp;
  uint8_t read_result_valid;
  uint16_t content_len;
  uint8_t content[kMaxFileContent];
};

constexpr uint32_t kMaxPin = 8;
struct UimPin {
  uint8_t len;
  char value[kMaxPin + 1];
};
struct UimSetPinProtectionReq {
  uint8_t pin_id;   // 1: PIN 1
  uint8_t enable;   // 1 enable the check, 0 disable it
  UimPin pin;
};
struct UimVerifyPinReq {
  uint8_t pin_id;
  UimPin pin;
};
struct UimUnblockPinReq {
  uint8_t pin_id;
  UimPin puk;
  UimPin new_pin;
};
struct UimChangePinReq {
  uint8_t pin_id;
  UimPin old_pin;
  UimPin new_pin;
};
struct UimPinResp {
  Result resp;
  uint8_t retries_valid;
  uint8_t verify_left;
  uint8_t unblock_left;
};

constexpr uint8_t kCardAbsent = 0;
constexpr uint8_t kCardPresent = 1;
constexpr uint8_t kCardError = 2;
constexpr uint8_t kPinUnknown = 0;
constexpr uint8_t kPinEnabledNotVerified = 1;
constexpr uint8_t kPinEnabledVerified = 2;
constexpr uint8_t kPinDisabled = 3;
constexpr uint8_t kPinBlocked = 4;
constexpr uint8_t kPinPermBlocked = 5;
struct UimCardStatusResp {
  Result resp;
  uint8_t card_state;
  uint8_t sim_busy_valid;
  uint8_t sim_busy;
  uint8_t app_count;
  uint8_t pin1_state;
  uint8_t pin1_retries;
  uint8_t puk1_retries;
};

// ---- WDS ----
constexpr uint8_t kProfile3gpp = 0;
constexpr uint8_t kPdpIpv4 = 0;
constexpr uint8_t kPdpIpv6 = 2;
constexpr uint8_t kPdpIpv4v6 = 3;
constexpr uint32_t kMaxApn = 150;
constexpr uint32_t kMaxCredential = 127;
struct WdsCreateProfileReq {
  uint8_t profile_type;
  uint8_t pdp_type_valid;
  uint8_t pdp_type;
  uint8_t pdp_context_valid;
  uint8_t pdp_context;
};
struct WdsCreateProfileResp {
  Result resp;
  uint8_t profile_index;
  uint8_t extended_error_valid;
  uint16_t extended_error;
};
struct WdsModifyProfileReq {
  uint8_t profile_type;
  uint8_t profile_index;
  uint8_t apn_valid;
  char apn[kMaxApn + 1];
  uint8_t username_valid;
  char username[kMaxCredential + 1];
  uint8_t password_valid;
  char password[kMaxCredential + 1];
  uint8_t pdp_type_valid;
  uint8_t pdp_type;
};
struct WdsModifyProfileResp {
  Result resp;
  uint8_t extended_error_valid;
  uint16_t extended_error;
};
struct WdsProfileReq {
  uint8_t profile_type;
  uint8_t profile_index;
};
struct WdsDeleteProfileResp {
  Result resp;
};
struct WdsProfileSettingsResp {
  Result resp;
  uint8_t pdp_context_valid;
  uint8_t pdp_context;
  uint8_t pdp_type;
  char apn[kMaxApn + 1];
  char username[kMaxCredential + 1];
  char password[kMaxCredential + 1];
};
#pragma pack(pop)

static_assert(sizeof(NasCellLocationResp) == 4 + 2 + 3 + 2 + 4 + 2 + 2 + 1 + 160, "cell record");
static_assert(offsetof(NasCellLocationResp, neighbours) == 20, "neighbours after the header");

}  // namespace qmi_msg
