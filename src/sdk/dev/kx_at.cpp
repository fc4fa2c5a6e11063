// The SDK's own small AT sender. It opens the AT port itself and takes no lock: the library's
// channel lock does not cover it, and the library's own subsystems never use it.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

#include "core/core.h"
#include "kx_dev.h"
#include "kx_log.h"
#include "platform/platform.h"

namespace kx_sdk {

int32_t at_send(const char* cmd, char* reply, const char* also_done, const char* tag) {
  if (!cmd || !reply) return -1;
  char line[64 + 2];
  size_t n = strlen(cmd);
  if (n > 63) {
    kx_ol_log(KX_OL_LOG_ERROR, tag, __func__, __LINE__, "at command too long.");
    return -1;
  }
  int len = snprintf(line, sizeof line, "%s\r\n", cmd);
  int fd = plat_open(board::kAtPort, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    kx_ol_log(KX_OL_LOG_ERROR, tag, __func__, __LINE__, "open at port failed.");
    return -1;
  }
  if (fd >= FD_SETSIZE || !iot_core::at_write_whole(fd, line, static_cast<size_t>(len))) {
    close(fd);
    return -1;
  }
  int32_t result = -1;
  for (int32_t empty = 0; empty < 8;) {
    fd_set rfds;
    FD_ZERO(&rfds);
    FD_SET(fd, &rfds);
    struct timeval tv = {1, 0};
    int rc = plat_select(fd + 1, &rfds, nullptr, nullptr, &tv);
    if (rc == 0) {
      result = 1;
      break;
    }
    if (rc < 0) break;
    memset(reply, 0, kAtReplySize);
    ssize_t got = read(fd, reply, kAtReplySize - 1);
    if (got <= 0) {
      ++empty;  // a port that reports data it never delivers must not keep the thread here
      continue;
    }
    if (strstr(reply, "OK") || (also_done && strstr(reply, also_done))) {
      result = 0;
      break;
    }
  }
  close(fd);
  return result;
}

bool at_field(const char* reply, const char* prefix, char* out, int32_t size) {
  if (size <= 0) return false;
  out[0] = 0;
  const char* p = strstr(reply, prefix);
  if (!p) return false;
  p += strlen(prefix);
  int32_t o = 0;
  while (*p && *p != '\r' && *p != '\n' && o + 1 < size) out[o++] = *p++;
  out[o] = 0;
  return true;
}

}  // namespace kx_sdk
