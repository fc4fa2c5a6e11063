// iot-loader: the box's resident loader on this machine.
//
// On the device a small resident program loads the library copy named by the slot file
// /iot/conf/libiot.ini, calls call_iotmain with the path as the device knows it and never gets
// control back. Here every boot runs in a child process of this loader, inside the box's root R:
//
//   - the child changes into R (where R/proc/<pid>/oom_adj is made for it), has IOT_SYSROOT=R, reads the slot file, dlopens R + path and calls
//     call_iotmain(path) (with --lpm, a second thread calls init_lpm about 1 s later);
//   - when the child ends, whatever the cause, the loader starts it again after a short pause,
//     except after the power-off status 101, on SIGINT/SIGTERM and on "stop" / "poweroff";
//   - a Unix stream socket (default R/run/loader.sock) takes line commands, one reply line each:
//       status    ok {"boots":N,"pid":P,"running":true|false,"lib":"...","last_end":"...",
//                    "up":true|false,"since":T|null,"uptime":S,"confined":true|false}
//                 (T: the running boot's start in host Unix seconds, S: its uptime in the box's
//                 seconds, IOT_TIME_SCALE applied)
//       reset     SIGKILL the box and boot it again at once (what a modem reset does)
//       poweroff  SIGKILL the box and stop
//       stop      the same, for the operator
//       command TEXT  TEXT to the running boot's execute_command; ok {"result": N}, its return
//                 value (a boot has a thread of its own that waits for these on a socket pair
//                 with the loader, asleep in its read in between)
//
// Each boot is announced with one line on stdout, "iot-loader: boot N pid P lib PATH", and its end
// with "iot-loader: boot N pid P ended: status S" or "... ended: signal S". The box runs in a
// process group of its own, which the loader kills as a whole; the loader is a child subreaper so
// that nothing the box starts outlives it, and every child also dies with the loader
// (PR_SET_PDEATHSIG).
//
// Before the first boot the loader confines itself, and so every boot and every command a boot
// runs (sim/platform/confine): writes only beneath R, no reboot, clock setting or mounts. A kernel
// without Landlock or seccomp: the loader says so on its console and goes on with the seam alone,
// unless --require-confinement or IOT_REQUIRE_CONFINEMENT=1 makes that a refusal (status 3).
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "confine.h"

namespace {

constexpr const char* kDefaultLib = "/iot/lib/libIotSvr.so";
constexpr const char* kSlotFile = "/iot/conf/libiot.ini";
constexpr int kRebootStatus = 100;    // the world build's reboot
constexpr int kPoweroffStatus = 101;  // the world build's power-off
constexpr int kLoadFailStatus = 98;   // the named copy could not be loaded
constexpr const char* kOtherLib = "/iot/lib/libIotSvrEx.so";
constexpr int64_t kEarlyCrashMs = 60000;  // a crash this soon after the start counts
constexpr unsigned kEarlyCrashLimit = 3;  // early crashes in a row before the fall-back
constexpr size_t kMaxClients = 16;
constexpr size_t kMaxLine = 256;

struct Options {
  std::string root;
  std::string control;
  int pause_ms = 1000;
  bool lpm = false;
  bool require_confinement = false;
};

struct Client {
  int fd;
  std::string in;
};

struct State {
  Options opt;
  int listen_fd = -1;
  int sig_fd = -1;
  std::vector<Client> clients;
  pid_t child = 0;          // 0 when no boot runs
  int cmd_fd = -1;          // the loader's end of the running boot's command socket pair
  unsigned boots = 0;
  std::string lib;          // slot text of the current (or last) boot
  std::string last_end;     // cause of the last boot's end
  int64_t restart_at = 0;   // monotonic ms of the next boot, 0 = none planned
  int64_t boot_mono_ms = 0; // monotonic ms at the running boot's start
  unsigned early_crashes = 0;  // boots of the same copy that crashed soon after the start
  double boot_real_s = 0;   // host Unix time of the running boot's start
  bool confined = false;    // the kernel confines the loader and its boots
  bool stopping = false;
};

void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf - 2, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if (size_t(n) > sizeof buf - 2) n = int(sizeof buf - 2);
  buf[n++] = '\n';
  // The box writes into the same console file, and not every text of it ends its line: the
  // loader's lines start on a line of their own.
  // (stdout may be open for writing only: its last byte is read through a descriptor of its own)
  struct stat st;
  if (fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    int rd = open("/proc/self/fd/1", O_RDONLY | O_CLOEXEC);
    char last = '\n';
    if (rd >= 0 && pread(rd, &last, 1, st.st_size - 1) == 1 && last != '\n') {
      ssize_t w = write(STDOUT_FILENO, "\n", 1);
      (void)w;
    }
    if (rd >= 0) close(rd);
  }
  // One write per line.
  ssize_t off = 0;
  while (off < n) {
    ssize_t w = write(STDOUT_FILENO, buf + off, size_t(n - off));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    off += w;
  }
}

// IOT_TIME_SCALE as the box reads it: its clock runs that much faster than the host's.
double time_scale() {
  const char* v = getenv("IOT_TIME_SCALE");
  double scale = v && *v ? strtod(v, nullptr) : 1.0;
  return scale > 0 ? scale : 1.0;
}

int64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void usage() {
  fprintf(stderr,
          "usage: iot-loader [--root DIR] [--control SOCKET] [--pause-ms N] [--lpm]\n"
          "                  [--require-confinement]\n"
          "  --root DIR        the box's root (default: $IOT_SYSROOT)\n"
          "  --control SOCKET  control socket (default: DIR/run/loader.sock)\n"
          "  --pause-ms N      pause before the library is started again (default 1000)\n"
          "  --lpm             call init_lpm about 1 s after each boot started\n"
          "  --require-confinement\n"
          "                    refuse to run (status 3) when the kernel cannot confine the box\n"
          "                    (Landlock and seccomp); also IOT_REQUIRE_CONFINEMENT=1\n"
          "The box's reboot ends its boot with status 100 and the loader starts it again. A box\n"
          "whose kernel restart is refused (DIR/run/refuse-reboot exists, or IOT_REFUSE_REBOOT=1\n"
          "in the loader's environment) gets an error from reboot instead and falls back to the\n"
          "modem's reset. Control commands: status, reset, poweroff, stop, command TEXT (TEXT to the\n"
          "running boot's execute_command, answered with its return value).\n");
}

bool parse_options(int argc, char** argv, Options* o) {
  const char* env_root = getenv("IOT_SYSROOT");
  if (env_root) o->root = env_root;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string* out) {
      size_t eq = a.find('=');
      if (eq != std::string::npos) {
        *out = a.substr(eq + 1);
        return true;
      }
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--lpm") {
      o->lpm = true;
    } else if (a == "--require-confinement") {
      o->require_confinement = true;
    } else if (a.rfind("--root", 0) == 0) {
      if (!value(&o->root)) return false;
    } else if (a.rfind("--control", 0) == 0) {
      if (!value(&o->control)) return false;
    } else if (a.rfind("--pause-ms", 0) == 0) {
      if (!value(&v)) return false;
      char* end = nullptr;
      long ms = strtol(v.c_str(), &end, 10);
      if (v.empty() || *end || ms < 0 || ms > 600000) return false;
      o->pause_ms = int(ms);
    } else if (a == "-h" || a == "--help") {
      usage();
      exit(0);
    } else {
      return false;
    }
  }
  return true;
}

// The slot file's text as the device knows it, or the default copy.
std::string read_slot(const std::string& root) {
  std::string file = root + kSlotFile;
  FILE* fp = fopen(file.c_str(), "rb");
  if (!fp) return kDefaultLib;
  char buf[257];
  size_t n = fread(buf, 1, sizeof buf - 1, fp);
  fclose(fp);
  buf[n] = 0;
  if (n < 6) return kDefaultLib;
  size_t len = strcspn(buf, "\r\n");  // the text ends at the first line end or zero byte
  std::string text(buf, strnlen(buf, len));
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  if (text.size() < 2 || text[0] != '/' || text.find("..") != std::string::npos) {
    say("iot-loader: slot file names \"%s\": not an absolute path of the box, starting %s",
        text.c_str(), kDefaultLib);
    return kDefaultLib;
  }
  return text;
}

void close_fds_from(int first) {
  DIR* d = opendir("/proc/self/fd");
  if (!d) {
    for (int fd = first; fd < 1024; ++fd) close(fd);
    return;
  }
  std::vector<int> fds;
  int own = dirfd(d);
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    int fd = atoi(e->d_name);
    if (fd >= first && fd != own) fds.push_back(fd);
  }
  closedir(d);
  for (int fd : fds) close(fd);
}

using iotmain_fn = void (*)(const char*);
using init_lpm_fn = int32_t (*)(void);
using execute_fn = int32_t (*)(const char*);

constexpr int kCommandFd = 3;              // the boot's end of its command socket pair
constexpr int kCommandTimeoutMs = 10000;   // how long the loader waits for execute_command

struct CommandLink {
  int fd;
  execute_fn fn;
};

// The boot's command thread: one line in, execute_command, its return value out; asleep in its
// read in between. Ends when the loader closes its end.
void* command_thread(void* arg) {
  CommandLink link = *static_cast<CommandLink*>(arg);
  delete static_cast<CommandLink*>(arg);
  std::string in;
  char buf[512];
  for (;;) {
    ssize_t n = read(link.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    in.append(buf, size_t(n));
    size_t nl;
    while ((nl = in.find('\n')) != std::string::npos) {
      std::string text = in.substr(0, nl);
      in.erase(0, nl + 1);
      char out[32];
      int len = snprintf(out, sizeof out, "%d\n", int(link.fn(text.c_str())));
      ssize_t w = write(link.fd, out, size_t(len));
      (void)w;
    }
    if (in.size() > kMaxLine) in.clear();
  }
  close(link.fd);
  return nullptr;
}

void start_command_thread(void* handle, int fd) {
  auto fn = reinterpret_cast<execute_fn>(dlsym(handle, "execute_command"));
  if (!fn) {
    say("iot-loader: execute_command not found in the library, no commands for this boot");
    close(fd);
    return;
  }
  pthread_t t;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* link = new CommandLink{fd, fn};
  if (pthread_create(&t, &attr, command_thread, link) != 0) {
    say("iot-loader: cannot start the command thread");
    delete link;
    close(fd);
  }
  pthread_attr_destroy(&attr);
}

void* lpm_thread(void* handle) {
  struct timespec ts = {1, 0};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
  auto fn = reinterpret_cast<init_lpm_fn>(dlsym(handle, "init_lpm"));
  if (!fn) {
    say("iot-loader: init_lpm not found in the library, going on without it");
    return nullptr;
  }
  int32_t rc = fn();
  say("iot-loader: init_lpm returned %d", int(rc));
  // The backup-battery record, as the device's power service gives it: each 6-byte record
  // written into R/run/power/battery (the world's power peer) is copied into mBakBatInfo.
  auto rec = static_cast<uint8_t*>(dlsym(handle, "mBakBatInfo"));
  if (!rec) return nullptr;
  mkdir("run/power", 0755);  // relative to the root, the boot's current directory
  if (mkfifo("run/power/battery", 0600) != 0 && errno != EEXIST) return nullptr;
  int fd = open("run/power/battery", O_RDWR | O_CLOEXEC);
  if (fd < 0) return nullptr;
  uint8_t buf[6];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n == ssize_t(sizeof buf)) {
      // Byte by byte, as the device's power service stores it while the library reads.
      for (size_t i = 0; i < sizeof buf; i++) __atomic_store_n(&rec[i], buf[i], __ATOMIC_RELAXED);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  close(fd);
  return nullptr;
}

// The boot itself, in the child process. Never returns.
[[noreturn]] void run_boot(const State& s, int sync_fd, int cmd_fd, pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(1);
  setpgid(0, 0);
  // Wait until the loader has announced this boot, so that the console reads in order.
  char c;
  while (read(sync_fd, &c, 1) < 0 && errno == EINTR) {
  }
  // The command socket moves to a fixed place, closed on exec (the box's shell commands never
  // see it); everything else the loader had open is closed.
  if (cmd_fd >= 0) {
    if (cmd_fd != kCommandFd && dup2(cmd_fd, kCommandFd) < 0) _exit(1);
    fcntl(kCommandFd, F_SETFD, FD_CLOEXEC);
    cmd_fd = kCommandFd;
  }
  close_fds_from(cmd_fd >= 0 ? kCommandFd + 1 : 3);
  sigset_t all;
  sigemptyset(&all);
  for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
  sigprocmask(SIG_SETMASK, &all, nullptr);

  if (chdir(s.opt.root.c_str()) != 0) {
    say("iot-loader: cannot change into %s: %s", s.opt.root.c_str(), strerror(errno));
    _exit(1);
  }
  setenv("IOT_SYSROOT", s.opt.root.c_str(), 1);
  // The library prints its console with printf: no buffering, so that nothing is lost when the
  // process ends through _exit or a signal.
  setvbuf(stdout, nullptr, _IONBF, 0);

  std::string file = s.opt.root + s.lib;
  void* handle = dlopen(file.c_str(), RTLD_NOW);
  if (!handle) {
    say("iot-loader: cannot load %s: %s", s.lib.c_str(), dlerror());
    _exit(kLoadFailStatus);
  }
  auto entry = reinterpret_cast<iotmain_fn>(dlsym(handle, "call_iotmain"));
  if (!entry) {
    say("iot-loader: %s has no call_iotmain", s.lib.c_str());
    _exit(kLoadFailStatus);
  }
  if (s.opt.lpm) {
    pthread_t t;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (pthread_create(&t, &attr, lpm_thread, handle) != 0)
      say("iot-loader: cannot start the init_lpm thread");
    pthread_attr_destroy(&attr);
  }
  if (cmd_fd >= 0) start_command_thread(handle, cmd_fd);
  entry(s.lib.c_str());
  say("iot-loader: call_iotmain returned");
  _exit(1);
}

// What the kernel's /proc offers the box about its own process: R/proc/<pid>/oom_adj, which the
// start-up writes to keep the out-of-memory killer away. Made before the boot runs, removed at its
// end.
void proc_entry(const State& s, pid_t pid, bool make) {
  std::string dir = s.opt.root + "/proc/" + std::to_string(pid);
  std::string file = dir + "/oom_adj";
  if (make) {
    mkdir((s.opt.root + "/proc").c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    FILE* fp = fopen(file.c_str(), "w");
    if (fp) {
      fputs("0\n", fp);
      fclose(fp);
    }
  } else {
    unlink(file.c_str());
    rmdir(dir.c_str());
  }
}

void start_boot(State& s) {
  s.restart_at = 0;
  s.lib = read_slot(s.opt.root);
  int sync[2];
  if (pipe2(sync, O_CLOEXEC) != 0) {
    say("iot-loader: pipe: %s", strerror(errno));
    s.restart_at = now_ms() + s.opt.pause_ms;
    return;
  }
  int cmd[2] = {-1, -1};
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, cmd) != 0) {
    say("iot-loader: socketpair: %s (no commands for this boot)", strerror(errno));
    cmd[0] = cmd[1] = -1;
  }
  fflush(stdout);
  fflush(stderr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    say("iot-loader: fork: %s", strerror(errno));
    close(sync[0]);
    close(sync[1]);
    if (cmd[0] >= 0) close(cmd[0]);
    if (cmd[1] >= 0) close(cmd[1]);
    s.restart_at = now_ms() + s.opt.pause_ms;
    return;
  }
  if (pid == 0) {
    close(sync[1]);
    if (cmd[0] >= 0) close(cmd[0]);
    run_boot(s, sync[0], cmd[1], parent);
  }
  close(sync[0]);
  if (cmd[1] >= 0) close(cmd[1]);
  s.cmd_fd = cmd[0];
  setpgid(pid, pid);  // also done by the child: whichever runs first
  proc_entry(s, pid, true);
  s.child = pid;
  s.boot_mono_ms = now_ms();
  {
    struct timespec rt;
    clock_gettime(CLOCK_REALTIME, &rt);
    s.boot_real_s = double(rt.tv_sec) + double(rt.tv_nsec) / 1e9;
  }
  ++s.boots;
  say("iot-loader: boot %u pid %d lib %s", s.boots, int(pid), s.lib.c_str());
  ssize_t w = write(sync[1], "g", 1);
  (void)w;
  close(sync[1]);
}

std::string describe(int status) {
  char buf[64];
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    const char* what = code == kRebootStatus   ? " (reboot)"
                       : code == kPoweroffStatus ? " (power-off)"
                       : code == 0               ? " (reload)"
                                                 : "";
    snprintf(buf, sizeof buf, "status %d%s", code, what);
  } else if (WIFSIGNALED(status)) {
    snprintf(buf, sizeof buf, "signal %d", WTERMSIG(status));
  } else {
    snprintf(buf, sizeof buf, "wait status 0x%x", unsigned(status));
  }
  return buf;
}

// The fall-back to the previous copy: a copy that cannot be loaded, or that crashes three times in
// a row within a minute of its start, is replaced in the slot file by the other copy (when that
// one is present), so that a broken update cannot keep the box down.
void check_fallback(State& s, int status) {
  const bool load_failed = WIFEXITED(status) && WEXITSTATUS(status) == kLoadFailStatus;
  const bool crashed = (WIFSIGNALED(status) && WTERMSIG(status) != SIGKILL) ||
                       (WIFEXITED(status) && WEXITSTATUS(status) == 1);
  const bool early = now_ms() - s.boot_mono_ms < kEarlyCrashMs;
  if (!load_failed && !(crashed && early)) {
    s.early_crashes = 0;
    return;
  }
  if (!load_failed && ++s.early_crashes < kEarlyCrashLimit) return;
  s.early_crashes = 0;
  const std::string other = s.lib == kDefaultLib ? kOtherLib : kDefaultLib;
  struct stat st;
  if (stat((s.opt.root + other).c_str(), &st) != 0) {
    say("iot-loader: %s %s, and %s is missing: no fall-back", s.lib.c_str(),
        load_failed ? "cannot be loaded" : "crashed three times soon after its start",
        other.c_str());
    return;
  }
  const std::string slot = s.opt.root + kSlotFile;
  const std::string tmp = slot + ".loader";
  FILE* fp = fopen(tmp.c_str(), "wb");
  if (!fp) return;
  fputs(other.c_str(), fp);
  const bool ok = fflush(fp) == 0 && fsync(fileno(fp)) == 0;
  fclose(fp);
  if (!ok || rename(tmp.c_str(), slot.c_str()) != 0) {
    unlink(tmp.c_str());
    return;
  }
  say("iot-loader: %s %s, falling back to %s", s.lib.c_str(),
      load_failed ? "cannot be loaded" : "crashed three times soon after its start",
      other.c_str());
}

void boot_ended(State& s, int status) {
  s.last_end = describe(status);
  say("iot-loader: boot %u pid %d ended: %s", s.boots, int(s.child), s.last_end.c_str());
  pid_t pgid = s.child;
  s.child = 0;
  if (s.cmd_fd >= 0) {
    close(s.cmd_fd);
    s.cmd_fd = -1;
  }
  kill(-pgid, SIGKILL);  // whatever the box left running in its group
  proc_entry(s, pgid, false);
  if (!s.stopping) check_fallback(s, status);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kPoweroffStatus) {
    say("iot-loader: the box powered off, stopping");
    s.stopping = true;
    return;
  }
  if (!s.stopping) s.restart_at = now_ms() + s.opt.pause_ms;
}

// Reaps every child that ended (the box, and orphans of its process tree).
void reap(State& s) {
  for (;;) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid <= 0) break;
    if (pid == s.child) boot_ended(s, status);
  }
}

// Kills the running box and waits for it.
void kill_box(State& s) {
  if (s.child <= 0) return;
  kill(-s.child, SIGKILL);
  kill(s.child, SIGKILL);
  int status = 0;
  pid_t pid;
  while ((pid = waitpid(s.child, &status, 0)) < 0 && errno == EINTR) {
  }
  if (pid == s.child) {
    bool was_stopping = s.stopping;
    s.stopping = true;  // no restart planned from here
    boot_ended(s, status);
    s.stopping = was_stopping;
  } else {
    s.child = 0;
  }
}

// Kills whatever of the box's process tree was reparented to this loader and is still running.
void kill_orphans() {
  for (int round = 0; round < 5; ++round) {
    std::vector<pid_t> left;
    DIR* d = opendir("/proc");
    if (!d) return;
    while (struct dirent* e = readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      char path[300], buf[512];
      snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
      FILE* fp = fopen(path, "r");
      if (!fp) continue;
      size_t n = fread(buf, 1, sizeof buf - 1, fp);
      fclose(fp);
      buf[n] = 0;
      const char* close_paren = strrchr(buf, ')');  // the command name may hold blanks
      if (!close_paren) continue;
      char state;
      int ppid;
      if (sscanf(close_paren + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid())
        left.push_back(pid_t(atoi(e->d_name)));
    }
    closedir(d);
    if (left.empty()) return;
    for (pid_t pid : left) kill(pid, SIGKILL);
    for (pid_t pid : left) waitpid(pid, nullptr, 0);
  }
}

std::string json_escape(const std::string& in) {
  std::string out;
  for (char ch : in) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      char b[8];
      snprintf(b, sizeof b, "\\u%04x", c);
      out += b;
    } else {
      out += ch;
    }
  }
  return out;
}

// TEXT to the running boot's execute_command; its return value, or why there is none.
std::string box_command(State& s, const std::string& text) {
  if (s.child <= 0 || s.cmd_fd < 0) return "error no boot runs";
  if (text.empty() || text.find('\n') != std::string::npos) return "error usage: command TEXT";
  // An answer that came after an earlier command's time-out is not this command's.
  char stale[256];
  while (recv(s.cmd_fd, stale, sizeof stale, MSG_DONTWAIT) > 0) {
  }
  std::string out = text + "\n";
  if (send(s.cmd_fd, out.data(), out.size(), MSG_NOSIGNAL) != ssize_t(out.size()))
    return "error the box does not take commands";
  std::string in;
  const int64_t end = now_ms() + kCommandTimeoutMs;
  while (in.find('\n') == std::string::npos) {
    int64_t left = end - now_ms();
    if (left <= 0) return "error no answer from the box";
    struct pollfd p = {s.cmd_fd, POLLIN, 0};
    int rc = poll(&p, 1, int(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return "error no answer from the box";
    char buf[64];
    ssize_t n = recv(s.cmd_fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "error the box ended before it answered";
    in.append(buf, size_t(n));
  }
  return "ok {\"result\": " + std::to_string(atoi(in.c_str())) + "}";
}

std::string command(State& s, const std::string& line) {
  if (line.compare(0, 8, "command ") == 0) return box_command(s, line.substr(8));
  if (line == "command") return "error usage: command TEXT";
  if (line == "status") {
    bool up = s.child > 0;
    char since[48] = "null";
    double uptime = 0;
    if (up) {
      snprintf(since, sizeof since, "%.3f", s.boot_real_s);
      uptime = double(now_ms() - s.boot_mono_ms) / 1000.0 * time_scale();
    }
    char buf[768];
    snprintf(buf, sizeof buf,
             "ok {\"boots\": %u, \"pid\": %d, \"running\": %s, \"lib\": \"%s\", "
             "\"last_end\": \"%s\", \"up\": %s, \"since\": %s, \"uptime\": %.3f, "
             "\"confined\": %s}",
             s.boots, int(s.child), up ? "true" : "false", json_escape(s.lib).c_str(),
             json_escape(s.last_end).c_str(), up ? "true" : "false", since, uptime,
             s.confined ? "true" : "false");
    return buf;
  }
  if (line == "reset") {
    say("iot-loader: reset requested");
    kill_box(s);
    start_boot(s);
    if (s.child <= 0) return "error the box could not be started";
    return "ok boot " + std::to_string(s.boots) + " pid " + std::to_string(s.child);
  }
  if (line == "poweroff" || line == "stop") {
    say("iot-loader: %s requested", line.c_str());
    s.stopping = true;
    kill_box(s);
    return "ok stopping";
  }
  if (line.empty()) return "error empty command";
  return "error unknown command (status, reset, poweroff, stop, command TEXT)";
}

void send_line(int fd, const std::string& text) {
  std::string out = text + "\n";
  size_t off = 0;
  while (off < out.size()) {
    ssize_t w = send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    off += size_t(w);
  }
}

// Returns false when the client is to be dropped.
bool serve_client(State& s, Client& c) {
  char buf[512];
  ssize_t n = recv(c.fd, buf, sizeof buf, 0);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) return false;
  c.in.append(buf, size_t(n));
  size_t nl;
  while ((nl = c.in.find('\n')) != std::string::npos) {
    std::string line = c.in.substr(0, nl);
    c.in.erase(0, nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    send_line(c.fd, command(s, line));
    if (s.stopping) return false;
  }
  if (c.in.size() > kMaxLine) {
    send_line(c.fd, "error line too long");
    return false;
  }
  return true;
}

int open_control(const std::string& path) {
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    fprintf(stderr, "iot-loader: control socket path too long: %s\n", path.c_str());
    return -1;
  }
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      fprintf(stderr, "iot-loader: %s exists and is not a socket\n", path.c_str());
      return -1;
    }
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      close(probe);
      fprintf(stderr, "iot-loader: another loader serves %s\n", path.c_str());
      return -1;
    }
    if (probe >= 0) close(probe);
    unlink(path.c_str());
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  mode_t old = umask(077);
  int rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  umask(old);
  if (rc != 0 || listen(fd, 8) != 0) {
    fprintf(stderr, "iot-loader: cannot serve %s: %s\n", path.c_str(), strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

// Confines the loader, and so every boot, to the root. False when that is required and fails.
bool confine(State& s) {
  iot_confine::Status st;
  s.confined = iot_confine::confine_to(s.opt.root.c_str(), &st);
  char text[512];
  iot_confine::describe(st, text, sizeof text);
  if (s.confined) {
    say("iot-loader: confined: %s", text);
    return true;
  }
  if (s.opt.require_confinement || iot_confine::required_by_environment()) {
    say("iot-loader: the kernel cannot confine the box (%s): refusing to run", text);
    fprintf(stderr, "iot-loader: the kernel cannot confine the box (%s): refusing to run\n", text);
    return false;
  }
  say("iot-loader: not confined by the kernel (%s): running with the seam alone", text);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  State s;
  if (!parse_options(argc, argv, &s.opt)) {
    usage();
    return 2;
  }
  char real[PATH_MAX];
  struct stat st;
  if (s.opt.root.empty() || !realpath(s.opt.root.c_str(), real) || stat(real, &st) != 0 ||
      !S_ISDIR(st.st_mode) || strcmp(real, "/") == 0) {
    fprintf(stderr,
            "iot-loader: the box needs a root of its own: --root DIR or IOT_SYSROOT naming an "
            "existing directory other than / (got \"%s\")\n",
            s.opt.root.c_str());
    return 2;
  }
  s.opt.root = real;
  if (s.opt.control.empty()) {
    std::string run = s.opt.root + "/run";
    mkdir(run.c_str(), 0755);
    s.opt.control = run + "/loader.sock";
  }

  // Signals arrive through a descriptor; the box gets its own dispositions back after fork.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGCHLD);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGHUP);
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  signal(SIGPIPE, SIG_IGN);
  s.sig_fd = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
  if (s.sig_fd < 0) {
    fprintf(stderr, "iot-loader: signalfd: %s\n", strerror(errno));
    return 1;
  }
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  s.listen_fd = open_control(s.opt.control);
  if (s.listen_fd < 0) return 2;

  say("iot-loader: root %s control %s", s.opt.root.c_str(), s.opt.control.c_str());
  if (!confine(s)) {
    close(s.listen_fd);
    unlink(s.opt.control.c_str());
    return 3;
  }
  start_boot(s);

  while (!s.stopping) {
    std::vector<struct pollfd> pfd;
    pfd.push_back({s.sig_fd, POLLIN, 0});
    pfd.push_back({s.listen_fd, POLLIN, 0});
    for (const Client& c : s.clients) pfd.push_back({c.fd, POLLIN, 0});
    int timeout = -1;
    if (s.child == 0 && s.restart_at > 0) {
      int64_t left = s.restart_at - now_ms();
      timeout = left > 0 ? int(left) : 0;
    }
    int rc = poll(pfd.data(), pfd.size(), timeout);
    if (rc < 0 && errno != EINTR) break;
    if (rc > 0 && (pfd[0].revents & POLLIN)) {
      struct signalfd_siginfo si;
      while (read(s.sig_fd, &si, sizeof si) == ssize_t(sizeof si)) {
        if (si.ssi_signo == SIGCHLD) {
          reap(s);
        } else {
          say("iot-loader: signal %u, stopping", si.ssi_signo);
          s.stopping = true;
        }
      }
    }
    if (s.stopping) break;
    // Clients first: their descriptors' positions in pfd are those of s.clients before accept.
    size_t nclients = s.clients.size();
    for (size_t i = nclients; i-- > 0;) {
      if (!(pfd[2 + i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (!serve_client(s, s.clients[i])) {
        close(s.clients[i].fd);
        s.clients.erase(s.clients.begin() + long(i));
      }
      if (s.stopping) break;
    }
    if (s.stopping) break;
    if (rc > 0 && (pfd[1].revents & POLLIN)) {
      int fd = accept4(s.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        if (s.clients.size() >= kMaxClients) {
          send_line(fd, "error too many clients");
          close(fd);
        } else {
          s.clients.push_back({fd, {}});
        }
      }
    }
    if (s.child == 0 && s.restart_at > 0 && now_ms() >= s.restart_at) start_boot(s);
  }

  kill_box(s);
  // Orphans of the box's process tree were reparented to this loader: end them as well.
  reap(s);
  kill_orphans();
  for (const Client& c : s.clients) close(c.fd);
  close(s.listen_fd);
  unlink(s.opt.control.c_str());
  say("iot-loader: stopped after %u boots", s.boots);
  return 0;
}
