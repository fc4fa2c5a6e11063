// The world backend of the seam: the box lives in its root R on this machine. Paths and command
// texts are mapped under R, the wall clock is the box's own (an offset kept under R), time runs
// IOT_TIME_SCALE times faster, reboot and power-off are exit statuses and the network is
// loopback only. Fault injection belongs here. Compiled in every build but the device build.
#ifndef IOT_DEVICE_BUILD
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
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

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

struct SeamState {
  pthread_once_t once = PTHREAD_ONCE_INIT;
  char root[PATH_MAX] = {0};
  size_t root_len = 0;
  double scale = 1.0;
  bool refuse_reboot = false;
  SeamState* previous = nullptr;  // kept reachable after a reset for tests
};
SeamState* g_state = new SeamState();  // never freed: used until the process ends

void do_init() {
  SeamState& s = *g_state;
  const char* scale = getenv("IOT_TIME_SCALE");
  if (scale && *scale) {
    double v = strtod(scale, nullptr);
    if (v > 0) s.scale = v;
  }
  const char* refuse = getenv("IOT_REFUSE_REBOOT");
  s.refuse_reboot = refuse && strcmp(refuse, "1") == 0;
  const char* r = getenv("IOT_SYSROOT");
  char real[PATH_MAX];
  struct stat sb;
  if (!r || !*r || !realpath(r, real) || stat(real, &sb) != 0 || !S_ISDIR(sb.st_mode) ||
      strcmp(real, "/") == 0) {
    fprintf(stderr,
            "iot: this build needs IOT_SYSROOT to name a directory of its own (not /); "
            "refusing to start\n");
    fflush(stderr);
    _exit(kPlatNoRootStatus);
  }
  snprintf(s.root, sizeof s.root, "%s", real);
  s.root_len = strlen(s.root);
}

inline SeamState& st() {
  pthread_once(&g_state->once, do_init);
  return *g_state;
}

// Lexically checks whether a path climbs above where it starts ("a/../.." does), starting depth
// levels below R.
bool path_escapes(const char* p, int depth = 0) {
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

// How many folders below R the folder holding the entry of a device path lies ("/iot/x": 1).
int parent_depth(const char* device_path) {
  int depth = 0;
  const char* c = device_path;
  while (*c) {
    while (*c == '/') c++;
    const char* e = c;
    while (*e && *e != '/') e++;
    if (!*e) break;  // the last component: the entry itself
    size_t n = size_t(e - c);
    if (n == 2 && c[0] == '.' && c[1] == '.') depth--;
    else if (!(n == 1 && c[0] == '.')) depth++;
    c = e;
  }
  return depth;
}

bool under_root(const SeamState& s, const char* p) {
  return strncmp(p, s.root, s.root_len) == 0 && (p[s.root_len] == '/' || p[s.root_len] == 0);
}

void set_cloexec(int fd) {
  int f = fcntl(fd, F_GETFD);
  if (f >= 0 && !(f & FD_CLOEXEC)) fcntl(fd, F_SETFD, f | FD_CLOEXEC);
}

// A file of R replaced whole: written under a name of this thread's own, then renamed.
bool replace_file(const char* path, const char* text) {
  char tmp[PATH_MAX + 64];
  snprintf(tmp, sizeof tmp, "%s.%d.%ld", path, int(getpid()), long(syscall(SYS_gettid)));
  FILE* f = fopen(tmp, "we");
  if (!f) return false;
  bool ok = fputs(text, f) >= 0;
  if (fclose(f) != 0) ok = false;
  if (ok && rename(tmp, path) == 0) return true;
  unlink(tmp);
  return false;
}

// ---- the box's clock: "W0 H0" in R/run/clock (box wall µs and host real µs at the set) -------
struct ClockState {
  std::mutex mu;
  bool loaded = false;
  bool set = false;
  int64_t w0 = 0, h0 = 0;
  int64_t checked_ns = 0;
  struct timespec mtime = {0, 0};
  ClockState* previous = nullptr;
};
ClockState* g_clock = new ClockState();

void clock_file(char* out, size_t n) { snprintf(out, n, "%s/run/clock", st().root); }

void clock_refresh_locked() {
  int64_t now = mono_ns();
  if (g_clock->loaded && now - g_clock->checked_ns < 1000000000LL) return;
  g_clock->checked_ns = now;
  g_clock->loaded = true;
  char path[PATH_MAX + 16];
  clock_file(path, sizeof path);
  struct stat sb;
  if (stat(path, &sb) != 0) {
    g_clock->set = false;
    return;
  }
  if (g_clock->set && sb.st_mtim.tv_sec == g_clock->mtime.tv_sec &&
      sb.st_mtim.tv_nsec == g_clock->mtime.tv_nsec)
    return;
  FILE* f = fopen(path, "re");
  if (!f) return;
  long long w = 0, h = 0;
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
  std::lock_guard<std::mutex> lk(g_clock->mu);
  clock_refresh_locked();
  if (!g_clock->set) return plat_uptime_ms() * 1000;  // unset: 1970-01-01 plus the uptime
  return g_clock->w0 + int64_t(double(host_real_us() - g_clock->h0) * s.scale);
}

// ---- command texts ----------------------------------------------------------------------------
bool is_path_start_context(char prev) {
  return strchr(" \t\n'\"><=|;&(`:,", prev) != nullptr;
}
bool is_path_end(char c) { return c == 0 || strchr(" \t\n'\"><|;&)`", c) != nullptr; }

void log_refusal(const char* why, const char* cmd) {
  fprintf(stdout, "platform: command refused (%s): %s\n", why, cmd);
  fflush(stdout);
}

// ---- sockets ------------------------------------------------------------------------------------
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
  return false;
}

// The address to use for addr: the same one, or a Unix socket's path mapped under R into m.
// False (errno set) when the address is refused.
bool guard_address(const struct sockaddr* addr, socklen_t len, sockaddr_un* m,
                   const struct sockaddr** use, socklen_t* use_len) {
  *use = addr;
  *use_len = len;
  if (!addr) return true;
  if (addr->sa_family != AF_UNIX) {
    if (addr_is_loopback(addr, len)) return true;
    errno = ENETUNREACH;
    return false;
  }
  const size_t head = offsetof(sockaddr_un, sun_path);
  if (len <= head || len > sizeof(sockaddr_un)) {
    errno = EINVAL;
    return false;
  }
  auto* un = reinterpret_cast<const sockaddr_un*>(addr);
  size_t n = strnlen(un->sun_path, len - head);
  if (n == 0) {  // an abstract name: outside every root
    errno = EACCES;
    return false;
  }
  char path[sizeof m->sun_path + 1];
  memcpy(path, un->sun_path, n);
  path[n] = 0;
  memset(m, 0, sizeof *m);
  m->sun_family = AF_UNIX;
  if (!plat_map_path(path, m->sun_path, sizeof m->sun_path)) return false;
  *use = reinterpret_cast<const sockaddr*>(m);
  *use_len = socklen_t(head + strlen(m->sun_path) + 1);
  return true;
}

// ---- timers: the clock each one was made on ---------------------------------------------------
struct TimerClock {
  timer_t id;
  clockid_t clock;
  bool used;
};
std::mutex g_timer_mu;
TimerClock g_timers[32];

clockid_t timer_clock(timer_t id) {
  std::lock_guard<std::mutex> lk(g_timer_mu);
  for (const auto& t : g_timers)
    if (t.used && t.id == id) return t.clock;
  return CLOCK_BOOTTIME;
}

}  // namespace

// ---- set-up -----------------------------------------------------------------------------------
void plat_init(void) { (void)st(); }
const char* plat_root(void) { return st().root; }
bool plat_is_device(void) { return false; }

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
  // Relative paths start from the current directory, R: they may not climb above it either.
  if (path_escapes(path)) {
    errno = EACCES;
    return nullptr;
  }
  int n = path[0] != '/' || under_root(s, path) ? snprintf(out, size, "%s", path)
                                                : snprintf(out, size, "%s%s", s.root, path);
  if (n < 0 || size_t(n) >= size) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  return out;
}

int plat_symlink(const char* target, const char* linkpath) {
  if (!target) {
    errno = EINVAL;
    return -1;
  }
  PlatPath l(linkpath);
  if (!l.ok()) return -1;
  // An absolute target is a device path like any other; a relative one is read from the link's
  // folder and may not climb above R from there.
  char mapped[1024];
  if (target[0] == '/') {
    if (!plat_map_path(target, mapped, sizeof mapped)) return -1;
  } else {
    const char* dev = linkpath;
    if (under_root(st(), dev)) dev += st().root_len;
    if (path_escapes(target, parent_depth(dev))) {
      errno = EACCES;
      return -1;
    }
    snprintf(mapped, sizeof mapped, "%s", target);
  }
  return symlink(mapped, l.c_str());
}

void plat_sync(void) {
  // A world build flushes only its own root's file system, never the whole machine's.
  int fd = open(st().root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
    if (o + n >= size) return false;
    memcpy(out + o, p, n);
    o += n;
    return true;
  };
  for (size_t i = 0; cmd[i];) {
    char prev = i ? cmd[i - 1] : ' ';
    bool start = is_path_start_context(prev);
    // ".." as a path component anywhere: the command could climb out of the root.
    if (cmd[i] == '.' && cmd[i + 1] == '.' && (start || prev == '/') &&
        (cmd[i + 2] == '/' || is_path_end(cmd[i + 2]))) {
      log_refusal("path climbs out of the root", cmd);
      return false;
    }
    if (cmd[i] == '~' && start) {
      log_refusal("home directory", cmd);
      return false;
    }
    // A slash the mapping cannot place: escaped ("\/tmp"), or right after an expansion that may
    // be empty ("${x}/tmp", "$(true)/tmp").
    if (cmd[i] == '/' && (prev == '\\' || prev == '}' || prev == ')')) {
      log_refusal("path the mapping cannot see", cmd);
      return false;
    }
    if (cmd[i] == '/' && start) {
      size_t j = i;
      while (!is_path_end(cmd[j])) j++;
      for (size_t k = i; k + 1 < j; k++) {
        if (cmd[k] == '/' && cmd[k + 1] == '.' && k + 2 < j && cmd[k + 2] == '.' &&
            (k + 3 == j || cmd[k + 3] == '/')) {
          log_refusal("path climbs out of the root", cmd);
          return false;
        }
      }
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

bool plat_internal::spawn_shell(const char* cmd, int out_fd, pid_t* pid) {
  SeamState& s = st();
  char mapped[8192];
  if (!plat_prepare_command(cmd, mapped, sizeof mapped)) {
    errno = EPERM;
    return false;
  }
  if (strstr(mapped, "/proc/uptime")) plat_update_proc_uptime();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, out_fd, STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, out_fd);
  }
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), mapped, nullptr};
  char path_env[PATH_MAX + 16], home_env[PATH_MAX + 16], root_env[PATH_MAX + 16];
  char tz_env[128];
  snprintf(path_env, sizeof path_env, "PATH=%s/bin", s.root);
  snprintf(home_env, sizeof home_env, "HOME=%s", s.root);
  snprintf(root_env, sizeof root_env, "IOT_SYSROOT=%s", s.root);
  const char* tz = getenv("TZ");
  snprintf(tz_env, sizeof tz_env, "TZ=%s", tz ? tz : "UTC");
  char* envp[] = {path_env, home_env, root_env, tz_env, const_cast<char*>("LC_ALL=C"), nullptr};
  int rc = posix_spawn(pid, "/bin/sh", &fa, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    errno = rc;
    return false;
  }
  return true;
}

// ---- the clock --------------------------------------------------------------------------------
double plat_time_scale(void) { return st().scale; }

int64_t plat_scaled_us(int64_t us) {
  double s = st().scale;
  return s == 1.0 ? us : int64_t(double(us) / s);
}

int64_t plat_uptime_ms(void) {
  SeamState& s = st();
  return int64_t(double(mono_ns() - g_start_ns) * s.scale / 1e6);
}

void plat_update_proc_uptime(void) {
  char dir[PATH_MAX + 16], path[PATH_MAX + 32];
  snprintf(dir, sizeof dir, "%s/proc", st().root);
  mkdir(dir, 0755);
  snprintf(path, sizeof path, "%s/uptime", dir);
  int64_t ms = plat_uptime_ms();
  char text[80];
  snprintf(text, sizeof text, "%lld.%02lld %lld.%02lld\n", (long long)(ms / 1000),
           (long long)(ms % 1000 / 10), (long long)(ms / 1000), (long long)(ms % 1000 / 10));
  replace_file(path, text);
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
  char path[PATH_MAX + 16], dir[PATH_MAX + 8];
  snprintf(dir, sizeof dir, "%s/run", st().root);
  mkdir(dir, 0755);
  clock_file(path, sizeof path);
  char text[64];
  long long w = (long long)tv->tv_sec * 1000000LL + tv->tv_usec;
  snprintf(text, sizeof text, "%lld %lld\n", w, (long long)host_real_us());
  if (!replace_file(path, text)) return -1;
  std::lock_guard<std::mutex> lk(g_clock->mu);
  g_clock->loaded = false;
  g_clock->set = false;
  return 0;
}

// ---- exits ------------------------------------------------------------------------------------
void plat_set_refuse_reboot(bool refuse) { st().refuse_reboot = refuse; }

int plat_reboot(int) {
  SeamState& s = st();
  char flag[PATH_MAX + 32];
  snprintf(flag, sizeof flag, "%s/run/refuse-reboot", s.root);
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

// ---- network ----------------------------------------------------------------------------------
int plat_connect(int fd, const struct sockaddr* addr, socklen_t len) {
  if (!addr) {
    errno = EINVAL;
    return -1;
  }
  sockaddr_un m;
  const struct sockaddr* use;
  socklen_t use_len;
  if (!guard_address(addr, len, &m, &use, &use_len)) return -1;
  set_cloexec(fd);
  return connect(fd, use, use_len);
}

ssize_t plat_sendto(int fd, const void* buf, size_t len, int flags, const struct sockaddr* addr,
                    socklen_t alen) {
  sockaddr_un m;
  const struct sockaddr* use;
  socklen_t use_len;
  if (!guard_address(addr, alen, &m, &use, &use_len)) return -1;
  set_cloexec(fd);
  return sendto(fd, buf, len, flags, use, use_len);
}

bool plat_host_allowed(const char* host) {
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
  if (node && !plat_host_allowed(node)) return EAI_NONAME;
  return getaddrinfo(node, service, hints, res);
}

struct hostent* plat_gethostbyname(const char* name) {
  if (!plat_host_allowed(name)) {
    h_errno = HOST_NOT_FOUND;
    return nullptr;
  }
  return gethostbyname(name);
}

// ---- timers and the system log -----------------------------------------------------------------
int plat_timer_create(clockid_t clock, struct sigevent* ev, timer_t* id) {
  clockid_t asked = clock;
  if (clock == CLOCK_BOOTTIME_ALARM) clock = CLOCK_BOOTTIME;
  if (clock == CLOCK_REALTIME_ALARM) clock = CLOCK_MONOTONIC;
  int rc = timer_create(clock, ev, id);
  if (rc == 0 && id) {
    std::lock_guard<std::mutex> lk(g_timer_mu);
    TimerClock* slot = nullptr;
    for (auto& t : g_timers) {
      if (t.used && t.id == *id) slot = &t;  // a deleted timer's id given out again
      if (!slot && !t.used) slot = &t;
    }
    if (slot) *slot = {*id, asked, true};
  }
  return rc;
}

int plat_timer_settime(timer_t id, int flags, const struct itimerspec* value,
                       struct itimerspec* old) {
  if (!value) {
    errno = EINVAL;
    return -1;
  }
  struct itimerspec v = *value;
  auto to_us = [](const struct timespec& t) {
    return int64_t(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
  };
  // Box microseconds to a host duration; a set time never becomes 0, which would disarm.
  auto scaled = [](int64_t us, bool armed, struct timespec* t) {
    int64_t real = us > 0 ? plat_scaled_us(us) : 0;
    if (real <= 0 && armed) real = 1;
    t->tv_sec = time_t(real / 1000000);
    t->tv_nsec = long(real % 1000000) * 1000;
  };
  bool armed = value->it_value.tv_sec || value->it_value.tv_nsec;
  int64_t value_us = to_us(value->it_value);
  if ((flags & TIMER_ABSTIME) && armed) {
    // The time left until the expiry, on the box's clock of the timer's kind.
    clockid_t c = timer_clock(id);
    bool wall = c == CLOCK_REALTIME || c == CLOCK_REALTIME_ALARM;
    int64_t now_us = wall ? box_wall_us() : plat_uptime_ms() * 1000;
    value_us -= now_us;
  }
  scaled(value_us, armed, &v.it_value);
  scaled(to_us(value->it_interval), value->it_interval.tv_sec || value->it_interval.tv_nsec,
         &v.it_interval);
  return timer_settime(id, flags & ~TIMER_ABSTIME, &v, old);
}

void plat_syslog(int priority, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char path[PATH_MAX + 32];
  snprintf(path, sizeof path, "%s/var/log/messages", st().root);
  FILE* f = fopen(path, "ae");
  if (f) {
    vfprintf(f, fmt, ap);
    fputc('\n', f);
    fclose(f);
  }
  va_end(ap);
}
#endif  // !IOT_DEVICE_BUILD
