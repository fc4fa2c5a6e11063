// Little-endian fields of the box's frames and records: the one set of writers and readers.
// Each works byte by byte, so a field may sit at any offset and the host's order never matters.
#pragma once
#include <cstdint>

namespace iot_core {

inline void store_le16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void store_le32(uint8_t* p, uint32_t v) {
  store_le16(p, uint16_t(v));
  store_le16(p + 2, uint16_t(v >> 16));
}
inline uint16_t load_le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t load_le32(const uint8_t* p) {
  return uint32_t(load_le16(p)) | uint32_t(load_le16(p + 2)) << 16;
}

}  // namespace iot_core
