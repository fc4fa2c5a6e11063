/* The exported contract of libIotSvr, one section of iot_api.h: cellular. */
#ifndef IOT_SECTION_CELLULAR_H
#define IOT_SECTION_CELLULAR_H

#include "iot/core.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ============================================================================= cellular ======= */

/* Modem queries. */
IOT_API int32_t get_sn(char* out);                   /* out: 32 bytes or more, cleared */
IOT_API int32_t get_csq(uint8_t* out, void* unused); /* 2 on success */
IOT_API int32_t load_csq(void);
IOT_API uint8_t* get_lte_csq(uint8_t* out);          /* the cached signal quality */
IOT_API int32_t get_standard(void);                  /* 0..3, or -1 */
IOT_API int32_t load_network_standard(void);
IOT_API int8_t get_network_standard(void);           /* 0 none, 1 2G, 2 3G, 3 4G */
IOT_API int32_t check_modem(void);
IOT_API int32_t get_iccid(char* out);                /* out: 32 bytes or more */
IOT_API int32_t get_imei(char* out);                 /* out: 20 bytes or more */
IOT_API int32_t get_imsi(char* out);                 /* out: 20 bytes or more */
IOT_API int32_t load_imei(void);
IOT_API int32_t get_modem_imei(char* out);           /* out: 20 bytes or more; length */
IOT_API int32_t load_sn_info(void);
IOT_API int32_t get_modem_info(uint8_t* out);        /* 35-byte record; serial length */
IOT_API int32_t get_kvr220_version(void);
IOT_API int32_t get_lte_cellinfo(int32_t* mcc, int32_t* mnc, int32_t* cell_id, int32_t* tac,
                                 int32_t* signal);
IOT_API int32_t get_lte_mccmnc(int32_t* mcc, int32_t* mnc);
IOT_API uint8_t char2hex(char hi, char lo);
IOT_API int32_t get_lte_iccid(void);

/* LTE data connection and network supervision: 1 success, 0 failure unless noted. */
IOT_API int32_t init_lte(void);                      /* 1 when the data call was requested */
IOT_API int32_t release_lte(void);                   /* always 1 */
IOT_API int32_t get_lte_data_status(void);           /* 1 while the data call is connected */
IOT_API int32_t set_dial_mqtt_success(void);
IOT_API int32_t lte_connect_ctl(int32_t flag);       /* result of the radio command */
IOT_API int32_t network_set_airplane_on(void);       /* radio off: 0 on "OK", else -1 */
IOT_API int32_t network_set_airplane_off(void);      /* radio on: 0 on "OK", else -1 */
IOT_API int32_t lte_restart(void);                   /* 1 on "OK" */
IOT_API int32_t check_sim_handle(void);
IOT_API int32_t wakeup_check_sim_online(void);

/* Modem NV items: 2 when the item holds the required value, 1 when a fix was attempted, 0 when
 * the item could not be read. Factory flags: 1 set, 0 not set. */
IOT_API int32_t check_nvburs(void);
IOT_API int32_t check_cgdcont(void);
IOT_API int32_t check_gps_ldm(void);
IOT_API int32_t check_ps(void);
IOT_API int32_t check_data_qos(void);
IOT_API int32_t disable_ims(void);
IOT_API int32_t enable_ps(void);
IOT_API int32_t enable_data_qos(void);
IOT_API int32_t enable_ims(void);
IOT_API int32_t check_nv_common(const char* item, const char* value);
IOT_API int32_t check_efs_common(const char* path, const char* value);
IOT_API int32_t check_lte_calibration(void);
IOT_API int32_t check_PCBA_test1(void);
IOT_API int32_t check_PCBA_test2(void);

#ifdef __cplusplus
}
#endif

#endif /* IOT_SECTION_CELLULAR_H */
