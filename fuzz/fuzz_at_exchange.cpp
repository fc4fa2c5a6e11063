// The AT exchange loop with its reads: exec_at's collector fed through a pseudo-terminal by a
// modem that answers the command with the chunks of the input. Whatever comes, the reply stays
// NUL-terminated inside the caller's size, nothing past the size is written, the result is bounded
// by it, and the reply parsers can read what was collected.
//
// Input: one byte for the size, one choosing the command, then the modem's replies (see
// fuzz_replies: the first answers the command; the chunks come as fast as the modem writes them).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "at_fuzz_modem.h"

namespace {
const char* const kCommands[] = {
    "AT+CSQ\r\n",        "AT+PSRAT\r\n",    "AT+LCTSN=0,5\r\n", "AT+CPIN?\r\n",
    "at+nvrw=0,850\r\n", "at+cgdcont?\r\n", "at+nvburs=2\r\n",  "AT+CREG?\r\n",
    "AT\r\n",
};
constexpr size_t kGuard = 8;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  FuzzModem& modem = FuzzModem::get();
  const int32_t usable = data[0] % 160;
  const char* cmd = kCommands[data[1] % (sizeof kCommands / sizeof kCommands[0])];
  modem.script(fuzz_replies(data + 2, size - 2));

  std::vector<char> buf(size_t(usable) + kGuard, 'Z');
  bool whole = false;
  int32_t ret = iot_core::at_exchange(cmd, buf.data(), usable, 2, false, &whole);
  modem.settle();

  for (size_t i = size_t(usable); i < buf.size(); i++)
    if (buf[i] != 'Z') abort();  // written past the size
  if (usable > 0 && !memchr(buf.data(), '\0', size_t(usable))) abort();  // not terminated
  if (ret > usable && ret != int32_t(strlen(cmd))) abort();
  if (usable == 0) return 0;

  parse_replies(buf.data());
  return 0;
}
