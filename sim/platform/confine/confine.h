// Confinement of a world box by the kernel: whatever the box or a shell command it runs does, it
// writes, creates, removes and truncates files only beneath its root R (and the pseudo-terminal
// devices, /dev/null and /dev/tty its peers' lines need), signals and reaches abstract Unix
// sockets only inside its own domain, and cannot reboot, set the clock, mount, swap, load kernel
// modules or rename the machine. Both parts need no privilege (no_new_privs) and are inherited by
// every process started afterwards.
//
//   Landlock ruleset  reading and executing everywhere, every file-system right beneath R, the
//                     terminal devices read and written; ioctls on devices stay allowed (the
//                     UARTs' termios calls); signal and abstract-socket scoping from ABI 6 on
//   seccomp filter    the calls of refused_calls() answer EPERM, everything else is allowed
//
// Used by the world's loader (before it loads the library) and by every unit-test process (before
// a case runs). The device build never links it.
#pragma once

#include <cstddef>

namespace iot_confine {

struct Status {
  int landlock_abi = 0;   // what the kernel offers (0: no Landlock, or the calls are missing)
  bool landlock = false;  // the file-system ruleset is in force
  bool scoped = false;    // signal and abstract-socket scoping are in force
  bool seccomp = false;   // the filter is in force
  char detail[256] = {0}; // why a part is missing (empty when everything is in force)
};

// Confines the calling process and everything it starts from here on to root (an existing
// directory). Call it while the process has one thread. Returns true when the ruleset and the
// filter are both in force; st (optional) tells which parts are. Parts the kernel lacks are left
// out and named in st->detail.
bool confine_to(const char* root, Status* st);

// The Landlock ABI of the running kernel (0 when it has none).
int landlock_abi();

// One line for a console, e.g. "landlock ABI 7 (writes beneath R only, signals and abstract
// sockets scoped), seccomp filter (17 calls refused)", or what is missing.
void describe(const Status& st, char* out, size_t size);

// IOT_REQUIRE_CONFINEMENT=1 in the environment: a process that cannot confine itself refuses to
// run instead of going on with the seam alone.
bool required_by_environment();

// The names of the calls the filter refuses, ending with nullptr (a name the architecture does
// not have is skipped).
const char* const* refused_calls();

// The extra paths (besides R) that the ruleset lets the box read and write.
const char* const* terminal_paths();

}  // namespace iot_confine
