// The modem reply parsers on arbitrary text: serial number, signal quality, network type and the
// context list. The input is the reply text (cut at its first NUL, as the callers see it).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cellular/cellular.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  const char* reply = text.c_str();

  char sn[33];
  memset(sn, 0x55, sizeof sn);
  int32_t n = iot_cellular::parse_sn_reply(reply, sn, 32, false);
  if (n < 0 || n > 31 || sn[32] != 0x55) abort();
  if (n > 0 && sn[n] != '\0') abort();
  if (n > 0 && (memchr(sn, '"', size_t(n)) || !strstr(reply, "+LCTSN:"))) abort();

  uint8_t q = 0xA5;
  const char* rest = nullptr;
  int32_t values = iot_cellular::parse_csq_reply(reply, &q, &rest);
  if (values < 0 || values > 2) abort();
  if (values != 2 && q != 0xA5) abort();
  if ((rest == nullptr) != (strstr(reply, "+CSQ:") == nullptr)) abort();

  int32_t type = iot_cellular::parse_psrat_reply(reply);
  if (type < -1 || type > 3) abort();
  if (type == -1 && strstr(reply, "PSRAT")) abort();

  int32_t doubled = iot_cellular::cgdcont_doubled_context(reply);
  if (doubled < 0 || doubled > iot_cellular::kMaxContexts) abort();
  return 0;
}
