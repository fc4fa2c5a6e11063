// Modem facts over the AT channel against a scripted modem: network type, serial number, signal,
// SIM presence, the identity list file, and the parsers on their own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "cellular/cellular.h"
#include "platform/platform.h"
#include "scripted_modem.h"
#include "testroot.h"

namespace {

using Reply = ScriptedModem::Reply;

class ModemInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("IOT_TIME_SCALE", "20", 1);
    plat_reset_for_tests();
    init_lte_common();
  }
};

TEST_F(ModemInfo, NetworkTypeTable) {
  struct Case {
    std::string body;
    bool echo;
    int32_t want;
  };
  const std::vector<Case> cases = {
      {"+PSRAT: FDD LTE", true, 3},   {"+PSRAT:TDD LTE", true, 3},  {"+PSRAT: TD LTE", true, 3},
      {"+PSRAT: TDSCDMA", true, 3},   {"+PSRAT: HSPA+", true, 2},   {"+PSRAT: HSUPA", true, 2},
      {"+PSRAT: HSDPA", true, 2},     {"+PSRAT: WCDMA", true, 2},   {"+PSRAT: EDGE", true, 1},
      {"+PSRAT: GSM", true, 1},       {"+PSRAT: GPRS", true, 1},    {"+PSRAT: CDMA", true, 1},
      {"+PSRAT: CDMA&EVDO", true, 1}, {"+PSRAT: EHRPD", true, 1},   {"+PSRAT: EVDO", true, 1},
      {"+PSRAT:NONE", true, 0},       {"+PSRAT: 5G NR", true, 0},   {"", true, 0},
      // Without the echo nothing names PSRAT: not a network type reply at all.
      {"", false, -1},                {"+CSQ: 17,99", false, -1},
  };
  for (const Case& c : cases) {
    ScriptedModem modem([&](const std::string& cmd) {
      return ScriptedModem::ok(cmd, c.body, c.echo);
    });
    EXPECT_EQ(get_standard(), c.want) << c.body << (c.echo ? " (echo)" : " (no echo)");
    EXPECT_EQ(modem.commands(), std::vector<std::string>{"AT+PSRAT\r\n"});
    modem.stop();
  }
  ScriptedModem error([](const std::string& cmd) { return ScriptedModem::error(cmd); });
  EXPECT_EQ(get_standard(), 0);
}

TEST_F(ModemInfo, NetworkTypeCacheKeepsItsValueOnAnUnknownReply) {
  ScriptedModem modem([](const std::string& cmd) { return ScriptedModem::ok(cmd, "+PSRAT: WCDMA"); });
  EXPECT_EQ(get_network_standard(), 0);
  EXPECT_EQ(load_network_standard(), 1);
  EXPECT_EQ(get_network_standard(), 2);
  modem.set_script([](const std::string&) { return ScriptedModem::silent(); });
  EXPECT_EQ(load_network_standard(), 0);
  EXPECT_EQ(get_network_standard(), 2);
  modem.stop();
  EXPECT_EQ(load_network_standard(), 0);  // no port at all
  EXPECT_EQ(get_network_standard(), 2);
}

TEST_F(ModemInfo, SerialNumberReplies) {
  struct Case {
    const char* name;
    std::string body;
    int32_t want;
    size_t commands;
  };
  const std::string s31(31, 'S'), s32(32, 'S');
  const std::vector<Case> cases = {
      {"usual", "+LCTSN:\"LC10E2405110042\"", 15, 1},
      {"31 characters", "+LCTSN:\"" + s31 + "\"", 31, 1},
      {"closing quote too far", "+LCTSN:\"" + s32 + "\"", 0, 3},
      {"no closing quote", "+LCTSN:\"LC10E24", 0, 3},
      {"ends after the colon", "+LCTSN:", 0, 3},
      {"no serial line", "+CSQ: 17,99", 0, 3},
  };
  for (const Case& c : cases) {
    ScriptedModem modem([&](const std::string& cmd) { return ScriptedModem::ok(cmd, c.body); });
    char out[40];
    memset(out, 0, sizeof out);
    EXPECT_EQ(get_sn(out), c.want) << c.name;
    EXPECT_EQ(strlen(out), size_t(c.want)) << c.name;
    auto cmds = modem.commands();
    EXPECT_EQ(cmds.size(), c.commands) << c.name;
    for (const auto& cmd : cmds) EXPECT_EQ(cmd, "AT+LCTSN=0,5\r\n");
    modem.stop();
  }
}

TEST_F(ModemInfo, SignalQualityReplies) {
  struct Case {
    std::string body;
    int32_t want;
    uint8_t value;
  };
  const std::vector<Case> cases = {
      {"+CSQ: 31,99", 2, 31},
      {"+CSQ: 17", 1, 200},      // one number: nothing written
      {"+CSQ:x,1", 0, 200},
      {"+CSQ: 99999999999999,99", 2, 0xff},  // saturated, then the low byte
      {"", 0, 200},
  };
  for (const Case& c : cases) {
    ScriptedModem modem([&](const std::string& cmd) { return ScriptedModem::ok(cmd, c.body); });
    uint8_t q = 200;
    EXPECT_EQ(get_csq(&q, nullptr), c.want) << c.body;
    EXPECT_EQ(q, c.value) << c.body;
    EXPECT_EQ(modem.commands(), std::vector<std::string>{"AT+CSQ\r\n"});
    modem.stop();
  }
}

TEST_F(ModemInfo, SimCheck) {
  struct Case {
    Reply reply;
    int32_t want;
  };
  const std::string cmd = "AT+CPIN?\r\n";
  const std::vector<Case> cases = {
      {ScriptedModem::ok(cmd, "+CPIN: READY"), 1},
      {ScriptedModem::error(cmd, "+CME ERROR: SIM not inserted"), 0},
      {ScriptedModem::error(cmd, "+CME ERROR: SIM busy"), 0},
      {ScriptedModem::silent(), 0},
  };
  for (const Case& c : cases) {
    ScriptedModem modem([&](const std::string&) { return c.reply; });
    EXPECT_EQ(check_modem(), c.want);
    EXPECT_EQ(modem.commands(), std::vector<std::string>{cmd});
    modem.stop();
  }
  EXPECT_EQ(check_modem(), 0);  // no port
}

// The identity list: one line, four fields each closed by ';', the unavailable ones empty; the
// serial number is cached for the module record and the module variant.
TEST_F(ModemInfo, IdentityListAndModuleRecord) {
  testroot::write_file("/iot/conf/sn_list.txt", std::string(300, 'x'));
  ScriptedModem modem([](const std::string& cmd) {
    return ScriptedModem::ok(cmd, "+LCTSN:\"LC10E2405110042\"");
  });
  EXPECT_EQ(load_sn_info(), 1);
  EXPECT_EQ(testroot::read_file("/iot/conf/sn_list.txt"), ";LC10E2405110042;;;");
  uint8_t rec[36];
  memset(rec, 0xAA, sizeof rec);
  EXPECT_EQ(get_modem_info(rec), 15);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rec), 15), "LC10E2405110042");
  for (int i = 15; i < 35; i++) EXPECT_EQ(rec[i], 0) << i;
  EXPECT_EQ(rec[35], 0xAA) << "the record is 35 bytes";
  EXPECT_EQ(get_kvr220_version(), 1);

  modem.set_script([](const std::string& cmd) { return ScriptedModem::ok(cmd, "+LCTSN:\"LC10A77\""); });
  EXPECT_EQ(load_sn_info(), 1);
  EXPECT_EQ(get_kvr220_version(), 2);
  EXPECT_EQ(get_modem_info(rec), 7);

  // A serial of five characters or fewer is not taken; the cached one stays.
  modem.set_script([](const std::string& cmd) { return ScriptedModem::ok(cmd, "+LCTSN:\"AB\""); });
  EXPECT_EQ(load_sn_info(), 1);
  EXPECT_EQ(testroot::read_file("/iot/conf/sn_list.txt"), ";;;;");
  EXPECT_EQ(get_kvr220_version(), 2);
}

// The identity list is replaced whole, never rewritten in place: a reader that has the old file
// open keeps reading it whole, and a rewrite that cannot be finished leaves the old file as it was.
TEST_F(ModemInfo, IdentityListIsReplacedWhole) {
  const std::string old_text = "8986;OLDSERIAL42;861234;;";
  testroot::write_file("/iot/conf/sn_list.txt", old_text);
  ScriptedModem modem([](const std::string& cmd) {
    return ScriptedModem::ok(cmd, "+LCTSN:\"LC10E2405110042\"");
  });
  FILE* reader = fopen(testroot::host_path("/iot/conf/sn_list.txt").c_str(), "r");
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(load_sn_info(), 1);
  char seen[64] = {0};
  size_t n = fread(seen, 1, sizeof seen - 1, reader);
  fclose(reader);
  EXPECT_EQ(std::string(seen, n), old_text) << "the open file was rewritten in place";
  EXPECT_EQ(testroot::read_file("/iot/conf/sn_list.txt"), ";LC10E2405110042;;;");
  EXPECT_FALSE(testroot::exists("/iot/conf/sn_list.txt.tmp"));

  // The temporary file cannot be made (a folder is in its way): the old list stays whole.
  testroot::mkdirs("/iot/conf/sn_list.txt.tmp");
  modem.set_script([](const std::string& cmd) { return ScriptedModem::ok(cmd, "+LCTSN:\"LC10A77\""); });
  EXPECT_EQ(load_sn_info(), 0);
  EXPECT_EQ(testroot::read_file("/iot/conf/sn_list.txt"), ";LC10E2405110042;;;");
}

TEST(ModemInfoStart, ModuleVariantBeforeAnySerial) {
  EXPECT_EQ(get_kvr220_version(), 0);
  uint8_t rec[35];
  EXPECT_EQ(get_modem_info(rec), 0);
  EXPECT_EQ(get_modem_info(nullptr), 0);
  uint8_t q = 9;
  EXPECT_EQ(get_lte_csq(&q), &q);
  EXPECT_EQ(q, 0);
  EXPECT_EQ(get_lte_csq(nullptr), nullptr);
  EXPECT_EQ(get_network_standard(), 0);
  EXPECT_EQ(get_lte_iccid(), 0);  // no ICCID is available yet
}

TEST(ModemInfoHex, Char2Hex) {
  struct Case {
    char hi, lo;
    uint8_t want;
  };
  const Case cases[] = {{'0', '0', 0x00}, {'8', '9', 0x89}, {'a', 'F', 0xaf},
                        {'F', 'f', 0xff}, {'g', '1', 0x01}, {'1', 'z', 0x10},
                        {'\0', '\0', 0x00}};
  for (const Case& c : cases) EXPECT_EQ(char2hex(c.hi, c.lo), c.want) << c.hi << c.lo;
}

// The parsers on their own, for what the port cannot easily produce.
TEST(ModemInfoParse, SerialScanIsBoundedByTheText) {
  char out[32];
  memset(out, 0, sizeof out);
  EXPECT_EQ(iot_cellular::parse_sn_reply("+LCTSN:\"\"", out, 32, false), 0);
  EXPECT_EQ(iot_cellular::parse_sn_reply("+LCTSN:\"AB\"", out, 32, false), 2);
  EXPECT_EQ(iot_cellular::parse_sn_reply("x+LCTSN:", out, 32, false), 0);
  EXPECT_EQ(iot_cellular::parse_sn_reply("+LCTSN:\"ABCDEF\"", out, 4, false), 3);
  EXPECT_STREQ(out, "ABC");
  EXPECT_EQ(iot_cellular::parse_psrat_reply("ERROR +PSRAT: FDD LTE"), 0);
}

}  // namespace
