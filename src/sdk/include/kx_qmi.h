// QMI client management of the platform SDK: one client per service, created on first use and
// kept for the whole process; the NAS registration-state indication and its one handler.
#pragma once
#include <cstdint>

#include "modem_qmi.h"

extern "C" {
int32_t kx_qmi_dms_client_init(void);
int32_t kx_qmi_nas_client_init(void);
int32_t kx_qmi_uim_client_init(void);
int32_t kx_qmi_wds_client_init(void);
qmi_client_type get_qmi_dms_svc_client(void);
qmi_client_type get_qmi_nas_svc_client(void);
qmi_client_type get_qmi_uim_svc_client(void);
qmi_client_type get_qmi_wds_svc_client(void);

typedef void (*kx_regstate_handler)(int32_t state);
void qmi_nas_set_regstate_hander(kx_regstate_handler handler);
// The serving-system indication callback of the NAS client.
void unsolicited_system_change_ind(qmi_client_type client, uint32_t msg_id, void* ind_buf,
                                   uint32_t ind_buf_len, void* ind_cb_data);
}

namespace kx_qmi {

// Request timeouts.
constexpr uint32_t kDmsTimeoutMs = 10000;
constexpr uint32_t kTimeoutMs = 6000;

// One QMI client of NAS, UIM or WDS, created on first use.
struct Service {
  const char* tag;                                  // unit tag of the log lines
  qmi_idl_service_object_type (*object)(int32_t, int32_t, int32_t);
  int32_t major, minor;
  qmi_client_ind_cb ind_cb;
  const char* null_object_line;                     // logged when the object is null
  const char* init_error_line;                      // the second failed creation
  const char* error_cb_line;                        // failed service-down registration
  const char* released_line;                        // the service went down
  qmi_client_type client;
  bool initialised;
  qmi_client_type notifier;                         // the service notifier, made once
};
int32_t client_init(Service* s);

// Sends a request on a service's client; 0 when the transport and the result word say success.
// what names the request in the failure lines.
int32_t send(const char* tag, qmi_client_type client, uint32_t id, void* req, uint32_t req_len,
             void* resp, uint32_t resp_len, uint32_t timeout_ms, const char* what);

}  // namespace kx_qmi
