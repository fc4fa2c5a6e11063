// Placeholders until the LTE bring-up, the network supervision and the modem platform layer's
// identity and cell queries are built: no data call is started and every identity or cell query
// reads as not available (0, empty text).
#include <cstring>

#include "cellular/cellular.h"

extern "C" {
int32_t get_iccid(char* out) {
  if (out) out[0] = 0;
  return 0;
}
int32_t get_imei(char* out) {
  if (out) out[0] = 0;
  return 0;
}
int32_t get_imsi(char* out) {
  if (out) out[0] = 0;
  return 0;
}
int32_t load_imei(void) { return 0; }
// Until the SDK's identity query exists the IMEI is asked of the modem with "AT+CGSN" and kept
// once read (the cloud session needs it for its client id and topics).
int32_t get_modem_imei(char* out) {
  if (!out) return 0;
  static int32_t st = 0;
  static mutex_type lock = Thread_create_mutex(&st);
  static char cached[20];
  Thread_lock_mutex(lock);
  if (strlen(cached) <= 9) {
    char reply[128];
    memset(reply, 0, sizeof reply);
    if (exec_at("AT+CGSN\r\n", reply, sizeof reply - 4) > 0) {
      for (const char* p = reply; *p; p++) {
        size_t n = strspn(p, "0123456789");
        if (n >= 10 && n <= 19) {
          memcpy(cached, p, n);
          cached[n] = 0;
          break;
        }
        if (n) p += n - 1;
      }
    }
  }
  memcpy(out, cached, sizeof cached);
  Thread_unlock_mutex(lock);
  return int32_t(strlen(out));
}
int32_t get_lte_cellinfo(int32_t*, int32_t*, int32_t*, int32_t*, int32_t*) { return 0; }
int32_t get_lte_mccmnc(int32_t*, int32_t*) { return 0; }
int32_t init_lte(void) { return 0; }
int32_t check_lte_network(void) { return 0; }
}
