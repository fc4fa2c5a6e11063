// The part of the seam both builds share: the file calls on mapped paths, the command runner's
// children, sleeps and waits on the monotonic clock, local time and the plain exits.
#include "platform/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// ---- command runner: children of popen ------------------------------------------------------
struct Child {
  // A null fp marks a free slot; pid has meaning only while fp is set.
  FILE* fp;
  pid_t pid;
};
// Guards g_children, which plat_popen and plat_pclose may use from different threads. It is held
// only for the table scan and never across a wait.
std::mutex g_child_mu;
// At most 16 popen streams can be open at once. Static storage starts zeroed, so every slot begins
// free.
Child g_children[16];

// Reaps one child and returns the raw wait status, not the exit code: a shell that exits with 3
// gives 768 (3 << 8), so callers need WIFEXITED and WEXITSTATUS. A signal that interrupts the wait
// restarts it; any other failure gives -1.
int wait_child(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace

// ---- paths ------------------------------------------------------------------------------------
PlatPath::PlatPath(const char* path) : buf_{0}, ok_(false) {
  // A failed mapping leaves ok_ false, and callers must test ok() before they use the path.
  ok_ = plat_map_path(path, buf_, sizeof buf_) != nullptr;
}

// Declares mp_ and m_ in the caller's own scope because m_ must not outlive mp_. It expands to
// several statements and fixed names, so it fits once per scope and never as the body of an
// unbraced if.
#define MAP_OR(p, fail)       \
  PlatPath mp_(p);            \
  if (!mp_.ok()) return fail; \
  const char* m_ = mp_.c_str()

int plat_open(const char* path, int flags, int mode) {
  MAP_OR(path, -1);
  return open(m_, flags | O_CLOEXEC, mode);
}

FILE* plat_fopen(const char* path, const char* mode) {
  if (!mode) {
    errno = EINVAL;
    return nullptr;
  }
  MAP_OR(path, nullptr);
  // The test is on the path as the caller gave it, before mapping, and the refresh must come
  // before fopen so that the reader gets current figures.
  if (strcmp(path, "/proc/uptime") == 0) plat_update_proc_uptime();
  char m[16];
  size_t n = strlen(mode);
  // Room is needed for the mode, an added 'e' and the terminator, so 14 characters is the longest
  // mode accepted; "rb" becomes "rbe".
  if (n + 2 > sizeof m) {
    errno = EINVAL;
    return nullptr;
  }
  memcpy(m, mode, n + 1);
  if (!strchr(m, 'e')) {
    m[n] = 'e';  // close-on-exec
    m[n + 1] = 0;
  }
  return fopen(m_, m);
}

DIR* plat_opendir(const char* path) {
  MAP_OR(path, nullptr);
  return opendir(m_);  // close-on-exec by itself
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
  // Two paths are needed here and MAP_OR can declare just one, so both are mapped by hand; nothing
  // is renamed unless both succeed.
  PlatPath a(from), b(to);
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

int plat_chmod(const char* path, mode_t mode) {
  MAP_OR(path, -1);
  return chmod(m_, mode);
}

int plat_truncate(const char* path, off_t length) {
  MAP_OR(path, -1);
  return truncate(m_, length);
}

// ---- files replaced whole --------------------------------------------------------------------
namespace {

// Flushes an already mapped file or directory; -1 with errno on failure.
int fsync_mapped(const char* mapped, int flags) {
  int fd = open(mapped, flags | O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc = fsync(fd);
  int err = errno;
  close(fd);
  errno = err;
  return rc;
}

// Flushes the directory that holds a mapped path ("." for a name without a folder). Some file
// systems refuse to flush a directory (EINVAL): nothing more can be done there.
void fsync_parent(const char* mapped) {
  char dir[1024];
  const char* slash = strrchr(mapped, '/');
  if (!slash) {
    snprintf(dir, sizeof dir, ".");
  } else if (slash == mapped) {
    snprintf(dir, sizeof dir, "/");
  } else {
    snprintf(dir, sizeof dir, "%.*s", int(slash - mapped), mapped);
  }
  fsync_mapped(dir, O_DIRECTORY);
}

}  // namespace

int plat_rename_durable(const char* from, const char* to) {
  PlatPath a(from), b(to);
  if (!a.ok() || !b.ok()) return -1;
  if (fsync_mapped(a.c_str(), 0) != 0) return -1;
  if (rename(a.c_str(), b.c_str()) != 0) return -1;
  fsync_parent(b.c_str());
  const char* sa = strrchr(a.c_str(), '/');
  const char* sb = strrchr(b.c_str(), '/');
  const size_t la = sa ? size_t(sa - a.c_str()) : 0, lb = sb ? size_t(sb - b.c_str()) : 0;
  if (la != lb || strncmp(a.c_str(), b.c_str(), la) != 0) fsync_parent(a.c_str());
  return 0;
}

int plat_replace_file(const char* path, const char* tmp_path, const void* data, size_t len,
                      mode_t mode) {
  if (!path || !tmp_path || (!data && len > 0)) {
    errno = EINVAL;
    return -1;
  }
  plat_unlink(tmp_path);
  int fd = plat_open(tmp_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  int err = 0;
  while (done < len && err == 0) {
    ssize_t n = write(fd, p + done, len - done);
    if (n > 0) done += size_t(n);
    else if (n == 0) err = EIO;
    else if (errno != EINTR) err = errno;
  }
  if (close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && plat_rename_durable(tmp_path, path) != 0) err = errno;
  if (err != 0) {
    plat_unlink(tmp_path);
    errno = err;
    return -1;
  }
  return 0;
}

// ---- shell commands ---------------------------------------------------------------------------
FILE* plat_popen(const char* cmd, const char* mode) {
  // Only the first letter is checked, so "re" passes too. Writing to the command is refused
  // because the pipe carries its output only.
  if (!cmd || !mode || mode[0] != 'r') {
    errno = EINVAL;
    return nullptr;
  }
  int fds[2];
  // Close-on-exec keeps both ends out of children started meanwhile by other threads; a stray copy
  // of the write end would delay end of file for the reader.
  if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  pid_t pid;
  if (!plat_internal::spawn_shell(cmd, fds[1], &pid)) {
    // close may overwrite errno, so the reason for the failed spawn is saved across the clean-up.
    int e = errno;
    close(fds[0]);
    close(fds[1]);
    errno = e;
    return nullptr;
  }
  // The child has its own copy of the write end. If this one stayed open, reading fp would never
  // reach end of file.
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
  // The read end is closed before the wait, so a child with much output gets a broken pipe instead
  // of blocking forever on a full one.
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
        // The slot is freed before fclose, since a later stream may get the same FILE address and
        // would otherwise match this stale entry. The wait comes after the lock is dropped, so a
        // slow child does not hold up other threads.
        c.fp = nullptr;
        break;
      }
    }
  }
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
  // With -1 as the output descriptor the child keeps this process's stdout. The result is a raw
  // wait status, or -1 if the shell could not be started.
  if (!plat_internal::spawn_shell(cmd, -1, &pid)) return -1;
  return wait_child(pid);
}

// ---- local time -------------------------------------------------------------------------------
struct tm* plat_localtime_r(const time_t* t, struct tm* out) { return localtime_r(t, out); }
char* plat_ctime_r(const time_t* t, char* out) { return ctime_r(t, out); }

// ---- sleeps and waits -------------------------------------------------------------------------
namespace {
void sleep_us(int64_t us) {
  int64_t real = plat_scaled_us(us);
  struct timespec ts = {time_t(real / 1000000), long(real % 1000000) * 1000};
  // An interrupted sleep writes the time left back into ts, so the loop sleeps only the remainder.
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
  }
}
}  // namespace

void plat_usleep(uint32_t us) { sleep_us(us); }
void plat_sleep_ms(uint32_t ms) { sleep_us(int64_t(ms) * 1000); }

void plat_sleep(uint32_t seconds) {
  // Chunks of 1000 s keep the millisecond count within 32 bits; 5,000,000 s in one step would
  // overflow it.
  while (seconds > 0) {
    uint32_t chunk = seconds > 1000 ? 1000 : seconds;
    plat_sleep_ms(chunk * 1000);
    seconds -= chunk;
  }
}

int plat_cond_init(pthread_cond_t* cond) {
  pthread_condattr_t a;
  pthread_condattr_init(&a);
  // plat_cond_wait_ms builds its deadline on this clock, so a condition passed to it must be
  // initialised here; the default is the wall clock.
  pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
  int rc = pthread_cond_init(cond, &a);
  pthread_condattr_destroy(&a);
  return rc;
}

int plat_cond_wait_ms(pthread_cond_t* cond, pthread_mutex_t* mutex, uint32_t ms) {
  int64_t real = plat_scaled_us(int64_t(ms) * 1000);
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Carries whole seconds out of the nanoseconds: 0.9 s now plus a 1.2 s wait gives ns =
  // 1,100,000,000, so tv_sec grows by 1 + 1 and tv_nsec becomes 100,000,000.
  int64_t ns = int64_t(ts.tv_nsec) + (real % 1000000) * 1000;
  ts.tv_sec += time_t(real / 1000000 + ns / 1000000000);
  ts.tv_nsec = long(ns % 1000000000);
  return pthread_cond_timedwait(cond, mutex, &ts);
}

int plat_select(int nfds, fd_set* r, fd_set* w, fd_set* e, struct timeval* timeout) {
  if (!timeout) return select(nfds, r, w, e, nullptr);
  int64_t us = plat_scaled_us(int64_t(timeout->tv_sec) * 1000000 + timeout->tv_usec);
  // select may write the time left into its timeout, so it gets a scaled copy and the caller's
  // value stays as it was.
  struct timeval tv = {time_t(us / 1000000), suseconds_t(us % 1000000)};
  return select(nfds, r, w, e, &tv);
}

// ---- exits ------------------------------------------------------------------------------------
void plat_exit(int status) {
  fflush(stdout);
  // _exit skips atexit handlers and static destructors, so stdout has to be flushed by hand first.
  _exit(status);
}

// ---- the host's monotonic clock ---------------------------------------------------------------
int64_t plat_host_monotonic_ms(void) {
  // Never scaled, so its values must not be mixed with plat_uptime_ms.
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
