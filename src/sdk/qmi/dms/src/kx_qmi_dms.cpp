// The DMS client: created on first use (up to three attempts), with the service-down and the
// service-availability callbacks.
#include <cstring>

#include "iot/core.h"
#include "kx_log.h"
#include "kx_qmi.h"
#include "platform/platform.h"

// Creates and hands out the process's single DMS client. kx_qmi_dms_client_init does the work
// under a mutex and stores the client and the initialised flag last, so later calls return at
// once. Two callbacks follow the service afterwards: one releases the client when the service
// fails, the other just logs availability. Callers run the init first and then fetch the client
// with the getter.
#define KX_TAG "kx_qmi_dms"

namespace {

qmi_client_type dms_client = nullptr;
bool dms_initialised = false;
qmi_client_type dms_notifier = nullptr;

// The function-local static creates the mutex once, on first use, even when several threads arrive
// together.
mutex_type creation_lock() {
  static mutex_type m = Thread_create_mutex(nullptr);
  return m;
}

// Clears dms_client after the release, so the getter returns null from then on instead of a
// released handle.
void dms_service_down(qmi_client_type client, qmi_client_error_type error, void*) {
  kx_log(KX_OL_LOG_NOTICE, "DMS sys down event recvd. srv_id:%d", 2);
  qmi_client_release(client);
  dms_client = nullptr;
  kx_log(KX_OL_LOG_NOTICE, "QMI dms client released with err code: %d", error);
}

void dms_availability(qmi_client_type, qmi_idl_service_object_type, int32_t event, void*) {
  if (event == 0) {
    kx_log(KX_OL_LOG_NOTICE, "QMI dms service is back up.");
    kx_log(KX_OL_LOG_NOTICE, "regForPrimaryPort signalled.");
  } else if (event == 1) {
    kx_log(KX_OL_LOG_NOTICE, "QMI dms service is down.");
  } else {
    kx_log(KX_OL_LOG_NOTICE, "Recvd unsupported event from QCCI notifier.");
  }
}

}  // namespace

extern "C" {

int32_t kx_qmi_dms_client_init(void) {
  Thread_lock_mutex(creation_lock());
  // Unlocks on each of the return paths below; the mutex is held during the sleeps too, so a
  // second caller waits for the outcome.
  struct Unlock {
    ~Unlock() { Thread_unlock_mutex(creation_lock()); }
  } unlock;
  if (dms_initialised) return 0;
  qmi_idl_service_object_type obj = dms_get_service_object_internal_v01(1, 57, 6);
  if (!obj) kx_log(KX_OL_LOG_WARNING, "qmi_dms_svc_obj is null.");
  qmi_client_os_params os;
  memset(&os, 0, sizeof os);
  qmi_client_type client = nullptr;
  qmi_client_error_type rc = QMI_INTERNAL_ERR;
  // Sleeps between attempts but not after the last: three failures mean two warnings, two sleeps
  // and then the error.
  for (int32_t attempt = 1; attempt <= 3; ++attempt) {
    rc = qmi_client_init_instance(obj, QMI_CLIENT_INSTANCE_ANY, nullptr, nullptr, &os, 4, &client);
    if (rc == QMI_NO_ERR) break;
    if (attempt < 3) {
      kx_log(KX_OL_LOG_WARNING, "[DMS]-Init_instance Again : %d", attempt);
      plat_sleep(1);
    }
  }
  if (rc != QMI_NO_ERR) {
    kx_log(KX_OL_LOG_ERROR, "Init_instance failed. client_err:%d", rc);
    return -1;
  }
  // The results of these three are not examined.
  qmi_client_register_error_cb(client, dms_service_down, nullptr);
  qmi_client_notifier_init(obj, &os, &dms_notifier);
  qmi_client_register_notify_cb(client, dms_availability, nullptr);
  // Published after the callbacks are registered, so the getter does not show a client that is
  // still being set up.
  dms_client = client;
  dms_initialised = true;
  return 0;
}

qmi_client_type get_qmi_dms_svc_client(void) { return dms_client; }

}  // extern "C"
