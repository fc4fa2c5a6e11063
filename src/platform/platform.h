// The platform seam: the one place where the library touches the operating system.
//
// Device build (IOT_DEVICE_BUILD): every call acts on the real system as asked.
// World build (every other build): the process needs IOT_SYSROOT = R, an existing directory
// other than "/"; absolute paths are mapped under R, shell commands run with PATH=R/bin only,
// the wall clock is the box's own clock kept under R, sleeps and waits are relative durations on
// CLOCK_MONOTONIC scaled by IOT_TIME_SCALE, reboot and power-off become exit statuses, and the
// network is loopback only.
//
// The kernel backs the world build: the world's loader and the unit tests confine the process to R
// (Landlock, seccomp) before the library runs, so what slips past the text mapping still fails.
//
// Files: platform_common.cpp (what both builds share: file calls, the command runner, sleeps and
// waits), platform_device.cpp (the device backend) and platform_world.cpp (the world backend,
// where fault injection belongs). Each backend compiles in its own build only.
// Every descriptor the seam opens is close-on-exec: shell children inherit none of them.
//
// Nothing outside this folder calls the guarded libc functions directly (CI checks it with nm -u).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <netdb.h>
#include <pthread.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>

// The box's time is 64 bits wide on every architecture (32-bit ARM builds with _TIME_BITS=64).
static_assert(sizeof(time_t) == 8, "time_t must be 64 bits wide");

// Exit statuses of the world build: the loader starts the library again after kRebootStatus and
// stops on kPoweroffStatus.
constexpr int kPlatRebootStatus = 100;
constexpr int kPlatPoweroffStatus = 101;
constexpr int kPlatNoRootStatus = 2;

// ---- set-up ---------------------------------------------------------------------------------
// Checks the root (world build: exits with status 2 and a message when IOT_SYSROOT is missing,
// not a directory, or "/"). Idempotent; every seam call runs it first.
void plat_init(void);
// R in a world build, "" on the device.
const char* plat_root(void);
bool plat_is_device(void);
// Re-reads IOT_SYSROOT and IOT_TIME_SCALE (tests that change them between cases).
void plat_reset_for_tests(void);

// ---- paths ----------------------------------------------------------------------------------
// Maps a path as the device knows it into out (R + path for absolute paths, relative paths
// unchanged: the process runs with R as its current directory). Returns out, or nullptr when the
// result does not fit (ENAMETOOLONG) or, in a world build, when a ".." climbs above the root or
// above the current directory (EACCES).
const char* plat_map_path(const char* path, char* out, size_t size);

// A mapped path on the stack: PlatPath p("/iot/log"); p.c_str()
class PlatPath {
 public:
  explicit PlatPath(const char* path);
  const char* c_str() const { return ok_ ? buf_ : nullptr; }
  bool ok() const { return ok_; }

 private:
  char buf_[1024];
  bool ok_;
};

int plat_open(const char* path, int flags, int mode = 0);
FILE* plat_fopen(const char* path, const char* mode);
DIR* plat_opendir(const char* path);
int plat_stat(const char* path, struct stat* st);
int plat_statfs(const char* path, struct statfs* st);
int plat_mkdir(const char* path, mode_t mode);
int plat_remove(const char* path);
int plat_rename(const char* from, const char* to);
int plat_unlink(const char* path);
int plat_mkfifo(const char* path, mode_t mode);
int plat_access(const char* path, int how);
// World build: an absolute target is mapped under R like any path; a relative one may not climb
// above R from the link's folder (EACCES).
int plat_symlink(const char* target, const char* linkpath);
int plat_chmod(const char* path, mode_t mode);
int plat_truncate(const char* path, off_t length);
void plat_sync(void);

// ---- files replaced whole, durable across a power loss --------------------------------------
// rename(from, to) that a power loss cannot undo or tear: from's data is flushed to storage
// first (nothing is renamed when that fails), the directories of both names after the rename
// (a file system that cannot flush a directory leaves that step out). The rename's result.
int plat_rename_durable(const char* from, const char* to);
// Replaces path whole with len bytes of data: written to tmp_path (a left-over one is removed
// first; created with mode), flushed, then renamed over path durably. Afterwards path holds the
// old or the new content, never a mix or a part. 0, or -1 with errno and tmp_path removed.
int plat_replace_file(const char* path, const char* tmp_path, const void* data, size_t len,
                      mode_t mode);

// ---- shell commands -------------------------------------------------------------------------
// popen(cmd, "r") with the command text's absolute paths mapped under R and PATH=R/bin only.
// A command that names a path outside R is refused: nullptr, errno EPERM and one log line. So is
// one whose text could build such a path where the mapping cannot see it: a ".." component, "~",
// and a "/" right after a backslash or after the end of an expansion ("}/", ")/").
FILE* plat_popen(const char* cmd, const char* mode);
// Returns the wait status like pclose, -1 on error.
int plat_pclose(FILE* fp);
// system(cmd) with the same rules; -1 when refused.
int plat_system(const char* cmd);
// The command text as it will be run (mapped), or false when it is refused.
bool plat_prepare_command(const char* cmd, char* out, size_t size);

// ---- the box's clock ------------------------------------------------------------------------
time_t plat_time(time_t* t);
int plat_gettimeofday(struct timeval* tv);
// Sets the box's clock (world build: an offset under R; the host clock is never touched).
int plat_settimeofday(const struct timeval* tv);
struct tm* plat_localtime_r(const time_t* t, struct tm* out);
// ctime text of t (26 bytes at most) into out.
char* plat_ctime_r(const time_t* t, char* out);
// Milliseconds since the box started (scaled in a world build).
int64_t plat_uptime_ms(void);
// The host's own monotonic clock in milliseconds, never scaled: for libraries that keep time of
// their own (the MQTT client's keep-alive).
int64_t plat_host_monotonic_ms(void);
// Refreshes R/proc/uptime from the box's uptime (world build; nothing on the device).
void plat_update_proc_uptime(void);
// IOT_TIME_SCALE (1 on the device).
double plat_time_scale(void);

// ---- sleeps and waits (relative, monotonic, scaled) -----------------------------------------
void plat_sleep_ms(uint32_t ms);
void plat_sleep(uint32_t seconds);
void plat_usleep(uint32_t us);
// Initialises a condition whose waits run on CLOCK_MONOTONIC.
int plat_cond_init(pthread_cond_t* cond);
// pthread_cond_timedwait for a relative duration; returns 0 or ETIMEDOUT (or another error).
int plat_cond_wait_ms(pthread_cond_t* cond, pthread_mutex_t* mutex, uint32_t ms);
// select() with a relative time-out that is scaled (nullptr = wait without a time-out).
int plat_select(int nfds, fd_set* r, fd_set* w, fd_set* e, struct timeval* timeout);
// A time-out of ms box-milliseconds as the host sees it (scaled), in microseconds.
int64_t plat_scaled_us(int64_t us);

// ---- exits -----------------------------------------------------------------------------------
// reboot(2). World build: _exit(100), unless the kernel restart is refused (IOT_REFUSE_REBOOT=1
// in the environment, or plat_set_refuse_reboot(true)), in which case -1 with errno EPERM.
int plat_reboot(int cmd);
void plat_set_refuse_reboot(bool refuse);
// The power-off status of the world build (on the device the modem powers the box off).
[[noreturn]] void plat_poweroff_exit(void);
// Ends the process at once with a status (crash handler, reload).
[[noreturn]] void plat_exit(int status);

// ---- network (loopback only in a world build) -----------------------------------------------
// Both set close-on-exec on the socket. World build: an AF_UNIX address with a path is mapped
// under R like any path (refused when it climbs out), an abstract one is refused (EACCES).
int plat_connect(int fd, const struct sockaddr* addr, socklen_t len);
ssize_t plat_sendto(int fd, const void* buf, size_t len, int flags, const struct sockaddr* addr,
                    socklen_t alen);
int plat_getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                     struct addrinfo** res);
struct hostent* plat_gethostbyname(const char* name);
// true when a host name or address may be used (world build: loopback or "localhost").
bool plat_host_allowed(const char* host);

// ---- timers and the system log ---------------------------------------------------------------
// timer_create; CLOCK_BOOTTIME_ALARM becomes CLOCK_BOOTTIME in a world build.
int plat_timer_create(clockid_t clock, struct sigevent* ev, timer_t* id);
// timer_settime. World build: the values are scaled; an absolute expiry (TIMER_ABSTIME) is read on
// the box's own clock of the timer's kind (plat_uptime_ms for the monotonic and boot clocks, the
// box's wall clock for CLOCK_REALTIME) and armed as the time left until it.
int plat_timer_settime(timer_t id, int flags, const struct itimerspec* value,
                       struct itimerspec* old);
void plat_syslog(int priority, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// ---- between the common part and the backends (not for the rest of the library) -------------
namespace plat_internal {
// Starts "/bin/sh -c cmd" (the text mapped and checked by the backend) with its standard output
// on out_fd (-1: inherited); false with errno set when refused or failed.
bool spawn_shell(const char* cmd, int out_fd, pid_t* pid);
}  // namespace plat_internal
