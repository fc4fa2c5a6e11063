// The platform SDK's decoders of modem data: ICCID and IMSI file contents (nibbles), PLMN bytes,
// neighbour RSRP, the PSRAT table, the DSI address sets filed into the address record, the
// operator-lock command, and the SDK AT sender's reply field. Every buffer is sized exactly.
#include <cstdint>
#include <cstring>
#include <vector>

#include "kx_dev.h"
#include "kx_nw.h"
#include "kx_sim.h"
#include "kx_wwan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t sel = data[0];
  const uint8_t* in = data + 1;
  size_t len = size - 1;
  std::vector<char> out(1 + (sel & 31));
  kx_sdk::iccid_from_file(in, static_cast<uint32_t>(len), out.data(), static_cast<int32_t>(out.size()));
  kx_sdk::imsi_from_file(in, static_cast<uint32_t>(len), out.data(), static_cast<int32_t>(out.size()));
  if (len >= 3) {
    char mcc[4], mnc[4];
    kx_sdk::plmn_to_text(in, mcc, mnc);
    int16_t v;
    memcpy(&v, in, sizeof v);
    kx_sdk::rsrp_whole_dbm(v);
  }
  std::vector<char> text(in, in + len);
  text.push_back(0);
  kx_sdk::psrat_radio_tech(kx_sdk::psrat_index(text.data()));
  char field[16];
  kx_sdk::at_field(text.data(), "+CGMM: ", field, sizeof field);
  const char* codes[1] = {text.data()};
  char cmd[128];
  kx_sdk::operator_lock_command(1, codes, cmd, sizeof cmd);
  if (len >= sizeof(dsi_addr_info_t)) {
    std::vector<dsi_addr_info_t> sets(2);
    size_t n = len >= 2 * sizeof(dsi_addr_info_t) ? 2 : 1;
    memcpy(sets.data(), in, n * sizeof(dsi_addr_info_t));
    kx_wwan_addr_info_t info;
    memset(&info, 0, sizeof info);
    kx_sdk::file_addresses(sets.data(), static_cast<int32_t>(n), &info);
  }
  return 0;
}
