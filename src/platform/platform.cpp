// The platform seam (see platform.h). Small and dull on purpose: a path mapper, a command runner,
// a clock, exits and a socket guard.
#include "platform/platform.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/reboot.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

// Sends file, shell, clock, sleep, exit and network calls either straight to the system or into a
// directory named by IOT_SYSROOT, depending on kDevice. Settings are read once, by do_init behind
// st(), before the root or the scale is used. A path goes through plat_map_path to the libc call;
// a command goes through plat_prepare_command to spawn_shell, and a popen child stays in
// g_children until plat_pclose collects it. Wall time is derived from a pair of numbers in
// run/clock under the root, which plat_settimeofday writes and box_wall_us reads back through a
// cache.
extern char** environ;

namespace {

int64_t mono_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

int64_t host_real_us() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1000000LL + ts.tv_nsec / 1000;
}

// The box starts when the library is loaded.
const int64_t g_start_ns = mono_ns();

// The once control lives inside the state, so installing a fresh SeamState is enough to make
// do_init run again.
struct SeamState {
  pthread_once_t once = PTHREAD_ONCE_INIT;
  char root[PATH_MAX] = {0};
  size_t root_len = 0;
  double scale = 1.0;
  bool refuse_reboot = false;
  SeamState* previous = nullptr;  // kept reachable after a reset for tests
};
SeamState* g_state = new SeamState();  // never freed: used until the process ends

#ifdef IOT_DEVICE_BUILD
// A constant instead of an #ifdef at each use: both branches are compiled in either build, so
// neither can stop building unnoticed.
constexpr bool kDevice = true;
#else
constexpr bool kDevice = false;
#endif

// Works on g_state directly. Calling st() from here would enter pthread_once again on the same
// control and deadlock.
void do_init() {
  SeamState& s = *g_state;
  const char* scale = getenv("IOT_TIME_SCALE");
  if (scale && *scale) {
    // strtod yields 0 for text without a number, so "abc", "0" and "-2" all keep the scale at 1.0.
    // With "10", ten box seconds pass in one host second.
    double v = strtod(scale, nullptr);
    if (v > 0) s.scale = v;
  }
  const char* refuse = getenv("IOT_REFUSE_REBOOT");
  s.refuse_reboot = refuse && strcmp(refuse, "1") == 0;
  // The device keeps an empty root, so a format such as "%s/run" gives the plain system path.
  if (kDevice) return;
  const char* r = getenv("IOT_SYSROOT");
  char real[PATH_MAX];
  struct stat st;
  // The order matters: real is filled only once realpath succeeds, and the later tests read it.
  // Resolving links first also means that a link pointing to "/" is caught by the last comparison.
  if (!r || !*r || !realpath(r, real) || stat(real, &st) != 0 || !S_ISDIR(st.st_mode) ||
      strcmp(real, "/") == 0) {
    fprintf(stderr,
            "iot: this build needs IOT_SYSROOT to name a directory of its own (not /); "
            "refusing to start\n");
    fflush(stderr);
    // _exit skips the exit handlers and stdio flushing, hence the explicit flush before it.
    _exit(kPlatNoRootStatus);
  }
  snprintf(s.root, sizeof s.root, "%s", real);
  s.root_len = strlen(s.root);
}

// The gate to the settings: concurrent first callers block here until do_init has finished, so
// none sees a half-filled root.
inline SeamState& st() {
  pthread_once(&g_state->once, do_init);
  return *g_state;
}

// Lexically checks that an absolute path does not climb above its first component level.
bool path_escapes(const char* p) {
  // Depth counts the named components passed so far. "/a/../b" goes 1, 0, 1 and is accepted;
  // "/a/../../b" goes 1, 0, -1 and is reported at the second "..".
  int depth = 0;
  const char* c = p;
  while (*c) {
    while (*c == '/') c++;
    if (!*c) break;
    const char* e = c;
    while (*e && *e != '/') e++;
    size_t n = size_t(e - c);
    if (n == 2 && c[0] == '.' && c[1] == '.') {
      if (--depth < 0) return true;
    } else if (!(n == 1 && c[0] == '.')) {
      depth++;
    }
    c = e;
  }
  return false;
}

// The character after the prefix has to end a component: with root "/srv/r", "/srv/r" and
// "/srv/r/a" match but "/srv/r2" does not. A matching prefix also proves that p is long enough for
// that index.
bool under_root(const SeamState& s, const char* p) {
  return strncmp(p, s.root, s.root_len) == 0 && (p[s.root_len] == '/' || p[s.root_len] == 0);
}

// ---- the box's clock: "W0 H0" in R/run/clock (box wall µs and host real µs at the set) -------
struct ClockState {
  // Guards the fields below; box_wall_us and plat_settimeofday take it.
  std::mutex mu;
  // loaded says that the file has been looked for, set that a valid pair is held. Loaded without
  // set means the clock was never set.
  bool loaded = false;
  bool set = false;
  int64_t w0 = 0, h0 = 0;
  int64_t checked_ns = 0;
  struct timespec mtime = {0, 0};
  ClockState* previous = nullptr;
};
ClockState* g_clock = new ClockState();

void clock_file(char* out, size_t n) { snprintf(out, n, "%s/run/clock", st().root); }

// The caller holds g_clock->mu. The file is looked at no more than once per host second, so a time
// set by another process can take up to a second to show here.
void clock_refresh_locked() {
  int64_t now = mono_ns();
  if (g_clock->loaded && now - g_clock->checked_ns < 1000000000LL) return;
  // Stamped before the file is touched, so a missing or unreadable file also waits a second for
  // the next try.
  g_clock->checked_ns = now;
  g_clock->loaded = true;
  char path[PATH_MAX + 16];
  clock_file(path, sizeof path);
  struct stat sb;
  if (stat(path, &sb) != 0) {
    g_clock->set = false;
    return;
  }
  // An unchanged modification time means the held pair is still current. Without a valid pair the
  // file is parsed whatever its time.
  if (g_clock->set && sb.st_mtim.tv_sec == g_clock->mtime.tv_sec &&
      sb.st_mtim.tv_nsec == g_clock->mtime.tv_nsec)
    return;
  FILE* f = fopen(path, "r");
  if (!f) return;
  long long w = 0, h = 0;
  // The pair and its mtime are replaced only when both numbers parse; otherwise the previous
  // values stay in use.
  if (fscanf(f, "%lld %lld", &w, &h) == 2) {
    g_clock->set = true;
    g_clock->w0 = w;
    g_clock->h0 = h;
    g_clock->mtime = sb.st_mtim;
  }
  fclose(f);
}

int64_t box_wall_us() {
  SeamState& s = st();
  if (kDevice) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000LL + ts.tv_nsec / 1000;
  }
  std::lock_guard<std::mutex> lk(g_clock->mu);
  clock_refresh_locked();
  if (!g_clock->set) return plat_uptime_ms() * 1000;  // unset: 1970-01-01 plus the uptime
  // Only the host time elapsed since the set is scaled. With w0 = 5000000, h0 = 1000000, the host
  // at 3000000 and scale 10, the result is 5000000 + 2000000 * 10 = 25000000 µs.
  return g_clock->w0 + int64_t(double(host_real_us() - g_clock->h0) * s.scale);
}

// ---- command runner: children of popen ------------------------------------------------------
struct Child {
  // A null fp marks a free slot.
  FILE* fp;
  pid_t pid;
};
// Guards g_children. It is held just to claim or release a slot, not while waiting for a child.
std::mutex g_child_mu;
Child g_children[16];

// Tells whether a "/" or "~" after prev begins a word of its own: the slash in "2>/tmp/x" does,
// the one in "bin/sh" does not.
bool is_path_start_context(char prev) {
  return strchr(" \t\n'\"><=|;&(`:,", prev) != nullptr;
}
bool is_path_end(char c) { return c == 0 || strchr(" \t\n'\"><|;&)`", c) != nullptr; }

void log_refusal(const char* why, const char* cmd) {
  fprintf(stdout, "platform: command refused (%s): %s\n", why, cmd);
  fflush(stdout);
}

// On success the caller owns the child and has to wait for *pid; on failure no child exists and
// errno is set.
bool spawn_shell(const char* cmd, int out_fd, pid_t* pid) {
  SeamState& s = st();
  char mapped[8192];
  if (!plat_prepare_command(cmd, mapped, sizeof mapped)) {
    errno = EPERM;
    return false;
  }
  // Under a root, proc/uptime is an ordinary file that does not advance by itself, so it is
  // rewritten just before the shell can read it.
  if (strstr(mapped, "/proc/uptime")) plat_update_proc_uptime();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copy made by dup2 does not carry close-on-exec, so it survives as the child's standard
  // output while the original descriptor is closed.
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, out_fd, STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, out_fd);
  }
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), mapped, nullptr};
  int rc;
  if (kDevice) {
    rc = posix_spawn(pid, "/bin/sh", &fa, nullptr, argv, environ);
  } else {
    char path_env[PATH_MAX + 16], home_env[PATH_MAX + 16], root_env[PATH_MAX + 16];
    char tz_env[128];
    // The environment is built afresh, and the shell starts with these five variables alone. Bare
    // command names are looked up in the root's bin, and IOT_SYSROOT leads a child that uses this
    // seam to the same root.
    snprintf(path_env, sizeof path_env, "PATH=%s/bin", s.root);
    snprintf(home_env, sizeof home_env, "HOME=%s", s.root);
    snprintf(root_env, sizeof root_env, "IOT_SYSROOT=%s", s.root);
    const char* tz = getenv("TZ");
    snprintf(tz_env, sizeof tz_env, "TZ=%s", tz ? tz : "UTC");
    char* envp[] = {path_env, home_env, root_env, tz_env, const_cast<char*>("LC_ALL=C"), nullptr};
    rc = posix_spawn(pid, "/bin/sh", &fa, nullptr, argv, envp);
  }
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    // posix_spawn returns its error code instead of setting errno, while callers here look at
    // errno.
    errno = rc;
    return false;
  }
  return true;
}

// Returns the raw wait status, so exit code 3 comes back as 768 and needs WEXITSTATUS. A signal
// that interrupts the wait only restarts it.
int wait_child(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

bool addr_is_loopback(const struct sockaddr* a, socklen_t len) {
  if (!a) return false;
  if (a->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    auto* in = reinterpret_cast<const sockaddr_in*>(a);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (a->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(a);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return in6->sin6_addr.s6_addr[12] == 127;
    return false;
  }
  if (a->sa_family == AF_UNIX) return true;  // checked against the root by the caller
  return false;
}

}  // namespace

// ---- set-up -----------------------------------------------------------------------------------
void plat_init(void) { (void)st(); }
const char* plat_root(void) { return st().root; }
bool plat_is_device(void) { return kDevice; }

// Settings and clock cache are replaced together, otherwise a time read under the old root would
// carry over. g_start_ns stays, so uptime goes on counting from the library load.
void plat_reset_for_tests(void) {
  // The old states stay allocated (a thread may still read them) and reachable.
  SeamState* s = new SeamState();
  s->previous = g_state;
  g_state = s;
  ClockState* c = new ClockState();
  c->previous = g_clock;
  g_clock = c;
  plat_init();
}

// ---- paths ------------------------------------------------------------------------------------
const char* plat_map_path(const char* path, char* out, size_t size) {
  if (!path || !out || size == 0) return nullptr;
  SeamState& s = st();
  if (kDevice || path[0] != '/') {
    if (strlen(path) >= size) return nullptr;
    memcpy(out, path, strlen(path) + 1);
    return out;
  }
  // Checked before the root is put in front, because the root followed by "/../x" would name
  // something outside it.
  if (path_escapes(path)) {
    errno = EACCES;
    return nullptr;
  }
  // A path already under the root is kept, so mapping twice does no harm: with root "/srv/r",
  // "/iot/log" becomes "/srv/r/iot/log", and that maps to itself.
  int n = under_root(s, path) ? snprintf(out, size, "%s", path)
                              : snprintf(out, size, "%s%s", s.root, path);
  // snprintf returns the length it needed, so n >= size means the text was cut. A cut path could
  // name a different file and is rejected.
  if (n < 0 || size_t(n) >= size) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  return out;
}

// Root and path together have to fit the member buffer of 1024 bytes with its terminator.
// Otherwise ok() is false and c_str() is null.
PlatPath::PlatPath(const char* path) : buf_{0}, ok_(false) {
  ok_ = plat_map_path(path, buf_, sizeof buf_) != nullptr;
}

// Declares mp_ and m_ in the function's own scope, so it can appear once per function and not as
// the body of an if. m_ points into mp_ and is valid until the function returns.
#define MAP_OR(p, fail)      \
  PlatPath mp_(p);           \
  if (!mp_.ok()) return fail; \
  const char* m_ = mp_.c_str()

int plat_open(const char* path, int flags, int mode) {
  MAP_OR(path, -1);
  return open(m_, flags, mode);
}

FILE* plat_fopen(const char* path, const char* mode) {
  MAP_OR(path, nullptr);
  if (!kDevice && strcmp(path, "/proc/uptime") == 0) plat_update_proc_uptime();
  return fopen(m_, mode);
}

DIR* plat_opendir(const char* path) {
  MAP_OR(path, nullptr);
  return opendir(m_);
}

int plat_stat(const char* path, struct stat* sb) {
  MAP_OR(path, -1);
  return stat(m_, sb);
}

int plat_statfs(const char* path, struct statfs* sb) {
  MAP_OR(path, -1);
  return statfs(m_, sb);
}

int plat_mkdir(const char* path, mode_t mode) {
  MAP_OR(path, -1);
  return mkdir(m_, mode);
}

int plat_remove(const char* path) {
  MAP_OR(path, -1);
  return remove(m_);
}

int plat_rename(const char* from, const char* to) {
  PlatPath a(from), b(to);
  // Both names are mapped before anything is renamed, so a bad second path leaves the first file
  // alone.
  if (!a.ok() || !b.ok()) return -1;
  return rename(a.c_str(), b.c_str());
}

int plat_unlink(const char* path) {
  MAP_OR(path, -1);
  return unlink(m_);
}

int plat_mkfifo(const char* path, mode_t mode) {
  MAP_OR(path, -1);
  return mkfifo(m_, mode);
}

int plat_access(const char* path, int how) {
  MAP_OR(path, -1);
  return access(m_, how);
}

int plat_symlink(const char* target, const char* linkpath) {
  PlatPath l(linkpath);
  if (!l.ok()) return -1;
  return symlink(target, l.c_str());
}

int plat_chmod(const char* path, mode_t mode) {
  MAP_OR(path, -1);
  return chmod(m_, mode);
}

int plat_truncate(const char* path, off_t length) {
  MAP_OR(path, -1);
  return truncate(m_, length);
}

void plat_sync(void) {
  if (kDevice) {
    sync();
    return;
  }
  // A world build flushes only its own root's file system, never the whole machine's.
  int fd = open(st().root, O_RDONLY | O_DIRECTORY);
  if (fd >= 0) {
    syncfs(fd);
    close(fd);
  }
}

// ---- shell commands ---------------------------------------------------------------------------
bool plat_prepare_command(const char* cmd, char* out, size_t size) {
  if (!cmd || !out || size == 0) return false;
  SeamState& s = st();
  size_t o = 0;
  auto put = [&](const char* p, size_t n) {
    // Refusing at o + n == size keeps one byte for the terminator: a buffer of 8192 takes 8191
    // characters.
    if (o + n >= size) return false;
    memcpy(out + o, p, n);
    o += n;
    return true;
  };
  if (kDevice) {
    if (!put(cmd, strlen(cmd))) return false;
    out[o] = 0;
    return true;
  }
  for (size_t i = 0; cmd[i];) {
    // The start of the text counts as following a space, so a command that begins with "/" or "~"
    // is recognised too.
    char prev = i ? cmd[i - 1] : ' ';
    bool start = is_path_start_context(prev);
    // ".." as a path component anywhere: the command could climb out of the root.
    if (cmd[i] == '.' && cmd[i + 1] == '.' && (start || prev == '/') &&
        (cmd[i + 2] == '/' || is_path_end(cmd[i + 2]))) {
      log_refusal("path climbs out of the root", cmd);
      return false;
    }
    // Only a "~" that begins a word is refused, since there the shell would expand it: "ls ~" is
    // refused, "file~" passes.
    if (cmd[i] == '~' && start) {
      log_refusal("home directory", cmd);
      return false;
    }
    if (cmd[i] == '/' && start) {
      size_t j = i;
      while (!is_path_end(cmd[j])) j++;
      // The path word is copied in one piece below, so the outer loop never visits its inner dots.
      // "/a/../b" matches at the second slash; "/a/..b" does not match.
      for (size_t k = i; k + 1 < j; k++) {
        if (cmd[k] == '/' && cmd[k + 1] == '.' && k + 2 < j && cmd[k + 2] == '.' &&
            (k + 3 == j || cmd[k + 3] == '/')) {
          log_refusal("path climbs out of the root", cmd);
          return false;
        }
      }
      // With root "/srv/r", "cat /etc/x >/tmp/y" becomes "cat /srv/r/etc/x >/srv/r/tmp/y", while a
      // word already under the root is copied without a second prefix.
      if (!(strncmp(cmd + i, s.root, s.root_len) == 0 &&
            (cmd[i + s.root_len] == '/' || is_path_end(cmd[i + s.root_len])))) {
        if (!put(s.root, s.root_len)) return false;
      }
      if (!put(cmd + i, j - i)) return false;
      i = j;
      continue;
    }
    if (!put(cmd + i, 1)) return false;
    i++;
  }
  out[o] = 0;
  return true;
}

FILE* plat_popen(const char* cmd, const char* mode) {
  if (!cmd || !mode || mode[0] != 'r') {
    errno = EINVAL;
    return nullptr;
  }
  int fds[2];
  // Close-on-exec keeps a child started meanwhile by another thread from inheriting the write end,
  // which would hold back end of file for this reader.
  if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  pid_t pid;
  if (!spawn_shell(cmd, fds[1], &pid)) {
    // close may overwrite errno, so the reason for the failure is saved across both calls.
    int e = errno;
    close(fds[0]);
    close(fds[1]);
    errno = e;
    return nullptr;
  }
  // The parent's copy of the write end has to go, or reading would never reach end of file after
  // the child exits.
  close(fds[1]);
  FILE* fp = fdopen(fds[0], "r");
  if (!fp) {
    close(fds[0]);
    wait_child(pid);
    return nullptr;
  }
  std::lock_guard<std::mutex> lk(g_child_mu);
  for (auto& c : g_children) {
    if (!c.fp) {
      c.fp = fp;
      c.pid = pid;
      return fp;
    }
  }
  // No free slot: run it to completion so that no child is left behind.
  fclose(fp);
  // Waiting comes after the stream is closed: a child blocked on a full pipe then fails its write
  // instead of hanging this call.
  wait_child(pid);
  errno = EMFILE;
  return nullptr;
}

int plat_pclose(FILE* fp) {
  pid_t pid = -1;
  {
    std::lock_guard<std::mutex> lk(g_child_mu);
    for (auto& c : g_children) {
      if (c.fp == fp && fp) {
        pid = c.pid;
        // The slot is released before fclose. Afterwards another thread's plat_popen may get the
        // same FILE address, and two slots would match it.
        c.fp = nullptr;
        break;
      }
    }
  }
  // A stream that is not in the table is left open and reported as ECHILD.
  if (pid < 0) {
    errno = ECHILD;
    return -1;
  }
  fclose(fp);
  return wait_child(pid);
}

int plat_system(const char* cmd) {
  if (!cmd) return 1;  // a shell is available
  pid_t pid;
  if (!spawn_shell(cmd, -1, &pid)) return -1;
  return wait_child(pid);
}

// ---- clock ------------------------------------------------------------------------------------
double plat_time_scale(void) { return st().scale; }

int64_t plat_uptime_ms(void) {
  SeamState& s = st();
  if (kDevice) {
    struct timespec ts;
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  }
  // Three host seconds after the library was loaded, a scale of 10 gives 30000 ms.
  return int64_t(double(mono_ns() - g_start_ns) * s.scale / 1e6);
}

void plat_update_proc_uptime(void) {
  if (kDevice) return;
  char dir[PATH_MAX + 16], path[PATH_MAX + 32];
  snprintf(dir, sizeof dir, "%s/proc", st().root);
  mkdir(dir, 0755);
  snprintf(path, sizeof path, "%s/uptime", dir);
  char tmp[PATH_MAX + 48];
  // Written under a temporary name and then renamed, so a reader finds the whole old line or the
  // whole new one. The process id keeps two processes from sharing a temporary file.
  snprintf(tmp, sizeof tmp, "%s.%d", path, int(getpid()));
  FILE* f = fopen(tmp, "w");
  if (!f) return;
  int64_t ms = plat_uptime_ms();
  // Hundredths are cut, not rounded: 12345 ms prints as "12.34". The second field, idle time in
  // the real file, repeats the uptime.
  fprintf(f, "%lld.%02lld %lld.%02lld\n", (long long)(ms / 1000), (long long)(ms % 1000 / 10),
          (long long)(ms / 1000), (long long)(ms % 1000 / 10));
  fclose(f);
  rename(tmp, path);
}

time_t plat_time(time_t* t) {
  time_t v = time_t(box_wall_us() / 1000000);
  if (t) *t = v;
  return v;
}

int plat_gettimeofday(struct timeval* tv) {
  if (!tv) return -1;
  int64_t us = box_wall_us();
  tv->tv_sec = time_t(us / 1000000);
  tv->tv_usec = suseconds_t(us % 1000000);
  return 0;
}

int plat_settimeofday(const struct timeval* tv) {
  if (!tv) {
    errno = EINVAL;
    return -1;
  }
  if (kDevice) return settimeofday(tv, nullptr);
  char path[PATH_MAX + 16], tmp[PATH_MAX + 32], dir[PATH_MAX + 8];
  snprintf(dir, sizeof dir, "%s/run", st().root);
  mkdir(dir, 0755);
  clock_file(path, sizeof path);
  snprintf(tmp, sizeof tmp, "%s.%d", path, int(getpid()));
  FILE* f = fopen(tmp, "w");
  if (!f) return -1;
  // Stores the wanted wall time beside the host time of this moment; box_wall_us later adds the
  // scaled difference to it.
  long long w = (long long)tv->tv_sec * 1000000LL + tv->tv_usec;
  fprintf(f, "%lld %lld\n", w, (long long)host_real_us());
  // fclose reports writes that failed late, so it is checked before the rename and a damaged file
  // does not replace a good one.
  if (fclose(f) != 0 || rename(tmp, path) != 0) return -1;
  std::lock_guard<std::mutex> lk(g_clock->mu);
  // Drops the cached pair so that the next read in this process takes the new file at once instead
  // of after the one-second interval.
  g_clock->loaded = false;
  g_clock->set = false;
  return 0;
}

struct tm* plat_localtime_r(const time_t* t, struct tm* out) { return localtime_r(t, out); }
char* plat_ctime_r(const time_t* t, char* out) { return ctime_r(t, out); }

// ---- sleeps and waits -------------------------------------------------------------------------
int64_t plat_scaled_us(int64_t us) {
  double s = st().scale;
  // Divides, since a faster box waits less host time: 5000000 µs at scale 10 become 500000. At
  // exactly 1.0 the integer is returned without a trip through double.
  return s == 1.0 ? us : int64_t(double(us) / s);
}

void plat_usleep(uint32_t us) {
  int64_t real = plat_scaled_us(us);
  struct timespec ts = {time_t(real / 1000000), long(real % 1000000) * 1000};
  // When a signal interrupts it, the call stores the time left in ts, so the loop sleeps just the
  // remainder.
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
  }
}

void plat_sleep_ms(uint32_t ms) {
  int64_t real = plat_scaled_us(int64_t(ms) * 1000);
  struct timespec ts = {time_t(real / 1000000), long(real % 1000000) * 1000};
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
  }
}

void plat_sleep(uint32_t seconds) {
  while (seconds > 0) {
    // Pieces of 1000 s keep the millisecond product within 32 bits, which seconds * 1000 would
    // exceed above 4294967. 2500 s run as 1000, 1000 and 500.
    uint32_t chunk = seconds > 1000 ? 1000 : seconds;
    plat_sleep_ms(chunk * 1000);
    seconds -= chunk;
  }
}

int plat_cond_init(pthread_cond_t* cond) {
  pthread_condattr_t a;
  pthread_condattr_init(&a);
  // Has to be the clock that plat_cond_wait_ms computes its deadline on, so conditions passed
  // there need to be initialised here.
  pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
  int rc = pthread_cond_init(cond, &a);
  pthread_condattr_destroy(&a);
  return rc;
}

int plat_cond_wait_ms(pthread_cond_t* cond, pthread_mutex_t* mutex, uint32_t ms) {
  int64_t real = plat_scaled_us(int64_t(ms) * 1000);
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Carries whole seconds out of the nanoseconds, since tv_nsec must stay below 1000000000. A wait
  // of 1500000 µs from 0.7 s gives ns = 1200000000, hence 2 s more and 200000000 ns.
  int64_t ns = int64_t(ts.tv_nsec) + (real % 1000000) * 1000;
  ts.tv_sec += time_t(real / 1000000 + ns / 1000000000);
  ts.tv_nsec = long(ns % 1000000000);
  // A return of 0 can be a spurious wake-up, so the caller tests its condition again. Another call
  // starts the full duration anew.
  return pthread_cond_timedwait(cond, mutex, &ts);
}

int plat_select(int nfds, fd_set* r, fd_set* w, fd_set* e, struct timeval* timeout) {
  if (!timeout) return select(nfds, r, w, e, nullptr);
  int64_t us = plat_scaled_us(int64_t(timeout->tv_sec) * 1000000 + timeout->tv_usec);
  // select on Linux writes the remaining time back; it does so into this copy, and the caller's
  // timeout keeps its unscaled value.
  struct timeval tv = {time_t(us / 1000000), suseconds_t(us % 1000000)};
  return select(nfds, r, w, e, &tv);
}

// ---- exits ------------------------------------------------------------------------------------
void plat_set_refuse_reboot(bool refuse) { st().refuse_reboot = refuse; }

int plat_reboot(int cmd) {
  SeamState& s = st();
  if (kDevice) return reboot(cmd);
  char flag[PATH_MAX + 32];
  snprintf(flag, sizeof flag, "%s/run/refuse-reboot", s.root);
  // The flag file is looked up at each call, so reboots can be refused or allowed from outside
  // while the process runs.
  if (s.refuse_reboot || access(flag, F_OK) == 0) {
    errno = EPERM;
    return -1;
  }
  fflush(stdout);
  _exit(kPlatRebootStatus);
}

void plat_poweroff_exit(void) {
  fflush(stdout);
  _exit(kPlatPoweroffStatus);
}

void plat_exit(int status) {
  fflush(stdout);
  _exit(status);
}

// ---- network ----------------------------------------------------------------------------------
int plat_connect(int fd, const struct sockaddr* addr, socklen_t len) {
  if (!kDevice) {
    if (!addr_is_loopback(addr, len)) {
      errno = ENETUNREACH;
      return -1;
    }
    if (addr->sa_family == AF_UNIX) {
      auto* un = reinterpret_cast<const sockaddr_un*>(addr);
      sockaddr_un m = *un;
      // A leading "/" marks a file-system socket, which is mapped like other paths. The result has
      // to fit sun_path, so a long root leaves less room for the name.
      if (un->sun_path[0] == '/') {
        char buf[sizeof m.sun_path];
        if (!plat_map_path(un->sun_path, buf, sizeof buf)) return -1;
        memcpy(m.sun_path, buf, sizeof buf);
      }
      return connect(fd, reinterpret_cast<sockaddr*>(&m), sizeof m);
    }
  }
  return connect(fd, addr, len);
}

ssize_t plat_sendto(int fd, const void* buf, size_t len, int flags, const struct sockaddr* addr,
                    socklen_t alen) {
  // A null address means the socket already has its peer, so there is no address to test here.
  if (!kDevice && addr && !addr_is_loopback(addr, alen)) {
    errno = ENETUNREACH;
    return -1;
  }
  return sendto(fd, buf, len, flags, addr, alen);
}

bool plat_host_allowed(const char* host) {
  if (kDevice) return true;
  if (!host || !*host) return false;
  if (strcmp(host, "localhost") == 0) return true;
  struct in_addr a4;
  if (inet_pton(AF_INET, host, &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  struct in6_addr a6;
  if (inet_pton(AF_INET6, host, &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

int plat_getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                     struct addrinfo** res) {
  // Refused before the resolver runs, so no query leaves the machine, and the caller sees an
  // ordinary unknown host. *res is not written then.
  if (!kDevice && node && !plat_host_allowed(node)) return EAI_NONAME;
  return getaddrinfo(node, service, hints, res);
}

struct hostent* plat_gethostbyname(const char* name) {
  if (!kDevice && !plat_host_allowed(name)) {
    h_errno = HOST_NOT_FOUND;
    return nullptr;
  }
  return gethostbyname(name);
}

// ---- timers and system log --------------------------------------------------------------------
int plat_timer_create(clockid_t clock, struct sigevent* ev, timer_t* id) {
  // The alarm clocks need a wake-up privilege that an ordinary process lacks, so clocks without it
  // stand in.
  if (!kDevice && clock == CLOCK_BOOTTIME_ALARM) clock = CLOCK_BOOTTIME;
  if (!kDevice && clock == CLOCK_REALTIME_ALARM) clock = CLOCK_MONOTONIC;
  return timer_create(clock, ev, id);
}

int plat_timer_settime(timer_t id, int flags, const struct itimerspec* value,
                       struct itimerspec* old) {
  if (!value) {
    errno = EINVAL;
    return -1;
  }
  struct itimerspec v = *value;
  auto scale = [](struct timespec& t) {
    int64_t us = plat_scaled_us(int64_t(t.tv_sec) * 1000000 + t.tv_nsec / 1000);
    // A zero it_value would disarm the timer, so a short time that rounds to nothing becomes 1 µs:
    // 5 µs at scale 10 gives 0 and is raised to 1.
    if (us == 0 && (t.tv_sec || t.tv_nsec)) us = 1;
    t.tv_sec = time_t(us / 1000000);
    t.tv_nsec = long(us % 1000000) * 1000;
  };
  if (!kDevice) {
    scale(v.it_value);
    scale(v.it_interval);
    flags &= ~TIMER_ABSTIME;
  }
  return timer_settime(id, flags, &v, old);
}

void plat_syslog(int priority, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  if (kDevice) {
    vsyslog(priority, fmt, ap);
  } else {
    char path[PATH_MAX + 32];
    snprintf(path, sizeof path, "%s/var/log/messages", st().root);
    // Opened and closed per message, so each line is handed to the system at once. When the file
    // cannot be opened the message is dropped; the priority is not recorded.
    FILE* f = fopen(path, "a");
    if (f) {
      vfprintf(f, fmt, ap);
      fputc('\n', f);
      fclose(f);
    }
  }
  va_end(ap);
}
