// The modem: the AT channel and the modem facts other subsystems report.
#pragma once
#include <cstdint>

#include "iot_api.h"

extern "C" {
// AT channel: command with its "\r\n", reply buffer, size (callers pass a few bytes less than the
// buffer so that a terminator remains). Result <= 0 is a failure.
int32_t exec_at(const char* cmd, char* reply, int32_t size);
int32_t exec_at_timeout(const char* cmd, char* reply, int32_t size, int32_t seconds);

int32_t get_sn(char* out);                  // module serial number, length or 0
int32_t get_csq(uint8_t* out, void* unused);  // 2 on success
int32_t load_csq(void);
uint8_t* get_lte_csq(uint8_t* out);          // cached signal quality
int32_t get_standard(void);                  // 0..3, -1
int32_t load_network_standard(void);
int8_t get_network_standard(void);           // 0 none, 1 2G, 2 3G, 3 4G
int32_t check_modem(void);
int32_t get_iccid(char* out);                // out: 32 bytes or more
int32_t get_imei(char* out);                 // out: 20 bytes or more
int32_t get_imsi(char* out);                 // out: 20 bytes or more
int32_t load_imei(void);
int32_t get_modem_imei(char* out);           // out: 20 bytes or more; length
int32_t load_sn_info(void);
int32_t get_modem_info(uint8_t* out);        // 35-byte record
int32_t get_kvr220_version(void);
int32_t get_lte_cellinfo(int32_t* mcc, int32_t* mnc, int32_t* cell_id, int32_t* tac,
                         int32_t* signal);
int32_t get_lte_mccmnc(int32_t* mcc, int32_t* mnc);
uint8_t char2hex(char hi, char lo);
int32_t get_lte_iccid(void);

// LTE bring-up and supervision.
int32_t init_lte_common(void);
int32_t init_lte(void);
int32_t check_lte_network(void);
// Modem NV consistency check (its own thread).
int32_t check_default_nv(void);
}
