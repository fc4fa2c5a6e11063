// The modem facts that come from the platform SDK: ICCID, IMEI, IMSI, the serving cell and the
// operator code.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cellular/cellular.h"
#include "platform/platform.h"
#include "sdk/sdk.h"

namespace {
// Static storage starts zeroed, so this reads as empty text until load_imei succeeds. Once it
// holds ten characters or more, get_modem_imei stops asking the SDK.
char cached_imei[20];

// Copies text of length n (< cap) to out with its terminator.
int32_t give(char* out, const char* text, int32_t n) {
  memcpy(out, text, static_cast<size_t>(n));
  out[n] = 0;
  return n;
}

// A decimal text as a number; false when it is not one.
bool decimal(const char* text, int32_t* out) {
  // The four-digit cap keeps atoi far from overflow. "460" gives 460 and "01" gives 1, while "",
  // "46a" and "12345" are refused.
  if (!text[0] || strspn(text, "0123456789") != strlen(text) || strlen(text) > 4) return false;
  *out = atoi(text);
  return true;
}
}  // namespace

extern "C" {

int32_t get_iccid(char* out) {
  if (!out) return 0;
  out[0] = 0;
  char buf[64];
  if (KX_SIM_GetICCID(buf, sizeof buf) != 0) return 0;
  int32_t n = static_cast<int32_t>(strlen(buf));
  // 11 to 29 characters pass, so the caller's buffer needs 30 bytes; otherwise out stays the empty
  // text set above.
  if (n < 11 || n > 29) return 0;
  return give(out, buf, n);
}

int32_t get_imei(char* out) {
  if (!out) return 0;
  out[0] = 0;
  char buf[33];
  if (KX_DEV_GetImei(buf, sizeof buf) != 0) return 0;
  int32_t n = static_cast<int32_t>(strlen(buf));
  if (n <= 10 || n > 19) return 0;  // the IMEI field holds 19 characters
  return give(out, buf, n);
}

int32_t get_imsi(char* out) {
  if (!out) return 0;
  out[0] = 0;
  for (int32_t attempt = 0; attempt < 3; ++attempt) {
    // The pause comes before the second and third attempts only; a failed call and a text of
    // unusable length both lead to a retry.
    if (attempt) plat_sleep(1);
    char buf[33];
    if (KX_SIM_GetIMSI(buf, sizeof buf) != 0) continue;
    int32_t n = static_cast<int32_t>(strlen(buf));
    if (n > 10 && n <= 19) return give(out, buf, n);
  }
  return 0;
}

int32_t load_imei(void) {
  for (int32_t attempt = 0; attempt < 3; ++attempt) {
    char buf[20];
    if (get_imei(buf) > 10) {
      // The cache is written only after a full read, so failed attempts leave its earlier content
      // alone.
      memcpy(cached_imei, buf, sizeof cached_imei);
      return 1;
    }
  }
  return 0;
}

int32_t get_modem_imei(char* out) {
  if (!out) return 0;
  if (strlen(cached_imei) <= 9) load_imei();
  int32_t n = static_cast<int32_t>(strnlen(cached_imei, sizeof cached_imei - 1));
  // When loading failed, this copies an empty text and returns 0.
  return give(out, cached_imei, n);
}

int32_t get_lte_cellinfo(int32_t* mcc, int32_t* mnc, int32_t* cell_id, int32_t* tac,
                         int32_t* signal) {
  if (!mcc || !mnc || !cell_id || !tac || !signal) return 0;
  kx_nw_cell_info_t info;
  memset(&info, 0, sizeof info);
  if (KX_NW_GetCurrCellInfo(&info) != 0) return 0;
  // Cuts both codes after three characters, so atoi stops there even if the SDK left no
  // terminator.
  info.mcc[3] = info.mnc[3] = 0;
  *mcc = atoi(info.mcc);
  *mnc = atoi(info.mnc);
  *cell_id = info.cell_id;
  *tac = info.tac;
  *signal = info.rsrp;
  return 1;
}

int32_t get_lte_mccmnc(int32_t* mcc, int32_t* mnc) {
  if (!mcc || !mnc) return 0;
  char name[64], mcc_text[8], mnc_text[8];
  if (KX_NW_GetNetworkNameMccMnc(name, sizeof name, mcc_text, sizeof mcc_text, mnc_text,
                                 sizeof mnc_text) != 0)
    return 0;
  int32_t a, b;
  // Both texts are parsed into locals first, so a bad MNC does not leave the caller with a new MCC
  // alone.
  if (!decimal(mcc_text, &a) || !decimal(mnc_text, &b)) return 0;
  *mcc = a;
  *mnc = b;
  return 1;
}

}  // extern "C"
