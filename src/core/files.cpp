// Whole-file writes on the seam's durable replace: a crash or a power loss leaves either the old
// file or the new one, never a part of either.
#include <climits>
#include <cstdio>

#include "core/core.h"
#include "platform/platform.h"

namespace iot_core {

int32_t write_file_atomic(const char* path, const char* tmp_path, const void* data,
                          int32_t length, int mode) {
  if (length < 0) return 0;
  return plat_replace_file(path, tmp_path, data, static_cast<size_t>(length),
                           static_cast<mode_t>(mode)) == 0 ? 1 : 0;
}

int32_t replace_file(const char* path, const void* data, int32_t length, int mode) {
  if (!path) return 0;
  char tmp[PATH_MAX];
  int n = snprintf(tmp, sizeof tmp, "%s.tmp", path);
  if (n < 0 || static_cast<size_t>(n) >= sizeof tmp) return 0;
  return write_file_atomic(path, tmp, data, length, mode);
}

}  // namespace iot_core
