// The WDS client: created on first use.
#include "kx_log.h"
#include "kx_qmi.h"

namespace {
// Describes the WDS service for the shared kx_qmi::client_init and exposes the resulting client;
// the record takes no indications.
kx_qmi::Service wds = {"kx_qmi_wds",
                       wds_get_service_object_internal_v01,
                       1,
                       110,
                       nullptr,
                       "[WDS] qmi wds_qmi_client_service_object is null.",
                       "qmi_client_init_instance error\n",
                       "qmi_client_register_error_cb error.",
                       "QMI uim client released with err code: %d\n",
                       nullptr,
                       false};
}  // namespace

extern "C" {
// Repeated calls are cheap, so senders call it ahead of each request.
int32_t kx_qmi_wds_client_init(void) { return kx_qmi::client_init(&wds); }
qmi_client_type get_qmi_wds_svc_client(void) { return wds.client; }
}
