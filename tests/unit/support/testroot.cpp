#include "testroot.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <fstream>
#include <ftw.h>
#include <signal.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "confine.h"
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

void set_time_scale(const char* scale) {
  if (scale)
    setenv("IOT_TIME_SCALE", scale, 1);
  else
    unsetenv("IOT_TIME_SCALE");
  plat_reset_for_tests();
}

int loopback_socket(int type, int backlog, uint16_t* port) {
  const int fd = socket(AF_INET, type, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      (type == SOCK_STREAM && listen(fd, backlog) != 0) ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

std::string testdata(const std::string& rel) {
  if (const char* d = getenv("IOT_TESTDATA")) return std::string(d) + "/" + rel;
  const std::string here = __FILE__;  // <repository>/tests/unit/support/testroot.cpp
  return here.substr(0, here.rfind("/tests/unit/")) + "/testdata/" + rel;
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

namespace {
std::string g_outside;
iot_confine::Status g_confinement;
pid_t g_child = -1;

void forward_signal(int sig) {
  if (g_child > 0) kill(g_child, sig);
}

void remove_tree(const std::string& dir) {
  if (!dir.empty()) nftw(dir.c_str(), rm_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string make_temp_dir(const char* stem) {
  const char* tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + stem + "-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  if (!mkdtemp(buf.data())) {
    perror("mkdtemp");
    exit(2);
  }
  return buf.data();
}

// The cases, in a child process confined to the root; never returns.
[[noreturn]] void run_cases(int argc, char** argv, pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(2);
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  signal(SIGHUP, SIG_DFL);
  if (!iot_confine::confine_to(g_root.c_str(), &g_confinement)) {
    char text[512];
    iot_confine::describe(g_confinement, text, sizeof text);
    if (iot_confine::required_by_environment()) {
      fprintf(stderr, "testroot: IOT_REQUIRE_CONFINEMENT=1 and the process cannot confine "
                      "itself: %s\n", text);
      _exit(2);
    }
    fprintf(stderr, "testroot: running with the seam alone: %s\n", text);
  }
  // GoogleTest's own files (the death tests' captured output) go beneath the root as well.
  std::string scratch = g_root + "/.testtmp";
  mkdir(scratch.c_str(), 0700);
  setenv("TEST_TMPDIR", scratch.c_str(), 1);
  setenv("TMPDIR", scratch.c_str(), 1);
  plat_reset_for_tests();
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  fflush(stdout);
  exit(rc);
}
}  // namespace

// GoogleTest (1.12) keeps the captured output of a death test in a file it makes with
// mkstemp("/tmp/gtest_captured_stream.XXXXXX"), a place the confined cases may not write. This
// mkstemp hands it a name of the same length beneath the root instead (relative to the current
// directory, which is the root), so that GoogleTest's later fopen and remove of the name find the
// same file. Every other template is made where it says. (Named by its symbol: with 64-bit file
// offsets on 32-bit ARM the header's mkstemp is mkstemp64, and GoogleTest calls mkstemp.)
extern "C" __attribute__((visibility("default"))) int testroot_mkstemp(char* tmpl) __asm__("mkstemp");
extern "C" int testroot_mkstemp(char* tmpl) {
  static const char kGtest[] = "/tmp/gtest_captured_stream.";
  static const char kInRoot[] = ".testtmp/gtest_captured_st.";
  static_assert(sizeof kGtest == sizeof kInRoot, "the name keeps its length");
  if (strncmp(tmpl, kGtest, sizeof kGtest - 1) == 0 && !g_root.empty()) {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) && g_root == cwd) memcpy(tmpl, kInRoot, sizeof kInRoot - 1);
  }
  return mkostemp(tmpl, 0);
}

namespace testroot {
const std::string& outside_dir() { return g_outside; }
const iot_confine::Status& confinement() { return g_confinement; }
}  // namespace testroot

// The process that ctest starts makes the root and a directory outside it, runs the cases in a
// child that confines itself to the root (so that nothing a case does can write anywhere else)
// and removes both directories when the child has ended, which the child itself may not do.
int main(int argc, char** argv) {
  g_root = make_temp_dir("iot-unit");
  g_outside = make_temp_dir("iot-outside");
  {
    std::ofstream keep(g_outside + "/keep", std::ios::binary | std::ios::trunc);
    keep << "untouched";
  }
  setenv("IOT_SYSROOT", g_root.c_str(), 1);
  setenv("TZ", "UTC", 1);
  tzset();
  if (chdir(g_root.c_str()) != 0) return 2;
  fflush(stdout);
  fflush(stderr);
  pid_t parent = getpid();
  g_child = fork();
  if (g_child < 0) {
    perror("fork");
    return 2;
  }
  if (g_child == 0) run_cases(argc, argv, parent);
  struct sigaction sa = {};
  sa.sa_handler = forward_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  int status = 0;
  while (waitpid(g_child, &status, 0) < 0) {
    if (errno != EINTR) {
      status = 2 << 8;
      break;
    }
  }
  remove_root();
  remove_tree(g_outside);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    // The same end as the cases had, for ctest and for the death tests' callers.
    signal(WTERMSIG(status), SIG_DFL);
    raise(WTERMSIG(status));
    return 128 + WTERMSIG(status);
  }
  return 2;
}
