// The settings file in INI form: line rules, lookups, updates, load failures, and the safety of
// the rewrite (atomic replacement, mode 0600, no torn file seen by a reader, lookups that do not
// wait for the disk) and the last good copy that replaces a damaged file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "config/config.h"
#include "iot_api.h"
#include "testroot.h"

// This test process's own fsync: a gate that a test can close to hold a settings rewrite inside
// its flush, as a slow flash would. Open unless a test closes it; the real call follows.
namespace fsync_gate {
// mu guards both closed and waiting. The one condition variable serves both directions: a flush
// reports that it has arrived, and the test reports that the gate is open.
std::mutex mu;
std::condition_variable cv;
bool closed = false;  // the next flush waits until the gate opens again
int waiting = 0;      // flushes held at the gate
}  // namespace fsync_gate

// A definition in the test program takes the place of the C library's function of the same name,
// so the flush of a settings rewrite comes through here. The C linkage is needed for the names to
// match.
extern "C" int fsync(int fd) {
  {
    std::unique_lock<std::mutex> lk(fsync_gate::mu);
    if (fsync_gate::closed) {
      fsync_gate::waiting++;
      // This wakes the test that waits for a flush to arrive. The wait on the next line gives up
      // the mutex meanwhile, so the test can look at the counter and open the gate.
      fsync_gate::cv.notify_all();
      fsync_gate::cv.wait(lk, [] { return !fsync_gate::closed; });
      fsync_gate::waiting--;
    }
  }
  // The system call is made directly because a call to fsync here would come back to this
  // function. The lock has been released by now, so a slow real flush does not hold up the gate.
  return static_cast<int>(syscall(SYS_fsync, fd));
}

namespace {

// The load takes this path without a leading slash, while the test helpers take kIniDev. Both must
// name the same file, since load() writes through one and reads through the other.
const char* const kIni = "iot/conf/iot.ini";
const std::string kIniDev = "/iot/conf/iot.ini";

const std::string kBackupDev = "/iot/conf/iot.ini.bak";

// Loads text as a first settings file: no last good copy beside it yet.
int32_t load(const std::string& text) {
  // Many test texts are damaged on purpose. A good copy left by an earlier case would be loaded in
  // their place, so it is removed before the load.
  testroot::write_file(kIniDev, text);
  unlink(testroot::host_path(kBackupDev).c_str());
  return iniFileLoad(kIni);
}

std::string file_text() { return testroot::read_file(kIniDev); }

// "DEF" marks a lookup that found nothing, and result, when given, receives 1 for a value found or
// 0 for the default. Values longer than 127 characters would be cut by the buffer.
std::string get(const char* section, const char* key, int32_t* result = nullptr) {
  char out[128];
  int32_t r = iniGetString(section, key, out, sizeof out, "DEF");
  if (result) *result = r;
  return out;
}

mode_t file_mode(const std::string& dev) {
  struct stat st;
  // A file that is missing gives mode 0, which cannot pass for the 0600 or 0644 the tests expect.
  if (stat(testroot::host_path(dev).c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

std::vector<std::string> dir_entries(const std::string& dev) {
  std::vector<std::string> names;
  DIR* d = opendir(testroot::host_path(dev).c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  // readdir gives names in no fixed order, so they are sorted for comparison with a fixed list. A
  // folder that cannot be opened gives the same empty list as an empty one.
  std::sort(names.begin(), names.end());
  return names;
}

// ---- lookups ------------------------------------------------------------------------------------

struct LookupCase {
  const char* name;
  // A std::string, not a C string, because some texts hold zero bytes; those are built with an
  // explicit length, such as 12 for "[S]", LF, "A=1", a zero byte, "B=2" and LF.
  std::string text;
  const char* section;
  const char* key;
  int32_t result;
  const char* value;  // the output: the value found, or "DEF"
};

TEST(IniLookup, RulesOfTheFileForm) {
  // The limit counts the content of a line: "K=" and 61 characters make 63, which is found, and
  // one more makes the line invisible. The case list points into s63 past its "K=", so the string
  // must outlive the list.
  const std::string s63 = "K=" + std::string(61, 'v');  // content of 63 characters
  const std::string s64 = "K=" + std::string(62, 'v');  // 64: the line is not there
  // Brackets and name make 64 characters, one over the limit. The header is therefore passed over
  // and does not end section S, so the key after it still belongs to S.
  const std::string long_header = "[" + std::string(62, 'h') + "]";
  const LookupCase cases[] = {
      {"name in capitals", "[IotCfg]\nchecknv=1\n", "IotCfg", "CHECKNV", 1, "1"},
      {"section in other case", "[iotcfg]\nA=1\n", "IOTCFG", "a", 1, "1"},
      {"comment after value", "[IotCfg]\nMqttPort=1883 # port\n", "IotCfg", "MqttPort", 1, "1883"},
      {"semicolon comment, tab, blanks after", "[IotCfg]\nMqttPort=1883\t; port \t \n", "IotCfg",
       "MqttPort", 1, "1883"},
      {"comment with no blank", "[S]\nA=1#x\n", "S", "A", 1, "1"},
      {"single quotes removed", "[S]\nA='abc'\n", "S", "A", 1, "abc"},
      {"double quotes removed", "[S]\nA=\"a b\"\n", "S", "A", 1, "a b"},
      {"unequal quotes stay", "[S]\nA='abc\"\n", "S", "A", 1, "'abc\""},
      {"hash inside double quotes", "[S]\nA=\"a#b\" # c\n", "S", "A", 1, "a#b"},
      {"semicolon inside single quotes", "[S]\nA='a;b'\n", "S", "A", 1, "a;b"},
      {"single quote inside double quotes", "[S]\nA=\"it's\" ; c\n", "S", "A", 1, "it's"},
      {"quote state resets per line", "[S]\nA='x\nB=2 # c\n", "S", "B", 1, "2"},
      {"CR LF line ends", "[IotCfg]\r\nA=1\r\nB=2\r\n", "IotCfg", "B", 1, "2"},
      {"CR line ends", "[IotCfg]\rA=1\rB=2", "IotCfg", "B", 1, "2"},
      {"last line without line end", "[S]\nA=7", "S", "A", 1, "7"},
      {"blanks around key and value", "[S]\n \t A \t=  v x  \n", "S", "A", 1, "v x"},
      {"value keeps case and '='", "[S]\nA=MiXeD=b\n", "S", "A", 1, "MiXeD=b"},
      {"header with blanks and comment", "[  IotCfg \t] ; c\nA=1\n", "IotCfg", "A", 1, "1"},
      {"first section only", "[IotCfg]\nA=1\n[Other]\nB=2\n[IotCfg]\nB=3\n", "IotCfg", "B", 0,
       "DEF"},
      {"key of another section", "[IotCfg]\nA=1\n[Other]\nB=2\n", "Other", "A", 0, "DEF"},
      {"key before the first header", "A=1\n[IotCfg]\nB=2\n", "IotCfg", "A", 0, "DEF"},
      {"first key line wins", "[S]\nA=1\nA=2\n", "S", "A", 1, "1"},
      {"empty value gives default", "[S]\nA=\n", "S", "A", 0, "DEF"},
      {"empty value ends the scan", "[S]\nA=  # c\nA=5\n", "S", "A", 0, "DEF"},
      {"missing section", "[S]\nA=1\n", "T", "A", 0, "DEF"},
      {"line of 63 characters", "[S]\n" + s63 + "\n", "S", "K", 1, s63.c_str() + 2},
      {"line of 64 characters invisible", "[S]\n" + s64 + "\n", "S", "K", 0, "DEF"},
      {"long comment does not count", "[S]\nK=1 ;" + std::string(100, 'c') + "\n", "S", "K", 1,
       "1"},
      {"long header invisible", "[S]\n" + long_header + "\nK=2\n", "S", "K", 1, "2"},
      {"zero byte ends a line", std::string("[S]\nA=1\0B=2\n", 12), "S", "B", 1, "2"},
      {"text after zero byte not in value", std::string("[S]\nA=1\0junk\n", 13), "S", "A", 1,
       "1"},
      {"binary garbage around", std::string("\xff\xfe\x01[\x80]\n[S]\n\xc3=\x9f\x07\nA=ok\n"), "S",
       "A", 1, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The load must succeed for every text here, garbage and zero bytes included: lines that make
    // no sense are passed over and do not fail the file.
    ASSERT_EQ(load(c.text), 1);
    int32_t r = -1;
    EXPECT_EQ(get(c.section, c.key, &r), c.value);
    EXPECT_EQ(r, c.result);
  }
}

TEST(IniLookup, NumbersAndDoubles) {
  // The base follows the prefix as in C: 0x1F is 31 and 010 is 8. The default of 77 stands in for
  // a missing key or an empty value, but not for text that is no number: 'abc' gives 0 and 12abc
  // gives 12. 0xffffffff comes back as -1, while 99999999999 is held at INT32_MAX.
  ASSERT_EQ(load("[S]\nd=1883\nh=0x1F\no=010\nq='abc'\nn=-5\ne=\nj=12abc\nw=0xffffffff\n"
                 "big=99999999999\nf=3.25\nfq=\"2.5\"\n"),
            1);
  struct {
    const char* key;
    int32_t value;
  } ints[] = {{"d", 1883}, {"h", 31},  {"o", 8},   {"q", 0},          {"n", -5},
              {"e", 77},   {"j", 12},  {"w", -1},  {"big", INT32_MAX}, {"none", 77}};
  for (const auto& c : ints) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(iniGetInt("S", c.key, 77), c.value);
  }
  EXPECT_DOUBLE_EQ(iniGetDouble("S", "f", 1.0), 3.25);
  EXPECT_DOUBLE_EQ(iniGetDouble("S", "fq", 1.0), 2.5);  // quotes go before the conversion
  EXPECT_DOUBLE_EQ(iniGetDouble("S", "e", 1.5), 1.5);
  EXPECT_DOUBLE_EQ(iniGetDouble("S", "none", -2.0), -2.0);
}

TEST(IniLookup, OutputIsCutToItsSize) {
  ASSERT_EQ(load("[S]\nA=abcdef\nQ='abcdef'\n"), 1);
  // Room for three characters and the terminating zero. The quotes must go before the cut:
  // 'abcdef' gives abc, not a quote and two letters. The default is cut by the same rule, and a
  // size of 1 leaves just the terminator.
  char out[4] = "xx";
  EXPECT_EQ(iniGetString("S", "A", out, sizeof out, "default"), 1);
  EXPECT_STREQ(out, "abc");
  EXPECT_EQ(iniGetString("S", "Q", out, sizeof out, "default"), 1);
  EXPECT_STREQ(out, "abc");
  EXPECT_EQ(iniGetString("S", "none", out, sizeof out, "default"), 0);
  EXPECT_STREQ(out, "def");
  EXPECT_EQ(iniGetString("S", "none", out, 1, "default"), 0);
  EXPECT_STREQ(out, "");
}

TEST(IniLookup, NoFileLoadedGivesDefaultsAndWritesNothing) {
  testroot::mkdirs("/iot/conf");
  EXPECT_EQ(get("IotCfg", "A"), "DEF");
  EXPECT_EQ(iniGetInt("IotCfg", "A", 42), 42);
  EXPECT_DOUBLE_EQ(iniGetDouble("IotCfg", "A", 0.5), 0.5);
  // An update needs a loaded copy to work on. Without one it fails and must not create a settings
  // file that holds nothing but this one key.
  EXPECT_EQ(iniSetString("IotCfg", "A", "1"), 0);
  EXPECT_EQ(iniSetInt("IotCfg", "A", 1, 10), 0);
  EXPECT_FALSE(testroot::exists(kIniDev));
  EXPECT_TRUE(dir_entries("/iot/conf").empty());

  // After a free the box is in the same state.
  ASSERT_EQ(load("[IotCfg]\nA=1\n"), 1);
  // This drops the copy in memory and leaves the file alone, so the failed update after it must
  // find and keep the old text on disk.
  iniFileFree();
  EXPECT_EQ(get("IotCfg", "A"), "DEF");
  EXPECT_EQ(iniSetString("IotCfg", "A", "2"), 0);
  EXPECT_EQ(file_text(), "[IotCfg]\nA=1\n");
}

TEST(IniLookup, NullArgumentsDoNotCrash) {
  EXPECT_EQ(iniFileLoad(nullptr), 0);
  ASSERT_EQ(load("[S]\nA=1\n"), 1);
  char out[8] = "x";
  EXPECT_EQ(iniGetString(nullptr, "A", out, sizeof out, "d"), 0);
  EXPECT_STREQ(out, "d");
  // A null default counts as an empty one. The output is still written, so a caller does not read
  // the old content of its buffer.
  EXPECT_EQ(iniGetString("S", nullptr, out, sizeof out, nullptr), 0);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(iniGetString("S", "A", nullptr, 8, "d"), 0);
  EXPECT_EQ(iniGetInt(nullptr, nullptr, 3), 3);
  EXPECT_EQ(iniSetString(nullptr, "A", "1"), 0);
  // A null key is refused, unlike a null value, which asks for the line to be removed.
  EXPECT_EQ(iniSetString("S", nullptr, "1"), 0);
  EXPECT_EQ(file_text(), "[S]\nA=1\n");
}

// ---- updates ------------------------------------------------------------------------------------

struct UpdateCase {
  const char* name;
  std::string before;
  const char* section;
  const char* key;
  const char* value;  // nullptr: remove
  // 0 means that nothing was changed. That covers refused values and also the removal of a key
  // that is not there.
  int32_t result;
  std::string after;  // the file afterwards
};

TEST(IniUpdate, RewritesTheFileAsDescribed) {
  // At 72 characters this line is invisible to updates as it is to lookups. Setting OrderNumber
  // therefore adds a new line after the header and leaves the long one where it is.
  const std::string long_line = "OrderNumber=" + std::string(60, 'L');
  // With "x=" before them these make lines of 63 and 64 characters, so the first is taken and the
  // second refused. A new section writes its key as "x = ", so there even the 61 characters make
  // 65 and are refused.
  const std::string v61(61, '6'), v62(62, '7');
  // A replacement touches the line from its key to the end of its value, so indentation, comment
  // and line end survive. A new key goes behind the last key line of the first section of that
  // name, or right behind the header if it has none. Added lines end in LF even in a CR LF file. A
  // value with a line end is refused because its rest would become a setting of its own.
  const UpdateCase cases[] = {
      {"replace keeps comment and blanks", "[IotCfg]\nMqttPort=1883   # the port\n", "IotCfg",
       "MqttPort", "8883", 1, "[IotCfg]\nMqttPort=8883   # the port\n"},
      {"replace keeps indentation and CR LF", "[S]\r\n  a = 1\r\nb=2\r\n", "S", "a", "22", 1,
       "[S]\r\n  a=22\r\nb=2\r\n"},
      {"replace uses the caller's spelling", "[S]\nkey=1\n", "s", "KEY", "2", 1, "[S]\nKEY=2\n"},
      {"replace an empty value", "[S]\nk=\nj=1\n", "S", "k", "5", 1, "[S]\nk=5\nj=1\n"},
      {"replace the first of two", "[S]\nk=1\nk=2\n", "S", "k", "3", 1, "[S]\nk=3\nk=2\n"},
      {"insert after the last key line", "[A]\nx=1\ny=2\n\n[B]\nz=3\n", "A", "w", "9", 1,
       "[A]\nx=1\ny=2\nw=9\n\n[B]\nz=3\n"},
      {"insert after the header", "[A]\n# c\n[B]\n", "A", "k", "1", 1, "[A]\nk=1\n# c\n[B]\n"},
      {"insert in the first of two sections", "[A]\nx=1\n[B]\n[A]\ny=1\n", "A", "y", "2", 1,
       "[A]\nx=1\ny=2\n[B]\n[A]\ny=1\n"},
      {"insert after a last line without end", "[A]\nx=1", "A", "w", "9", 1,
       "[A]\nx=1\nw=9\n"},
      {"insert after a header without end", "[A]", "A", "k", "1", 1, "[A]\nk=1\n"},
      {"insert after a CR LF line", "[A]\r\nx=1\r\n", "A", "w", "9", 1, "[A]\r\nx=1\r\nw=9\n"},
      {"append a missing section", "[A]\nx=1\n", "B", "k", "v", 1, "[A]\nx=1\n\n[B]\nk = v\n"},
      {"append to an empty file", "", "B", "k", "v", 1, "\n[B]\nk = v\n"},
      {"remove a line", "[A]\nx=1 # c\ny=2\n", "A", "x", nullptr, 1, "[A]\ny=2\n"},
      {"remove a CR LF line", "[A]\r\nx=1\r\ny=2\r\n", "A", "x", nullptr, 1, "[A]\r\ny=2\r\n"},
      {"remove the last line without end", "[A]\ny=2\nx=1", "A", "x", nullptr, 1, "[A]\ny=2\n"},
      {"remove a missing key", "[A]\nx=1\n", "A", "z", nullptr, 0, "[A]\nx=1\n"},
      {"remove in a missing section", "[A]\nx=1\n", "B", "x", nullptr, 0, "[A]\nx=1\n"},
      {"long line is passed over", "[IotCfg]\n" + long_line + "\n", "IotCfg", "OrderNumber",
       "abc", 1, "[IotCfg]\nOrderNumber=abc\n" + long_line + "\n"},
      {"zero bytes are kept", std::string("[A]\nx=1\n\0\xff\n", 11), "A", "x", "2", 1,
       std::string("[A]\nx=2\n\0\xff\n", 11)},
      {"new line of 63 characters taken", "[A]\nx=1\n", "A", "x", v61.c_str(), 1,
       "[A]\nx=" + v61 + "\n"},
      {"new line over 63 characters refused", "[A]\nx=1\n", "A", "x", v62.c_str(), 0,
       "[A]\nx=1\n"},
      {"new section line over 63 refused", "[A]\n", "B", "x", v61.c_str(), 0, "[A]\n"},
      {"line end in a value refused", "[A]\nx=1\n", "A", "x", "2\nMqttHost=evil", 0,
       "[A]\nx=1\n"},
      {"carriage return in a value refused", "[A]\nx=1\n", "A", "x", "2\r", 0, "[A]\nx=1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(load(c.before), 1);
    EXPECT_EQ(iniSetString(c.section, c.key, c.value), c.result);
    // The bytes must match exactly, for a refused update too: a result of 0 may not leave a partly
    // changed file.
    EXPECT_EQ(file_text(), c.after);
    // The copy in memory is the file's: a value set is read back, a removed one is gone.
    int32_t r = -1;
    // The lookup reads the copy in memory, so the update must have changed it together with the
    // file.
    std::string v = get(c.section, c.key, &r);
    if (c.result == 1 && c.value) {
      EXPECT_EQ(v, c.value);
    } else if (c.result == 1) {
      EXPECT_EQ(r, 0);
    }
  }
}

TEST(IniUpdate, ValueFormsReadBackWhole) {
  // "Key=" and 60 characters make a line of 64, one over the limit, so no form of this value can
  // be read back.
  const std::string kSixty(60, 'x');
  // The form a value is written in, and what a lookup gives back after a rewrite and a load,
  // also beside a comment that stood on the line before.
  const struct {
    const char* value;
    const char* form;  // nullptr: no form gives it back whole
  } cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"a=b", "a=b"},
      {"PA#SS", "\"PA#SS\""},
      {"PO;42", "\"PO;42\""},
      {" lead", "\" lead\""},
      {"trail\t", "\"trail\t\""},
      {"'abc'", "\"'abc'\""},           // a pair of quotes around it would be removed
      {"\"abc\"", "\"\"abc\"\""},
      {"it's #1", "\"it's #1\""},
      {"a\"b#c", "'a\"b#c'"},
      {"a\"b", "'a\"b'"},              // an open quote would swallow a comment after it
      {"a\"b\"c'd'", "a\"b\"c'd'"},      // balanced: as it is
      {"a\"b'c", nullptr},             // quotes of both kinds left open
      {"two\nlines", nullptr},
      {"cr\r", nullptr},
      {kSixty.c_str(), nullptr},        // the line would be over 63 characters
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The fill shows up in the failure message when the call leaves the buffer alone.
    char form[64] = "unchanged";
    bool ok = iot_config::ini_value_form("Key", c.value, form, sizeof form);
    ASSERT_EQ(ok, c.form != nullptr) << form;
    if (!ok) continue;
    EXPECT_STREQ(form, c.form);
    // The three texts cover a plain replacement, a replacement in front of a comment that stays on
    // the line, and an insertion. The second is where an open quote or a bare # would do harm.
    for (const char* before : {"[S]\nKey=old\n", "[S]\nKey=old ; a comment\n", "[S]\n"}) {
      ASSERT_EQ(load(before), 1);
      ASSERT_EQ(iniSetString("S", "Key", form), 1);
      // The second load drops the copy in memory, so the value below really comes from the text on
      // disk.
      ASSERT_EQ(iniFileLoad(kIni), 1);
      char got[64];
      // An empty value gives the default, so the default here is empty: that lets the empty value
      // read back as itself.
      iniGetString("S", "Key", got, sizeof got, "");
      EXPECT_STREQ(got, c.value) << before;
    }
  }
  // The quoted form of PA#SS is 7 characters and needs 8 bytes. A form that does not fit is
  // refused rather than cut, since a cut one would lose its closing quote.
  char small[4];
  EXPECT_FALSE(iot_config::ini_value_form("Key", "PA#SS", small, sizeof small));
  EXPECT_FALSE(iot_config::ini_value_form("Key", nullptr, small, sizeof small));
}

TEST(IniUpdate, SetIntFormatsByBase) {
  ASSERT_EQ(load("[S]\n"), 1);
  // Base 8 and 16 are written with the prefixes that iniGetInt reads, so 8 becomes 010 and comes
  // back as 8. Without the prefix, 10 would come back as ten. In base 16 a negative number is
  // written as its 32 bits: -1 becomes 0xffffffff.
  EXPECT_EQ(iniSetInt("S", "o", 8, 8), 1);
  EXPECT_EQ(iniSetInt("S", "h", 31, 16), 1);
  EXPECT_EQ(iniSetInt("S", "d", -5, 10), 1);
  EXPECT_EQ(iniSetInt("S", "m", -1, 16), 1);
  EXPECT_EQ(file_text(), "[S]\no=010\nh=0x1f\nd=-5\nm=0xffffffff\n");
  EXPECT_EQ(iniGetInt("S", "o", 0), 8);
  EXPECT_EQ(iniGetInt("S", "h", 0), 31);
  EXPECT_EQ(iniGetInt("S", "d", 0), -5);
  EXPECT_EQ(iniGetInt("S", "m", 0), -1);
}

TEST(IniUpdate, AlwaysWritesTheSettingsFile) {
  // Whatever path was loaded, the rewrite goes to iot/conf/iot.ini; without that folder the
  // update fails and the copy in memory stays.
  testroot::write_file("/other/x.ini", "[S]\nA=1\n");
  ASSERT_EQ(iniFileLoad("other/x.ini"), 1);
  EXPECT_EQ(iniSetString("S", "A", "2"), 0);
  // The copy in memory may change only after the file is written. Otherwise a failed update would
  // show a value that is gone after the next load.
  EXPECT_EQ(get("S", "A"), "1");
  EXPECT_FALSE(testroot::exists(kIniDev));

  testroot::mkdirs("/iot/conf");
  // The failed attempt has not spoiled the loaded copy: once the folder exists, the same update
  // works and writes the whole text to the settings file.
  EXPECT_EQ(iniSetString("S", "A", "2"), 1);
  EXPECT_EQ(file_text(), "[S]\nA=2\n");
  EXPECT_EQ(testroot::read_file("/other/x.ini"), "[S]\nA=1\n");
}

// ---- load failures ------------------------------------------------------------------------------

TEST(IniLoad, FailuresKeepThePreviousCopy) {
  ASSERT_EQ(load("[S]\nA=1\n"), 1);
  {
    StdoutCapture cap;
    EXPECT_EQ(iniFileLoad("iot/conf/missing.ini"), 0);
    EXPECT_NE(cap.str().find(" no_ini_file "), std::string::npos);
  }
  EXPECT_EQ(get("S", "A"), "1");

  // A folder with the name of a settings file has to fail like a missing file and must not replace
  // the copy in memory.
  testroot::mkdirs("/iot/conf/dir.ini");
  EXPECT_EQ(iniFileLoad("iot/conf/dir.ini"), 0);
  EXPECT_EQ(get("S", "A"), "1");

  // A file over 256 KiB is refused; one of exactly 256 KiB is taken.
  std::string big = "[S]\nA=2\n";
  // 256 KiB is 262144 bytes, so this makes 262145, the length that the refused load still prints.
  // The fill of # is one long comment without a line end, so the smaller file below is still a
  // valid one.
  big.resize(iot_config::kIniMaxFileSize + 1, '#');
  testroot::write_file("/iot/conf/big.ini", big);
  {
    StdoutCapture cap;
    EXPECT_EQ(iniFileLoad("iot/conf/big.ini"), 0);
    EXPECT_NE(cap.str().find(" ini_file_len: 262145\n"), std::string::npos);
  }
  EXPECT_EQ(get("S", "A"), "1");
  big.resize(iot_config::kIniMaxFileSize);
  testroot::write_file("/iot/conf/big.ini", big);
  EXPECT_EQ(iniFileLoad("iot/conf/big.ini"), 1);
  EXPECT_EQ(get("S", "A"), "2");
}

TEST(IniLoad, PrintsTheFileLength) {
  testroot::write_file(kIniDev, "[S]\nA=1\n");
  StdoutCapture cap;
  EXPECT_EQ(iniFileLoad(kIni), 1);
  EXPECT_NE(cap.str().find(" ini_file_len: 8\n"), std::string::npos);
}

TEST(IniLoad, GarbageFileLoadsAndUpdatesSafely) {
  std::string junk;
  uint32_t x = 12345;
  for (int i = 0; i < 5000; i++) {
    // A fixed start value gives the same 5000 bytes on each run, so a failure can be repeated. The
    // bytes are taken from bit 16 up because the low bits of such a generator repeat after a short
    // cycle.
    x = x * 1103515245u + 12345u;
    junk.push_back(static_cast<char>(x >> 16));
  }
  ASSERT_EQ(load(junk), 1);
  char out[64];
  iniGetString("IotCfg", "checknv", out, sizeof out, "d");
  EXPECT_EQ(iniSetString("IotCfg", "checknv", "1"), 1);
  EXPECT_EQ(iniGetInt("IotCfg", "checknv", 0), 1);
  // The section is not in the junk, so it is appended behind it. The bytes that were there before
  // must all stand unchanged in front.
  EXPECT_EQ(file_text().compare(0, junk.size(), junk), 0);
}

// ---- safety of the rewrite ----------------------------------------------------------------------

TEST(IniSafety, RewriteIsMode0600AndLeavesNoTemporaryFile) {
  testroot::write_file(kIniDev, "[IotCfg]\nMqttUserPass=secret\n");
  // The file starts out readable for others, so the 0600 found later must come from the rewrite
  // and is not just the old mode carried over.
  chmod(testroot::host_path(kIniDev).c_str(), 0644);
  // A temporary file left by an interrupted rewrite does not block the next one.
  testroot::write_file("/iot/conf/iot.ini.tmp", "torn");
  ASSERT_EQ(iniFileLoad(kIni), 1);
  ASSERT_EQ(iniSetString("IotCfg", "MqttUserPass", "other"), 1);
  EXPECT_EQ(file_mode(kIniDev), 0600u);
  ASSERT_EQ(iniSetString("IotCfg", "New", "1"), 1);
  ASSERT_EQ(iniSetString("Extra", "k", "v"), 1);
  EXPECT_EQ(file_mode(kIniDev), 0600u);
  EXPECT_EQ(file_mode(kBackupDev), 0600u);  // the last good copy holds the password too
  // The exact list proves that the temporary file is gone, both the torn one placed above and any
  // made by the three rewrites.
  EXPECT_EQ(dir_entries("/iot/conf"), (std::vector<std::string>{"iot.ini", "iot.ini.bak"}));
  EXPECT_EQ(file_text(), "[IotCfg]\nMqttUserPass=other\nNew=1\n\n[Extra]\nk = v\n");
  EXPECT_EQ(testroot::read_file(kBackupDev), file_text());
}

TEST(IniSafety, ReaderNeverSeesATornFile) {
  // A file of many lines, rewritten over and over with values of changing length; another thread
  // reads the file itself and must always find one whole version.
  std::string text = "[IotCfg]\nV=0\n";
  for (int i = 0; i < 60; i++) text += "Key" + std::to_string(i) + "=value " + std::to_string(i) + "\n";
  text += "Last=end\n";
  ASSERT_EQ(load(text), 1);

  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, torn{0};
  std::thread reader([&] {
    while (!done) {
      std::string t = file_text();
      reads++;
      // A whole version begins with the 11 characters up to "V=" and ends with the 9 of the last
      // line. The size is tested before the subtraction, which would wrap round for a text shorter
      // than 9 and point outside it.
      if (t.compare(0, 11, "[IotCfg]\nV=") != 0 || t.size() < 9 ||
          t.compare(t.size() - 9, 9, "Last=end\n") != 0)
        torn++;
    }
  });
  for (int i = 0; i < 120; i++) {
    // The length runs from 1 to 40 and the letter from a to z. The changing length moves
    // everything behind it, so a file mixed from two versions would not end where it should.
    std::string v(static_cast<size_t>(1 + i % 40), static_cast<char>('a' + i % 26));
    ASSERT_EQ(iniSetString("IotCfg", "V", v.c_str()), 1);
  }
  done = true;
  reader.join();
  // Without at least one read, a count of zero torn files would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(dir_entries("/iot/conf"), (std::vector<std::string>{"iot.ini", "iot.ini.bak"}));
}

TEST(IniSafety, LookupsDuringUpdatesSeeOldOrNewValue) {
  ASSERT_EQ(load("[IotCfg]\nA=old\nB=1\n"), 1);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; t++) {
    readers.emplace_back([&] {
      char out[64];
      while (!done) {
        iniGetString("IotCfg", "A", out, sizeof out, "none");
        std::string v = out;
        // The default "none" counts as bad too: the key must be there at each moment, with no gap
        // between the old copy and the new one.
        if (v != "old" && v != "new1" && v != "new2") bad++;
        // B is not touched by the updates, so it must read as 1 throughout. A lookup in a
        // half-built copy could miss it.
        if (iniGetInt("IotCfg", "B", -1) != 1) bad++;
      }
    });
  }
  for (int i = 0; i < 120; i++) ASSERT_EQ(iniSetString("IotCfg", "A", i % 2 ? "new1" : "new2"), 1);
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(IniSafety, LookupsGoOnWhileARewriteWaitsForTheDisk) {
  ASSERT_EQ(load("[IotCfg]\nA=old\nB=1\n"), 1);
  auto opened = [] {
    std::lock_guard<std::mutex> lk(fsync_gate::mu);
    fsync_gate::closed = false;
    fsync_gate::cv.notify_all();
  };
  {
    std::lock_guard<std::mutex> lk(fsync_gate::mu);
    // The gate must be closed before the first update starts, or its flush could slip through and
    // nothing would be held.
    fsync_gate::closed = true;
  }
  auto first = std::async(std::launch::async, [] { return iniSetString("IotCfg", "A", "new"); });
  {
    std::unique_lock<std::mutex> lk(fsync_gate::mu);
    // This waits until the first update really stands in its flush. Starting the others earlier
    // would prove nothing, as they might run before the update got that far. The limit of 10 s
    // turns an update that does not flush into a failure instead of a hang.
    ASSERT_TRUE(fsync_gate::cv.wait_for(lk, std::chrono::seconds(10),
                                        [] { return fsync_gate::waiting > 0; }));
  }
  // The rewrite is held in its flush. A second one waits its turn behind it; lookups do not wait.
  auto second = std::async(std::launch::async, [] { return iniSetString("IotCfg", "B", "2"); });
  auto lookups = std::async(std::launch::async, [] {
    std::string seen;
    for (int i = 0; i < 200; i++) seen = get("IotCfg", "A") + "," + get("IotCfg", "B");
    // The last of the 200 pairs is returned; if each lookup had to wait for the rewrite, this task
    // would not end while the gate is closed.
    return seen;
  });
  bool prompt = lookups.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Still not finished after 50 ms, the second update must be waiting for the first.
  bool second_waited = second.wait_for(std::chrono::milliseconds(50)) == std::future_status::timeout;
  // The gate opens before the checks that follow. Leaving the test destroys the futures, and a
  // future from std::async waits there for its task, so a failed check with the gate still closed
  // would hang.
  opened();
  ASSERT_TRUE(prompt) << "a lookup waited for the flush of a rewrite";
  // Until the new text is on the disk, lookups see the old one.
  EXPECT_EQ(lookups.get(), "old,1");
  EXPECT_TRUE(second_waited);
  EXPECT_EQ(first.get(), 1);
  EXPECT_EQ(second.get(), 1);
  // Both rewrites landed, in their order, in the file, its last good copy and the copy in memory.
  EXPECT_EQ(file_text(), "[IotCfg]\nA=new\nB=2\n");
  EXPECT_EQ(testroot::read_file(kBackupDev), file_text());
  // The second update must start from the text the first one left. Had it worked on the text from
  // before, its rewrite would have brought back A=old.
  EXPECT_EQ(get("IotCfg", "A") + "," + get("IotCfg", "B"), "new,2");
}

// ---- the last good copy -------------------------------------------------------------------------

const std::string kGood =
    "[IotCfg]\nMqttHost=broker.example\nMqttPort=1883\nMqttUserPass=S3cr3t-Pa55\n"
    "WorkingMode=1\n";

TEST(IniBackup, DamagedFileLoadsTheLastGoodCopyAndIsRepaired) {
  struct Case {
    const char* name;
    // The cuts leave a last line such as "Mqtt", without an "=", or a header without its bracket.
    // The zero-filled text keeps 40 bytes and so breaks off after "MqttPor". In the garbage text
    // WorkingMode is 0, so reading 1 later proves that the copy was used.
    std::string damaged;
  } cases[] = {
      {"cut inside a key", kGood.substr(0, kGood.find("Port=1883"))},
      {"cut inside the header", kGood.substr(0, 5)},
      {"zero-filled tail", kGood.substr(0, 40) + std::string(kGood.size() - 40, '\0')},
      {"empty", ""},
      {"a line of garbage", "[IotCfg]\nMqttHost=broker.example\n\x7f\x01garbage\nWorkingMode=0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The box's own rewrite leaves the last good copy.
    ASSERT_EQ(load("[IotCfg]\nMqttHost=broker.example\nMqttPort=1883\nMqttUserPass=x\n"
                   "WorkingMode=1\n"), 1);
    ASSERT_EQ(iniSetString("IotCfg", "MqttUserPass", "S3cr3t-Pa55"), 1);
    // This checks the starting point: the rewrite itself must have left a copy equal to the full
    // text, or the repair below would have nothing to restore.
    ASSERT_EQ(testroot::read_file(kBackupDev), kGood);
    testroot::write_file(kIniDev, c.damaged);
    StdoutCapture cap;
    ASSERT_EQ(iniFileLoad(kIni), 1);
    std::string out = cap.str();
    EXPECT_NE(out.find("iot/conf/iot.ini damaged: loaded iot/conf/iot.ini.bak, file repaired\n"),
              std::string::npos) << out;
    EXPECT_EQ(get("IotCfg", "MqttUserPass"), "S3cr3t-Pa55");
    EXPECT_EQ(get("IotCfg", "WorkingMode"), "1");
    // The repair also reaches the disk, not just the copy in memory, so the next load finds a
    // whole file.
    EXPECT_EQ(file_text(), kGood);
    EXPECT_EQ(file_mode(kIniDev), 0600u);
    EXPECT_EQ(dir_entries("/iot/conf"), (std::vector<std::string>{"iot.ini", "iot.ini.bak"}));
  }
}

TEST(IniBackup, WithoutAGoodCopyTheFileLoadsAsItIs) {
  struct Case {
    const char* name;
    std::string file;
    const char* backup;  // nullptr: none
    // It tells whether the file itself counts as undamaged. When false, the load reports damage
    // but still takes the text, since there is no whole copy to take instead.
    bool whole;
  } cases[] = {
      {"a good first file", kGood, nullptr, true},
      {"a good file, a damaged copy", kGood, "[IotCfg]\nMqttHost=other", true},
      {"a good file, an older copy", kGood, "[IotCfg]\nWorkingMode=0\n", true},
      // edited by hand: the last line whole, without its line end
      {"no final line end, an older copy", kGood.substr(0, kGood.size() - 1),
       "[IotCfg]\nMqttHost=broker.example\nWorkingMode=0\n", true},
      {"no final line end after a comment", kGood + "# edited", kGood.c_str(), true},
      {"a cut file, no copy", kGood.substr(0, kGood.size() - 3), nullptr, false},
      {"a cut file, a cut copy", kGood.substr(0, kGood.size() - 3), "[IotCfg]\nMqtt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testroot::write_file(kIniDev, c.file);
    // The mode differs from the 0600 of a rewrite, so a load that wrote the file would be seen by
    // its mode.
    chmod(testroot::host_path(kIniDev).c_str(), 0644);
    unlink(testroot::host_path(kBackupDev).c_str());
    if (c.backup) testroot::write_file(kBackupDev, c.backup);
    struct stat before, after;
    ASSERT_EQ(stat(testroot::host_path(kIniDev).c_str(), &before), 0);
    StdoutCapture cap;
    ASSERT_EQ(iniFileLoad(kIni), 1);
    std::string out = cap.str();
    EXPECT_EQ(out.find("damaged") != std::string::npos, !c.whole) << out;
    // The file is left as it is: same content, same file, same mode; no copy is made at a load.
    EXPECT_EQ(file_text(), c.file);
    ASSERT_EQ(stat(testroot::host_path(kIniDev).c_str(), &after), 0);
    // A rewrite puts a new file in place of the old one, which changes the inode. An equal number
    // shows that the load did not write, even if the content is the same.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 0777, 0644u);
    EXPECT_EQ(testroot::exists(kBackupDev), c.backup != nullptr);
    // The host line stands before the cut in each case: dropping the last 3 characters leaves
    // "WorkingMode" without its value and the rest readable.
    EXPECT_EQ(get("IotCfg", "MqttHost"), "broker.example");
  }
  // A rewrite of a file that does not read back whole leaves no last good copy behind, so an
  // older copy can never be taken for the newer file.
  testroot::write_file(kBackupDev, kGood);
  // load() removes the copy, so the good one is written again on the next line. That way the
  // update finds one that it has to remove itself.
  ASSERT_EQ(load("[IotCfg]\nA=1\nWorkingMo"), 1);
  testroot::write_file(kBackupDev, kGood);
  ASSERT_EQ(iniSetString("IotCfg", "A", "2"), 1);
  EXPECT_EQ(file_text(), "[IotCfg]\nA=2\nWorkingMo");
  // With the copy still there, the next load would find a damaged file beside a whole copy and
  // bring back the old text, losing A=2.
  EXPECT_FALSE(testroot::exists(kBackupDev));
}

TEST(IniBackup, WhatReadsBackWhole) {
  struct Case {
    std::string text;
    bool whole;
  } cases[] = {
      {"[IotCfg]\nA=1\n", true},
      {"[IotCfg]\r\nA=1\r\n", true},
      {"# comment\n\n; other\n[S]\n  k = v # c\n", true},
      {"[S]\nOrderNumber=" + std::string(70, 'x') + "\n", true},  // too long: passed over, legal
      {"[IotCfg]\nA=1", true},         // a whole last line without its line end
      {"[IotCfg]\nA=1\n# c", true},
      {"[IotCfg]\nA", false},          // cut inside a key
      {"[IotC", false},                // cut inside a header
      {"", false},
      {std::string("[S]\nA=1\n\0\n", 10), false},
      {"[S]\nA=1\nplain words\n", false},
  };
  // An empty text does not count as whole, so an empty file gives way to a good copy. An overlong
  // line does count, although no lookup finds it. A last line without a line end passes as long as
  // it has an "=" or is a comment.
  for (const auto& c : cases) {
    EXPECT_EQ(iot_config::ini_reads_back_whole(c.text.data(), static_cast<int32_t>(c.text.size())),
              c.whole) << c.text;
  }
  EXPECT_FALSE(iot_config::ini_reads_back_whole(nullptr, 4));
}

// ---- the line splitter ---------------------------------------------------------------------------

TEST(IniLine, StripCompareAndSplit) {
  // Tab, vertical tab and form feed count as blanks at both ends; the blank between the letters
  // stays.
  char s[] = " \t\v\f a b \f\v\t ";
  EXPECT_STREQ(iot_config::StrStrip(s), "a b");
  EXPECT_EQ(iot_config::StriCmp("IotCfg", "iOTcFG"), 0);
  EXPECT_NE(iot_config::StriCmp("IotCfg", "IotCf"), 0);
  // The two characters differ by 0x20, just as A and a do, so a fold that simply set that bit
  // would take them for equal.
  EXPECT_NE(iot_config::StriCmp("[", "{"), 0);  // only A to Z fold

  const std::string t = "  key = v ; c\r\n[ S ]\nplain\n";
  iot_config::IniLine l;
  // The splitter works on offsets into a text of known length, which is how it can pass over zero
  // bytes instead of stopping there.
  const int32_t n = static_cast<int32_t>(t.size());
  ASSERT_EQ(iot_config::GetLine(t.data(), n, 0, &l), iot_config::INI_LINE_KEY);
  EXPECT_STREQ(l.name, "key");
  EXPECT_STREQ(l.value, "v");
  EXPECT_EQ(l.content_begin, 2);
  // The content runs from the k at offset 2 to just behind the v at 8, without the comment. The
  // line ends at the CR at 13. An update relies on these offsets to replace the setting and keep
  // the rest of the line.
  EXPECT_EQ(l.content_end, 9);
  EXPECT_EQ(l.end, 13);
  // CR and LF each end a line, so a CR LF pair yields an empty line between the two. It counts as
  // OTHER and is passed over, which makes all three kinds of line end work alike.
  ASSERT_EQ(iot_config::GetLine(t.data(), n, l.next, &l), iot_config::INI_LINE_OTHER);  // after CR
  ASSERT_EQ(iot_config::GetLine(t.data(), n, l.next, &l), iot_config::INI_LINE_SECTION);
  EXPECT_STREQ(l.name, "S");
  ASSERT_EQ(iot_config::GetLine(t.data(), n, l.next, &l), iot_config::INI_LINE_OTHER);
  // The text ends in LF, and nothing follows it: no further empty line is reported before the end.
  EXPECT_EQ(iot_config::GetLine(t.data(), n, l.next, &l), iot_config::INI_LINE_END);
}

}  // namespace
