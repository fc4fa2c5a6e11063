// The kernel backs the seam: a unit-test process runs confined to its root (Landlock, seccomp),
// as the world's loader confines the box. Whatever spelling slips past the seam's text mapping,
// nothing is written outside the root, and the calls that change the machine answer EPERM.
// Every probe is harmless when allowed: reboot with a wrong magic number (EINVAL), umount2 and
// swapoff of a path that does not exist (ENOENT); never a real restart or clock change.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/swap.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include "iot_api.h"
#include "platform/platform.h"
#include "testroot.h"

namespace {

// A case that needs a part the kernel here lacks says so and skips (in the case's own body:
// GTEST_SKIP returns from the function it stands in).
#define NEED_LANDLOCK()                                                                   \
  if (!testroot::confinement().landlock)                                                  \
  GTEST_SKIP() << "the kernel offers no Landlock here (qemu-arm passes no such calls): " \
               << testroot::confinement().detail

#define NEED_SECCOMP()                                                                    \
  if (!testroot::confinement().seccomp)                                                   \
  GTEST_SKIP() << "the kernel takes no seccomp filter here (qemu-arm refuses one): "     \
               << testroot::confinement().detail

void link_tools(std::initializer_list<const char*> tools) {
  testroot::mkdirs("/bin");
  for (const char* t : tools) {
    std::string dst = testroot::host_path(std::string("/bin/") + t);
    std::string src = std::string("/usr/bin/") + t;
    if (access(src.c_str(), X_OK) != 0) src = std::string("/bin/") + t;
    symlink(src.c_str(), dst.c_str());
  }
}

// Every entry of the directory outside the root: only "keep", still "untouched".
std::string outside_state() {
  std::string out;
  DIR* d = opendir(testroot::outside_dir().c_str());
  while (struct dirent* e = d ? readdir(d) : nullptr) {
    if (e->d_name[0] != '.') out += std::string(e->d_name) + ";";
  }
  if (d) closedir(d);
  FILE* f = fopen((testroot::outside_dir() + "/keep").c_str(), "r");
  char buf[32] = {0};
  if (f) {
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    buf[n] = 0;
    fclose(f);
  }
  return out + buf;
}
const char kIntact[] = "keep;untouched";

TEST(Confinement, NoSpellingOfAPathWritesOutsideTheRoot) {
  NEED_LANDLOCK();
  const std::string out = testroot::outside_dir();  // e.g. /tmp/iot-outside-AbC123
  const std::string rel = out.substr(1);              // tmp/iot-outside-AbC123
  const std::string base = out.substr(out.rfind('/') + 1);
  link_tools({"cat", "touch", "ln", "cp"});
  ASSERT_EQ(symlink(out.c_str(), testroot::host_path("/out").c_str()), 0);  // made inside R
  struct Case {
    std::string cmd;
    bool seam_refuses;  // the text mapping sees it; otherwise only the kernel stops it
  } cases[] = {
      {"echo hi > \\" + out + "/f", true},
      {"x=; echo hi > ${x}" + out + "/f", true},
      {"echo hi > $(true)" + out + "/f", true},
      {"echo hi > ../" + base + "/f", true},
      {"cd /; echo hi > " + rel + "/f", false},
      {"cd $(printf '\\057'); echo hi > " + rel + "/f", false},
      {"echo hi > $(printf '\\057')" + rel + "/f", false},
      {"d=$(printf '\\057tmp'); echo hi > $d" + out.substr(4) + "/f", false},
      {"echo hi > /out/f", false},
      {"touch /out/f", false},
      {"cp /out/keep /out/f", false},
      {"echo hi >> /out/keep", false},
      {"ln -s x /out/f", false},
  };
  for (const auto& c : cases) {
    char mapped[2048];
    EXPECT_EQ(plat_prepare_command(c.cmd.c_str(), mapped, sizeof mapped), !c.seam_refuses)
        << c.cmd;
    int status = plat_system(c.cmd.c_str());
    EXPECT_NE(status, 0) << c.cmd;
    EXPECT_EQ(outside_state(), kIntact) << c.cmd;
  }
  // the library's own calls: a relative climb, and what the kernel refuses to this process itself
  errno = 0;
  EXPECT_EQ(plat_fopen(("../" + base + "/f").c_str(), "w"), nullptr);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(plat_open("/out/f", O_WRONLY | O_CREAT, 0644), -1);
  errno = 0;
  EXPECT_EQ(::open((out + "/f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(::truncate((out + "/keep").c_str(), 0), -1);
  EXPECT_EQ(::unlink((out + "/keep").c_str()), -1);
  EXPECT_EQ(outside_state(), kIntact);
}

TEST(Confinement, SymlinkTargetsAreMappedLikePaths) {
  const std::string out = testroot::outside_dir();
  const std::string root = testroot::root();
  char target[1024];
  // absolute: under the root, as any device path
  ASSERT_EQ(plat_symlink(out.c_str(), "/abs"), 0);
  ssize_t n = readlink(testroot::host_path("/abs").c_str(), target, sizeof target - 1);
  ASSERT_GT(n, 0);
  target[n] = 0;
  EXPECT_EQ(std::string(target), root + out);
  // relative: from the link's folder, never above the root
  testroot::mkdirs("/iot/conf");
  EXPECT_EQ(plat_symlink("../log", "/iot/conf/lg"), 0);
  EXPECT_EQ(plat_symlink("../../x", "/iot/conf/top"), 0);  // R/x
  EXPECT_EQ(plat_symlink("../../../x", "/iot/conf/up"), -1);
  EXPECT_EQ(plat_symlink("./../../../tmp", "/iot/conf/up"), -1);
  EXPECT_EQ(plat_symlink("..", "/top"), -1);
  EXPECT_FALSE(testroot::exists("/iot/conf/up"));
  EXPECT_EQ(outside_state(), kIntact);
}

TEST(Confinement, UnixSocketAddressesAreMappedOrRefused) {
  testroot::mkdirs("/run");
  const std::string host = testroot::host_path("/run/peer.sock");
  int srv = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", host.c_str());
  ASSERT_EQ(bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(srv, 2), 0);
  struct Case {
    const char* path;  // as the device knows it; "" = abstract "\0iot"
    int err;           // 0: connects
  } cases[] = {
      {"/run/peer.sock", 0},
      {"run/peer.sock", 0},
      {"", EACCES},
      {"../peer.sock", EACCES},
      {"/run/../../peer.sock", EACCES},
  };
  for (const auto& c : cases) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un to = {};
    to.sun_family = AF_UNIX;
    socklen_t len;
    if (c.path[0]) {
      snprintf(to.sun_path, sizeof to.sun_path, "%s", c.path);
      len = socklen_t(offsetof(sockaddr_un, sun_path) + strlen(c.path) + 1);
    } else {
      memcpy(to.sun_path, "\0iot", 4);
      len = socklen_t(offsetof(sockaddr_un, sun_path) + 4);
    }
    errno = 0;
    int rc = plat_connect(fd, reinterpret_cast<sockaddr*>(&to), len);
    EXPECT_EQ(rc, c.err ? -1 : 0) << c.path;
    if (c.err) {
      EXPECT_EQ(errno, c.err) << c.path;
    } else {
      EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << c.path;
    }
    close(fd);
  }
  // datagrams: the same rules
  const std::string dhost = testroot::host_path("/run/peer.dgram");
  int d = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  snprintf(a.sun_path, sizeof a.sun_path, "%s", dhost.c_str());
  ASSERT_EQ(bind(d, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un to = {};
  to.sun_family = AF_UNIX;
  snprintf(to.sun_path, sizeof to.sun_path, "/run/peer.dgram");
  EXPECT_EQ(plat_sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
  char got = 0;
  EXPECT_EQ(recv(d, &got, 1, MSG_DONTWAIT), 1);
  memcpy(to.sun_path, "\0iot", 5);
  errno = 0;
  EXPECT_EQ(plat_sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&to),
                        socklen_t(offsetof(sockaddr_un, sun_path) + 4)),
            -1);
  EXPECT_EQ(errno, EACCES);
  close(s);
  close(d);
  close(srv);
}

TEST(Confinement, TheFilterRefusesCallsThatChangeTheMachine) {
  NEED_SECCOMP();
  // Wrong magic numbers: EINVAL if the call went through; the filter answers first.
  errno = 0;
  EXPECT_EQ(syscall(SYS_reboot, 0, 0, 0, nullptr), -1);
  EXPECT_EQ(errno, EPERM);
  errno = 0;
  EXPECT_EQ(umount2("/iot-no-such-mount-point", 0), -1);
  EXPECT_EQ(errno, EPERM);
  errno = 0;
  EXPECT_EQ(swapoff("/iot-no-such-swap-file"), -1);
  EXPECT_EQ(errno, EPERM);
  // every shell child runs with the same filter and no new privileges
  link_tools({"cat"});
  char out[4096];
  ASSERT_EQ(execute_cmd_with_output("cat $(printf '\\057')proc/self/status", out, sizeof out), 1);
  EXPECT_NE(strstr(out, "NoNewPrivs:\t1"), nullptr) << out;
  EXPECT_NE(strstr(out, "Seccomp:\t2"), nullptr) << out;
}

TEST(Confinement, SignalsStayInsideTheBoxsDomain) {
  NEED_LANDLOCK();
  if (!testroot::confinement().scoped)
    GTEST_SKIP() << "Landlock ABI " << testroot::confinement().landlock_abi
                 << " has no signal scoping";
  // the unconfined parent that made the root is outside the domain; the process itself is not
  errno = 0;
  EXPECT_EQ(kill(getppid(), 0), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(kill(getpid(), 0), 0);
}

}  // namespace
