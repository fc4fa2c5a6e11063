// Client creation shared by the NAS, UIM and WDS units, and the request helper of every unit.
#include <cstring>

#include "iot/core.h"
#include "kx_log.h"
#include "kx_qmi.h"
#include "platform/platform.h"

namespace kx_qmi {
namespace {

// Creates QMI clients from a Service record and sends synchronous requests for the units.
// client_init reads the service object, version, indication callback and log texts from the record
// and writes the client, notifier and initialised flag back into it. One mutex covers the creation
// of all services, so they are set up one at a time. service_down later clears the client in the
// same record, and send merges transport and service errors into -1.
mutex_type creation_lock() {
  static mutex_type m = Thread_create_mutex(nullptr);
  return m;
}

// The record arrives as the pointer given at registration, so a Service must outlive its client.
// The released line serves as the format string and has to take the one integer error.
void service_down(qmi_client_type client, qmi_client_error_type error, void* data) {
  auto* s = static_cast<Service*>(data);
  if (!s) return;
  qmi_client_release(client);
  s->client = nullptr;  // the initialised flag stays set: the service stays unusable
  kx_ol_log(KX_OL_LOG_DEBUG, s->tag, __func__, __LINE__, s->released_line, error);
}

}  // namespace

// Makes two attempts, sleeping after either failure. The initialised flag is set at the very end,
// so after an error the next call starts again.
int32_t client_init(Service* s) {
  Thread_lock_mutex(creation_lock());
  struct Unlock {
    ~Unlock() { Thread_unlock_mutex(creation_lock()); }
  } unlock;
  if (s->initialised) return 0;
  qmi_idl_service_object_type obj = s->object(s->major, s->minor, 6);
  if (!obj) kx_ol_log(KX_OL_LOG_WARNING, s->tag, __func__, __LINE__, "%s", s->null_object_line);
  qmi_client_os_params os;
  memset(&os, 0, sizeof os);
  // A notifier left by an earlier failed call is kept and reused.
  if (!s->notifier && qmi_client_notifier_init(obj, &os, &s->notifier) != QMI_NO_ERR) {
    kx_ol_log(KX_OL_LOG_ERROR, s->tag, __func__, __LINE__, "qmi_client_notifier_init error.");
    return -1;
  }
  qmi_client_type client = nullptr;
  if (qmi_client_init_instance(obj, QMI_CLIENT_INSTANCE_ANY, s->ind_cb, nullptr, &os, 4,
                               &client) != QMI_NO_ERR) {
    plat_sleep(1);
    if (qmi_client_init_instance(obj, QMI_CLIENT_INSTANCE_ANY, s->ind_cb, nullptr, &os, 4,
                                 &client) != QMI_NO_ERR) {
      plat_sleep(1);
      kx_ol_log(KX_OL_LOG_ERROR, s->tag, __func__, __LINE__, "%s", s->init_error_line);
      return -1;
    }
  }
  if (qmi_client_register_error_cb(client, service_down, s) != QMI_NO_ERR) {
    kx_ol_log(KX_OL_LOG_ERROR, s->tag, __func__, __LINE__, "%s", s->error_cb_line);
    // Without the error callback a service failure would go unnoticed, so the new client is given
    // up.
    qmi_client_release(client);
    s->client = nullptr;
    return -1;
  }
  s->client = client;
  s->initialised = true;
  return 0;
}

// Returns 0 when the message was delivered and the service accepted it.
int32_t send(const char* tag, qmi_client_type client, uint32_t id, void* req, uint32_t req_len,
             void* resp, uint32_t resp_len, uint32_t timeout_ms, const char* what) {
  qmi_client_error_type rc =
      qmi_client_send_msg_sync(client, id, req, req_len, resp, resp_len, timeout_ms);
  if (rc != QMI_NO_ERR) {
    kx_ol_log(KX_OL_LOG_ERROR, tag, __func__, __LINE__, "%s send error: qmi_error is %d", what,
              rc);
    return -1;
  }
  // Each response structure passed here must begin with the Result block, because it is read
  // through this cast.
  const auto* r = static_cast<const qmi_msg::Result*>(resp);
  if (r->result != 0) {
    kx_ol_log(KX_OL_LOG_ERROR, tag, __func__, __LINE__, "%s failed: result=%d, error=%d", what,
              r->result, r->error);
    return -1;
  }
  return 0;
}

}  // namespace kx_qmi
