#include "testroot.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <vector>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"

namespace {
std::string g_root;

int rm_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

void remove_root() {
  if (!g_root.empty() && getenv("IOT_KEEP_TESTROOT") == nullptr)
    nftw(g_root.c_str(), rm_entry, 16, FTW_DEPTH | FTW_PHYS);
}
}  // namespace

namespace testroot {
const std::string& root() { return g_root; }
std::string host_path(const std::string& p) { return g_root + p; }

void mkdirs(const std::string& device_path) {
  std::string p = host_path(device_path);
  for (size_t i = g_root.size() + 1; i <= p.size(); i++) {
    if (i == p.size() || p[i] == '/') ::mkdir(p.substr(0, i).c_str(), 0755);
  }
}

void write_file(const std::string& device_path, const std::string& content) {
  auto slash = device_path.rfind('/');
  if (slash != std::string::npos && slash > 0) mkdirs(device_path.substr(0, slash));
  std::ofstream f(host_path(device_path), std::ios::binary | std::ios::trunc);
  f << content;
}

std::string read_file(const std::string& device_path) {
  std::ifstream f(host_path(device_path), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool exists(const std::string& device_path) {
  struct stat st;
  return ::stat(host_path(device_path).c_str(), &st) == 0;
}

std::string capture_stdout(void (*fn)(void*), void* arg) {
  StdoutCapture cap;
  fn(arg);
  return cap.str();
}
}  // namespace testroot

StdoutCapture::StdoutCapture() : saved_fd_(-1), done_(false) {
  fflush(stdout);
  path_ = g_root + "/.stdout." + std::to_string(getpid()) + "." + std::to_string(rand());
  int fd = ::open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  saved_fd_ = dup(STDOUT_FILENO);
  dup2(fd, STDOUT_FILENO);
  close(fd);
}

StdoutCapture::~StdoutCapture() { str(); }

std::string StdoutCapture::str() {
  if (done_) return text_;
  done_ = true;
  fflush(stdout);
  dup2(saved_fd_, STDOUT_FILENO);
  close(saved_fd_);
  std::ifstream f(path_, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  text_ = ss.str();
  ::unlink(path_.c_str());
  return text_;
}

int main(int argc, char** argv) {
  const char* tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/iot-unit-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  if (!mkdtemp(buf.data())) {
    perror("mkdtemp");
    return 2;
  }
  g_root = buf.data();
  setenv("IOT_SYSROOT", g_root.c_str(), 1);
  setenv("TZ", "UTC", 1);
  tzset();
  if (chdir(g_root.c_str()) != 0) return 2;
  plat_reset_for_tests();
  atexit(remove_root);
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  fflush(stdout);
  return rc;
}
