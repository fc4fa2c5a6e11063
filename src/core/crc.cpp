// Checksums of the link frames, the peripheral and library images, the BLE MCU commands and the
// BLE module update. crc16_ccitt and the 32-bit family are table-driven (tables of the
// polynomial, most significant bit first, built at compile time); crc16_ibm goes bit by bit.
#include <cstring>

#include "core/core.h"

namespace {

struct Crc16Table {
  uint16_t v[256];
};
struct Crc32Table {
  uint32_t v[256];
};

// CRC-16, polynomial 0x1021, most significant bit first.
constexpr Crc16Table make_ccitt16() {
  Crc16Table t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint16_t c = uint16_t(i << 8);
    for (int b = 0; b < 8; ++b) c = (c & 0x8000) ? uint16_t((c << 1) ^ 0x1021) : uint16_t(c << 1);
    t.v[i] = c;
  }
  return t;
}

// CRC-32, polynomial 0x04C11DB7, most significant bit first.
constexpr Crc32Table make_msb32() {
  Crc32Table t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i << 24;
    for (int b = 0; b < 8; ++b) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
    t.v[i] = c;
  }
  return t;
}

// CRC-32, the same polynomial reflected (0xEDB88320), least significant bit first.
constexpr Crc32Table make_lsb32() {
  Crc32Table t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int b = 0; b < 8; ++b) c = (c & 1u) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    t.v[i] = c;
  }
  return t;
}

constexpr Crc16Table kCcitt16 = make_ccitt16();
constexpr Crc32Table kMsb32 = make_msb32();
constexpr Crc32Table kLsb32 = make_lsb32();

static_assert(kCcitt16.v[1] == 0x1021, "CRC-16 table");
static_assert(kMsb32.v[1] == 0x04C11DB7u, "CRC-32 table");
static_assert(kLsb32.v[128] == 0xEDB88320u, "reflected CRC-32 table");

inline uint32_t msb32_step(uint32_t crc, uint8_t b) {
  return (crc << 8) ^ kMsb32.v[((crc >> 24) ^ b) & 0xFF];
}

// The i-th 16-bit unit of an image buffer as the host stores it (buffers may be unaligned).
inline uint16_t unit_at(const uint16_t* data, uint32_t i) {
  uint16_t u;
  std::memcpy(&u, reinterpret_cast<const uint8_t*>(data) + 2 * size_t(i), sizeof u);
  return u;
}

}  // namespace

extern "C" {

uint8_t InvertUint8(uint8_t v) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i)
    if (v & (1u << i)) r = uint8_t(r | (1u << (7 - i)));
  return r;
}

uint16_t InvertUint16(uint16_t v) {
  uint16_t r = 0;
  for (int i = 0; i < 16; ++i)
    if (v & (1u << i)) r = uint16_t(r | (1u << (15 - i)));
  return r;
}

uint8_t InvertUINT8(uint8_t v) { return InvertUint8(v); }
uint16_t InvertUINT16(uint16_t v) { return InvertUint16(v); }

// CRC-16/CCITT-FALSE: poly 0x1021, init 0xFFFF, no reflection, no final XOR.
uint16_t crc16_ccitt(const uint8_t* data, uint32_t length) {
  uint16_t crc = 0xFFFF;
  if (!data) return crc;
  for (uint32_t i = 0; i < length; ++i)
    crc = uint16_t((crc << 8) ^ kCcitt16.v[((crc >> 8) ^ data[i]) & 0xFF]);
  return crc;
}

// CRC-16/ARC: poly 0x8005, init 0, input and output reflected, no final XOR.
uint16_t crc16_ibm(const uint8_t* data, uint32_t length) {
  uint16_t crc = 0;
  if (!data) return crc;
  for (uint32_t i = 0; i < length; ++i) {
    crc = uint16_t(crc ^ (uint16_t(InvertUint8(data[i])) << 8));
    for (int b = 0; b < 8; ++b)
      crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x8005) : uint16_t(crc << 1);
  }
  return InvertUint16(crc);
}

uint16_t crc16_IBM(const uint8_t* data, uint32_t length) { return crc16_ibm(data, length); }

// CRC-32 with poly 0x04C11DB7, no reflection; CRC-32/MPEG-2 with init 0xFFFFFFFF, xorout 0.
uint32_t CRCCCITT8bit(const uint8_t* data, uint32_t length, uint32_t init, uint32_t xorout) {
  uint32_t crc = init;
  if (data)
    for (uint32_t i = 0; i < length; ++i) crc = msb32_step(crc, data[i]);
  return crc ^ xorout;
}

// The same CRC over 16-bit units, the high byte of each unit first.
uint32_t CRCCCITT(const uint16_t* data, uint32_t count, uint32_t init, uint32_t xorout) {
  uint32_t crc = init;
  if (data)
    for (uint32_t i = 0; i < count; ++i) {
      uint16_t u = unit_at(data, i);
      crc = msb32_step(crc, uint8_t(u >> 8));
      crc = msb32_step(crc, uint8_t(u & 0xFF));
    }
  return crc ^ xorout;
}

// The same CRC over 16-bit units, the low byte of each unit first.
uint32_t CRCCCITT2(const uint16_t* data, uint32_t count, uint32_t init, uint32_t xorout) {
  uint32_t crc = init;
  if (data)
    for (uint32_t i = 0; i < count; ++i) {
      uint16_t u = unit_at(data, i);
      crc = msb32_step(crc, uint8_t(u & 0xFF));
      crc = msb32_step(crc, uint8_t(u >> 8));
    }
  return crc ^ xorout;
}

// CRC-32/ISO-HDLC, continued from the result of the previous piece when one is given.
uint32_t crc32_compute(const uint8_t* data, uint32_t length, const uint32_t* previous) {
  uint32_t crc = previous ? ~*previous : 0xFFFFFFFFu;
  if (data)
    for (uint32_t i = 0; i < length; ++i) crc = (crc >> 8) ^ kLsb32.v[(crc ^ data[i]) & 0xFF];
  return ~crc;
}

}  // extern "C"
