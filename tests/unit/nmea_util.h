// Shared by the positioning tests: sentences with their checksum, and the captures.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "gnss/gnss.h"
#include "gnss/nmea.h"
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

// A fix in the southern and western hemispheres (33.85 S, 151.21 W), handed to the parser as the
// engine's callback and the GNSS thread do: its GSV group, then the snapshot of its sentence slots.
inline void deliver_south_west_fix() {
  const std::string slots[5] = {
      sentence("GPGGA,123520,3351.000,S,15112.600,W,1,06,1.1,-12.5,M,,,,"),
      sentence("GPVTG,054.7,T,034.4,M,005.5,N,031.0,K"),
      sentence("GPRMC,123520,A,3351.000,S,15112.600,W,022.4,271.0,230394,,"),
      sentence("GPGSA,A,3,07,09,13,,,,,,,,,,1.4,1.1,0.9"),
      sentence("GPGSV,1,1,03,07,60,319,21,09,77,132,22,13,29,052,23")};
  dx410_get_all_gpgsv_data(slots[4].c_str());
  static char snapshot[gnss::kSnapshotSize];
  memset(snapshot, 0, sizeof snapshot);
  for (int i = 0; i < 5; ++i) memcpy(snapshot + i * gnss::kSlotSize, slots[i].c_str(), slots[i].size());
  gps_enable_flag = 1;
  check_gps_nmea_data(snapshot);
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
