// Network unit of the platform SDK: registration, operator, serving and neighbour cells.
#include <cstdio>
#include <cstring>

#include "kx_dev.h"
#include "kx_log.h"
#include "kx_nw.h"
#include "kx_qmi.h"

// Answers questions about the cellular network through requests to the modem's NAS service and,
// for the access technology, one AT command. The exported functions reach the modem through
// nas_send, which creates the NAS client on first use and hands the request to the shared
// kx_qmi::send. Replies land in local records, and the caller's memory is written once the queries
// it depends on have succeeded. The kx_sdk helpers turn raw reply fields into text, whole dBm and
// technology codes without touching shared state.
#define KX_TAG "kx_nw"

namespace kx_sdk {

// Walks the six nibbles low half first; the first three positions go to mcc and the rest to mnc,
// and a nibble of 15 is skipped. The bytes 62 F2 10 (hex) give 2, 6, 2, filler, 0, 1, so mcc is
// "262" and mnc is "01". At most three digits reach either buffer, so the zeroes set at the start
// end both strings. On false the buffers may hold the digits read so far.
bool plmn_to_text(const uint8_t plmn[3], char mcc[4], char mnc[4]) {
  memset(mcc, 0, 4);
  memset(mnc, 0, 4);
  int32_t taken = 0, n = 0;
  for (int32_t i = 0; i < 6; ++i) {
    uint8_t d = (i & 1) ? static_cast<uint8_t>(plmn[i / 2] >> 4)
                        : static_cast<uint8_t>(plmn[i / 2] & 15);
    if (d == 0xF) continue;  // filler
    if (d > 9) return false;
    char c = static_cast<char>('0' + d);
    if (i < 3) {
      mcc[taken++] = c;
    } else {
      mnc[n++] = c;
    }
  }
  return true;
}

// Rounds a negative reading in tenths to the nearest whole dBm, with halves going away from zero:
// -1004 gives -100, while -1005 truncates to -100 and then drops to -101.
int32_t rsrp_whole_dbm(int16_t tenths) {
  int32_t v = tenths;
  int32_t mag = v < 0 ? -v : v;
  int32_t whole = v / 10;  // truncation
  if (mag % 10 >= 5) whole -= 1;
  return whole;
}

namespace {
const char* const kPsrat[] = {"NONE",    "GSM",     "GPRS",    "EDGE",      "WCDMA", "HSDPA",
                              "HSUPA",   "HSPA+",   "TDSCDMA", "FDD LTE",   "TDD LTE", "FDD LTE",
                              "CDMA",    "CDMA&EVDO", "EVDO",  "EHRPD"};
}  // namespace

// Returns the position of the first table name found anywhere in the reply, so table order
// matters: "WCDMA" and "TDSCDMA" both contain "CDMA" and must stay ahead of it. An error reply
// counts as index 0, the "NONE" entry; a null reply or one without a known name gives -1.
int32_t psrat_index(const char* reply) {
  if (!reply) return -1;
  if (strstr(reply, "ERROR")) return 0;
  for (int32_t i = 0; i < static_cast<int32_t>(sizeof kPsrat / sizeof kPsrat[0]); ++i)
    if (strstr(reply, kPsrat[i])) return i;
  return -1;
}

// Folds the table positions of kPsrat into fewer technology codes, so the case numbers must follow
// any reordering of that table. Index 0 and the -1 of an unrecognised reply both end as 0.
int32_t psrat_radio_tech(int32_t index) {
  switch (index) {
    case 1: case 12: return 1;
    case 2: case 3: return 3;
    case 4: case 8: case 13: case 14: case 15: return 2;
    case 5: return 4;
    case 6: return 5;
    case 7: return 6;
    case 9: case 10: case 11: return 7;
    default: return 0;
  }
}

}  // namespace kx_sdk

namespace {

// Calling the init on each request costs little once the client exists, because it then returns at
// once; it also lets a later request retry a creation that failed.
int32_t nas_send(uint32_t id, void* req, uint32_t req_len, void* resp, uint32_t resp_len,
                 const char* what) {
  if (kx_qmi_nas_client_init() != 0) return -1;
  return kx_qmi::send(KX_TAG, get_qmi_nas_svc_client(), id, req, req_len, resp, resp_len,
                      kx_qmi::kTimeoutMs, what);
}

int32_t serving_system(qmi_msg::NasServingSystemResp* resp) {
  memset(resp, 0, sizeof *resp);
  return nas_send(qmi_msg::kNasGetServingSystem, nullptr, 0, resp, sizeof *resp,
                  "get serving system");
}

// The mask asks for the LTE RSRP besides the general signal value; callers must look at rsrp_valid
// before using it.
int32_t signal_strength(qmi_msg::NasSignalStrengthResp* resp) {
  qmi_msg::NasSignalStrengthReq req = {1, qmi_msg::kSignalMaskLteRsrp};
  memset(resp, 0, sizeof *resp);
  return nas_send(qmi_msg::kNasGetSignalStrength, &req, sizeof req, resp, sizeof *resp,
                  "get signal strength");
}

// The serving cell and its neighbours as the NAS service reports them.
int32_t cell_location(qmi_msg::NasCellLocationResp* cell) {
  memset(cell, 0, sizeof *cell);
  return nas_send(qmi_msg::kNasGetCellLocation, nullptr, 0, cell, sizeof *cell,
                  "get cell location");
}

}  // namespace

extern "C" {

// Combines four queries: system info for roaming, AT+PSRAT for the technology, the serving system
// for registration and the signal strength. The outputs are assigned after the last query, so a
// failure in one of them leaves all four as they were. Roaming is reported as state 5 in place of
// the registration state, and signal_value falls back to the general signal when no RSRP came.
int32_t KX_NW_GetRegState(int32_t* radio_tech, int32_t* reg_state, int32_t* signal_strength_out,
                          int32_t* signal_value) {
  if (!radio_tech || !reg_state || !signal_strength_out || !signal_value) {
    kx_log(KX_OL_LOG_ERROR, "parameter error:output is null.");
    return -1;
  }
  qmi_msg::NasSysInfoResp info;
  memset(&info, 0, sizeof info);
  if (nas_send(qmi_msg::kNasGetSysInfo, nullptr, 0, &info, sizeof info, "get sys info") != 0) {
    kx_log(KX_OL_LOG_ERROR, "get sys_mode error.");
    return -1;
  }
  char reply[kx_sdk::kAtReplySize];
  if (kx_sdk::at_send("AT+PSRAT", reply, "ERROR", KX_TAG) != 0) {
    kx_log(KX_OL_LOG_ERROR, "at response error.");
    kx_log(KX_OL_LOG_ERROR, "get cell_service error.");
    return -1;
  }
  // An unrecognised reply is not a failure: index -1 becomes radio technology 0.
  int32_t index = kx_sdk::psrat_index(reply);
  qmi_msg::NasServingSystemResp ss;
  if (serving_system(&ss) != 0) {
    kx_log(KX_OL_LOG_ERROR, "get reg_state error.");
    return -1;
  }
  qmi_msg::NasSignalStrengthResp sig;
  if (signal_strength(&sig) != 0) {
    kx_log(KX_OL_LOG_ERROR, "get signal_strength error.");
    return -1;
  }
  *reg_state = info.roam_valid && info.roam_status == 1
                   ? 5
                   : static_cast<int32_t>(ss.ss.registration_state);
  *radio_tech = kx_sdk::psrat_radio_tech(index);
  *signal_strength_out = sig.signal;
  *signal_value = sig.rsrp_valid ? sig.rsrp : sig.signal;
  return 0;
}

// Output that does not fit is cut to the given sizes and still terminated, since snprintf does the
// writing.
int32_t KX_NW_GetNetworkNameMccMnc(char* name, int32_t name_size, char* mcc, int32_t mcc_size,
                                   char* mnc, int32_t mnc_size) {
  if (!name || !mcc || !mnc || name_size <= 0 || mcc_size <= 0 || mnc_size <= 0) {
    kx_log(KX_OL_LOG_ERROR, "parameter error:name, mcc or mnc is null.");
    return -1;
  }
  qmi_msg::NasServingSystemResp ss;
  if (serving_system(&ss) != 0) {
    kx_log(KX_OL_LOG_ERROR, "get network name error.");
    return -1;
  }
  // Forces a terminator into the last byte, because the %s below would otherwise run past a
  // description that fills its field.
  ss.ss.network_description[sizeof ss.ss.network_description - 1] = 0;
  snprintf(mcc, static_cast<size_t>(mcc_size), "%d", ss.ss.mcc);
  // The flag decides whether the MNC has three digits, as the number alone cannot: 4 is written
  // "004" with the flag and "04" without it.
  if (ss.ss.mnc_pcs_valid && ss.ss.mnc_includes_pcs_digit)
    snprintf(mnc, static_cast<size_t>(mnc_size), "%03d", ss.ss.mnc);
  else
    snprintf(mnc, static_cast<size_t>(mnc_size), "%02d", ss.ss.mnc);
  snprintf(name, static_cast<size_t>(name_size), "%s", ss.ss.network_description);
  return 0;
}

// Joins the cell identity from the location reply with the RSRP of a separate signal request. The
// record is built locally and copied at the end, so an error never leaves the caller with half of
// it.
int32_t KX_NW_GetCurrCellInfo(kx_nw_cell_info_t* out) {
  if (!out) {
    kx_log(KX_OL_LOG_ERROR, "parameter error:cell_info is null.");
    return -1;
  }
  qmi_msg::NasCellLocationResp cell;
  if (cell_location(&cell) != 0) return -1;
  if (!cell.lte_valid) return 0;  // no LTE information: the record stays as it was
  kx_nw_cell_info_t info;
  memset(&info, 0, sizeof info);
  if (!kx_sdk::plmn_to_text(cell.plmn, info.mcc, info.mnc)) {
    kx_log(KX_OL_LOG_ERROR, "plmn digits invalid.");
    return -1;
  }
  info.cell_id = static_cast<int32_t>(cell.global_cell_id);
  info.tac = cell.tac;
  qmi_msg::NasSignalStrengthResp sig;
  if (signal_strength(&sig) != 0) {
    kx_log(KX_OL_LOG_ERROR, "get signal_strength error.");
    return -1;
  }
  // An rsrp of 0 in the result means that none was reported.
  info.rsrp = sig.rsrp_valid ? sig.rsrp : 0;
  *out = info;
  return 0;
}

// Returns the number of entries written, which is 0 when there is no LTE information or capacity
// is not positive, and -1 on failure.
int32_t KX_NW_GetNgbrCellInfo(kx_nw_ngbr_cell_info_t* cells, int32_t capacity) {
  if (!cells) {
    kx_log(KX_OL_LOG_ERROR, "parameter error:cells is null.");
    return -1;
  }
  qmi_msg::NasCellLocationResp cell;
  if (cell_location(&cell) != 0) return -1;
  int32_t n = 0;
  // The count comes from the reply, so it is capped to keep the loop inside the neighbours array.
  uint32_t count = cell.neighbour_count < qmi_msg::kMaxLteNeighbours ? cell.neighbour_count
                                                                      : qmi_msg::kMaxLteNeighbours;
  for (uint32_t i = 0; cell.lte_valid && i < count && n < capacity; ++i, ++n) {
    cells[n].pci = cell.neighbours[i].pci;
    cells[n].rsrp = kx_sdk::rsrp_whole_dbm(cell.neighbours[i].rsrp);
  }
  return n;
}

// The serving-system request comes first because it brings the NAS client into being, and
// indications arrive through that client. The handler is stored after the request succeeds; null
// switches the reports off.
int32_t KX_NW_AddRegStateEventHandler(kx_nw_regstate_handler handler) {
  qmi_msg::NasServingSystemResp ss;
  if (serving_system(&ss) != 0) {
    kx_log(KX_OL_LOG_ERROR, "get reg_state error.");
    return -1;
  }
  qmi_nas_set_regstate_hander(handler);
  return 0;
}

}  // extern "C"
