// Test support: every unit-test process runs with a temporary root of its own (IOT_SYSROOT) as
// its current directory, removed again when the process ends. The cases run confined to the root
// by the kernel (Landlock and seccomp, where the kernel offers them): a write anywhere else fails.
#pragma once
#include <cstdint>
#include <string>

#include "confine.h"

namespace testroot {
// The root of this test process, e.g. /tmp/iot-unit-XXXXXX.
const std::string& root();
// root() + path (path as the device knows it, starting with '/').
std::string host_path(const std::string& device_path);
// Whole-file helpers on device paths (mapped under the root); write creates parent folders.
void write_file(const std::string& device_path, const std::string& content);
std::string read_file(const std::string& device_path);
bool exists(const std::string& device_path);
void mkdirs(const std::string& device_path);
// A directory outside the root, made before the cases run, holding one file "keep" with the text
// "untouched": what a case may check is left alone.
const std::string& outside_dir();
// What the kernel confines the cases with.
const iot_confine::Status& confinement();
// Runs fn and returns what it printed on standard output.
std::string capture_stdout(void (*fn)(void*), void* arg);
// Sets the seam's time scale (IOT_TIME_SCALE; null: none) and lets the seam take it up.
void set_time_scale(const char* scale);
// A file or folder of the real captures: IOT_TESTDATA/rel, else the repository's testdata/rel
// (a host path, outside the root; read only).
std::string testdata(const std::string& rel);
// A socket of type (SOCK_STREAM: listening with backlog; SOCK_DGRAM) bound to a free port on
// 127.0.0.1; the port in *port. -1 when it cannot be made.
int loopback_socket(int type, int backlog, uint16_t* port);
}  // namespace testroot

// Captures standard output for the lifetime of the object (for checking console lines).
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  // Stops capturing (idempotent) and returns everything printed since construction.
  std::string str();

 private:
  int saved_fd_;
  std::string path_;
  std::string text_;
  bool done_;
};
