// The NAS client: created on first use with the registration indication handler.
#include <atomic>
#include <cstring>

#include "kx_log.h"
#include "kx_qmi.h"

// Holds the NAS Service record and turns serving-system indications into calls of one registration
// handler. Creation is left to kx_qmi::client_init, which registers unsolicited_system_change_ind
// from the record. That callback decodes the message, compares the state with the last one seen
// and calls the handler on a change. State and handler are atomics, because the callback and the
// setter may run on different threads.
#define KX_TAG "kx_qmi_nas"

namespace {

kx_qmi::Service nas = {KX_TAG,
                       nas_get_service_object_internal_v01,
                       1,
                       158,
                       unsolicited_system_change_ind,
                       "[NAS] qmi nas_qmi_client_service_object is null.",
                       "qmi_client_init_instance error.",
                       "qmi_client_register_error_cb error.",
                       "QMI nas client released with err code: %d\n",
                       nullptr,
                       false};

// Starts at 0, so a first indication with state 0 counts as no change and is not reported.
std::atomic<uint32_t> last_regstate{0};
std::atomic<kx_regstate_handler> regstate_handler{nullptr};

}  // namespace

extern "C" {

int32_t kx_qmi_nas_client_init(void) { return kx_qmi::client_init(&nas); }
qmi_client_type get_qmi_nas_svc_client(void) { return nas.client; }

void qmi_nas_set_regstate_hander(kx_regstate_handler handler) { regstate_handler = handler; }

void unsolicited_system_change_ind(qmi_client_type client, uint32_t msg_id, void* ind_buf,
                                   uint32_t ind_buf_len, void*) {
  if (msg_id != qmi_msg::kNasGetServingSystem) return;
  alignas(4) uint8_t record[qmi_msg::kServingSystemIndSize];
  memset(record, 0, sizeof record);
  qmi_client_error_type rc = qmi_client_message_decode(client, QMI_IDL_INDICATION, msg_id, ind_buf,
                                                       ind_buf_len, record, sizeof record);
  if (rc != QMI_NO_ERR) {
    kx_log(KX_OL_LOG_WARNING, "Decode of Indication message returned error: %d\n", rc);
    return;
  }
  // The registration state is the first four bytes of the decoded record.
  uint32_t state;
  memcpy(&state, record, sizeof state);
  // Exchange stores and compares in one step; states 1, 1, 2 lead to two calls, with 1 and 2. The
  // value is stored even without a handler, so one set later hears of the next change.
  if (state == last_regstate.exchange(state)) return;
  // Loaded once, so the null test and the call use the same pointer.
  kx_regstate_handler h = regstate_handler.load();
  if (h) h(static_cast<int32_t>(state));
}

}  // extern "C"
