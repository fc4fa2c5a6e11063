// The modem NV check against a scripted modem with NV memory: the worker's sequence, the fixes and
// re-reads, the restart it asks for, the context list, the factory flags and the generic checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cellular/cellular.h"
#include "platform/platform.h"
#include "scripted_modem.h"
#include "testroot.h"
#include "config/config.h"

namespace {

using Reply = ScriptedModem::Reply;
using Commands = std::vector<std::string>;

const std::string kUe = "/nv/item_files/modem/mmode/ue_usage_setting";
const std::string kIms = "/nv/item_files/ims/IMS_enable";
const std::string kReadBurs = "at+nvburs=2\r\n";
const std::string kFixBurs = "at+nvburs=0\r\n";
const std::string kReadList = "at+cgdcont?\r\n";
const std::string kRead5596 = "at+nvrw=0,5596\r\n";
const std::string kRead850 = "at+nvrw=0,850\r\n";
const std::string kFix850 = "at+nvrw=1,850,\"0001\"\r\n";
const std::string kReadUe = "at+efsrw=0,0,\"" + kUe + "\"\r\n";
const std::string kReadIms = "at+efsrw=0,0,\"" + kIms + "\"\r\n";
const std::string kReset = "at+RESET\r\n";

// A module's NV memory behind the AT port, answering as the module does.
class NvModem {
 public:
  NvModem() {
    nv = {{"850", "0001"}, {"5596", "0000"}, {"50003", "1"}, {"50004", "1"}, {"50005", "1"}};
    efs = {{kUe, "01"}, {kIms, "00"}};
    contexts = {{1, 1}};
  }
  std::map<std::string, std::string> nv, efs;
  int nvburs = 0;
  std::vector<std::pair<int, int>> contexts;  // (number listed, number it really has)
  bool silent = false;
  bool echo = true;
  bool frozen = false;  // takes writes with OK but keeps its values
  // How the replies reach the box (the values stay as they are):
  size_t chunk = 0;          // in pieces of this many bytes
  std::string urc;           // with this unsolicited result code between the echo and the reply
  bool noise = false;        // with line noise before the echo and after every line
  bool drop_result = false;  // without their final result code

  Reply answer(const std::string& raw) {
    std::lock_guard<std::mutex> g(mu_);
    return shape(plain_answer(raw));
  }

  Reply shape(Reply r) const {
    if (r.chunks.empty()) return r;
    std::string head = echo ? r.chunks.front() : "";
    std::string body;
    for (size_t i = echo ? 1 : 0; i < r.chunks.size(); i++) body += r.chunks[i];
    if (drop_result && body.size() >= 4 && body.compare(body.size() - 4, 4, "OK\r\n") == 0)
      body.erase(body.size() - 4);
    if (noise) {
      std::string noisy;
      for (char ch : body) {
        noisy += ch;
        if (ch == '\n') noisy += "\xff";
      }
      body = noisy;
      head = "\xfe\x80" + head;
    }
    if (!urc.empty()) body = "\r\n" + urc + "\r\n" + body;
    Reply out;
    out.gap_ms = chunk ? 1 : r.gap_ms;
    if (!head.empty()) out.chunks.push_back(head);
    size_t piece = chunk ? chunk : body.size();
    for (size_t i = 0; i < body.size(); i += piece) out.chunks.push_back(body.substr(i, piece));
    return out;
  }

  Reply plain_answer(const std::string& raw) {
    if (silent) return ScriptedModem::silent();
    std::string cmd = raw.substr(0, raw.find_first_of("\r\n"));
    std::string low = cmd;
    std::transform(low.begin(), low.end(), low.begin(), ::tolower);
    auto ok = [&](const std::string& body) { return ScriptedModem::ok(raw, body, echo); };
    auto err = [&] {
      Reply r = ScriptedModem::error(raw);
      if (!echo) r.chunks.erase(r.chunks.begin());
      return r;
    };
    auto quoted = [](const std::string& s, size_t from) {
      size_t a = s.find('"', from), b = s.find('"', a + 1);
      return s.substr(a + 1, b - a - 1);
    };
    if (low.rfind("at+nvrw=0,", 0) == 0) {
      auto it = nv.find(cmd.substr(10));
      return it == nv.end() ? err() : ok("+NVRW:\"" + it->second + "\"");
    }
    if (low.rfind("at+nvrw=1,", 0) == 0) {
      std::string item = cmd.substr(10, cmd.find(',', 10) - 10);
      if (!frozen) nv[item] = quoted(cmd, 10);
      return ok("");
    }
    if (low.rfind("at+efsrw=0,0,", 0) == 0) {
      auto it = efs.find(quoted(cmd, 0));
      return it == efs.end() ? err() : ok("+EFSRW:" + it->second);
    }
    if (low.rfind("at+efsrw=1,0,", 0) == 0) {
      std::string path = quoted(cmd, 0);
      size_t second = cmd.find('"', cmd.find('"', cmd.find('"') + 1) + 1);
      if (!frozen) efs[path] = quoted(cmd, second);
      return ok("");
    }
    if (low == "at+nvburs=2") return ok("nvburs: " + std::to_string(nvburs));
    if (low == "at+nvburs=0") {
      if (!frozen) nvburs = 0;
      return ok("nvburs: " + std::to_string(nvburs));
    }
    if (low == "at+cgdcont?") {
      std::string body;
      for (auto& c : contexts) {
        if (!body.empty()) body += "\r\n";
        body += "+CGDCONT: " + std::to_string(c.first) + ",\"IP\",\"cmnet\",\"0.0.0.0\",0,0";
      }
      return ok(body);
    }
    if (low.rfind("at+cgdcont=", 0) == 0) {
      int n = atoi(cmd.c_str() + 11);
      contexts.erase(std::remove_if(contexts.begin(), contexts.end(),
                                    [n](const std::pair<int, int>& c) { return c.second == n; }),
                     contexts.end());
      return ok("");
    }
    if (low == "at+reset") return ok("");
    return err();
  }
  // Changes the memory or the module's behaviour; the modem thread may be answering meanwhile.
  void set(const std::function<void(NvModem&)>& change) {
    std::lock_guard<std::mutex> g(mu_);
    change(*this);
  }
  std::string nv_value(const std::string& item) {
    std::lock_guard<std::mutex> g(mu_);
    return nv[item];
  }

 private:
  std::mutex mu_;
};

class NvCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    set_scale("10");  // 200 ms of silence: a scripted reply on a loaded machine comes within it
    testroot::mkdirs("/iot/conf");
    testroot::mkdirs("/run");
    init_lte_common();
    modem_.reset(new ScriptedModem([this](const std::string& cmd) { return nv_.answer(cmd); }));
  }
  void TearDown() override { modem_.reset(); }

  static void set_scale(const char* scale) {
    testroot::set_time_scale(scale);
    plat_set_refuse_reboot(true);  // a restart shows as the modem reset reaching the modem
  }

  // Waits until the modem has received a command for which done() holds, or seconds passed.
  bool wait_for(const std::function<bool(const Commands&)>& done, double seconds = 20) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (done(modem_->commands())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  static bool has(const Commands& c, const std::string& cmd) {
    return std::find(c.begin(), c.end(), cmd) != c.end();
  }
  static size_t count(const Commands& c, const std::string& cmd) {
    return size_t(std::count(c.begin(), c.end(), cmd));
  }
  // Runs the worker until the modem has received the command the scenario ends with (or a
  // reset), then gives a restart it asked for time to come (5 s scaled by 50). Console output.
  std::string run_worker(const std::string& last, size_t times = 1) {
    StdoutCapture out;
    EXPECT_EQ(check_default_nv(), 1);
    EXPECT_TRUE(wait_for([&](const Commands& c) { return count(c, last) >= times || has(c, kReset); }))
        << "the worker did not get to " << last;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return out.str();
  }

  NvModem nv_;
  std::unique_ptr<ScriptedModem> modem_;
};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(NvCheck, AllInOrderPrintsSuccessAndDoesNotRestart) {
  std::string out = run_worker(kReadIms);
  EXPECT_EQ(modem_->commands(),
            (Commands{kReadBurs, kReadList, kRead5596, kRead850, kReadUe, kReadIms}));
  EXPECT_TRUE(contains(out, "check  NV success, don't need reboot system.")) << out;
  EXPECT_TRUE(contains(out, " re check_nvburs ok.")) << out;
  EXPECT_TRUE(contains(out, " re check_cgdcont ok.")) << out;
  EXPECT_TRUE(contains(out, "check_ps PSOnly ok .")) << out;
  EXPECT_FALSE(contains(out, "set NV reboot system.")) << out;
}

TEST_F(NvCheck, ServiceDomainIsRewrittenAndTheBoxRestarts) {
  nv_.set([](NvModem& m) { m.nv["850"] = "0002"; });
  std::string out = run_worker(kReset);
  // The check runs again after its fix and finds the value in order.
  EXPECT_EQ(modem_->commands(), (Commands{kReadBurs, kReadList, kRead5596, kRead850, kFix850,
                                          kRead850, kRead850, kReadUe, kReadIms, kReset}));
  EXPECT_EQ(nv_.nv_value("850"), "0001");
  EXPECT_TRUE(contains(out, "set NV 850 [")) << out;
  EXPECT_TRUE(contains(out, "set NV reboot system.")) << out;
  EXPECT_TRUE(contains(out, "......at+RESET........")) << out;

  // The next start finds everything in order and does not restart.
  modem_->clear_commands();
  std::string again = run_worker(kReadIms);
  EXPECT_EQ(modem_->commands(),
            (Commands{kReadBurs, kReadList, kRead5596, kRead850, kReadUe, kReadIms}));
  EXPECT_TRUE(contains(again, "check  NV success, don't need reboot system.")) << again;
}

TEST_F(NvCheck, SwitchedOffReadsOnlyBackupStateContextsAndGpsItem) {
  testroot::write_file("/iot/conf/iot.ini", "[IotCfg]\nchecknv=0\n");
  ASSERT_EQ(init_iotconfig(), 1);
  nv_.set([](NvModem& m) { m.nv["850"] = "0002"; });  // would need a fix, but is not looked at
  std::string out = run_worker(kRead5596);
  EXPECT_EQ(modem_->commands(), (Commands{kReadBurs, kReadList, kRead5596}));
  EXPECT_TRUE(contains(out, "check NV Flag zero, don't need check NV.")) << out;
  EXPECT_EQ(nv_.nv_value("850"), "0002");
}

TEST_F(NvCheck, SilentModemFailsEveryReadAndDoesNotRestart) {
  nv_.set([](NvModem& m) { m.silent = true; });
  std::string out = run_worker(kReadIms, 4);
  Commands c = modem_->commands();
  EXPECT_EQ(count(c, kReadBurs), 4u);
  EXPECT_EQ(count(c, kReadList), 4u);  // no result code: the list counts as unread
  EXPECT_EQ(count(c, kRead5596), 1u);
  EXPECT_EQ(count(c, kRead850), 4u);
  EXPECT_EQ(count(c, kReadUe), 4u);
  EXPECT_EQ(count(c, kReadIms), 4u);
  EXPECT_EQ(c.size(), 21u);
  EXPECT_FALSE(has(c, kReset));
  EXPECT_TRUE(contains(out, "check_cgdcont no result code, unread")) << out;
  EXPECT_FALSE(contains(out, "set NV reboot system.")) << out;
}

// A context listed twice that deleting the next context does not mend: the box would restart at
// every start for ever, so it does not restart for it.
TEST_F(NvCheck, ContextListedTwiceThatCannotBeMendedCausesNoRestart) {
  nv_.set([](NvModem& m) { m.contexts = {{1, 1}, {1, 1}}; });
  std::string out = run_worker(kReadIms);
  EXPECT_EQ(modem_->commands(), (Commands{kReadBurs, kReadList, "at+cgdcont=2\r\n", kReadList,
                                          kRead5596, kRead850, kReadUe, kReadIms}));
  EXPECT_TRUE(contains(out, "check_cgdcont ----check failed,call [at+cgdcont=2")) << out;
  EXPECT_TRUE(contains(out, "still listed twice")) << out;
  EXPECT_TRUE(contains(out, "check  NV success, don't need reboot system.")) << out;
}

// When the deletion did change the list, the box restarts so that the modem takes it up.
TEST_F(NvCheck, ContextListMendedByTheDeletionRestarts) {
  // Context 2 reported under the number 1.
  nv_.set([](NvModem& m) { m.contexts = {{1, 1}, {1, 2}}; });
  run_worker(kReset);
  EXPECT_EQ(modem_->commands(),
            (Commands{kReadBurs, kReadList, "at+cgdcont=2\r\n", kReadList, kReset}));
}

TEST_F(NvCheck, BackupStateThatStaysWrongIsTriedFourTimes) {
  nv_.set([](NvModem& m) {
    m.nvburs = 1;
    m.frozen = true;
  });
  run_worker(kReadIms);
  Commands c = modem_->commands();
  ASSERT_GE(c.size(), 8u);
  EXPECT_EQ(Commands(c.begin(), c.begin() + 8),
            (Commands{kReadBurs, kFixBurs, kReadBurs, kFixBurs, kReadBurs, kFixBurs, kReadBurs,
                      kFixBurs}));
  EXPECT_FALSE(has(c, kReset));  // the backup state alone never restarts the box
}

// However the replies reach the box (in pieces, with line noise, with unsolicited result codes
// inside), items in order are found in order: nothing is rewritten and the box does not restart.
TEST_F(NvCheck, RepliesInPiecesWithNoiseOrUrcsFindAllInOrder) {
  set_scale("10");  // 2 s of silence become 200 ms: the pieces come well within it
  struct Case {
    const char* name;
    std::function<void(NvModem&)> shape;
  };
  const std::vector<Case> cases = {
      {"one byte at a time", [](NvModem& m) { m.chunk = 1; }},
      {"pieces and line noise", [](NvModem& m) { m.chunk = 3, m.noise = true; }},
      {"a URC inside every reply", [](NvModem& m) { m.urc = "+CREG: 1"; }},
      {"a URC in pieces", [](NvModem& m) { m.urc = "+QIND: \"csq\",20", m.chunk = 5; }},
  };
  for (const Case& c : cases) {
    nv_.set([&c](NvModem& m) {
      m.chunk = 0, m.noise = false, m.urc.clear();
      c.shape(m);
    });
    modem_->clear_commands();
    std::string out = run_worker(kReadIms);
    Commands cmds = modem_->commands();
    EXPECT_EQ(cmds, (Commands{kReadBurs, kReadList, kRead5596, kRead850, kReadUe, kReadIms}))
        << c.name;
    EXPECT_FALSE(has(cmds, kReset)) << c.name;
    EXPECT_TRUE(contains(out, "check  NV success, don't need reboot system.")) << c.name << out;
    EXPECT_FALSE(contains(out, "set NV")) << c.name << out;
  }
}

// A reply that never gets its final result code is unread: no fix is sent for it.
TEST_F(NvCheck, ReplyWithoutResultCodeIsUnreadAndNotFixed) {
  nv_.set([](NvModem& m) {
    m.nv["850"] = "0002";  // would need a fix if it were read
    m.drop_result = true;
  });
  StdoutCapture out;
  EXPECT_EQ(check_ps(), 0);
  EXPECT_EQ(check_nvburs(), 0);
  EXPECT_EQ(modem_->commands(), (Commands{kRead850, kReadBurs}));
  EXPECT_TRUE(contains(out.str(), "check_ps no result code, unread")) << out.str();
  EXPECT_EQ(nv_.nv_value("850"), "0002");
}

// A modem that never takes a fix: three restarts in a row, then the box logs it and stays up until
// the next power-on; a check that finds all in order ends the row.
TEST_F(NvCheck, FixNeverTakenRestartsThreeTimesInARowThenNoMore) {
  set_scale("20");  // five starts, four with the restart's delay
  nv_.set([](NvModem& m) {
    m.nv["850"] = "0002";
    m.frozen = true;
  });
  // A start that is to restart waits for the restart itself: it comes from a thread of its own
  // after a delay, which a loaded machine stretches.
  auto start = [&](bool restarts) {
    modem_->clear_commands();
    std::string out = run_worker(restarts ? kReset : kReadIms);
    return std::make_pair(has(modem_->commands(), kReset), out);
  };
  for (int boot = 1; boot <= 3; boot++) {
    EXPECT_TRUE(start(true).first) << "start " << boot;
    EXPECT_EQ(testroot::read_file("/iot/conf/nv_restarts"), std::to_string(boot) + "\n");
  }
  auto fourth = start(false);
  EXPECT_FALSE(fourth.first);
  EXPECT_TRUE(contains(fourth.second, "NV check restarted the box 3 times in a row, no restart until power-on.")) << fourth.second;
  EXPECT_TRUE(has(modem_->commands(), kFix850)) << "the fix is still tried";
  EXPECT_EQ(testroot::read_file("/iot/conf/nv_restarts"), "3\n");

  // A power-on (the marker under /run is gone) begins a new row.
  ASSERT_EQ(unlink(testroot::host_path("/run/nv_check.on").c_str()), 0);
  EXPECT_TRUE(start(true).first);
  EXPECT_EQ(testroot::read_file("/iot/conf/nv_restarts"), "1\n");

  // The modem takes the fix again: the check after the restart finds all in order.
  nv_.set([](NvModem& m) { m.frozen = false; });
  EXPECT_TRUE(start(true).first);  // fixed now, and restarted for it
  EXPECT_FALSE(start(false).first);
  EXPECT_FALSE(testroot::exists("/iot/conf/nv_restarts"));
}

// ---- single checks, called directly -------------------------------------------------------

TEST_F(NvCheck, UnconfirmedFixIsTriedThreeTimesAndStillCounts) {
  nv_.set([](NvModem& m) {
    m.nv["850"] = "0002";
    m.frozen = true;
  });
  StdoutCapture out;
  EXPECT_EQ(check_ps(), 1);
  std::string text = out.str();
  EXPECT_EQ(modem_->commands(),
            (Commands{kRead850, kFix850, kRead850, kFix850, kRead850, kFix850, kRead850}));
  EXPECT_TRUE(contains(text, "check_ps reset PSOnly 1 .")) << text;
  EXPECT_TRUE(contains(text, "check_ps reset PSOnly 3 .")) << text;
  EXPECT_TRUE(contains(text, "set NV 850 \n")) << text;
}

TEST_F(NvCheck, GpsItemGivesTwoAfterItsFix) {
  nv_.set([](NvModem& m) { m.nv["5596"] = "0001"; });
  EXPECT_EQ(check_gps_ldm(), 2);
  EXPECT_EQ(modem_->commands(),
            (Commands{kRead5596, "at+nvrw=1,5596,\"0000\"\r\n", kRead5596}));
  EXPECT_EQ(nv_.nv_value("5596"), "0000");
}

TEST_F(NvCheck, ValuesOfUnexpectedLength) {
  struct Case {
    const char* name;
    std::string value;
    bool echo;
    int32_t want;
  };
  const std::vector<Case> cases = {
      {"longer, beginning with the value", "00010000", true, 2},
      {"one digit", "1", true, 1},
      {"empty", "", true, 1},
      {"longer than the reply buffer", std::string(700, '7'), true, 1},
      {"reply too short to carry a value", "0001", false, 0},
  };
  for (const Case& c : cases) {
    nv_.set([&c](NvModem& m) {
      m.nv["850"] = c.value;
      m.echo = c.echo;
      m.frozen = true;
      if (!c.echo) m.nv.erase("850");  // without echo: "\r\nERROR\r\n" is all there is
    });
    EXPECT_EQ(check_ps(), c.want) << c.name;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

TEST_F(NvCheck, EfsItemsAndVariants) {
  nv_.set([](NvModem& m) { m.efs[kIms] = "01"; });
  EXPECT_EQ(disable_ims(), 1);
  EXPECT_EQ(modem_->commands(),
            (Commands{kReadIms, "at+efsrw=1,0,\"" + kIms + "\",\"00\"\r\n", kReadIms}));
  EXPECT_EQ(check_data_qos(), 2);
  EXPECT_EQ(enable_ims(), 1);
  EXPECT_EQ(enable_data_qos(), 1);
  EXPECT_EQ(enable_ps(), 1);
  EXPECT_EQ(nv_.nv_value("850"), "0002");
  EXPECT_EQ(enable_ps(), 2);
}

TEST_F(NvCheck, FactoryFlags) {
  struct Case {
    const char* item;
    std::string value;  // "-" for an item the modem does not know
    int32_t (*read)(void);
    int32_t want;
    size_t reads;
  };
  const std::vector<Case> cases = {
      {"50003", "1", check_lte_calibration, 1, 1}, {"50003", "F", check_lte_calibration, 1, 1},
      {"50003", "0", check_lte_calibration, 0, 1}, {"50003", "7", check_lte_calibration, 0, 3},
      {"50003", "-", check_lte_calibration, 0, 3}, {"50004", "1", check_PCBA_test1, 1, 1},
      {"50004", "0", check_PCBA_test1, 0, 1},      {"50005", "1", check_PCBA_test2, 1, 1},
      {"50005", "-", check_PCBA_test2, 0, 3},
  };
  for (const Case& c : cases) {
    nv_.set([&c](NvModem& m) {
      if (c.value == "-")
        m.nv.erase(c.item);
      else
        m.nv[c.item] = c.value;
    });
    modem_->clear_commands();
    EXPECT_EQ(c.read(), c.want) << c.item << "=" << c.value;
    // An unsolicited result code between the echo and the reply does not move the flag.
    const char* urc = (&c - cases.data()) % 2 ? "RING" : "+CREG: 1";
    nv_.set([urc](NvModem& m) { m.urc = urc; });
    EXPECT_EQ(c.read(), c.want) << c.item << "=" << c.value << " with " << nv_.urc;
    nv_.set([](NvModem& m) { m.urc.clear(); });
    modem_->clear_commands();
    EXPECT_EQ(c.read(), c.want) << c.item << "=" << c.value;
    EXPECT_EQ(modem_->commands(),
              Commands(c.reads, "at+nvrw=0," + std::string(c.item) + "\r\n"))
        << c.item << "=" << c.value;
  }
}

TEST_F(NvCheck, GenericChecks) {
  nv_.set([](NvModem& m) { m.nv["6828"] = "0"; });
  EXPECT_EQ(check_nv_common("6828", "1"), 1);
  EXPECT_EQ(modem_->commands(),
            (Commands{"at+nvrw=0,6828\r\n", "at+nvrw=1,6828,\"1\"\r\n", "at+nvrw=0,6828\r\n"}));
  EXPECT_EQ(nv_.nv_value("6828"), "1");
  EXPECT_EQ(check_nv_common("6828", "1"), 2);
  EXPECT_EQ(check_efs_common(kUe.c_str(), "01"), 2);
  EXPECT_EQ(check_efs_common(kUe.c_str(), "00"), 1);

  // Nothing a caller passes can end the command line early or add another command.
  modem_->clear_commands();
  const std::pair<const char*, const char*> refused_nv[] = {
      {"850\r\nat+RESET", "0001"}, {"850", "00\"01"}, {"850", "1\r\nAT+CFUN=0"},
      {"", "1"}, {"85a", "1"}, {nullptr, "1"}, {"850", nullptr}};
  for (const auto& r : refused_nv) EXPECT_EQ(check_nv_common(r.first, r.second), 0);
  EXPECT_EQ(check_efs_common("/nv/x\",\"1\"\r\nat+RESET", "1"), 0);
  EXPECT_EQ(check_efs_common("nv/relative", "1"), 0);
  EXPECT_TRUE(modem_->commands().empty());
}

}  // namespace
