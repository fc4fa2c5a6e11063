// The box's board: the one writer of its nodes and lines.
#include "core/board.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace board {

// The writers run a few times at start-up and around sleep: kept out of line, the library stays
// small.

void input_attr_path(char* out, size_t size, int32_t fid, const char* attr) {
  snprintf(out, size, "/sys/devices/virtual/input/input%d/%s", int(fid), attr);
}

bool node_exists(const char* path) {
  DIR* d = plat_opendir(path);
  if (d) {
    closedir(d);
    return true;
  }
  return errno != ENOENT;
}

[[gnu::noinline]] Write write_node(const char* path, const void* data, size_t len, Node kind) {
  if (!path) return Write::kOpenFailed;
  if (kind == Node::kExisting && !node_exists(path)) return Write::kMissing;
  const int flags = O_WRONLY | O_TRUNC | O_CLOEXEC | (kind == Node::kCreate ? O_CREAT : 0);
  int fd = plat_open(path, flags, 0666);
  if (fd < 0) return Write::kOpenFailed;
  bool ok = write(fd, data, len) == ssize_t(len);
  if (close(fd) != 0) ok = false;
  return ok ? Write::kDone : Write::kWriteFailed;
}

[[gnu::noinline]] Write write_text(const char* path, const char* text, Node kind) {
  return write_node(path, text, text ? strlen(text) : 0, kind);
}

[[gnu::noinline]] void gpio_output(int32_t line) {
  char text[16];
  snprintf(text, sizeof text, "%d", int(line));
  write_text("/sys/class/gpio/export", text, Node::kCreate);
  char path[64];
  snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/direction", int(line));
  write_text(path, "out", Node::kCreate);
}

[[gnu::noinline]] void gpio_set(int32_t line, int32_t level) {
  char path[64];
  snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/value", int(line));
  write_text(path, level ? "1" : "0", Node::kCreate);
}

void set_can_enable(int32_t level) {
  gpio_output(kCanEnableGpio);
  gpio_set(kCanEnableGpio, level);
}

void set_lna(int32_t level) { gpio_set(kLnaGpio, level); }

Write set_autosleep(bool on) { return write_text(kAutosleep, on ? "mem" : "off", Node::kExisting); }

void set_usb_gadget(const char* value, bool enable_last) {
  const char* first = enable_last ? kUsbDusb : kUsbEnable;
  const char* second = enable_last ? kUsbEnable : kUsbDusb;
  write_text(first, value, Node::kCreate);
  write_text(second, value, Node::kCreate);
  plat_sync();
}

void release_usb_wakeup(void) {
  write_text(kUsbDusb, "1\n", Node::kCreate);
  write_text(kUsbDusb, "0\n", Node::kCreate);
}

}  // namespace board
