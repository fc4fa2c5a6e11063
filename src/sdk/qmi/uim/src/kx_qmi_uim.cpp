// The UIM client: created on first use.
#include "kx_log.h"
#include "kx_qmi.h"

namespace {
// Describes the UIM service for the shared kx_qmi::client_init, which fills in the client and the
// flag; no indication callback is registered.
kx_qmi::Service uim = {"kx_qmi_uim",
                       uim_get_service_object_internal_v01,
                       1,
                       54,
                       nullptr,
                       "[NAS] qmi uim_qmi_client_service_object is null.",
                       "qmi_client_init_instance error\n",
                       "qmi_client_register_error_cb error.",
                       "QMI uim client released with err code: %d\n",
                       nullptr,
                       false};
}  // namespace

extern "C" {
// Must have succeeded before the getter below returns a usable client.
int32_t kx_qmi_uim_client_init(void) { return kx_qmi::client_init(&uim); }
qmi_client_type get_qmi_uim_svc_client(void) { return uim.client; }
}
