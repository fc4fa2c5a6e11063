// Device unit of the platform SDK: serial numbers and software version from DMS (cached), the
// model, maker and hardware version from AT commands.
#include <cstdio>
#include <cstring>

#include "kx_dev.h"
#include "kx_log.h"
#include "kx_qmi.h"

#define KX_TAG "kx_dev"

namespace {

// Process-wide cache, zeroed at start so both valid flags begin false. Each text holds up to 32
// characters and a NUL.
struct DeviceInfo {
  char firmware[33];
  // Set after any successful query, even when the text is empty.
  bool firmware_valid;
  char esn[33];
  char imei[33];
  char meid[33];
  bool serial_valid;  // set only when all three texts are non-empty
};
DeviceInfo info;

// Cuts the text to size - 1 characters and terminates it. size must be positive, which the callers
// have checked by then.
void copy_out(char* buf, int32_t size, const char* text) {
  snprintf(buf, static_cast<size_t>(size), "%s", text);
}

int32_t load_serials() {
  if (info.serial_valid) return 0;
  if (kx_qmi_dms_client_init() != 0) return -1;
  qmi_msg::DmsSerialNumbersResp resp;
  memset(&resp, 0, sizeof resp);
  if (kx_qmi::send(KX_TAG, get_qmi_dms_svc_client(), qmi_msg::kDmsGetSerialNumbers, nullptr, 0,
                   &resp, sizeof resp, kx_qmi::kDmsTimeoutMs, "get serial numbers") != 0)
    return -1;
  // The reply texts may fill all their bytes, so each is terminated before it is used as a string.
  resp.esn[32] = resp.imei[32] = resp.meid[32] = 0;
  memcpy(info.esn, resp.esn, sizeof info.esn);
  memcpy(info.imei, resp.imei, sizeof info.imei);
  memcpy(info.meid, resp.meid, sizeof info.meid);
  // If one text is empty, say the MEID, this stays false but the call still succeeds: the other
  // texts are delivered, and the next request queries the modem again.
  info.serial_valid = info.esn[0] && info.imei[0] && info.meid[0];
  return 0;
}

// Checks the arguments and fills the cache; the caller copies its own text afterwards. name is
// used only in log lines.
int32_t get_serial(char* buf, int32_t size, const char* name) {
  if (!buf) {
    kx_log(KX_OL_LOG_ERROR, "parameter error:%s is null.", name);
    return -1;
  }
  if (size <= 0) return -1;
  if (load_serials() != 0) {
    kx_log(KX_OL_LOG_ERROR, "get %s failed.", name);
    return -1;
  }
  return 0;
}

int32_t at_query(char* buf, int32_t size, const char* cmd, const char* prefix, const char* name) {
  if (!buf) {
    kx_log(KX_OL_LOG_ERROR, "parameter error:%s is null.", name);
    return -1;
  }
  if (size <= 0) return -1;
  char reply[kx_sdk::kAtReplySize];
  // A timeout (1) counts as failure like -1. at_send clears reply before each read, so the prefix
  // must arrive in the same chunk as "OK". If it is absent, at_field leaves buf as an empty
  // string.
  if (kx_sdk::at_send(cmd, reply, nullptr, KX_TAG) != 0 ||
      !kx_sdk::at_field(reply, prefix, buf, size)) {
    kx_log(KX_OL_LOG_ERROR, "at response error.");
    return -1;
  }
  return 0;
}

}  // namespace

extern "C" {

int32_t KX_DEV_GetImei(char* buf, int32_t size) {
  if (get_serial(buf, size, "imei") != 0) return -1;
  copy_out(buf, size, info.imei);
  return 0;
}
int32_t KX_DEV_GetMeid(char* buf, int32_t size) {
  if (get_serial(buf, size, "meid") != 0) return -1;
  copy_out(buf, size, info.meid);
  return 0;
}
int32_t KX_DEV_GetEsn(char* buf, int32_t size) {
  if (get_serial(buf, size, "esn") != 0) return -1;
  copy_out(buf, size, info.esn);
  return 0;
}

int32_t KX_DEV_GetFirmwareVersion(char* buf, int32_t size) {
  if (!buf) {
    kx_log(KX_OL_LOG_ERROR, "parameter error:version is null.");
    return -1;
  }
  if (size <= 0) return -1;
  // One successful query serves all later calls; a failed one leaves the flag false, so the next
  // call tries again.
  if (!info.firmware_valid) {
    if (kx_qmi_dms_client_init() != 0) return -1;
    qmi_msg::DmsSwVersionResp resp;
    memset(&resp, 0, sizeof resp);
    if (kx_qmi::send(KX_TAG, get_qmi_dms_svc_client(), qmi_msg::kDmsGetSwVersion, nullptr, 0,
                     &resp, sizeof resp, kx_qmi::kDmsTimeoutMs, "get software version") != 0)
      return -1;
    resp.version[32] = 0;
    memcpy(info.firmware, resp.version, sizeof info.firmware);
    info.firmware_valid = true;
  }
  copy_out(buf, size, info.firmware);
  return 0;
}

// A reply of "+CGMM: X1", CR LF, "OK" yields "X1": the prefix, including its space, is dropped and
// the text ends at the CR. Nothing is cached, so each call uses the AT port.
int32_t KX_DEV_GetDeviceModel(char* buf, int32_t size) {
  return at_query(buf, size, "AT+CGMM", "+CGMM: ", "model");
}
int32_t KX_DEV_GetManufacturer(char* buf, int32_t size) {
  return at_query(buf, size, "AT+CGMI", "+CGMI: ", "manufacturer");
}
int32_t KX_DEV_GetHardwareVersion(char* buf, int32_t size) {
  return at_query(buf, size, "AT+SFHW", "HardwareVersion: ", "hardware_version");
}

}  // extern "C"
