// Whole-file writes: a file replaced through a temporary file beside it and a rename, so that a
// crash or a power loss leaves either the old file or the new one, never a part of either.
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "core/core.h"
#include "platform/platform.h"

namespace iot_core {

int32_t write_file_atomic(const char* path, const char* tmp_path, const void* data,
                          int32_t length, int mode) {
  if (!path || !tmp_path || (!data && length > 0) || length < 0) return 0;
  // A temporary file left by an interrupted rewrite is stale: remove it first.
  plat_unlink(tmp_path);
  int fd = plat_open(tmp_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return 0;
  FILE* fp = fdopen(fd, "wb");
  if (!fp) {
    close(fd);
    plat_unlink(tmp_path);
    return 0;
  }
  bool ok = fwrite(data, 1, static_cast<size_t>(length), fp) == static_cast<size_t>(length);
  ok = fflush(fp) == 0 && ok;
  ok = fsync(fileno(fp)) == 0 && ok;
  ok = fclose(fp) == 0 && ok;
  if (!ok || plat_rename_durable(tmp_path, path) != 0) {
    plat_unlink(tmp_path);
    return 0;
  }
  return 1;
}

int32_t replace_file(const char* path, const void* data, int32_t length, int mode) {
  if (!path) return 0;
  char tmp[PATH_MAX];
  int n = snprintf(tmp, sizeof tmp, "%s.tmp", path);
  if (n < 0 || static_cast<size_t>(n) >= sizeof tmp) return 0;
  return write_file_atomic(path, tmp, data, length, mode);
}

}  // namespace iot_core
