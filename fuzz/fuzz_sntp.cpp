// Fuzz target: the SNTP reply handling. Each input is one reply (any length) as it arrived
// from the server; the box's clock lives under a temporary root. The first byte also chooses the
// hour offset. A set clock must equal the transmit time the reply carries.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz_root.h"
#include "iot_api.h"
#include "platform/platform.h"
#include "timesync/timesync.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_root::make("iot-fuzz-sntp");
  mLogInit(0, 0);  // no log output: the checks below are the test
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  int32_t hours = int32_t(data[0] % 51) - 25;
  const uint8_t* reply = data + 1;
  int32_t length = size - 1 > 4096 ? 4096 : int32_t(size - 1);
  struct timeval zero = {1000, 0};
  plat_settimeofday(&zero);
  int32_t rc = iot_sntp::handle_reply(reply, length, "fuzz", hours);
  if (rc == 1) {
    if (length < 48 || length > 128) abort();
    uint8_t mode = reply[0] & 7;
    if (mode != 4 && mode != 5) abort();
    uint32_t tx = (uint32_t(reply[40]) << 24) | (uint32_t(reply[41]) << 16) |
                  (uint32_t(reply[42]) << 8) | reply[43];
    int64_t want = iot_sntp::ntp_to_unix(tx);
    if (want < 0) abort();
    want += int64_t(hours) * 3600;
    int64_t now = int64_t(plat_time(nullptr));
    if (now < want || now > want + 5) abort();
  }
  return 0;
}
