// Hot paths of the shared codecs: the CRC of every link frame, and the hex text form of every
// cloud payload (a 256-byte record, both directions).
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "iot_api.h"

namespace {

std::array<uint8_t, 256> sample_bytes() {
  std::array<uint8_t, 256> b{};
  // The factor 37 is odd, so the 256 values are all different modulo 256: i = 0 gives 11, and i =
  // 7 gives 270, stored as 14.
  for (uint32_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i * 37u + 11u);
  return b;
}

void BM_crc16_ccitt(benchmark::State& state) {
  const auto bytes = sample_bytes();
  // An Arg above 256 would read past the sample array.
  const uint32_t length = uint32_t(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(crc16_ccitt(bytes.data(), length));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(length));
}
BENCHMARK(BM_crc16_ccitt)->Arg(16)->Arg(256);

void BM_at_hex_to_chars_256(benchmark::State& state) {
  const auto bytes = sample_bytes();
  std::array<char, 2 * 256 + 1> text{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        at_hex_to_chars(bytes.data(), int32_t(bytes.size()), text.data(), int32_t(text.size())));
    // DoNotOptimize covers just the returned count; this makes the writes into text count as used
    // too.
    benchmark::ClobberMemory();
  }
  // Counts bytes, not the 512 digits, so the rate compares directly with the decoder's.
  state.SetBytesProcessed(int64_t(state.iterations()) * 256);
}
BENCHMARK(BM_at_hex_to_chars_256);

void BM_at_chars_to_hex_256(benchmark::State& state) {
  const auto bytes = sample_bytes();
  std::array<char, 2 * 256 + 1> text{};
  // Encoded once, outside the timed loop.
  at_hex_to_chars(bytes.data(), int32_t(bytes.size()), text.data(), int32_t(text.size()));
  std::array<uint8_t, 256> back{};
  for (auto _ : state) {
    // The length is in characters; passing text.size(), an odd 513, would decode nothing.
    benchmark::DoNotOptimize(at_chars_to_hex(text.data(), back.data(), 2 * 256));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 256);
}
BENCHMARK(BM_at_chars_to_hex_256);

}  // namespace
