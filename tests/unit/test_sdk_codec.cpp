// The platform SDK's conversions: ICCID and IMSI nibbles, PLMN digits, RSRP rounding, the PSRAT
// table, the operator-lock command, the event table, the address record and the range checks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kx_nw.h"
#include "kx_sim.h"
#include "kx_wwan.h"

namespace {

// Each byte gives its low half first, so 0x98 becomes "89" and 0x68 becomes "86". A whole 0xFF
// byte ends the text, while a single F half is kept as a letter, as in 0xF8 giving "8F". The
// return value is the text length, and an empty file gives 0 rather than an error.
TEST(SdkCodec, IccidNibblesLowFirstUntilFF) {
  struct Case {
    std::vector<uint8_t> file;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{0x98, 0x68, 0x00, 0x21, 0x43, 0x65, 0x87, 0x09, 0x21, 0x43}, "89860012345678901234"},
      // A 19-digit ICCID: the last byte 0xF8 gives 8 then F.
      {{0x98, 0x68, 0x00, 0x21, 0x43, 0x65, 0x87, 0x09, 0x21, 0xF8}, "8986001234567890128F"},
      {{0x98, 0x68, 0xFF, 0x21}, "8986"},
      {{0xAB}, "BA"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    char out[32];
    EXPECT_EQ(kx_sdk::iccid_from_file(c.file.data(), static_cast<uint32_t>(c.file.size()), out,
                                      sizeof out),
              static_cast<int32_t>(c.want.size()));
    EXPECT_EQ(std::string(out), c.want);
  }
  // Too long for the buffer: refused, nothing half-written.
  std::vector<uint8_t> big(40, 0x11);
  // Forty bytes would need 80 characters and a terminator. The buffer starts as "x" so that the
  // empty string found afterwards is known to have been written by the refusal.
  char out[32] = "x";
  EXPECT_EQ(kx_sdk::iccid_from_file(big.data(), static_cast<uint32_t>(big.size()), out, sizeof out), -1);
  EXPECT_EQ(out[0], 0);
}

// The second byte holds one digit only: 0x49 gives 4 from its high half, and the 9 is dropped. The
// bytes after it give two digits each, low half first, so 0x06 adds 6 and 0 and the text begins
// 460.
TEST(SdkCodec, ImsiFromHighNibbleOfSecondByte) {
  // 15 digits 460001234567890: length, 4 beside the parity, then pairs low first.
  const uint8_t file[] = {0x08, 0x49, 0x06, 0x00, 0x21, 0x43, 0x65, 0x87, 0x09};
  char out[20];
  EXPECT_EQ(kx_sdk::imsi_from_file(file, sizeof file, out, sizeof out), 15);
  EXPECT_STREQ(out, "460001234567890");
  // The F in the high half of 0xF3 ends the text after the 3, giving six digits. The length byte
  // still says 8 while six bytes are passed, so the result does not follow it.
  const uint8_t even[] = {0x08, 0x41, 0x06, 0x11, 0xF3, 0xFF};  // 46011 3 and a filler
  EXPECT_EQ(kx_sdk::imsi_from_file(even, sizeof even, out, sizeof out), 6);
  EXPECT_STREQ(out, "460113");
  // A lone length byte holds no digit, which is an error and not an empty IMSI.
  EXPECT_EQ(kx_sdk::imsi_from_file(file, 1, out, sizeof out), -1);
  // Fifteen digits and a terminator need 16 bytes. The buffer still held "460113", so the empty
  // string below shows that the refusal clears it.
  EXPECT_EQ(kx_sdk::imsi_from_file(file, sizeof file, out, 8), -1);  // does not fit
  EXPECT_EQ(out[0], 0);
}

// Read low half first, the six halves are three MCC digits and then the MNC. 0x13 0x00 0x41 reads
// 3 1 0 0 1 4, so "310" and "014". A two-digit MNC leaves one half as F, which is skipped both in
// the middle byte and at the end. A half such as A is no digit and makes the conversion fail.
TEST(SdkCodec, PlmnDigitsSkipTheFiller) {
  struct Case {
    uint8_t plmn[3];
    const char* mcc;
    const char* mnc;
    bool ok;
  };
  const Case cases[] = {
      {{0x64, 0xF0, 0x11}, "460", "11", true},
      {{0x64, 0x00, 0xF0}, "460", "00", true},
      {{0x13, 0x00, 0x41}, "310", "014", true},
      {{0x64, 0xF0, 0x1A}, "", "", false},
  };
  for (const auto& c : cases) {
    // Room for three digits and the terminator.
    char mcc[4], mnc[4];
    EXPECT_EQ(kx_sdk::plmn_to_text(c.plmn, mcc, mnc), c.ok);
    // After a failure the two texts are not looked at, so nothing is promised about their content.
    if (c.ok) {
      EXPECT_STREQ(mcc, c.mcc);
      EXPECT_STREQ(mnc, c.mnc);
    }
  }
}

// Halves round away from zero: -105.5 becomes -106 and -0.5 becomes -1. Plain integer division
// cuts toward zero and would turn -1055 into -105 and -1049 into -104, so these pairs catch its
// use.
TEST(SdkCodec, RsrpTenthsRoundedToWholeDbm) {
  const std::pair<int16_t, int32_t> cases[] = {
      {-1055, -106}, {-1054, -105}, {-1050, -105}, {-1049, -105},
      {-1000, -100}, {-1009, -101}, {-5, -1},      {0, 0}};
  for (const auto& c : cases) EXPECT_EQ(kx_sdk::rsrp_whole_dbm(c.first), c.second) << c.first;
}

// The reply text goes through two steps, first to a table index and then to a radio technology
// number. Only the final number is checked, so the index values may change as long as both
// functions agree. Several names share a number, and an error reply or an unlisted name ends at 0,
// the same as NONE.
TEST(SdkCodec, PsratTableAndRadioTechnology) {
  const std::pair<const char*, int32_t> cases[] = {
      {"+PSRAT: TDD LTE\r\nOK", 7}, {"+PSRAT: FDD LTE\r\nOK", 7}, {"+PSRAT: GSM\r\nOK", 1},
      {"+PSRAT: EDGE\r\nOK", 3},    {"+PSRAT: WCDMA\r\nOK", 2},   {"+PSRAT: HSDPA\r\nOK", 4},
      {"+PSRAT: HSUPA\r\nOK", 5},   {"+PSRAT: HSPA+\r\nOK", 6},   {"+PSRAT: TDSCDMA\r\nOK", 2},
      {"+PSRAT: EHRPD\r\nOK", 2},   {"+PSRAT:NONE\r\nOK", 0},     {"ERROR", 0},
      {"+PSRAT: 5G\r\nOK", 0}};
  for (const auto& c : cases)
    EXPECT_EQ(kx_sdk::psrat_radio_tech(kx_sdk::psrat_index(c.first)), c.second) << c.first;
}

TEST(SdkCodec, OperatorLockTakesOnlyMccMncDigits) {
  char cmd[128];
  const char* two[] = {"46000", "46002"};
  // Three outcomes are told apart by the return value: positive when a command was built, 0 for
  // the single empty entry below, and -1 for a refused list.
  ASSERT_GT(kx_sdk::operator_lock_command(2, two, cmd, sizeof cmd), 0);
  EXPECT_STREQ(cmd, "AT+SIMLOCKCFG=1,\"46000,46002\"");
  const char* empty[] = {""};
  EXPECT_EQ(kx_sdk::operator_lock_command(1, empty, cmd, sizeof cmd), 0);
  // Four digits are too few and seven too many. The quote, the semicolon and the line break matter
  // most: the entries are placed between quotes in an AT command, where such characters could end
  // the argument or begin another command.
  for (const char* bad : {"4600", "4600012", "46000\"", "460;0", "46000\r\nAT+CFUN=0", "abcde"}) {
    const char* one[] = {bad};
    EXPECT_EQ(kx_sdk::operator_lock_command(1, one, cmd, sizeof cmd), -1) << bad;
  }
  EXPECT_EQ(kx_sdk::operator_lock_command(0, two, cmd, sizeof cmd), -1);
  // The count 11 is passed with an array of two, so the count has to be refused before the entries
  // are read.
  EXPECT_EQ(kx_sdk::operator_lock_command(11, two, cmd, sizeof cmd), -1);
}

// Numbers without a name, whether gaps such as 9, past the end or negative, give a null pointer,
// so a caller must check it before printing.
TEST(SdkCodec, EventTableNamesAndGaps) {
  EXPECT_STREQ(kx_sdk::dsi_event_name(1), "DSI_EVT_NET_IS_CONN");
  EXPECT_STREQ(kx_sdk::dsi_event_name(13), "DSI_NET_TMGI_LIST_CHANGED");
  EXPECT_STREQ(kx_sdk::dsi_event_name(17), "DSI_NET_HANDOFF");
  EXPECT_EQ(kx_sdk::dsi_event_name(9), nullptr);
  EXPECT_EQ(kx_sdk::dsi_event_name(20), nullptr);
  EXPECT_EQ(kx_sdk::dsi_event_name(-1), nullptr);
}

// Family 10 is IPv6 and 2 is IPv4 on Linux. The IPv6 set comes first in the array while the IPv4
// half comes first in the record, so filing by position instead of by family would fail.
TEST(SdkCodec, AddressSetsFiledByFamily) {
  dsi_addr_info_t sets[2];
  memset(sets, 0, sizeof sets);
  sets[0].iface_addr_s.addr.family = 10;
  sets[0].iface_addr_s.addr.data[6] = 0x20;
  sets[1].iface_addr_s.addr.family = 2;
  sets[1].iface_addr_s.addr.data[6] = 10;
  sets[1].dnsp_addr_s.addr.data[6] = 127;
  kx_wwan_addr_info_t info;
  memset(&info, 0, sizeof info);
  EXPECT_EQ(kx_sdk::file_addresses(sets, 2, &info), 2);
  EXPECT_EQ(info.v4.valid, 1);
  EXPECT_EQ(info.v6.valid, 1);
  // Reads the record as raw bytes to pin its layout, not just its field names. Addresses begin 4
  // bytes into a half, the name server lies 256 bytes further on, and the IPv6 half starts at 516.
  // Index 6 of the data appears at byte 8 of its address.
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(&info);
  EXPECT_EQ(raw[4 + 8], 10);                 // IPv4 interface address bytes at the ninth byte
  EXPECT_EQ(raw[4 + 256 + 8], 127);          // primary name server
  EXPECT_EQ(raw[516 + 4 + 8], 0x20);         // IPv6 half
  // A family the record does not expect is skipped: state intact.
  memset(&info, 0, sizeof info);
  sets[0].iface_addr_s.addr.family = 1;
  EXPECT_EQ(kx_sdk::file_addresses(sets, 1, &info), 0);
  EXPECT_EQ(info.v4.valid, 0);
  EXPECT_EQ(info.v6.valid, 0);
}

// These checks count on the SDK not having been initialised in this process; the profile and PIN
// calls are refused without any modem.
TEST(SdkCodec, ProfileRangeAndPinLengthRefusedFirst) {
  // Profile numbers outside 1 to 8 are refused before anything is touched.
  for (int32_t p : {0, 9, -1}) {
    EXPECT_EQ(KX_WWAN_StartDataCall(p), -1);
    // The 42 shows whether the state was written: a refused profile leaves it alone, while profile
    // 1 is valid even before initialisation and reads back as 0.
    int32_t st = 42;
    EXPECT_EQ(KX_WWAN_GetDataState(p, &st), -1);
    EXPECT_EQ(st, 42);
  }
  // Not initialised.
  EXPECT_EQ(KX_WWAN_StartDataCall(1), -1);
  int32_t st = 42;
  EXPECT_EQ(KX_WWAN_GetDataState(1, &st), 0);
  EXPECT_EQ(st, 0);
  // PIN texts: three digits too short, nine too long.
  EXPECT_EQ(KX_SIM_VerifyPIN("123"), -1);
  EXPECT_EQ(KX_SIM_VerifyPIN("123456789"), -1);
  // The old PIN is long enough here, so the refusal comes from the two-digit new one.
  EXPECT_EQ(KX_SIM_ChangePIN("1234", "12"), -1);
  EXPECT_EQ(KX_SIM_VerifyPIN(nullptr), -1);
}

// The callback is given a handle that belongs to no data call, then null handles with other event
// numbers. It must return without a crash, and profile 1 must still read as state 0.
TEST(SdkCodec, DsiEventForUnknownSlotChangesNothing) {
  int32_t stranger = 0;
  kx_dsi_net_ev_cb(&stranger, &stranger, 1, nullptr);
  kx_dsi_net_ev_cb(nullptr, nullptr, 6, nullptr);
  kx_dsi_net_ev_cb(nullptr, nullptr, 99, nullptr);
  int32_t st = 42;
  EXPECT_EQ(KX_WWAN_GetDataState(1, &st), 0);
  EXPECT_EQ(st, 0);
}

}  // namespace
