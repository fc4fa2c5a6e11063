// The Intel HEX image loader: splits a downloaded firmware file into lines, reads the records and
// places them into the RAM image of a target's application area (prefilled with 0xFF), then
// writes the image CRC into its last four bytes, where the target's bootloader finds it.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "update/update.h"

namespace iot_update {
namespace {

// Loads a firmware hex file for one of six targets into a static RAM image. Each entry point
// passes its Target row to load_target, which reads the file, fills the image with 0xFF and hands
// both to load_records; that cuts lines, parses each one, places data records by the rules of the
// row's Place and finally stores the CRC. The three display targets share one buffer, so a load
// replaces the previous display image. An image is complete only when its loader has returned 1;
// an abandoned load leaves the records placed so far.
constexpr int32_t kLineMax = 200;
constexpr int32_t kRecordCapacity = 200;

alignas(4) uint8_t QLRP27_firmware_bin_image[kDisplayImageSize];
// The alignment lets store_crc read the K14 and MK26 images as 16-bit units through a cast
// pointer.
alignas(4) uint8_t controller_firmware_bin_image[kK14ImageSize];
alignas(4) uint8_t MK26_firmware_bin_image[kMK26ImageSize];
alignas(4) uint8_t Kelo_GD32_firmware_bin_image[kGd32ImageSize];

uint32_t g_loader_wait_ms = 1000;

enum class Place { Display, Gd32, K14, MK26 };

struct Target {
  const char* file;
  uint32_t file_buffer;
  Place place;
  uint32_t base;       // address of image offset 0 (K14: word address)
  uint32_t last;       // last accepted address (K14: last unit)
  uint32_t crc_at;     // byte offset of the CRC (units: unit index of its low half)
  bool quiet;          // the controller MCU loader prints none of the splitter's messages
  bool wait;           // the 1 s pause after reading the file
  uint32_t data_last;  // last address a data record may fill: below the CRC (K14: a word address)
};

const Target kHD52 = {"/iot/conf/HD52_CAN.hex", 716800, Place::Display, 0x8006000, 0x803FFFF,
                      0x38FFC, false, true, 0x803EFFB};
const Target kHC17 = {"/iot/conf/HC17_CAN.hex", 716800, Place::Display, 0x8006000, 0x801FFFF,
                      0x19FFC, false, true, 0x801FFFB};
const Target kHC19 = {"/iot/conf/HC19_CAN.hex", 716800, Place::Display, 0x8004000, 0x803FFFF,
                      0x3BFFC, false, true, 0x803FFFB};
const Target kGD32 = {"/iot/conf/GD32.hex", 307200, Place::Gd32, 0x8004000, 0x801FFFF, 0x1BFFC,
                      true, false, 0x801FFFB};
const Target kK14 = {"/iot/conf/K14.hex", 614400, Place::K14, 0x3E8000, 0x3F5FFD, 0xDFFE, false,
                     true, 0x3F5FFD};
const Target kMK26 = {"/iot/conf/MK26.hex", 614400, Place::MK26, 0x8005000, 0x803BFFF, 0x1B7FE,
                      false, true, 0x803BFFB};

uint8_t* image_of(const Target& t) {
  switch (t.place) {
    case Place::Display: return QLRP27_firmware_bin_image;
    case Place::Gd32: return Kelo_GD32_firmware_bin_image;
    case Place::K14: return controller_firmware_bin_image;
    case Place::MK26: return MK26_firmware_bin_image;
  }
  return nullptr;
}

uint32_t image_size(const Target& t) {
  switch (t.place) {
    case Place::Display: return kDisplayImageSize;
    case Place::Gd32: return kGd32ImageSize;
    case Place::K14: return kK14ImageSize;
    case Place::MK26: return kMK26ImageSize;
  }
  return 0;
}

// index counts 16-bit units, not bytes: index 3 writes bytes 6 and 7.
void put_unit(uint8_t* image, uint32_t index, uint16_t v) { memcpy(image + 2 * index, &v, 2); }

// The common front of both record readers: count, offset and type. p is left at the data.
bool read_head(const char* line, int32_t L, uint8_t* type, uint16_t* offset, uint32_t* count,
               uint32_t* sum) {
  // A record is ':', 2 digits of count, 4 of offset and 2 of type, so its data begins at index 9.
  if (L <= 1 || line[0] != ':') return false;
  uint32_t v = 0;
  if (L < 4 || !AsciiHexToNum(line + 1, 2, &v)) return false;
  *count = v;
  uint32_t off = 0;
  if (L < 8 || !AsciiHexToNum(line + 3, 4, &off)) return false;
  uint32_t ty = 0;
  if (L < 10 || !AsciiHexToNum(line + 7, 2, &ty)) return false;
  *type = uint8_t(ty);
  *offset = uint16_t(off);
  *sum = v + (off >> 8) + (off & 0xFF) + ty;
  return true;
}

template <typename Store>
int32_t read_record(const char* line, int32_t L, uint8_t* type, uint16_t* offset, int32_t* count,
                    int32_t capacity_bytes, Store store) {
  if (!line || !type || !offset || !count) return 0;
  uint32_t n = 0, sum = 0;
  uint16_t off = 0;
  // Sets type as soon as the head is readable, even if the record fails later; load_records relies
  // on this to tell a broken data record from the end of the file.
  if (!read_head(line, L, type, &off, &n, &sum)) return 0;
  int32_t p = 9;
  for (uint32_t i = 0; i < n; i++) {
    uint32_t b = 0;
    // Demands a character after the two digits, so the line end must be part of the line passed
    // in.
    if (L - p <= 2 || !AsciiHexToNum(line + p, 2, &b)) return 0;
    if (int32_t(i) >= capacity_bytes) return 0;
    store(i, uint8_t(b));
    sum += b;
    p += 2;
  }
  uint32_t check = 0;
  if (L - p <= 2 || !AsciiHexToNum(line + p, 2, &check)) return 0;
  // All bytes, check byte included, must add up to a multiple of 256: ":020000040800F2" gives 02 +
  // 04 + 08 + F2 = 0x100.
  if (((sum + check) & 0xFF) != 0) return 0;
  *offset = off;
  *count = int32_t(n);
  return 1;
}

struct Loaded {
  uint8_t type;
  uint16_t offset;
  int32_t count;
  uint8_t data[kRecordCapacity];
};

// Places one data record; false abandons the loading.
bool place_data(const Target& t, uint8_t* image, uint32_t address, const Loaded& r) {
  const uint32_t n = uint32_t(r.count);
  switch (t.place) {
    case Place::Display:
      // A record outside the area, or crossing its end, is skipped whole and loading goes on,
      // where the other places abandon the load.
      if (address < t.base || n == 0 || address + n - 1 > t.last) return true;  // skipped
      memcpy(image + (address - t.base), r.data, n);
      return true;
    case Place::Gd32:
      if (address <= t.base - 1 || address + n - 1 > t.last) return false;
      if (n == 0) return true;
      memcpy(image + (address - t.base), r.data, n);
      return true;
    case Place::K14:
      // K14 addresses count 16-bit words, so 16 data bytes span 8 addresses.
      if (address <= t.base - 1 || address + n / 2 - 1 > t.last) {
        printf("Unexpected address range in HEX file \r");
        return false;
      }
      if (n < 2) return true;
      // The file holds the high byte first: 12 34 becomes the unit 0x1234. An odd last byte is
      // dropped.
      for (uint32_t i = 0; i < n / 2; i++)
        put_unit(image, address - t.base + i, uint16_t((r.data[2 * i] << 8) | r.data[2 * i + 1]));
      return true;
    case Place::MK26: {
      if (address <= t.base - 1 || address + n / 2 - 1 > t.last) return false;
      if (n < 2) return true;
      // An odd address is rounded down to its unit: 0x8005003 lands at offset 2.
      const uint32_t at = (address & ~1u) - t.base;
      memcpy(image + at, r.data, (n / 2) * 2);
      return true;
    }
  }
  return false;
}

void store_crc(const Target& t, uint8_t* image) {
  switch (t.place) {
    case Place::Display:
    case Place::Gd32: {
      // Covers everything before the CRC slot, 0xFF filler included, so it has to run after the
      // last record is placed.
      const uint32_t crc = CRCCCITT8bit(image, t.crc_at, 0xFFFFFFFFu, 0);
      for (int i = 0; i < 4; i++) image[t.crc_at + uint32_t(i)] = uint8_t(crc >> (8 * i));
      if (t.place == Place::Display)
        printf("crcROM2 = %x", crc);
      else
        printf("mcu_hex_crc = %x \r\n", crc);
      break;
    }
    case Place::K14:
    case Place::MK26: {
      const uint16_t* units = reinterpret_cast<const uint16_t*>(image);
      const uint32_t crc = t.place == Place::K14 ? CRCCCITT(units, t.crc_at, 0xFFFFFFFFu, 0)
                                                 : CRCCCITT2(units, t.crc_at, 0xFFFFFFFFu, 0);
      put_unit(image, t.crc_at, uint16_t(crc & 0xFFFF));
      put_unit(image, t.crc_at + 1, uint16_t(crc >> 16));
      printf(t.place == Place::K14 ? "MC_firmware_crc -> %x \r\n" : "MK26_firmware_crc -> %x \r\n",
             crc);
      break;
    }
  }
}

// Splits the file data into lines and handles the records: 1 when complete, 0 when abandoned.
int32_t load_records(const Target& t, const uint8_t* data, uint32_t size, uint8_t* image) {
  auto say = [&](const char* text) {
    if (!t.quiet) printf("%s", text);
  };
  uint32_t pos = 0;
  // Stays in force for the following data records until the next type 4 record.
  uint32_t upper = 0;
  char line[kLineMax];
  for (;;) {
    int32_t len = 0;
    while (pos < size) {
      const char ch = char(data[pos]);
      if (ch == '\r') {
        if (pos + 1 >= size) {
          say("input_file_pos >= file_size \r");
          return 0;
        }
        if (data[pos + 1] != 0x0A) {
          say("input_file_data[input_file_pos] != 0x0A \r");
          return 0;
        }
        // The line end stays in the line because read_record needs a character after the checksum.
        line[len++] = ch;
        pos += 2;
        break;
      }
      if (ch == '\n') {
        line[len++] = ch;
        pos++;
        break;
      }
      if (len >= kLineMax - 1) {
        say("Hex file line exceeds 200 chars \r");
        return 0;
      }
      line[len++] = ch;
      pos++;
    }
    Loaded r;
    // Preset to the end type: after the last line an empty line comes out, its parse fails without
    // touching type, and the loop ends normally.
    r.type = 1;
    r.count = kRecordCapacity;
    if (!hex8bit_parse(line, len, &r.type, &r.offset, r.data, &r.count)) {
      if (r.type == 1) break;
      say("HEX file parsing error \r");
      return 0;
    }
    // Type 4 sets the upper address half, 0 carries data and 1 ends the file; other types pass
    // without effect.
    if (r.type == 4) {
      if (r.count != 2) {
        say("Unexpected data for extended address in HEX file \r");
        return 0;
      }
      // Data 08 00 gives 0x0800 * 65536 = 0x8000000; a record with offset 0x6000 then goes to
      // 0x8006000.
      upper = (uint32_t(r.data[0]) * 256 + r.data[1]) * 65536u;
    } else if (r.type == 0) {
      if (!place_data(t, image, upper + r.offset, r)) return 0;
    } else if (r.type == 1) {
      break;
    }
  }
  store_crc(t, image);
  return 1;
}

// ---- the whole-image check ----
// A file is flashed only when it is one whole image for its target: every line a record with a
// valid checksum (LF or CR LF line ends; blank lines only after the end-of-file record), an
// end-of-file record, at least one data record, and every data record inside the window that
// the target's blocks carry below the CRC. Otherwise why holds "line N: reason".

bool hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool blank(const char* p, uint32_t n) {
  for (uint32_t i = 0; i < n; i++)
    if (p[i] != ' ' && p[i] != '\t') return false;
  return true;
}

// One record's text without its line end: nullptr when it is a sound record, else the reason.
const char* record_fault(const char* p, uint32_t n, uint8_t* bytes, uint32_t* count) {
  if (n < 11 || p[0] != ':' || (n - 1) % 2 != 0) return "not a record";
  if (n > uint32_t(kLineMax) - 1) return "line longer than 199 characters";
  uint32_t sum = 0;
  for (uint32_t i = 1; i < n; i += 2) {
    if (!hex_digit(p[i]) || !hex_digit(p[i + 1])) return "not a record";
    uint32_t b = 0;
    AsciiHexToNum(p + i, 2, &b);
    bytes[(i - 1) / 2] = uint8_t(b);
    sum += b;
  }
  *count = bytes[0];
  if (n != 11 + 2 * *count) return "record length differs from its byte count";
  if ((sum & 0xFF) != 0) return "bad checksum";
  if (bytes[3] > 5) return "unknown record type";
  return nullptr;
}

bool check_whole(const Target& t, const uint8_t* data, uint32_t size, char* why, size_t why_n) {
  const char* text = reinterpret_cast<const char*>(data);
  uint32_t pos = 0, line = 0, upper = 0, records = 0;
  bool eof = false;
  uint8_t bytes[kLineMax / 2];
  auto fail = [&](const char* reason) {
    snprintf(why, why_n, "line %u: %s", unsigned(line), reason);
    return false;
  };
  while (pos < size) {
    ++line;
    const char* lf = static_cast<const char*>(memchr(text + pos, '\n', size - pos));
    uint32_t end = lf ? uint32_t(lf - text) : size;
    const uint32_t next = lf ? end + 1 : size;
    if (end > pos && text[end - 1] == '\r') --end;
    const char* p = text + pos;
    const uint32_t n = end - pos;
    pos = next;
    if (memchr(p, '\r', n)) return fail("carriage return without line feed");
    if (eof) {
      if (!blank(p, n)) return fail("text after the end-of-file record");
      continue;
    }
    if (blank(p, n)) return fail("blank line before the end-of-file record");
    uint32_t count = 0;
    if (const char* fault = record_fault(p, n, bytes, &count)) return fail(fault);
    const uint32_t offset = uint32_t(bytes[1]) << 8 | bytes[2];
    switch (bytes[3]) {
      case 0: {
        if (count == 0) break;
        const uint32_t address = upper + offset;
        // K14 counts word addresses: a record fills count / 2 units.
        const uint32_t span = t.place == Place::K14 ? (count + 1) / 2 : count;
        if (address < t.base || address + span - 1 > t.data_last) {
          char reason[96];
          snprintf(reason, sizeof reason, "data at 0x%X outside the window 0x%X..0x%X",
                   unsigned(address), unsigned(t.base), unsigned(t.data_last));
          return fail(reason);
        }
        ++records;
        break;
      }
      case 1: eof = true; break;
      case 2:
        if (count != 2) return fail("extended segment address without 2 bytes");
        if (bytes[4] != 0 || bytes[5] != 0) return fail("extended segment address not supported");
        break;
      case 4:
        if (count != 2) return fail("extended linear address without 2 bytes");
        upper = (uint32_t(bytes[4]) << 8 | bytes[5]) << 16;
        break;
      default: break;  // start addresses
    }
  }
  if (!eof) {
    ++line;
    return fail("no end-of-file record");
  }
  if (records == 0) return fail("no data record");
  return true;
}

// Checks the file's text whole and loads it into the target's image: 1 when the image is
// complete, 0 when the file was refused (one log line says why) or abandoned.
int32_t load_text(const Target& t, const uint8_t* data, uint32_t size, bool wait) {
  char why[128];
  if (!check_whole(t, data, size, why, sizeof why)) {
    printf("%s is not a whole image, %s \r\n", t.file, why);
    mlog(1, "%s is not a whole image, %s \r\n", t.file, why);
    return 0;
  }
  uint8_t* image = image_of(t);
  memset(image, 0xFF, image_size(t));
  if (wait && g_loader_wait_ms) plat_sleep_ms(g_loader_wait_ms);
  return load_records(t, data, size, image);
}

const Target* target_of(HexTarget k) {
  switch (k) {
    case HexTarget::HD52: return &kHD52;
    case HexTarget::HC17: return &kHC17;
    case HexTarget::HC19: return &kHC19;
    case HexTarget::GD32: return &kGD32;
    case HexTarget::K14: return &kK14;
    case HexTarget::MK26: return &kMK26;
  }
  return nullptr;
}

int32_t load_target(const Target& t) {
  FILE* fp = plat_fopen(t.file, "rb");
  if (!fp) {
    printf("fp == NULL \r");
    return 0;
  }
  uint8_t* data = static_cast<uint8_t*>(calloc(1, t.file_buffer + 1));
  if (!data) {
    fclose(fp);
    printf("input_file_data == NULL \r");
    return 0;
  }
  // One byte more than the buffer: a file larger than its buffer is refused, never cut.
  const size_t size = fread(data, 1, t.file_buffer + 1, fp);
  printf("file_size = %d \r\n", int(size));
  fclose(fp);
  int32_t result = 0;
  if (size > t.file_buffer) {
    printf("%s is not a whole image, larger than %u bytes \r\n", t.file, unsigned(t.file_buffer));
    mlog(1, "%s is not a whole image, larger than %u bytes \r\n", t.file, unsigned(t.file_buffer));
  } else {
    result = load_text(t, data, uint32_t(size), t.wait);
  }
  free(data);
  return result;
}

}  // namespace

uint8_t* display_image() { return QLRP27_firmware_bin_image; }
uint8_t* k14_image() { return controller_firmware_bin_image; }
uint8_t* mk26_image() { return MK26_firmware_bin_image; }
uint8_t* gd32_image() { return Kelo_GD32_firmware_bin_image; }
void set_loader_wait_for_tests(uint32_t ms) { g_loader_wait_ms = ms; }

int32_t load_hex_text(HexTarget target, const uint8_t* data, uint32_t size) {
  const Target* t = target_of(target);
  return t && data ? load_text(*t, data, size, false) : 0;
}

const char* hex_file_of(HexTarget target) {
  const Target* t = target_of(target);
  return t ? t->file : nullptr;
}

}  // namespace iot_update

using namespace iot_update;

extern "C" {

// Writes value only on success; eight digits are what 32 bits can hold. "1F" goes to 1, then 1 *
// 16 + 15 = 31. Zero digits succeed with 0.
int32_t AsciiHexToNum(const char* text, int32_t digits, uint32_t* value) {
  if (!value || digits < 0 || digits > 8) return 0;
  uint32_t v = 0;
  for (int32_t i = 0; i < digits; i++) {
    const char c = text ? text[i] : 0;
    uint32_t d;
    if (c >= '0' && c <= '9')
      d = uint32_t(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = uint32_t(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = uint32_t(c - 'A' + 10);
    else
      return 0;
    v = (v << 4) | d;
  }
  *value = v;
  return 1;
}

// count holds the capacity in bytes on entry and the number of data bytes on success. data may
// already be partly written when the checksum turns out wrong.
int32_t hex8bit_parse(const char* line, int32_t length, uint8_t* type, uint16_t* offset,
                      uint8_t* data, int32_t* count) {
  if (!count || !data) return 0;
  const int32_t cap = *count;
  return read_record(line, length, type, offset, count, cap,
                     [&](uint32_t i, uint8_t b) { data[i] = b; });
}

// The capacity goes in as 16-bit units but count comes back in bytes: 16 data bytes fill 8 units
// and return 16.
int32_t hex_parse(const char* line, int32_t length, uint8_t* type, uint16_t* offset,
                  uint16_t* data, int32_t* count) {
  if (!count || !data) return 0;
  const int32_t cap_units = *count;
  // A byte belongs to unit i / 2; a byte whose unit lies beyond the capacity is refused.
  const int32_t cap_bytes = cap_units > 0x3FFFFFFF ? 0x7FFFFFFF : cap_units * 2;
  return read_record(line, length, type, offset, count, cap_bytes, [&](uint32_t i, uint8_t b) {
    // The high byte comes first; with an odd count the last unit keeps its old low half.
    if (i % 2 == 0)
      data[i / 2] = uint16_t(b << 8) | (data[i / 2] & 0xFF);
    else
      data[i / 2] = uint16_t((data[i / 2] & 0xFF00) | b);
  });
}

int32_t OnOpenHD52FirmwareButtonClick(void) { return load_target(kHD52); }
int32_t OnOpenHC17FirmwareButtonClick(void) { return load_target(kHC17); }
int32_t OnOpenHC19FirmwareButtonClick(void) { return load_target(kHC19); }
int32_t OnOpenGd32FirmwareButtonClick(void) { return load_target(kGD32); }
int32_t OnOpenControllerFirmwareButtonClick(void) { return load_target(kK14); }
int32_t OnOpenMK26FirmwareButtonClick(void) { return load_target(kMK26); }

}  // extern "C"
