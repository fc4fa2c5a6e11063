// Placeholder until the modem is built: no AT command reaches a modem, every query fails and
// every cached fact reads as not known.
#include <cstring>

#include "cellular/cellular.h"

extern "C" {
int32_t exec_at(const char*, char*, int32_t) { return 0; }
int32_t exec_at_timeout(const char*, char*, int32_t, int32_t) { return 0; }
int32_t get_sn(char*) { return 0; }
int32_t get_csq(uint8_t*, void*) { return 0; }
int32_t load_csq(void) { return 0; }
uint8_t* get_lte_csq(uint8_t* out) {
  if (out) *out = 0;
  return out;
}
int32_t get_standard(void) { return -1; }
int32_t load_network_standard(void) { return 0; }
int8_t get_network_standard(void) { return 0; }
int32_t check_modem(void) { return 0; }
int32_t get_iccid(char*) { return 0; }
int32_t get_imei(char*) { return 0; }
int32_t get_imsi(char*) { return 0; }
int32_t load_imei(void) { return 0; }
int32_t get_modem_imei(char* out) {
  if (out) out[0] = 0;
  return 0;
}
int32_t load_sn_info(void) { return 0; }
int32_t get_modem_info(uint8_t* out) {
  if (out) memset(out, 0, 35);
  return 0;
}
int32_t get_kvr220_version(void) { return 0; }
int32_t get_lte_cellinfo(int32_t*, int32_t*, int32_t*, int32_t*, int32_t*) { return 0; }
int32_t get_lte_mccmnc(int32_t*, int32_t*) { return 0; }
uint8_t char2hex(char, char) { return 0; }
int32_t get_lte_iccid(void) { return 0; }
int32_t init_lte_common(void) { return 0; }
int32_t init_lte(void) { return 0; }
int32_t check_lte_network(void) { return 0; }
int32_t check_default_nv(void) { return 0; }
}
