// The codecs of the BLE module update: SLIP framing, the check of a DFU response, the write size
// of the MTU rule, the manifest matcher (jsmn tokens against the image patterns), and the DFU log.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#define JSMN_STATIC
#define JSMN_STRICT
#include <jsmn.h>

#include "dfu/dfu.h"

namespace iot_dfu {
namespace {

constexpr uint32_t kTraceMax = 1023;

int32_t dfu_log_level = 0;

// One token of an image pattern: its jsmn type, its text (keys; null: any), its member count,
// and which file name a string value gives.
enum class Take : uint8_t { kNone, kBin, kDat };
struct dfu_pattern_token_t {
  jsmntype_t type;
  const char* text;
  int size;
  Take take;
};
struct dfu_pattern_t {
  uint8_t type;
  const dfu_pattern_token_t* tokens;
  int32_t count;
};

#define DFU_KEY(name) {JSMN_STRING, name, 1, Take::kNone}
#define DFU_FILES                                                                     \
  DFU_KEY("bin_file"), {JSMN_STRING, nullptr, 0, Take::kBin}, DFU_KEY("dat_file"), \
      {JSMN_STRING, nullptr, 0, Take::kDat}

constexpr dfu_pattern_token_t kApplication[] = {DFU_KEY("application"),
                                                {JSMN_OBJECT, nullptr, 2, Take::kNone}, DFU_FILES};
constexpr dfu_pattern_token_t kBootloader[] = {DFU_KEY("bootloader"),
                                               {JSMN_OBJECT, nullptr, 2, Take::kNone}, DFU_FILES};
constexpr dfu_pattern_token_t kSoftDevice[] = {DFU_KEY("softdevice"),
                                               {JSMN_OBJECT, nullptr, 2, Take::kNone}, DFU_FILES};
constexpr dfu_pattern_token_t kSoftDeviceBootloader[] = {
    DFU_KEY("softdevice_bootloader"),
    {JSMN_OBJECT, nullptr, 3, Take::kNone},
    DFU_FILES,
    DFU_KEY("info_read_only_metadata"),
    {JSMN_OBJECT, nullptr, 2, Take::kNone},
    DFU_KEY("bl_size"),
    {JSMN_PRIMITIVE, nullptr, 0, Take::kNone},
    DFU_KEY("sd_size"),
    {JSMN_PRIMITIVE, nullptr, 0, Take::kNone}};

#undef DFU_FILES
#undef DFU_KEY

template <size_t N>
constexpr int32_t count_of(const dfu_pattern_token_t (&)[N]) {
  return int32_t(N);
}

// Tried in this order; the first that matches names the image.
const dfu_pattern_t dfu_pattern_tbl[] = {
    {kImageApplication, kApplication, count_of(kApplication)},
    {kImageBootloader, kBootloader, count_of(kBootloader)},
    {kImageSoftDevice, kSoftDevice, count_of(kSoftDevice)},
    {kImageSoftDeviceBootloader, kSoftDeviceBootloader, count_of(kSoftDeviceBootloader)},
};

bool token_is(const char* js, const jsmntok_t& t, const char* text) {
  const size_t n = strlen(text);
  return t.end >= t.start && size_t(t.end - t.start) == n && memcmp(js + t.start, text, n) == 0;
}

// Copies a string token into a name buffer; false when it does not fit.
bool take_name(const char* js, const jsmntok_t& t, char* out) {
  if (t.end < t.start || uint32_t(t.end - t.start) >= kNameMax) return false;
  const size_t n = size_t(t.end - t.start);
  memcpy(out, js + t.start, n);
  out[n] = '\0';
  return true;
}

// Matches the pattern at tokens[pos..]; fills object on success.
bool match_pattern(const dfu_pattern_t& p, const char* js, const jsmntok_t* tok, int32_t ntok,
                   int32_t pos, dfu_object_t* object) {
  if (pos < 0 || ntok - pos < p.count) return false;
  dfu_object_t found{};
  for (int32_t i = 0; i < p.count; ++i) {
    const dfu_pattern_token_t& want = p.tokens[i];
    const jsmntok_t& t = tok[pos + i];
    if (t.type != want.type || t.size != want.size) return false;
    if (want.text && !token_is(js, t, want.text)) return false;
    if (want.take == Take::kBin && !take_name(js, t, found.bin_file)) return false;
    if (want.take == Take::kDat && !take_name(js, t, found.dat_file)) return false;
  }
  found.type = p.type;
  *object = found;
  return true;
}

}  // namespace

// ---- the DFU log ----
void logger_error(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fputc('\n', stderr);
  fflush(stderr);
}

void logger_info(int32_t level, const char* fmt, ...) {
  if (dfu_log_level < level) return;
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
  putchar('\n');
}

int32_t logger_level() { return dfu_log_level; }

void logger_trace(const char* arrow, const uint8_t* data, uint32_t len) {
  if (dfu_log_level < 3) return;
  char text[kTraceMax + 1];
  uint32_t used = 0;
  text[0] = '\0';
  for (uint32_t i = 0; i < len; ++i) {
    char item[8];
    const int n = snprintf(item, sizeof item, i ? ", %u" : "%u", unsigned(data[i]));
    if (n <= 0 || used + uint32_t(n) > kTraceMax) break;
    memcpy(text + used, item, size_t(n));
    used += uint32_t(n);
    text[used] = '\0';
  }
  logger_info(3, "SLIP: %s [%s]", arrow, text);
}

// ---- codecs ----
int32_t dfu_check_response(uint8_t opcode, const uint8_t* rsp, uint32_t len) {
  if (!rsp || len < 3 || rsp[0] != kOpResponse || rsp[1] != opcode) {
    logger_error("Invalid response!");
    return kErrLocal;
  }
  if (rsp[2] != kResSuccess) {
    const unsigned code = len > 3 ? unsigned(rsp[2]) * 256u + rsp[3] : rsp[2];
    logger_error("Bad result code (0x%X)!", code);
    return kErrLocal;
  }
  return kErrNone;
}

uint32_t dfu_write_size(uint16_t mtu) {
  if (mtu < 5) return 0;
  const uint32_t n = ((uint32_t(mtu) - 1) / 2) - 1;
  // A write request (its opcode and the data) never outgrows the send buffer.
  return n < kSendBufSize - 1 ? n : kSendBufSize - 1;
}

int32_t dfu_parse_manifest(const char* json, uint32_t len, dfu_object_t* objects,
                           int32_t* count) {
  if (count) *count = 0;
  if (!json || !objects) return kErrLocal;
  jsmn_parser parser;
  jsmntok_t tok[kMaxTokens];
  jsmn_init(&parser);
  const int ntok = jsmn_parse(&parser, json, len, tok, kMaxTokens);
  if (ntok < 0) {
    logger_error("Cannot parse package manifest json (%d)!", ntok);
    return kErrLocal;
  }
  if (ntok < 3 || tok[0].type != JSMN_OBJECT || tok[0].size != 1 ||
      tok[1].type != JSMN_STRING || tok[1].size != 1 || !token_is(json, tok[1], "manifest") ||
      tok[2].type != JSMN_OBJECT) {
    logger_error("Cannot get json manifest object!");
    return kErrLocal;
  }
  const int32_t images = tok[2].size;
  if (images < 1) {
    logger_error("Cannot get json number of DFU images!");
    return kErrLocal;
  }
  for (int32_t i = 0; i < kMaxImages; ++i) objects[i] = dfu_object_t{};
  int32_t pos = 3;
  int32_t found = 0;
  for (int32_t i = 0; i < images; ++i) {
    if (found >= kMaxImages) {
      logger_error("No data storage for json DFU image object!");
      return kErrLocal;
    }
    bool matched = false;
    for (const dfu_pattern_t& p : dfu_pattern_tbl) {
      if (match_pattern(p, json, tok, ntok, pos, &objects[found])) {
        pos += p.count;
        matched = true;
        break;
      }
    }
    if (!matched) {
      logger_error("Cannot find json DFU image object!");
      return kErrLocal;
    }
    ++found;
  }
  if (pos != ntok || found != images) {
    logger_error("Incoherent json object structure detected!");
    return kErrLocal;
  }
  if (count) *count = found;
  return kErrNone;
}

}  // namespace iot_dfu

using namespace iot_dfu;

extern "C" {

int32_t encode_slip(uint8_t* out, uint32_t* out_len, const uint8_t* in, uint32_t in_len) {
  if (!out || !out_len || (!in && in_len) || in_len > kSendBufSize) return 1;
  const uint32_t cap = *out_len;
  uint32_t n = 0;
  for (uint32_t i = 0; i < in_len; ++i) {
    const uint8_t b = in[i];
    const bool esc = b == kSlipEnd || b == kSlipEsc;
    if (n + (esc ? 2u : 1u) > cap) return 1;
    if (esc) {
      out[n++] = kSlipEsc;
      out[n++] = b == kSlipEnd ? kSlipEscEnd : kSlipEscEsc;
    } else {
      out[n++] = b;
    }
  }
  if (n + 1 > cap) return 1;
  out[n++] = kSlipEnd;
  *out_len = n;
  return 0;
}

int32_t decode_slip(uint8_t* out, uint32_t* out_len, const uint8_t* in, uint32_t in_len) {
  if (!out || !out_len || (!in && in_len)) return 1;
  const uint32_t cap = *out_len;
  uint32_t n = 0;
  for (uint32_t i = 0; i < in_len; ++i) {
    uint8_t b = in[i];
    if (b == kSlipEnd) {
      *out_len = n;
      return 0;
    }
    if (b == kSlipEsc) {
      if (++i >= in_len) return 1;
      if (in[i] == kSlipEscEnd) {
        b = kSlipEnd;
      } else if (in[i] == kSlipEscEsc) {
        b = kSlipEsc;
      } else {
        return 1;
      }
    }
    if (n >= cap) return 1;
    out[n++] = b;
  }
  return 1;  // no END: not a whole packet
}

void logger_set_info_level(int32_t level) { dfu_log_level = level; }

}  // extern "C"
