// Host <-> network (big-endian) byte order. The box is little-endian, so these swap bytes.
#include "core/core.h"

namespace {

constexpr bool kHostBigEndian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

uint16_t swap16(uint16_t v) { return kHostBigEndian ? v : __builtin_bswap16(v); }
uint32_t swap32(uint32_t v) { return kHostBigEndian ? v : __builtin_bswap32(v); }

}  // namespace

extern "C" {

uint16_t m_htons(uint16_t v) { return swap16(v); }
uint16_t m_ntohs(uint16_t v) { return swap16(v); }
uint32_t m_htonl(uint32_t v) { return swap32(v); }
uint32_t m_ntohl(uint32_t v) { return swap32(v); }

uint16_t m_htonS(uint16_t v) { return swap16(v); }
uint16_t m_ntohS(uint16_t v) { return swap16(v); }
uint32_t m_htonL(uint32_t v) { return swap32(v); }
uint32_t m_ntohL(uint32_t v) { return swap32(v); }

}  // extern "C"
