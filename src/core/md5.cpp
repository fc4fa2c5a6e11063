// MD5 message digest (RFC 1321) for downloads and the file digest services.
#include <cstring>

#include "core/core.h"

namespace {

// Computes an MD5 digest from data that arrives in pieces of any size. psMd5Init must run first;
// psMd5Update compresses each full 64-byte block and keeps the remainder in buf, and psMd5Final
// pads, writes the 16 bytes and clears the context, which then needs psMd5Init before another use.
// Between calls curlen stays below 64, and a context that breaks this is refused.
constexpr uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

constexpr uint8_t kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// n must lie between 1 and 31, since a shift by 32 is undefined; the values in kShift run from 4
// to 23.
inline uint32_t rotl(uint32_t x, uint32_t n) { return (x << n) | (x >> (32 - n)); }

void compress(uint32_t state[4], const uint8_t block[64]) {
  uint32_t m[16];
  // Words are built byte by byte, lowest first, so neither the machine's byte order nor the
  // alignment of block matters.
  for (int i = 0; i < 16; ++i)
    m[i] = uint32_t(block[4 * i]) | uint32_t(block[4 * i + 1]) << 8 |
           uint32_t(block[4 * i + 2]) << 16 | uint32_t(block[4 * i + 3]) << 24;
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (uint32_t i = 0; i < 64; ++i) {
    uint32_t f, g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      g = (5 * i + 1) & 15;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) & 15;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) & 15;
    }
    uint32_t t = d;
    d = c;
    c = b;
    b = b + rotl(a + f + kT[i] + m[g], kShift[i]);
    a = t;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

// Adds a number of bytes to the 64-bit bit count (length[0] is the high word).
void add_length(psMd5_t* ctx, uint32_t bytes) {
  // The shift drops the top three bits of bytes, which go into the high word together with the
  // carry. 0x20000000 bytes add 0 to the low word and 1 to the high one.
  uint32_t low = ctx->length[1] + (bytes << 3);
  ctx->length[0] += (bytes >> 29) + (low < ctx->length[1] ? 1u : 0u);
  ctx->length[1] = low;
}

}  // namespace

extern "C" {

void psMd5Init(psMd5_t* ctx) {
  if (!ctx) return;
  ctx->length[0] = ctx->length[1] = 0;
  ctx->state[0] = 0x67452301u;
  ctx->state[1] = 0xefcdab89u;
  ctx->state[2] = 0x98badcfeu;
  ctx->state[3] = 0x10325476u;
  ctx->curlen = 0;
  std::memset(ctx->buf, 0, sizeof ctx->buf);
}

int32_t psMd5Update(psMd5_t* ctx, const uint8_t* data, uint32_t length) {
  if (!ctx || ctx->curlen >= sizeof ctx->buf) return -1;
  if (length == 0) return 0;
  if (!data) return -1;
  add_length(ctx, length);
  while (length > 0) {
    // Whole blocks skip the copy when nothing is buffered. A first call with 100 bytes compresses
    // 64 directly and buffers 36; a second with 128 fills the buffer with 28, compresses 64
    // directly and buffers 36.
    if (ctx->curlen == 0 && length >= 64) {
      compress(ctx->state, data);
      data += 64;
      length -= 64;
      continue;
    }
    uint32_t n = 64 - ctx->curlen;
    if (n > length) n = length;
    std::memcpy(ctx->buf + ctx->curlen, data, n);
    ctx->curlen += n;
    data += n;
    length -= n;
    if (ctx->curlen == 64) {
      compress(ctx->state, ctx->buf);
      ctx->curlen = 0;
    }
  }
  return 0;
}

int32_t psMd5Final(psMd5_t* ctx, uint8_t* digest) {
  if (!ctx || !digest || ctx->curlen >= sizeof ctx->buf) return -1;
  uint32_t hi = ctx->length[0], lo = ctx->length[1];
  ctx->buf[ctx->curlen++] = 0x80;
  // The bit count needs the last 8 bytes of a block. With 55 buffered bytes the marker makes 56
  // and everything fits; with 56 it makes 57, so this block is zero-filled and a further one
  // carries the count.
  if (ctx->curlen > 56) {
    std::memset(ctx->buf + ctx->curlen, 0, 64 - ctx->curlen);
    compress(ctx->state, ctx->buf);
    ctx->curlen = 0;
  }
  std::memset(ctx->buf + ctx->curlen, 0, 56 - ctx->curlen);
  for (int i = 0; i < 4; ++i) {
    ctx->buf[56 + i] = uint8_t(lo >> (8 * i));
    ctx->buf[60 + i] = uint8_t(hi >> (8 * i));
  }
  compress(ctx->state, ctx->buf);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = uint8_t(ctx->state[i] >> (8 * j));
  // The context holds what was hashed; nothing of it is left behind.
  volatile uint8_t* p = reinterpret_cast<volatile uint8_t*>(ctx);
  for (size_t i = 0; i < sizeof *ctx; ++i) p[i] = 0;
  return 16;
}

}  // extern "C"
