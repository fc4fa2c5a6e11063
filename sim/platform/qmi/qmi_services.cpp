// Stand-in for the modem's QMI service library: one service object per service.
#include "qmi_stand_in.h"

namespace {
const qmi_service_opaque kDms = {"dms", 1, 57};
const qmi_service_opaque kNas = {"nas", 1, 158};
const qmi_service_opaque kUim = {"uim", 1, 54};
const qmi_service_opaque kWds = {"wds", 1, 110};

qmi_idl_service_object_type pick(const qmi_service_opaque* s, int32_t major, int32_t minor) {
  // An older interface than the modem's is served; a newer one is not.
  if (major != s->major || minor > s->minor) return nullptr;
  return s;
}
}  // namespace

extern "C" {
__attribute__((visibility("default"))) qmi_idl_service_object_type
dms_get_service_object_internal_v01(int32_t major, int32_t minor, int32_t) {
  return pick(&kDms, major, minor);
}
__attribute__((visibility("default"))) qmi_idl_service_object_type
nas_get_service_object_internal_v01(int32_t major, int32_t minor, int32_t) {
  return pick(&kNas, major, minor);
}
__attribute__((visibility("default"))) qmi_idl_service_object_type
uim_get_service_object_internal_v01(int32_t major, int32_t minor, int32_t) {
  return pick(&kUim, major, minor);
}
__attribute__((visibility("default"))) qmi_idl_service_object_type
wds_get_service_object_internal_v01(int32_t major, int32_t minor, int32_t) {
  return pick(&kWds, major, minor);
}
}
