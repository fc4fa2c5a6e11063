// Platform SDK, network unit: registration, operator, serving and neighbour cells.
#pragma once
#include <cstddef>
#include <cstdint>

extern "C" {

#pragma pack(push, 1)
typedef struct {
  char mcc[4];
  char mnc[4];
  int32_t cell_id;   // global cell identity
  int32_t tac;       // tracking area code (16-bit value)
  int32_t rsrp;      // LTE reference signal received power, dBm
} kx_nw_cell_info_t;
typedef struct {
  int32_t pci;
  int32_t rsrp;      // whole dBm
} kx_nw_ngbr_cell_info_t;
#pragma pack(pop)
static_assert(sizeof(kx_nw_cell_info_t) == 20, "20-byte cell record");
static_assert(offsetof(kx_nw_cell_info_t, cell_id) == 8, "cell identity after MCC and MNC");

typedef void (*kx_nw_regstate_handler)(int32_t state);

int32_t KX_NW_GetRegState(int32_t* radio_tech, int32_t* reg_state, int32_t* signal_strength,
                          int32_t* signal_value);
int32_t KX_NW_GetNetworkNameMccMnc(char* name, int32_t name_size, char* mcc, int32_t mcc_size,
                                   char* mnc, int32_t mnc_size);
int32_t KX_NW_GetCurrCellInfo(kx_nw_cell_info_t* info);
int32_t KX_NW_GetNgbrCellInfo(kx_nw_ngbr_cell_info_t* cells, int32_t capacity);
int32_t KX_NW_AddRegStateEventHandler(kx_nw_regstate_handler handler);
}

namespace kx_sdk {
// MCC and MNC texts (4 bytes each) from the three PLMN bytes: each byte gives its low digit
// then its high digit; a filler digit F is skipped. false when a digit is neither 0-9 nor F.
bool plmn_to_text(const uint8_t plmn[3], char mcc[4], char mnc[4]);
// Tenths of dBm to whole dBm: truncated, minus 1 when the last decimal digit of the magnitude is
// 5 or more (-1055 gives -106).
int32_t rsrp_whole_dbm(int16_t tenths);
// The first radio name of the PSRAT table found in the reply (an "ERROR" reply is 0); -1 when
// none is.
int32_t psrat_index(const char* reply);
// The radio technology reported for a PSRAT index.
int32_t psrat_radio_tech(int32_t index);
}  // namespace kx_sdk
