// Placeholder until the modem is built: no AT command reaches a modem.
#include "core/subsystems.h"

extern "C" {
int32_t init_lte_common(void) { return 0; }
int32_t init_lte(void) { return 0; }
int32_t check_lte_network(void) { return 0; }
int32_t load_sn_info(void) { return 0; }
int32_t load_csq(void) { return 0; }
int32_t check_default_nv(void) { return 0; }
int32_t exec_at(const char*, char*, int32_t) { return 0; }
}
