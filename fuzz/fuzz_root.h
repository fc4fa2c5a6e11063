// A temporary box root for a fuzz target that runs the library against files, removed however
// the target ends: at a normal exit, and also when libFuzzer ends it at once (a crash, a
// time-out, an out-of-memory stop), which runs no exit handler.
//
//   extern "C" int LLVMFuzzerInitialize(int*, char***) {
//     fuzz_root::make("iot-fuzz-link");   // IOT_SYSROOT set, current directory the root
//
// A small helper process made here waits on a pipe that only this process holds open for
// writing; when the process ends in any way, the pipe reports end of file and the helper removes
// the root and ends. It blocks in read() all the while. A normal exit removes the root at once.
// Call make() first in the initialiser, before the library starts a thread.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fuzz_root {

inline int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  return ::remove(path);
}

inline void remove_tree(const char* root) { nftw(root, remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

inline char* root_path() {
  static char root[256];
  return root;
}

inline void remove_root() { remove_tree(root_path()); }

// Makes /tmp/<prefix>-XXXXXX (or under $TMPDIR), sets IOT_SYSROOT to it and changes into it.
// Returns the root's path; aborts when any step fails.
inline const char* make(const char* prefix) {
  char* root = root_path();
  const char* tmp = getenv("TMPDIR");
  if (!tmp || !*tmp) tmp = "/tmp";
  const int n = snprintf(root, 256, "%s/%s-XXXXXX", tmp, prefix);
  if (n <= 0 || n >= 256 || !mkdtemp(root)) abort();

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) abort();
  const pid_t owner = getpid();
  const pid_t helper = fork();
  if (helper < 0) abort();
  if (helper == 0) {
    // The helper: leaves the terminal's signals and the run's output alone, then waits.
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    close(fds[1]);
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      close(null);
    }
    char byte;
    while (getppid() == owner) {
      const ssize_t got = read(fds[0], &byte, 1);
      if (got == 0 || (got < 0 && errno != EINTR)) break;
    }
    remove_tree(root);
    _exit(0);
  }
  close(fds[0]);  // the write end stays open, close-on-exec, until this process ends
  atexit(remove_root);  // at once at a normal exit; the helper covers every other end
  if (setenv("IOT_SYSROOT", root, 1) != 0 || chdir(root) != 0) abort();
  return root;
}

}  // namespace fuzz_root
