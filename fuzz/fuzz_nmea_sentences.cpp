// NMEA sentences through every checker and the GSV collector: each input is a stream of lines
// (as the engine delivers them), each line put into a 201-byte slot as the engine control does.
// The state must stay within its bounds whatever arrives.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "gnss/gnss.h"
#include "gnss/nmea.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gps_enable_flag = 1;
  size_t start = 0;
  while (start < size) {
    size_t end = start;
    while (end < size && data[end] != '\n') ++end;
    char slot[gnss::kSlotSize] = {0};
    const size_t n = end - start < size_t(gnss::kSlotSize - 1) ? end - start : gnss::kSlotSize - 1;
    memcpy(slot, data + start, n);
    if (strstr(slot, "$GPGSV")) dx410_get_all_gpgsv_data(slot);
    check_gps_gga(slot);
    check_gps_rmc(slot);
    check_gps_vtg(slot);
    check_gps_gsa(slot);
    check_gps_gsv(slot);
    uint8_t info[97];
    iot_get_positioning_info(info);
    iot_gps_info_t rec;
    iot_get_gps_info(&rec);
    if (iot_gpgsa.cnt > 32 || gps_snr_num > 396 || gpgsv_data.count > 32 ||
        gpgsv_info.count > 32)
      abort();
    start = end + 1;
  }
  return 0;
}
