// The record of a peripheral update in progress: written before the node is put into its
// bootloader, removed when the node runs the new image. A box cut off in the middle finds it at
// its next start, and a node that still answers from its bootloader is flashed again from the
// image that was kept beside the record.
#include <cstdio>
#include <cstring>

#include "core/core.h"
#include "platform/platform.h"
#include "update/update.h"

namespace iot_update {
namespace {

constexpr const char* kPendingPath = "/iot/conf/peripheral_update.rec";
constexpr char kMagic[4] = {'P', 'U', 'R', '1'};

// The answer owed by the update that starts next on this thread.
thread_local PendingUpdate t_owed = {};

uint32_t check_of(const PendingUpdate& r) {
  return CRCCCITT8bit(reinterpret_cast<const uint8_t*>(&r), offsetof(PendingUpdate, check),
                      0xFFFFFFFFu, 0);
}

}  // namespace

void owe_cloud_answer(const char* id, const uint8_t* request) {
  t_owed = PendingUpdate{};
  t_owed.owed = kOwedCloud;
  if (id) snprintf(t_owed.id, sizeof t_owed.id, "%s", id);
  if (request) memcpy(t_owed.request, request, sizeof t_owed.request);
}

void owe_tool_answer() {
  t_owed = PendingUpdate{};
  t_owed.owed = kOwedTool;
}

PendingUpdate take_owed_answer() {
  PendingUpdate r = t_owed;
  t_owed = PendingUpdate{};
  return r;
}

bool read_pending(PendingUpdate* out) {
  PendingUpdate r;
  FILE* fp = plat_fopen(kPendingPath, "rb");
  if (!fp) return false;
  const size_t n = fread(&r, 1, sizeof r, fp);
  fclose(fp);
  if (n != sizeof r || memcmp(r.magic, kMagic, sizeof kMagic) != 0 || load_le32(r.check) != check_of(r))
    return false;
  r.id[sizeof r.id - 1] = 0;
  *out = r;
  return true;
}

bool write_pending(PendingUpdate r) {
  memcpy(r.magic, kMagic, sizeof kMagic);
  r.id[sizeof r.id - 1] = 0;
  store_le32(r.check, check_of(r));
  return iot_core::replace_file(kPendingPath, &r, int32_t(sizeof r), 0600) == 1;
}

void clear_pending() { plat_unlink(kPendingPath); }

const char* pending_image(const PendingUpdate& r) {
  switch (r.target) {
    case kNodeMotor: return hex_file_of(r.model == 1 ? HexTarget::MK26 : HexTarget::K14);
    case kNodeDisplay: return hex_file_of(r.model == 3 ? HexTarget::HD52 : HexTarget::HC19);
    case kNodeGd32: return hex_file_of(HexTarget::GD32);
  }
  return nullptr;
}

bool image_kept(const char* file) {
  PendingUpdate r;
  if (!file || !read_pending(&r)) return false;
  const char* kept = pending_image(r);
  return kept && strcmp(kept, file) == 0;
}

}  // namespace iot_update
