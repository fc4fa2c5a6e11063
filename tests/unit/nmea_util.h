// Shared by the positioning tests: sentences with their checksum, and the captures.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "testroot.h"

namespace nmeatest {

// "$" + body + "*" + the checksum of body.
inline std::string sentence(const std::string& body) {
  unsigned crc = 0;
  for (char c : body) crc ^= uint8_t(c);
  char tail[8];
  snprintf(tail, sizeof tail, "*%02X", crc);
  return "$" + body + tail;
}

// The folder of the NMEA captures.
inline std::string capture_dir() { return testroot::testdata("nmea"); }

inline const std::vector<std::string>& capture_names() {
  static const std::vector<std::string> names = {
      "bt451.log",  "firefly-II.log", "garmin15x.log",     "gp-320fw-2019-04-07-coldboot.log",
      "nd-1005.log", "nl2008u.log",   "skytraq.log",       "st-teseo-liv3f.log"};
  return names;
}

// A capture's lines as the modem delivers them: comment lines skipped, line ends removed.
inline std::vector<std::string> capture_lines(const std::string& name) {
  std::ifstream in(capture_dir() + "/" + name, std::ios::binary);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    out.push_back(line);
  }
  return out;
}

}  // namespace nmeatest
