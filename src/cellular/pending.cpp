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
int32_t get_modem_imei(char* out) {
  if (out) out[0] = 0;
  return 0;
}
int32_t get_lte_cellinfo(int32_t*, int32_t*, int32_t*, int32_t*, int32_t*) { return 0; }
int32_t get_lte_mccmnc(int32_t*, int32_t*) { return 0; }
int32_t init_lte(void) { return 0; }
int32_t check_lte_network(void) { return 0; }
}
