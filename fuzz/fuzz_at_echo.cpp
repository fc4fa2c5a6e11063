// The AT reply collector over arbitrary chunks (echo, reply lines, result codes, unsolicited
// codes it takes out again, line noise): a reply never goes past the usable size, the buffer stays
// NUL-terminated inside it, and what it collected stays readable by every reply parser.
//
// Input: one byte for the usable size, one byte choosing the command, then chunks, each a length
// byte followed by that many bytes (as the port would deliver them).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "at_fuzz_modem.h"
#include "core/core.h"

namespace {
const char* const kCommands[] = {
    "AT+CSQ\r\n",        "AT+PSRAT\r\n",      "AT+LCTSN=0,5\r\n", "AT+CPIN?\r\n",
    "at+nvrw=0,850\r\n", "at+cgdcont?\r\n",   "at+nvburs=2\r\n",  "AT",
    "",
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int32_t usable = data[0] % 200;
  const char* cmd = kCommands[data[1] % (sizeof kCommands / sizeof kCommands[0])];
  data += 2;
  size -= 2;

  // The caller's buffer: usable bytes that may be filled, then the reserve that stays 0.
  std::vector<char> buf(size_t(usable) + 4, 0);
  iot_core::AtCollector c;
  iot_core::at_collect_begin(&c, cmd, buf.data(), usable);
  bool more = iot_core::at_collect_room(&c) > 0;
  size_t pos = 0;
  while (more && pos < size) {
    size_t want = data[pos++];
    if (want == 0) continue;
    if (want > size - pos) want = size - pos;
    int32_t room = iot_core::at_collect_room(&c);
    size_t n = want < size_t(room) ? want : size_t(room);
    memcpy(c.buf + c.fill, data + pos, n);
    pos += want;
    more = iot_core::at_collect_take(&c, int32_t(n));
    if (c.fill < 0 || c.fill >= usable || c.scan < 0 || c.scan > c.fill) abort();
    if (buf[size_t(c.fill)] != '\0') abort();
    if (more && c.whole) abort();  // a whole reply never goes on
  }
  for (size_t i = size_t(usable); i < buf.size(); i++)
    if (buf[i] != 0) abort();

  parse_replies(buf.data());
  return 0;
}
