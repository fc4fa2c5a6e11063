// The NMEA parser: the field reader, the conversions, each sentence's rules, the GSV collection
// and hand-over, the signal figure, the used satellites and the position record; bounded bad
// input; and every capture against the independent decoder's output beside it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <atomic>
#include <regex>
#include <thread>

#include "gnss/gnss.h"
#include "gnss/nmea.h"
#include "nmea_util.h"
#include "testroot.h"

using nmeatest::sentence;

namespace {

const std::string kGga =
    sentence("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,");
// GSA with an empty second... fifth PRN field (the field reader's shifted fields).
const std::string kGsa = sentence("GPGSA,A,3,04,05,,09,12,,,,,,,,2.5,1.3,2.1");

struct Fields {
  char f[4][32];
  Fields() { memset(f, 0, sizeof f); }
  int32_t read(const std::string& s, int32_t n) {
    return get_offset_value_list(s.c_str(), n, f[0], f[1], f[2], f[3]);
  }
};

class Nmea : public ::testing::Test {
 protected:
  void SetUp() override {
    nmea_reset_fix_state();
    memset(gpgsa_info, 0, sizeof gpgsa_info);
    memset(&gpgsv_data, 0, sizeof gpgsv_data);
    memset(&gpgsv_info, 0, sizeof gpgsv_info);
    memset(&iot_gpgsa, 0, sizeof iot_gpgsa);
    gsv_recv_finish_flag = 0;
    gps_snr_num = 0;
    gps_enable_flag = 1;
  }
  void TearDown() override { gps_enable_flag = 0; }
};

TEST_F(Nmea, FieldReaderTakesEmptyFieldsAsTheSpecifiedShift) {
  struct Case {
    std::string text;
    int32_t n;
    int32_t result;
    std::vector<std::string> out;
  } cases[] = {
      {"$X,A,,B,C*00", 1, 1, {"A", ",B", "C", ""}},
      {"$X,1,2,3,4,5*00", 1, 1, {"1", "2", "3", "4"}},
      {"$GPGSA,A,3", 0, 1, {"GPGSA", "A", "3", ""}},
      {"$X,,,,,,*00", 1, 1, {"", ",", ",", ""}},  // empty fields read their commas
      {"$X,1*00", 5, 0, {"", "", "", ""}},           // no comma 5
      {"$X,*00", 1, 0, {"", "", "", ""}},            // a terminator right after the comma
      {"$X,1,", 2, 0, {"", "", "", ""}},             // the comma is the last character
      {"", 0, 0, {"", "", "", ""}},
  };
  for (const auto& c : cases) {
    Fields f;
    EXPECT_EQ(f.read(c.text, c.n), c.result) << c.text;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(std::string(f.f[i]), c.out[i]) << c.text << " " << i;
  }
  // Absent outputs are skipped.
  char second[32] = {0};
  EXPECT_EQ(get_offset_value_list("$X,1,2", 1, nullptr, second, nullptr, nullptr), 1);
  EXPECT_STREQ(second, "2");
  EXPECT_EQ(get_offset_value_list("$X,1", 1, nullptr, second, nullptr, nullptr), 0);
}

TEST_F(Nmea, BadInputIsBoundedAndRefused) {
  // A field of 32 characters does not fit a 32-byte buffer with its terminator: refused.
  Fields f;
  EXPECT_EQ(f.read("$X," + std::string(31, '7') + ",1", 1), 1);
  EXPECT_EQ(std::string(f.f[0]).size(), 31u);
  Fields g;
  EXPECT_EQ(g.read("$X," + std::string(32, '7') + ",1", 1), 0);
  EXPECT_EQ(g.f[1][0], 0);
  // A sentence over 200 characters is refused by the reader and the parsers, state intact.
  ASSERT_EQ(check_gps_gga(kGga.c_str()), 1);
  const std::string longest = sentence("GPGGA,1,0000.000,S,00000.000,W,1,09,1,7,M" +
                                       std::string(200, ','));
  EXPECT_EQ(check_gps_gga(longest.c_str()), 0);
  EXPECT_EQ(latitudeV, 48117300u);
  EXPECT_EQ(satellites_countV, 8);
  Fields h;
  EXPECT_EQ(h.read("$X,1" + std::string(200, 'x'), 1), 0);
  // A GSV sentence over the 127-byte working copy is not collected.
  const std::string wide_gsv = sentence("GPGSV,1,1,04,01,01,001,45" + std::string(110, '0'));
  EXPECT_EQ(dx410_get_all_gpgsv_data(wide_gsv.c_str()), 0);
  EXPECT_EQ(gpgsv_data.count, 0);
  // A 33rd sentence of a group is refused; the 32 before it stay.
  for (int k = 1; k <= 32; ++k) {
    const std::string s = sentence("GPGSV,40," + std::to_string(k) + ",99,01,01,001,45");
    EXPECT_EQ(dx410_get_all_gpgsv_data(s.c_str()), 1);
  }
  EXPECT_EQ(dx410_get_all_gpgsv_data(sentence("GPGSV,40,33,99,01,01,001,45").c_str()), 0);
  EXPECT_EQ(gpgsv_data.count, 32);
  EXPECT_EQ(gsv_recv_finish_flag.load(), 0);
  // Null texts.
  EXPECT_EQ(check_gps_gga(nullptr) + check_gps_rmc(nullptr) + check_gps_vtg(nullptr) +
                check_gps_gsa(nullptr) + check_gps_gsv(nullptr) + dx410_get_all_gpgsv_data(nullptr) +
                check_data_invalid(nullptr),
            0);
}

TEST_F(Nmea, DegreesAndMinutes) {
  struct {
    const char* text;
    int32_t digits;
    int32_t want;
  } cases[] = {{"4807.038", 2, 48117300}, {"01131.000", 3, 11516667}, {"0000.000", 2, 0},
               {"8959.99999", 2, 90000000}, {",12", 3, 0}, {"", 3, 0}};
  for (const auto& c : cases) EXPECT_EQ(name_text_2_float(c.text, c.digits), c.want) << c.text;
}

TEST_F(Nmea, GgaExampleGivesThePositionRecord) {
  StdoutCapture out;
  ASSERT_EQ(check_gps_gga(kGga.c_str()), 1);
  EXPECT_EQ(satellites_countV, 8);
  EXPECT_EQ(latitudeV, 48117300u);
  EXPECT_EQ(lat_pV, 'N');
  EXPECT_EQ(longitudeV, 11516667u);
  EXPECT_EQ(longi_pV, 'E');
  EXPECT_EQ(altitudeV, 545);
  // Logged once per position change.
  EXPECT_EQ(check_gps_gga(kGga.c_str()), 1);
  EXPECT_EQ(gps_update_count, 1);
  const std::string text = out.str();
  const std::string line = "check_gps_gga:lat_pV:N/latitudeV:48117300/longi_pV:E/longitudeV:"
                           "11516667/satellites_countV:8/altitudeV:545\n";
  EXPECT_EQ(text.find(line), text.rfind(line));
  ASSERT_NE(text.find(line), std::string::npos);

  iot_gps_info_t info;
  memset(&info, 0xFF, sizeof info);
  ASSERT_EQ(iot_get_gps_info(&info), 1);
  EXPECT_DOUBLE_EQ(info.latitude, 48.1173);
  EXPECT_DOUBLE_EQ(info.longitude, 11.516667);
  EXPECT_FLOAT_EQ(info.altitude, 545.0f);
  EXPECT_EQ(info.satellites, 8u);
  EXPECT_EQ(info.reserved0, 0u);
  EXPECT_EQ(info.reserved2, 0u);
  EXPECT_EQ(info.reserved1[0], 0xFF);  // the reserved block keeps what the caller put there
  // GNSS switched off: no fix whatever the state holds.
  gps_enable_flag = 0;
  EXPECT_EQ(iot_get_gps_info(&info), 0);
}

TEST_F(Nmea, GgaFixLossFewSatellitesAndSouthWest) {
  ASSERT_EQ(check_gps_gga(kGga.c_str()), 1);
  // Fix quality 0: satellites 0, coordinates kept, no record.
  EXPECT_EQ(check_gps_gga(sentence("GPGGA,123520,4807.038,N,01131.000,E,0,08,0.9,545.4,M,,,,")
                              .c_str()),
            0);
  EXPECT_EQ(satellites_countV, 0);
  EXPECT_EQ(latitudeV, 48117300u);
  iot_gps_info_t info;
  memset(&info, 0, sizeof info);
  EXPECT_EQ(iot_get_gps_info(&info), 0);
  EXPECT_EQ(info.satellites, 0u);
  // Two satellites clear satellites, altitude and coordinates.
  ASSERT_EQ(check_gps_gga(kGga.c_str()), 1);
  EXPECT_EQ(check_gps_gga(sentence("GPGGA,1,4807.038,N,01131.000,E,1,02,0.9,545.4,M,,,,").c_str()),
            0);
  EXPECT_EQ(satellites_countV + latitudeV + longitudeV + altitudeV, 0u);
  // South and west are negative; a negative altitude keeps its sign, the fraction cut off.
  ASSERT_EQ(check_gps_gga(sentence("GPGGA,1,3351.000,S,15112.600,W,1,05,0.9,-12.5,M,,,,").c_str()),
            1);
  ASSERT_EQ(iot_get_gps_info(&info), 1);
  EXPECT_EQ(altitudeV, -12);
  EXPECT_FLOAT_EQ(info.altitude, -12.0f);
  EXPECT_DOUBLE_EQ(info.latitude, -33.85);
  EXPECT_DOUBLE_EQ(info.longitude, -151.21);
}

TEST_F(Nmea, RmcAndVtgNeedAFixAValidChecksumAndTheirField) {
  const std::string rmc = sentence("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,,");
  const std::string vtg = sentence("GPVTG,054.7,T,034.4,M,005.5,N,010.2,K");
  EXPECT_EQ(check_gps_rmc(rmc.c_str()), 0);  // no fix yet
  EXPECT_EQ(check_gps_vtg(vtg.c_str()), 0);
  EXPECT_EQ(azimuthV + gps_rateV, 0);
  ASSERT_EQ(check_gps_gga(kGga.c_str()), 1);
  EXPECT_EQ(check_gps_rmc(rmc.c_str()), 1);
  EXPECT_EQ(azimuthV, 84);
  EXPECT_EQ(check_gps_vtg(vtg.c_str()), 1);
  EXPECT_EQ(gps_rateV, 10);
  EXPECT_EQ(check_gps_vtg(sentence("GPVTG,0,T,0,M,0,N,300.9,K").c_str()), 1);
  EXPECT_EQ(gps_rateV, 300 % 256);  // kept modulo 256
  // An empty course keeps the last one; one changed character fails the checksum.
  EXPECT_EQ(check_gps_rmc(sentence("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,,230394,,").c_str()),
            0);
  EXPECT_EQ(azimuthV, 84);
  std::string bad = rmc;
  bad[10] = '8';
  StdoutCapture out;
  EXPECT_EQ(check_gps_rmc(bad.c_str()), 0);
  EXPECT_NE(out.str().find(" .. crc:"), std::string::npos);
  EXPECT_EQ(azimuthV, 84);
}

TEST_F(Nmea, GsaExampleStoresTheShiftedFields) {
  EXPECT_EQ(check_gps_gsa(kGsa.c_str()), 0);  // 2 or fewer satellites
  ASSERT_EQ(check_gps_gga(kGga.c_str()), 1);
  memset(gpgsa_info, 0xEE, sizeof gpgsa_info);
  ASSERT_EQ(check_gps_gsa(kGsa.c_str()), 1);
  const uint8_t want[13] = {1, 4, 5, 0, 12, 12, 0, 0, 0, 0, 0, 0, 0xEE};
  for (int i = 0; i < 13; ++i) EXPECT_EQ(gpgsa_info[i], want[i]) << "byte " << i;
  // The system id from the address.
  ASSERT_EQ(check_gps_gsa(sentence("BDGSA,A,3,01,02,03,04,05,06,07,08,09,10,11,12,1,1,1").c_str()),
            1);
  EXPECT_EQ(gpgsa_info[0], 4);
  EXPECT_EQ(gpgsa_info[11], 11);
  EXPECT_EQ(gpgsa_info[12], 0xEE);  // eleven PRNs, not twelve
  EXPECT_EQ(nmea_prn_matching(11), 1);
  EXPECT_EQ(nmea_prn_matching(12), 0);
  EXPECT_EQ(nmea_prn_matching(0), 0);
}

// A three-sentence group with 11 satellites in view; used satellites 2, 5, 11, 12, 29.
std::vector<std::string> gsv_group() {
  return {sentence("GPGSV,3,1,11,02,60,319,45,05,77,132,44,11,29,052,40,12,46,186,38"),
          sentence("GPGSV,3,2,11,18,19,264,16,20,48,049,,25,58,245,09,29,45,323,30"),
          sentence("GPGSV,3,3,11,06,01,064,00,13,09,132,,15,,,")};
}

TEST_F(Nmea, GsvGroupHandOverSignalFigureAndUsedSatellites) {
  ASSERT_EQ(check_gps_gga(kGga.c_str()), 1);
  ASSERT_EQ(check_gps_gsa(sentence("GPGSA,A,3,02,05,11,12,29,,,,,,,,1.4,1.1,0.9").c_str()), 1);
  auto group = gsv_group();
  EXPECT_EQ(dx410_get_all_gpgsv_data(group[0].c_str()), 1);
  EXPECT_EQ(dx410_get_all_gpgsv_data(group[1].c_str()), 1);
  EXPECT_EQ(gsv_recv_finish_flag.load(), 0);
  EXPECT_EQ(check_gps_gsv(""), 0);  // no complete group yet
  EXPECT_EQ(dx410_get_all_gpgsv_data(group[2].c_str()), 1);
  EXPECT_EQ(gsv_recv_finish_flag.load(), 1);
  EXPECT_EQ(gpgsv_info.count, 3);
  // While the group waits, new GSV sentences are dropped.
  EXPECT_EQ(dx410_get_all_gpgsv_data(group[0].c_str()), 0);

  gps_snr_data_t list;
  ASSERT_EQ(iot_get_gps_snr_data(&list), 1);
  std::vector<std::string> got;
  for (int i = 0; i < list.count; ++i) got.push_back(std::string(list.entry[i].prn) + "/" +
                                                     list.entry[i].snr);
  // Empty SNRs and SNRs of 9 or less are left out; the third sentence has S = 3.
  EXPECT_EQ(got, (std::vector<std::string>{"02/45", "05/44", "11/40", "12/38", "18/16", "29/30"}));

  StdoutCapture out;
  EXPECT_EQ(check_gps_gsv(""), 1);
  EXPECT_EQ(gsv_recv_finish_flag.load(), 0);
  EXPECT_EQ(gps_snr_num, 45 + 44 + 40 + 38);  // 167
  EXPECT_NE(out.str().find("## gps_snr_num = 167 \n"), std::string::npos);
  EXPECT_EQ(iot_gpgsa.cnt, 5);
  EXPECT_EQ(iot_gpgsa.prn[4], 29);
  EXPECT_EQ(iot_gpgsa.snr[4], 30);
  EXPECT_EQ(iot_gpgsa.sys[0], 1);

  uint8_t info[97];
  memset(info, 0, sizeof info);
  ASSERT_EQ(iot_get_positioning_info(info), 1);
  EXPECT_EQ(info[0], 15);
  EXPECT_EQ(info[1], 1);
  EXPECT_EQ(info[2], 2);
  EXPECT_EQ(info[3], 45);
  iot_gps_info_t rec;
  ASSERT_EQ(iot_get_gps_info(&rec), 1);
  EXPECT_EQ(rec.snr_sum, 167u);
}

TEST_F(Nmea, SignalFigureCapsAndPositioningInfoFollowsTheSatelliteCount) {
  ASSERT_EQ(check_gps_gga(sentence("GPGGA,1,4807.038,N,01131.000,E,1,03,0.9,5,M,,,,").c_str()), 1);
  ASSERT_EQ(check_gps_gsa(sentence("GPGSA,A,3,01,02,03,04,,,,,,,,,1,1,1").c_str()), 1);
  ASSERT_EQ(dx410_get_all_gpgsv_data(
                sentence("GPGSV,1,1,04,01,01,001,99,02,01,001,99,03,01,001,99,04,01,001,99").c_str()),
            1);
  ASSERT_EQ(check_gps_gsv(""), 1);
  EXPECT_EQ(gps_snr_num, 396);
  uint8_t info[97];
  ASSERT_EQ(iot_get_positioning_info(info), 1);
  EXPECT_EQ(info[0], 9);  // lowered to the three satellites used
  EXPECT_EQ(iot_gpgsa.cnt, 4);  // in the answer only: the fix keeps its four listed satellites
  memset(info, 0, sizeof info);
  ASSERT_EQ(iot_get_positioning_info(info), 1);
  EXPECT_EQ(info[0], 9);
  uint8_t bytes[] = {3, 9, 1, 200, 7};
  zq_quicksort(bytes, 5);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 5), (std::vector<uint8_t>{200, 9, 7, 3, 1}));
}

TEST_F(Nmea, GsvWorkingCopyFillsEmptyFields) {
  char out[128];
  ASSERT_EQ(dx410_change_gpgsv_data("$GPGSV,1,1,02,05,,,38,07,,*7A", out), 1);
  EXPECT_STREQ(out, "$GPGSV,1,1,02,05,0,0,38,07,0,*7A");
}

TEST_F(Nmea, SnapshotParsesOnlyAfterATakenGga) {
  char snap[gnss::kSnapshotSize] = {0};
  const std::string rmc = sentence("GPRMC,1,A,4807.038,N,01131.000,E,022.4,084.4,230394,,");
  memcpy(snap + 2 * 201, rmc.c_str(), rmc.size());
  EXPECT_EQ(check_gps_nmea_data(snap), 0);
  EXPECT_EQ(azimuthV, 0);
  memcpy(snap, kGga.c_str(), kGga.size());
  check_gps_nmea_data(snap);
  EXPECT_EQ(azimuthV, 84);
}

// ---- one fix, read whole ----------------------------------------------------------------------

// One second of the engine's output: the snapshot of the sentence slots and its GSV group.
struct Second {
  char snapshot[gnss::kSnapshotSize];
  std::vector<std::string> gsv;
  Second(const std::string& gga, const std::string& vtg, const std::string& rmc,
         const std::string& gsa, std::vector<std::string> group)
      : gsv(std::move(group)) {
    memset(snapshot, 0, sizeof snapshot);
    const std::string* slots[5] = {&gga, &vtg, &rmc, &gsa, &gsv.back()};
    for (int i = 0; i < 5; ++i) memcpy(snapshot + i * gnss::kSlotSize, slots[i]->c_str(), slots[i]->size());
  }
  // What the engine's callback and then the GNSS thread do with it.
  void deliver() const {
    for (const auto& s : gsv) dx410_get_all_gpgsv_data(s.c_str());
    check_gps_nmea_data(snapshot);
  }
};

// What a reader gets: the position record and the used satellites, or nothing.
struct Seen {
  int32_t fix = 0;
  iot_gps_info_t info;
  int32_t listed = 0;
  std::vector<uint8_t> sats;
  Seen() { memset(&info, 0, sizeof info); }
  static Seen position() {
    Seen s;
    s.fix = iot_get_gps_info(&s.info);
    return s;
  }
  static Seen satellites() {
    Seen s;
    uint8_t out[1 + 3 * gnss::kMaxSatellites] = {0};
    s.listed = iot_get_positioning_info(out);
    s.sats.assign(out + 1, out + 1 + out[0]);
    return s;
  }
  bool same_position(const Seen& o) const {
    return fix == o.fix && memcmp(&info, &o.info, sizeof info) == 0;
  }
};

TEST_F(Nmea, ReadersOnOtherThreadsTakeOneFixWhole) {
  // Two fixes that differ in every value the readers get: position, altitude, course, speed,
  // satellites used, their signal figure and the list of used satellites.
  const Second first(
      kGga, sentence("GPVTG,054.7,T,034.4,M,005.5,N,010.2,K"),
      sentence("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,,"),
      sentence("GPGSA,A,3,02,05,11,12,,,,,,,,,1.4,1.1,0.9"),
      {sentence("GPGSV,1,1,04,02,60,319,45,05,77,132,44,11,29,052,40,12,46,186,38")});
  const Second second(
      sentence("GPGGA,123520,3351.000,S,15112.600,W,1,06,1.1,-12.5,M,,,,"),
      sentence("GPVTG,054.7,T,034.4,M,005.5,N,031.0,K"),
      sentence("GPRMC,123520,A,3351.000,S,15112.600,W,022.4,271.0,230394,,"),
      sentence("BDGSA,A,3,07,09,13,,,,,,,,,,1.4,1.1,0.9"),
      {sentence("GPGSV,2,1,05,07,60,319,21,09,77,132,22,13,29,052,23,30,46,186,24"),
       sentence("GPGSV,2,2,05,31,10,100,25")});
  StdoutCapture quiet;  // every parse and read prints
  first.deliver();
  const Seen a = Seen::position(), a_sats = Seen::satellites();
  second.deliver();
  const Seen b = Seen::position(), b_sats = Seen::satellites();
  ASSERT_EQ(a.fix + b.fix + a_sats.listed + b_sats.listed, 4);
  EXPECT_EQ(a_sats.sats.size(), 12u);
  EXPECT_EQ(b_sats.sats.size(), 9u);
  ASSERT_NE(a.info.latitude, b.info.latitude);
  ASSERT_NE(a.info.longitude, b.info.longitude);
  ASSERT_NE(a.info.altitude, b.info.altitude);
  ASSERT_NE(a.info.azimuth, b.info.azimuth);
  ASSERT_NE(a.info.speed, b.info.speed);
  ASSERT_NE(a.info.satellites, b.info.satellites);
  ASSERT_NE(a.info.snr_sum, b.info.snr_sum);

  // The GNSS side alternates the two fixes while readers take them as fast as they can.
  constexpr int kSeconds = 4000;
  std::atomic<bool> done{false};
  std::atomic<int> mixed_positions{0}, mixed_lists{0}, reads{0};
  auto reader = [&](bool lists) {
    while (!done.load()) {
      if (lists) {
        const Seen s = Seen::satellites();
        if (!(s.listed == 1 && (s.sats == a_sats.sats || s.sats == b_sats.sats))) ++mixed_lists;
      } else {
        const Seen s = Seen::position();
        if (!s.same_position(a) && !s.same_position(b)) ++mixed_positions;
      }
      ++reads;
    }
  };
  std::thread r1(reader, false), r2(reader, false), r3(reader, true);
  for (int i = 0; i < kSeconds; ++i) (i % 2 ? first : second).deliver();
  while (reads.load() < 1000) std::this_thread::yield();  // readers that started late
  done = true;
  r1.join();
  r2.join();
  r3.join();
  quiet.str();
  EXPECT_EQ(mixed_positions.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_EQ(mixed_lists.load(), 0) << "of " << reads.load() << " reads";
}

// ---- the captures -----------------------------------------------------------------------------

struct Oracle {
  double lat, lon, alt;
};

// The independent decoder's position for each GGA sentence: its first report after the sentence
// (before the next GGA) that carries the sentence's time of day, a position and an altitude.
std::map<std::string, Oracle> oracle(const std::string& name) {
  std::ifstream in(nmeatest::capture_dir() + "/" + name + ".chk");
  std::map<std::string, Oracle> out;
  std::string line, gga, hms;
  const std::regex lat("\"lat\":(-?[0-9.]+)"), lon("\"lon\":(-?[0-9.]+)"),
      alt("\"altMSL\":(-?[0-9.]+)");
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.rfind("$GPGGA,", 0) == 0) {
      gga = line;
      hms = line.size() > 13 ? line.substr(7, 2) + ":" + line.substr(9, 2) + ":" +
                                   line.substr(11, 2)
                             : "";
      continue;
    }
    if (gga.empty() || line.rfind("{", 0) != 0 || line.find("\"TPV\"") == std::string::npos)
      continue;
    if (line.find("T" + hms) == std::string::npos && line.find("\"time\"") != std::string::npos)
      continue;
    std::smatch a, b, c;
    if (std::regex_search(line, a, lat) && std::regex_search(line, b, lon) &&
        std::regex_search(line, c, alt)) {
      out.emplace(gga, Oracle{std::stod(a[1]), std::stod(b[1]), std::stod(c[1])});
      gga.clear();
    }
  }
  return out;
}

TEST_F(Nmea, EveryCaptureAgreesWithTheIndependentDecoder) {
  // Where the box's rules differ on purpose: only the GP talker is parsed (the GN sentences of
  // nl2008u give no fix here); fix quality 0 and 2 or fewer satellites give no position; an empty
  // field shifts later fields (so a GGA with an empty field before the altitude is not compared).
  int compared_total = 0;
  for (const auto& name : nmeatest::capture_names()) {
    const auto lines = nmeatest::capture_lines(name);
    ASSERT_FALSE(lines.empty()) << name;
    const auto want = oracle(name);
    int compared = 0;
    for (const auto& l : lines) {
      char slot[201] = {0};
      memcpy(slot, l.c_str(), std::min<size_t>(l.size(), 200));
      if (l.rfind("$GPGGA", 0) != 0) continue;
      if (check_gps_gga(slot) != 1) continue;
      auto it = want.find(l);
      if (it == want.end()) continue;
      Fields f;
      ASSERT_EQ(f.read(l, 6), 1);
      if (std::string(f.f[3]).find(',') != std::string::npos) continue;
      const double lat = double(latitudeV) / 1e6 * (lat_pV == 'S' ? -1 : 1);
      const double lon = double(longitudeV) / 1e6 * (longi_pV == 'W' ? -1 : 1);
      EXPECT_NEAR(lat, it->second.lat, 1e-6) << name << ": " << l;
      EXPECT_NEAR(lon, it->second.lon, 1e-6) << name << ": " << l;
      EXPECT_EQ(altitudeV, int32_t(std::trunc(it->second.alt))) << name << ": " << l;
      ++compared;
    }
    if (name == "garmin15x.log" || name == "nd-1005.log" || name == "bt451.log" ||
        name == "st-teseo-liv3f.log") {
      EXPECT_GT(compared, 0) << name;
    }
    if (name == "nl2008u.log" || name == "skytraq.log" || name == "firefly-II.log") {
      EXPECT_EQ(compared, 0) << name;  // GN talker / no fix / broken GGA checksums
    }
    compared_total += compared;
  }
  EXPECT_GT(compared_total, 20);
}

TEST_F(Nmea, EveryCaptureRunsThroughEveryParserWithoutHarm) {
  // The cold-boot capture holds cut, spliced and NUL-filled sentences; none may do harm.
  for (const auto& name : nmeatest::capture_names()) {
    for (const auto& l : nmeatest::capture_lines(name)) {
      char slot[201] = {0};
      memcpy(slot, l.data(), std::min<size_t>(l.size(), 200));
      if (strstr(slot, "$GPGSV")) dx410_get_all_gpgsv_data(slot);
      check_gps_gga(slot);
      check_gps_rmc(slot);
      check_gps_vtg(slot);
      check_gps_gsa(slot);
      check_gps_gsv(slot);
      uint8_t info[97];
      iot_get_positioning_info(info);
      EXPECT_LE(iot_gpgsa.cnt, 32);
      EXPECT_LE(gps_snr_num, 396);
      EXPECT_LE(gpgsv_data.count, 32);
    }
  }
}

}  // namespace
