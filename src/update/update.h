// Internals of the firmware update shared by its modules (download, image loader, bootloader
// protocol, library update) and their tests.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/core.h"
#include "iot/update.h"

namespace iot_update {

// Little-endian numbers in the update protocols' frames.
using iot_core::load_le16;
using iot_core::load_le32;
using iot_core::store_le16;
using iot_core::store_le32;

// ---- download ----
// A host or path text that may go into a request line: 1 to max printable characters without
// blanks or control characters.
bool http_text_ok(const char* text, size_t max);
bool path_ok(const char* path);
// The decimal number of a Content-Length header from p (before end): at most 0x7FFFFFFF, the
// line ending after it. false for a garbled, negative or huge number.
bool parse_content_length(const char* p, const char* end, uint32_t* out);

// The answer to a download request, read block by block as received (at most kBlock bytes
// each): the status line (2xx only), the Content-Length in the first block (at least
// kMinLength), the end of the headers, then the body, cut to the announced length and handed to
// the sink (false from it fails the answer).
constexpr int32_t kBlock = 512;
constexpr uint32_t kMinLength = 10240;
class HttpAnswer {
 public:
  enum class Step { More, Done, Failed };
  enum class Fault { None, Status, NoLength, Short, Write };
  using Sink = bool (*)(void* ctx, const char* p, uint32_t n);
  HttpAnswer(Sink sink, void* ctx);
  Step feed(const char* block, uint32_t n);
  bool header_done() const { return header_done_; }
  Fault fault() const { return fault_; }
  int32_t status() const { return status_; }
  bool length_seen() const { return length_seen_; }
  uint32_t length() const { return length_; }

 private:
  bool read_status(const char* p, uint32_t n);
  Step fail(Fault f);
  bool store(const char* p, uint32_t n);
  Sink sink_;
  void* ctx_;
  uint32_t remaining_ = 0;
  uint32_t length_ = 0;
  uint32_t blocks_ = 0;
  int32_t status_ = 0;
  bool header_done_ = false;
  bool length_seen_ = false;
  Fault fault_ = Fault::None;
  char tail_[3] = {0, 0, 0};
  int32_t tail_n_ = 0;
};

// ---- image loader ----
constexpr uint32_t kDisplayImageSize = 0x3C000;
constexpr uint32_t kK14ImageSize = 0x38000;
constexpr uint32_t kMK26ImageSize = 0x6E000;
constexpr uint32_t kGd32ImageSize = 0x1C000;
uint8_t* display_image();
uint8_t* k14_image();  // 16-bit units in host order, as bytes
uint8_t* mk26_image();
uint8_t* gd32_image();
// The per-line console wait of the loaders (1 s), 0 in tests.
void set_loader_wait_for_tests(uint32_t ms);
enum class HexTarget : uint8_t { HD52, HC17, HC19, GD32, K14, MK26 };
// What a target's loader does with its file's text once read (the whole-image check, then the
// records and the CRC), in memory: 1 when the image is complete.
int32_t load_hex_text(HexTarget target, const uint8_t* data, uint32_t size);
// The image file of a target ("/iot/conf/GD32.hex" ...).
const char* hex_file_of(HexTarget target);

// ---- library update ----
constexpr uint32_t kFirmwareImageMax = 1048576;
struct firmware_info_t {
  uint32_t received;
  uint32_t total;
  uint8_t image[kFirmwareImageMax];
};
firmware_info_t* get_firmware_info();
// The other-copy rule: the copy the slot file does not name (into out, 64 bytes).
void other_copy(char* out, size_t size);
// The per-block console progress line every n blocks (operators follow long transfers).
void print_progress(const char* what, int32_t n, int32_t total);

// ---- the record of a peripheral update in progress ----
constexpr uint8_t kNodeMotor = 1;
constexpr uint8_t kNodeDisplay = 3;
constexpr uint8_t kNodeGd32 = 8;
constexpr uint8_t kOwedNone = 0;
constexpr uint8_t kOwedCloud = 1;  // an answer on the OTA response topic
constexpr uint8_t kOwedTool = 2;   // the result frame to the service tool
// The file layout (60 bytes, little-endian), written whole through a synced temporary file.
struct PendingUpdate {
  char magic[4];        // "PUR1"
  uint8_t target;       // kNode...
  uint8_t model;        // display type or motor controller kind
  uint8_t owed;         // kOwed...: who still waits for the outcome
  uint8_t starts;       // box starts that found the record with the node in its bootloader
  uint8_t image_crc[4]; // the CRC the loader computed for the kept image
  uint8_t request[11];  // the OTA request's header, for the answer
  char id[33];          // the OTA request's id, terminated
  uint8_t check[4];     // CRCCCITT8bit over the bytes before it
};
static_assert(sizeof(PendingUpdate) == 60 && offsetof(PendingUpdate, image_crc) == 8 &&
                  offsetof(PendingUpdate, request) == 12 && offsetof(PendingUpdate, id) == 23 &&
                  offsetof(PendingUpdate, check) == 56,
              "pending update record");
// Who is owed the outcome of the peripheral update that the calling thread starts next.
void owe_cloud_answer(const char* id, const uint8_t* request);
void owe_tool_answer();
PendingUpdate take_owed_answer();
bool read_pending(PendingUpdate* out);
bool write_pending(PendingUpdate r);
void clear_pending();
// The image file an update record keeps.
const char* pending_image(const PendingUpdate& r);
// True while a pending update keeps this image file: it is not removed after the update.
bool image_kept(const char* file);
// At start: a node of the record that answers from its bootloader is flashed again from the kept
// image. Returns the update's result (1 / 0), or -1 when nothing was flashed (no record, the node
// runs its application, or it did not answer).
int32_t resume_pending_update(PendingUpdate* rec);

// ---- bootloader protocol ----
// Test hook: the waits between attempts and after a switch are multiplied by num/den.
void set_bootloader_pause_for_tests(uint32_t ms_between_attempts);

}  // namespace iot_update

namespace iot_update {
// True while a peripheral update holds the image buffers and the link's bootloader traffic.
bool peripheral_update_running();
constexpr const char* kLibMain = "/iot/lib/libIotSvr.so";
constexpr const char* kLibEx = "/iot/lib/libIotSvrEx.so";
constexpr const char* kSlotFile = "/iot/conf/libiot.ini";
// Writes an image into a library copy: into a fresh file beside it, checked as a library of the
// box, then renamed over the copy. false leaves the copy as it was.
bool install_library(const char* target, const uint8_t* data, uint32_t size);
// Checks a downloaded file as a library of the box and renames it over target.
bool install_library_file(const char* downloaded, const char* target);
// Removes the partial files an interrupted update leaves beside the copies and the slot file
// ("<copy>.new", the slot file's fresh file); run once at start, before any update can begin.
void remove_partial_copies();
}  // namespace iot_update
