// Shared by the motion and low-power tests: a device-operations table whose controller send
// records the frames the box writes.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "iot_api.h"

namespace motiontest {

inline std::mutex& sent_lock() {
  static std::mutex m;
  return m;
}
inline std::vector<std::string>& sent() {
  static std::vector<std::string> s;
  return s;
}
inline int32_t record_send(const uint8_t* data, int32_t length) {
  std::string hex;
  char b[4];
  for (int32_t i = 0; i < length; ++i) {
    snprintf(b, sizeof b, "%02X", data[i]);
    hex += b;
  }
  std::lock_guard<std::mutex> g(sent_lock());
  sent().push_back(hex);
  return length;
}
inline std::vector<std::string> frames() {
  std::lock_guard<std::mutex> g(sent_lock());
  return sent();
}
inline void record_controller_frames() {
  static dev_opencpu_ops_t ops{};
  ops.send_to_GD32 = record_send;
  dev_opencpu_register(&ops);
}

inline size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

}  // namespace motiontest
