// What the two QMI stand-in libraries share: the service object.
#pragma once
#include "modem_qmi.h"

struct qmi_service_opaque {
  const char* name;  // the peer's word for the service: dms, nas, uim, wds
  int32_t major;
  int32_t minor;
};
