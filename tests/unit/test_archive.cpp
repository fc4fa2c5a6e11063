// Log archives read back with the system's own unzip -t and zipinfo: a directory with files and
// a subdirectory, the file-count limit with its log lines, empty and missing directories, paths
// over their buffers, a single file, extraction.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "core/archive.h"
#include "iot_api.h"
#include "testroot.h"

namespace {

// Runs a host tool on a file of the root and returns its output (and status).
std::string run(const std::string& cmd, int* status = nullptr) {
  std::string out;
  // Joining standard error to standard output puts a tool's complaint into the returned text too.
  // If the shell can't be started, the function returns an empty string and leaves *status as the
  // caller set it.
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  // WEXITSTATUS means something only after a normal exit; a tool ended by a signal gives -1, which
  // no caller can take for the success status 0.
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// The entry names of an archive, sorted (zipinfo -1).
std::vector<std::string> entries(const std::string& device_zip) {
  std::string out = run("zipinfo -1 '" + testroot::host_path(device_zip) + "'");
  std::vector<std::string> names;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    // A last line without a line end runs to the end of the text: nl becomes out.size(), pos one
    // more, and the loop stops. Empty lines give no name.
    if (nl == std::string::npos) nl = out.size();
    if (nl > pos) names.push_back(out.substr(pos, nl - pos));
    pos = nl + 1;
  }
  // Files are packed in whatever order the directory lists them, so the names are sorted to
  // compare equal to a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

bool archive_ok(const std::string& device_zip) {
  // Starts as a failure, because run() leaves it alone when the tool can't be started.
  int status = -1;
  std::string out = run("unzip -t '" + testroot::host_path(device_zip) + "'", &status);
  return status == 0 && out.find("No errors detected") != std::string::npos;
}

class Archive : public ::testing::Test {
 protected:
  void SetUp() override {
    mLogInit(5, 1);
    iot_log_init(5, 1);
  }
};

TEST_F(Archive, DirectoryWithFilesAndASubdirectory) {
  testroot::write_file("/iot/log/20261218/08.log", "eight\n");
  testroot::write_file("/iot/log/20261218/09.log", std::string(100000, 'x'));
  testroot::write_file("/iot/log/20261218/10.log", "");
  testroot::write_file("/iot/log/20261218/sub/11.log", "inside\n");
  EXPECT_EQ(iot_dir_compresse("/iot/log/20261218", "/iot/log/20261218.zip"), 1);
  EXPECT_TRUE(archive_ok("/iot/log/20261218.zip"));
  EXPECT_EQ(entries("/iot/log/20261218.zip"),
            (std::vector<std::string>{"08.log", "09.log", "10.log"}));
  // The contents read back through the library's own extraction of the first entry.
  EXPECT_EQ(iot_zip_file_decompresse("/iot/log/20261218.zip", "/iot/log/first.log"), 1);
  std::string first = testroot::read_file("/iot/log/first.log");
  // Which entry comes first depends on the directory's listing order, so the content of any of the
  // three packed files is accepted, the empty one included. The file in the subdirectory would not
  // pass.
  EXPECT_TRUE(first == "eight\n" || first == std::string(100000, 'x') || first.empty());
  EXPECT_FALSE(testroot::exists("/iot/log/first.log.part"));
}

TEST_F(Archive, AtMost64FilesAndTheOthersLogged) {
  for (int i = 0; i < 70; ++i) {
    char name[64];
    // Two digits for each number keep the names the same length, and each file holds its own path
    // as content.
    snprintf(name, sizeof name, "/iot/log/many/%02d.log", i);
    testroot::write_file(name, name);
  }
  StdoutCapture cap;
  EXPECT_EQ(iot_dir_compresse("/iot/log/many", "/iot/log/many.zip"), 1);
  std::string out = cap.str();
  EXPECT_TRUE(archive_ok("/iot/log/many.zip"));
  std::vector<std::string> names = entries("/iot/log/many.zip");
  EXPECT_EQ(names.size(), 64u);
  size_t more = 0, pos = 0;
  while ((pos = out.find("search files more than 24\n", pos)) != std::string::npos) {
    ++more;
    ++pos;
  }
  // 70 files less the 64 that are packed leaves 6, one log line for each.
  EXPECT_EQ(more, 6u) << out;
  // Each file left out is named, and is not in the archive.
  int named = 0;
  for (int i = 0; i < 70; ++i) {
    char name[16];
    snprintf(name, sizeof name, "%02d.log", i);
    bool packed = std::find(names.begin(), names.end(), name) != names.end();
    bool logged = out.find(std::string("file:") + name + "\n") != std::string::npos;
    // Comparing two bools with NE demands exactly one of them: a file both packed and logged
    // fails, and so does one that is neither. The "file:" prefix and the line end make the log
    // match a whole name.
    EXPECT_NE(packed, logged) << name;
    named += logged;
  }
  EXPECT_EQ(named, 6);
}

TEST_F(Archive, NothingToPack) {
  struct Case {
    const char* what;
    const char* dir;
    const char* line;
  } cases[] = {
      {"empty", "/iot/log/empty", "no files compressed"},
      {"only a subdirectory", "/iot/log/onlysub", "no files compressed"},
      {"missing", "/iot/log/missing", "--no dir /iot/log/missing\n"},
  };
  // The third directory, /iot/log/missing, is deliberately not made.
  testroot::mkdirs("/iot/log/empty");
  testroot::mkdirs("/iot/log/onlysub/inner");
  for (const auto& c : cases) {
    // A capture for each case keeps one case's lines out of the next one's check. str() is called
    // twice below, which works because it returns the same text once capturing has stopped.
    StdoutCapture cap;
    EXPECT_EQ(iot_dir_compresse(c.dir, "/iot/log/out.zip"), 0) << c.what;
    EXPECT_NE(cap.str().find(c.line), std::string::npos) << c.what << cap.str();
    EXPECT_FALSE(testroot::exists("/iot/log/out.zip")) << c.what;
  }
  EXPECT_EQ(iot_dir_compresse(nullptr, "/iot/log/out.zip"), 0);
  EXPECT_EQ(iot_dir_compresse("/iot/log/empty", nullptr), 0);
}

TEST_F(Archive, PathsOverTheirBuffers) {
  // A file whose full path is over 127 characters is left out, not cut to another path.
  std::string dir = "/iot/log/d";
  // dir has 10 characters, so the name gets 127 - 10 - 1 = 116 and the full path is exactly 127,
  // which with its NUL takes 128 bytes. The extra "x" below makes it 128 characters.
  std::string long_name(127 - dir.size() - 1, 'n');
  testroot::write_file(dir + "/" + long_name, "long\n");   // 127 characters: fits
  testroot::write_file(dir + "/" + long_name + "x", "too long\n");
  EXPECT_EQ(iot_dir_compresse(dir.c_str(), "/iot/log/d.zip"), 1);
  EXPECT_EQ(entries("/iot/log/d.zip"), (std::vector<std::string>{long_name}));
  // The single-file archive's name must fit its 128-byte buffer.
  char out[128] = "unchanged";
  std::string far(122, 'f');
  testroot::write_file("/" + far, "x");
  EXPECT_EQ(iot_file_compresse(("/" + far).c_str(), out), 1);  // "/" + 122 + ".zip" = 127
  EXPECT_EQ(std::string(out), "/" + far + ".zip");
  // Puts the marker back, so that the failing call below can be seen to leave the caller's buffer
  // alone.
  strcpy(out, "unchanged");
  testroot::write_file("/" + far + "g", "x");
  // "/" + 123 + ".zip" is 128 characters and would need 129 bytes with its NUL, so the call fails
  // although the file itself exists.
  EXPECT_EQ(iot_file_compresse(("/" + far + "g").c_str(), out), 0);
  EXPECT_STREQ(out, "unchanged");
}

TEST_F(Archive, SingleFileAndExtraction) {
  testroot::write_file("/iot/log/20261218/12.log", "noon\n");
  char name[128] = {0};
  EXPECT_EQ(iot_file_compresse("/iot/log/20261218/12.log", name), 1);
  EXPECT_STREQ(name, "/iot/log/20261218/12.log.zip");
  EXPECT_TRUE(archive_ok(name));
  EXPECT_EQ(entries(name), (std::vector<std::string>{"12.log"}));
  // From here the messages of the three extractions, one good and two failing, are gathered and
  // searched together after the last of them.
  StdoutCapture cap;
  EXPECT_EQ(iot_zip_file_decompresse(name, "/iot/log/back.log"), 1);
  EXPECT_EQ(iot_zip_file_decompresse("/iot/log/none.zip", "/iot/log/x.log"), 0);
  testroot::write_file("/iot/log/bad.zip", "not an archive");
  EXPECT_EQ(iot_zip_file_decompresse("/iot/log/bad.zip", "/iot/log/y.log"), 0);
  std::string out = cap.str();
  EXPECT_NE(out.find("read file success!\n"), std::string::npos);
  EXPECT_NE(out.find("ERROR : Cannot open ZIP package file!\n"), std::string::npos);
  EXPECT_EQ(testroot::read_file("/iot/log/back.log"), "noon\n");
  EXPECT_FALSE(testroot::exists("/iot/log/x.log"));
  EXPECT_FALSE(testroot::exists("/iot/log/y.log"));
  EXPECT_EQ(iot_file_compresse("/iot/log/nothing.log", name), 0);
  EXPECT_EQ(iot_file_compresse("/iot/log/20261218", name), 0);  // a directory
}

// A directory removed while it is packed: whatever is packed is whole (the archive reads back
// without errors), whatever was gone is left out, and nothing crashes.
TEST_F(Archive, DirectoryThatVanishesWhileItIsPacked) {
  iot_archive::file_list_t list;
  testroot::write_file("/iot/log/gone/a.log", "a\n");
  testroot::write_file("/iot/log/gone/b.log", "b\n");
  ASSERT_EQ(iot_archive::search_dir_files("/iot/log/gone", &list), 2);
  // rfind with position 0 tests for a prefix: the list holds full device paths, not bare names.
  // Which of the two files comes first is left open.
  EXPECT_EQ(std::string(list.path[0]).rfind("/iot/log/gone/", 0), 0u);
  int packed = 0, empty = 0;
  for (int round = 0; round < 20; ++round) {
    // Each round has its own directory and archive name, so an archive from an earlier round can't
    // upset the check that a failed round leaves none.
    std::string dir = "/iot/log/race" + std::to_string(round);
    for (int i = 0; i < 40; ++i) {
      testroot::write_file(dir + "/" + std::to_string(i) + ".log", std::string(2000, 'a' + i % 26));
    }
    std::string host = testroot::host_path(dir);
    // The files are unlinked by host path, behind the library's back, from the last number to the
    // first while the packing runs. The path is captured by value, so the thread shares no string
    // with the test.
    std::thread remover([host] {
      for (int i = 39; i >= 0; --i) unlink((host + "/" + std::to_string(i) + ".log").c_str());
      rmdir(host.c_str());
    });
    std::string zip = "/iot/log/race" + std::to_string(round) + ".zip";
    int32_t rc = iot_dir_compresse(dir.c_str(), zip.c_str());
    remover.join();
    // Timing decides how much is still there, so both results are allowed. What is checked is that
    // result and disk agree: 1 goes with a readable archive of at most 40 entries, anything else
    // with no archive at all.
    if (rc == 1) {
      ++packed;
      EXPECT_TRUE(archive_ok(zip)) << round;
      EXPECT_LE(entries(zip).size(), 40u);
    } else {
      ++empty;
      EXPECT_FALSE(testroot::exists(zip)) << round;
    }
  }
  EXPECT_EQ(packed + empty, 20);
}

TEST_F(Archive, TestEntryPacksItsFixedDirectory) {
  testroot::write_file("/iot/log/20200424/00.log", "old\n");
  // The call takes no path: it packs /iot/log/20200424 into an archive beside it, so the file must
  // be put exactly there first.
  EXPECT_EQ(compresse_test(), 1);
  EXPECT_TRUE(archive_ok("/iot/log/20200424.zip"));
}

}  // namespace
