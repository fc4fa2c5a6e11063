#!/usr/bin/env bash
# The seam check: no object of the library outside src/platform/ may call the functions that act
# on the real system (reboot, the clock, shell commands, the file system, timers, the network).
# Everything of that kind goes through plat_* in src/platform/.
#
#   scripts/check-seam.sh [BUILD_DIR]     (default: build)
#
# Reads the undefined symbols (nm -u) of every object of the CMake target iot_objs in BUILD_DIR,
# except those compiled from src/platform/, and fails listing "object: symbol" for each guarded
# name it finds. Names match exactly (plain, or with a @GLIBC_x.y version suffix), so plat_open
# or std::system_error never match. NM=... picks another nm (e.g. arm-linux-gnueabihf-nm).
set -euo pipefail

build=${1:-build}
nm_tool=${NM:-nm}
objdir="$build/src/CMakeFiles/iot_objs.dir"

if [ ! -d "$objdir" ]; then
  echo "check-seam: no objects in $objdir (build the library first)" >&2
  exit 2
fi

# The guarded functions, with the variants the C library offers for the same act: large-file
# (64) twins, the 64-bit time twins of 32-bit ARM (__*_time64, __*64), the _FORTIFY_SOURCE
# wrappers and the directory-relative (*at) forms, which would bypass the path mapping just the
# same. Beyond the acts on the system: the file tests (stat, access), the host's clock reads,
# sleeps and timed waits (the seam scales them), signals to other processes, new processes and
# libraries, and sockets bound or sent to without the loopback guard.
guarded=(
  reboot settimeofday clock_settime stime adjtimex
  __settimeofday64 __clock_settime64 ___adjtimex64
  system popen
  execv execve execvp execvpe execl execle execlp fexecve
  open open64 __open_2 __open64_2 openat openat64 __openat_2 __openat64_2 creat creat64
  fopen fopen64 freopen freopen64
  opendir
  mkdir mkdirat
  remove rename renameat renameat2
  unlink unlinkat
  mkfifo mkfifoat
  statfs statfs64
  timer_create
  connect sendto sendmsg bind
  gethostbyname gethostbyname2 gethostbyname_r getaddrinfo
  stat stat64 __xstat __xstat64 fstatat fstatat64 __fxstatat __fxstatat64 lstat lstat64
  __lxstat __lxstat64 statx __stat64_time64 __fstatat64_time64 __lstat64_time64
  access faccessat euidaccess eaccess
  chmod fchmodat
  truncate truncate64
  symlink symlinkat
  time __time64 clock_gettime __clock_gettime64 gettimeofday __gettimeofday64
  sleep usleep nanosleep __nanosleep64 clock_nanosleep __clock_nanosleep_time64
  pthread_cond_timedwait __pthread_cond_timedwait64 pthread_cond_clockwait
  __pthread_cond_clockwait64
  kill fork vfork posix_spawn posix_spawnp
  dlopen
)
pattern="^($(IFS='|'; echo "${guarded[*]}"))(@.*)?\$"

mapfile -d '' objects < <(find "$objdir" -name '*.o' -not -path "$objdir/platform/*" -print0 | sort -z)
if [ "${#objects[@]}" = 0 ]; then
  echo "check-seam: no objects found under $objdir" >&2
  exit 2
fi

bad=0
for obj in "${objects[@]}"; do
  syms=$("$nm_tool" -u "$obj" | awk '{print $NF}')
  hits=$(grep -E "$pattern" <<<"$syms" || true)
  if [ -n "$hits" ]; then
    rel=${obj#"$objdir/"}
    while IFS= read -r s; do
      echo "check-seam: src/${rel%.o}: calls $s directly (use the plat_* call of src/platform/)"
      bad=1
    done <<<"$hits"
  fi
done

if [ "$bad" = 1 ]; then
  echo "check-seam: FAILED"
  exit 1
fi
echo "check-seam: ${#objects[@]} objects outside src/platform/ call no guarded function"
