// The device backend of the seam: every call acts on the real system as asked. Compiled in the
// device build only (IOT_DEVICE_BUILD); every other build uses platform_world.cpp.
#ifdef IOT_DEVICE_BUILD
#include "platform/platform.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/reboot.h>
#include <syslog.h>
#include <unistd.h>

// The shell inherits this process's whole environment here, whereas the world backend hands it a
// short list of its own.
extern char** environ;

namespace {
// Sets the flag on sockets that callers opened themselves, so that shells spawned later do not
// inherit them. The other descriptor flags are kept, and a bad descriptor is left for the
// following connect or sendto to report.
void set_cloexec(int fd) {
  int f = fcntl(fd, F_GETFD);
  if (f >= 0 && !(f & FD_CLOEXEC)) fcntl(fd, F_SETFD, f | FD_CLOEXEC);
}
}  // namespace

// ---- set-up -----------------------------------------------------------------------------------
void plat_init(void) {}
const char* plat_root(void) { return ""; }
bool plat_is_device(void) { return true; }
void plat_reset_for_tests(void) {}

// ---- paths ------------------------------------------------------------------------------------
const char* plat_map_path(const char* path, char* out, size_t size) {
  if (!path || !out || size == 0) return nullptr;
  size_t n = strlen(path);
  // The terminator needs a byte too, so a buffer of 16 takes at most 15 characters. A longer path
  // fails whole and is never cut short, since a truncated path could name another file.
  if (n >= size) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  memcpy(out, path, n + 1);
  return out;
}

int plat_symlink(const char* target, const char* linkpath) { return symlink(target, linkpath); }

void plat_sync(void) { sync(); }

// ---- shell commands ---------------------------------------------------------------------------
bool plat_prepare_command(const char* cmd, char* out, size_t size) {
  if (!cmd || !out || size == 0) return false;
  size_t n = strlen(cmd);
  // Same limit as for paths, but errno is left alone. spawn_shell in this backend does not come
  // through here, so its commands have no such length limit.
  if (n >= size) return false;
  memcpy(out, cmd, n + 1);
  return true;
}

// True means only that the shell was started; a command that fails shows up later in the wait
// status. The caller must reap *pid and still owns out_fd in this process.
bool plat_internal::spawn_shell(const char* cmd, int out_fd, pid_t* pid) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out_fd >= 0) {
    // The file actions run in the child in the order they are added, so the copy to stdout has to
    // precede the close of the original.
    posix_spawn_file_actions_adddup2(&fa, out_fd, STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, out_fd);
  }
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(cmd),
                  nullptr};
  int rc = posix_spawn(pid, "/bin/sh", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    // posix_spawn returns its error number instead of setting errno, while callers of spawn_shell
    // look in errno.
    errno = rc;
    return false;
  }
  return true;
}

// ---- the clock --------------------------------------------------------------------------------
double plat_time_scale(void) { return 1.0; }
// With no scaling, the shared sleeps, timed waits and select run for exactly the time asked.
int64_t plat_scaled_us(int64_t us) { return us; }

int64_t plat_uptime_ms(void) {
  struct timespec ts;
  // CLOCK_BOOTTIME also counts time spent suspended, which CLOCK_MONOTONIC leaves out, so this can
  // run ahead of plat_host_monotonic_ms.
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Nothing to refresh: the kernel produces /proc/uptime afresh when it is read.
void plat_update_proc_uptime(void) {}

time_t plat_time(time_t* t) { return time(t); }

int plat_gettimeofday(struct timeval* tv) {
  if (!tv) return -1;
  return gettimeofday(tv, nullptr);
}

int plat_settimeofday(const struct timeval* tv) {
  if (!tv) {
    errno = EINVAL;
    return -1;
  }
  return settimeofday(tv, nullptr);
}

// ---- exits ------------------------------------------------------------------------------------
void plat_set_refuse_reboot(bool) {}
// The kernel call does not flush file systems, so data not yet written is lost unless plat_sync
// runs first.
int plat_reboot(int cmd) { return reboot(cmd); }

// Only ends the process with the power-off status; it does not itself ask the kernel to power off.
void plat_poweroff_exit(void) {
  fflush(stdout);
  _exit(kPlatPoweroffStatus);
}

// ---- network ----------------------------------------------------------------------------------
int plat_connect(int fd, const struct sockaddr* addr, socklen_t len) {
  set_cloexec(fd);
  return connect(fd, addr, len);
}

ssize_t plat_sendto(int fd, const void* buf, size_t len, int flags, const struct sockaddr* addr,
                    socklen_t alen) {
  set_cloexec(fd);
  return sendto(fd, buf, len, flags, addr, alen);
}

bool plat_host_allowed(const char*) { return true; }

int plat_getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                     struct addrinfo** res) {
  return getaddrinfo(node, service, hints, res);
}

// The result lives in static storage that a later lookup overwrites, so copy what must last.
struct hostent* plat_gethostbyname(const char* name) { return gethostbyname(name); }

// ---- timers and the system log -----------------------------------------------------------------
int plat_timer_create(clockid_t clock, struct sigevent* ev, timer_t* id) {
  return timer_create(clock, ev, id);
}

int plat_timer_settime(timer_t id, int flags, const struct itimerspec* value,
                       struct itimerspec* old) {
  if (!value) {
    errno = EINVAL;
    return -1;
  }
  // Times pass through unscaled. A zero it_value disarms the timer, whatever the interval says.
  return timer_settime(id, flags, value, old);
}

void plat_syslog(int priority, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsyslog(priority, fmt, ap);
  va_end(ap);
}
#endif  // IOT_DEVICE_BUILD
