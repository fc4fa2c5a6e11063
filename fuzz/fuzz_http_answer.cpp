// Fuzz target: the download client's reading of an HTTP answer, in memory. The input is what a
// server sends; the first byte chooses how it is cut into received blocks (at most 512 bytes
// each, as the client receives them). The reader must store at most the announced body, never
// a byte of the headers, take only a 2xx answer, and give up on anything else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "update/update.h"

namespace {

struct Stored {
  size_t n;
};

bool sink(void* ctx, const char* p, uint32_t n) {
  Stored* s = static_cast<Stored*>(ctx);
  (void)p;
  s->n += n;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint32_t knob = data[0];
  data += 1;
  size -= 1;
  Stored stored{0};
  iot_update::HttpAnswer answer(sink, &stored);
  // Block sizes from the knob: 1..512 bytes, the same for every block but the last.
  const size_t block = (knob & 1) ? size_t(iot_update::kBlock) : 1 + (knob * 37) % 512;
  size_t at = 0;
  iot_update::HttpAnswer::Step step = iot_update::HttpAnswer::Step::More;
  while (at < size && step == iot_update::HttpAnswer::Step::More) {
    const size_t n = size - at < block ? size - at : block;
    char buf[iot_update::kBlock + 1];
    memcpy(buf, data + at, n);
    buf[n] = 0;
    step = answer.feed(buf, uint32_t(n));
    at += n;
  }
  if (stored.n > size) abort();
  if (step == iot_update::HttpAnswer::Step::Done) {
    if (stored.n != answer.length() || answer.length() < iot_update::kMinLength) abort();
    if (answer.status() < 200 || answer.status() > 299) abort();
  }
  return 0;
}
