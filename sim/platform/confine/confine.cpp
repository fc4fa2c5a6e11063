// Landlock and seccomp for a world box (see confine.h). The Landlock constants are defined here:
// the C library's headers may be older than the kernel the box runs on.
#include "confine.h"

#include <fcntl.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace iot_confine {
namespace {

// ---- Landlock (the kernel's user interface, stable across versions) ------------------------
#ifndef __NR_landlock_create_ruleset
#define __NR_landlock_create_ruleset 444
#endif
#ifndef __NR_landlock_add_rule
#define __NR_landlock_add_rule 445
#endif
#ifndef __NR_landlock_restrict_self
#define __NR_landlock_restrict_self 446
#endif

// With this flag, a null attribute and size 0, the create call returns the ABI number instead of a
// ruleset descriptor.
constexpr uint32_t kCreateRulesetVersion = 1u << 0;
constexpr int kRulePathBeneath = 1;

constexpr uint64_t kExecute = 1ull << 0;
constexpr uint64_t kWriteFile = 1ull << 1;
constexpr uint64_t kReadFile = 1ull << 2;
constexpr uint64_t kReadDir = 1ull << 3;
constexpr uint64_t kRemoveDir = 1ull << 4;
constexpr uint64_t kRemoveFile = 1ull << 5;
constexpr uint64_t kMakeChar = 1ull << 6;
constexpr uint64_t kMakeDir = 1ull << 7;
constexpr uint64_t kMakeReg = 1ull << 8;
constexpr uint64_t kMakeSock = 1ull << 9;
constexpr uint64_t kMakeFifo = 1ull << 10;
constexpr uint64_t kMakeBlock = 1ull << 11;
constexpr uint64_t kMakeSym = 1ull << 12;
constexpr uint64_t kRefer = 1ull << 13;     // ABI 2
constexpr uint64_t kTruncate = 1ull << 14;  // ABI 3
// ABI 5 adds the ioctl right on devices: never handled here, the UARTs need termios ioctls.

constexpr uint64_t kScopeAbstractUnixSocket = 1ull << 0;  // ABI 6
constexpr uint64_t kScopeSignal = 1ull << 1;              // ABI 6

// Handed to the kernel together with its size. An older kernel accepts a larger structure only
// while the fields it does not know are zero, so scoped must stay 0 below ABI 6.
struct RulesetAttr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;  // ABI 4; left 0: the seam keeps the network on loopback
  uint64_t scoped;              // ABI 6
};

// Packed to 12 bytes, as the kernel lays it out; natural alignment would pad it to 16.
struct PathBeneathAttr {
  uint64_t allowed_access;
  int32_t parent_fd;
} __attribute__((packed));

// The rights that make sense on something other than a directory. The kernel rejects a rule that
// gives directory rights, such as kReadDir, to a plain file or device.
constexpr uint64_t kFileRights = kExecute | kWriteFile | kReadFile | kTruncate;
constexpr uint64_t kReadRights = kExecute | kReadFile | kReadDir;

const char* const kTerminalPaths[] = {"/dev/pts", "/dev/ptmx", "/dev/null", "/dev/tty", nullptr};

// The calls that change the machine rather than the box. The *_time64 twins exist on 32-bit
// architectures, the new mount interface and kexec_file_load do what mount and kexec_load do.
const char* const kRefusedCalls[] = {
    "reboot",        "settimeofday",   "clock_settime", "clock_settime64", "clock_adjtime",
    "clock_adjtime64", "adjtimex",     "stime",         "mount",           "umount",
    "umount2",       "fsopen",         "fsconfig",      "fsmount",         "move_mount",
    "open_tree",     "mount_setattr",  "swapon",        "swapoff",         "pivot_root",
    "chroot",        "kexec_load",     "kexec_file_load", "init_module",   "finit_module",
    "delete_module", "sethostname",    "setdomainname", nullptr};

// Appends one reason to st->detail, separated from earlier ones by "; ". fmt must contain exactly
// one %s, filled from a; err adds the system's error text, and 0 adds none. When fewer than five
// bytes are left, the reason is dropped.
void note(Status* st, const char* fmt, const char* a, int err) {
  size_t used = strlen(st->detail);
  if (used + 4 >= sizeof st->detail) return;
  snprintf(st->detail + used, sizeof st->detail - used, "%s", used ? "; " : "");
  used = strlen(st->detail);
  char text[160];
  snprintf(text, sizeof text, fmt, a);
  snprintf(st->detail + used, sizeof st->detail - used, "%s%s%s", text, err ? ": " : "",
           err ? strerror(err) : "");
}

// Grants rights on path and, for a directory, on everything beneath it. On failure errno tells the
// caller why.
bool add_rule(int ruleset, const char* path, uint64_t rights, uint64_t handled) {
  // O_PATH gives a descriptor that only identifies the file, which is all a rule needs; a device
  // is not really opened by it.
  int fd = open(path, O_PATH | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat sb;
  if (fstat(fd, &sb) != 0) {
    close(fd);
    return false;
  }
  PathBeneathAttr rule;
  // Rights the ruleset does not handle would make the kernel refuse the rule, so they are masked
  // out. For /dev/null on ABI 2, read, write, truncate and list shrink to read and write: list is
  // for directories and truncate comes with ABI 3.
  rule.allowed_access = (S_ISDIR(sb.st_mode) ? rights : rights & kFileRights) & handled;
  rule.parent_fd = fd;
  long rc = syscall(__NR_landlock_add_rule, ruleset, kRulePathBeneath, &rule, 0);
  // close may overwrite errno, and the caller still reports it.
  int err = errno;
  close(fd);
  errno = err;
  return rc == 0;
}

// Builds the ruleset, fills it and only then enforces it. The first failure skips the remaining
// steps, so a half-filled ruleset is never put in force.
bool apply_landlock(const char* root, int abi, Status* st) {
  uint64_t handled = kExecute | kWriteFile | kReadFile | kReadDir | kRemoveDir | kRemoveFile |
                     kMakeChar | kMakeDir | kMakeReg | kMakeSock | kMakeFifo | kMakeBlock |
                     kMakeSym;
  if (abi >= 2) handled |= kRefer;
  if (abi >= 3) handled |= kTruncate;
  RulesetAttr attr = {};
  // A handled right is denied everywhere unless a rule grants it, so this set decides what is
  // restricted at all.
  attr.handled_access_fs = handled;
  if (abi >= 6) attr.scoped = kScopeAbstractUnixSocket | kScopeSignal;
  int ruleset = int(syscall(__NR_landlock_create_ruleset, &attr, sizeof attr, 0));
  if (ruleset < 0) {
    note(st, "landlock: %s", "cannot create the ruleset", errno);
    return false;
  }
  // Rules of one ruleset add up along a path: a file beneath root gets the reading rights from "/"
  // and all handled rights from the next rule.
  bool ok = add_rule(ruleset, "/", kReadRights, handled);
  if (!ok) note(st, "landlock: cannot allow reading %s", "/", errno);
  if (ok && !add_rule(ruleset, root, handled, handled)) {
    note(st, "landlock: cannot allow writing beneath %s", root, errno);
    ok = false;
  }
  for (const char* const* p = kTerminalPaths; ok && *p; ++p) {
    if (access(*p, F_OK) != 0) continue;  // a machine without it: nothing to allow
    if (!add_rule(ruleset, *p, kReadFile | kWriteFile | kTruncate | kReadDir, handled)) {
      note(st, "landlock: cannot allow %s", *p, errno);
      ok = false;
    }
  }
  // The kernel asks for no_new_privs, or a privilege, before this call; confine_to sets it first.
  // The restriction cannot be lifted afterwards.
  if (ok && syscall(__NR_landlock_restrict_self, ruleset, 0) != 0) {
    note(st, "landlock: %s", "cannot restrict the process", errno);
    ok = false;
  }
  // Closing the descriptor does not end the restriction, which by now belongs to the process.
  close(ruleset);
  st->landlock = ok;
  st->scoped = ok && abi >= 6;
  return ok;
}

// Allows by default and refuses the listed names. The filter is loaded only when every rule was
// added, so st->seccomp never stands for a partial list.
bool apply_seccomp(Status* st) {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (!ctx) {
    note(st, "seccomp: %s", "cannot make a filter", 0);
    return false;
  }
  // Every thread of the process, should a sanitizer's helper thread run already.
  seccomp_attr_set(ctx, SCMP_FLTATR_CTL_TSYNC, 1);
  bool ok = true;
  for (const char* const* name = kRefusedCalls; *name; ++name) {
    int nr = seccomp_syscall_resolve_name(*name);
    // libseccomp gives __NR_SCMP_ERROR for a name it does not know, and other negative pseudo
    // numbers for calls that exist only on other architectures.
    if (nr == __NR_SCMP_ERROR || nr < 0) continue;  // not a call of this architecture
    // The refused call returns EPERM to the program, which goes on running instead of being
    // killed.
    int rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), nr, 0);
    if (rc != 0) {
      // libseccomp returns negative errno values, so the sign is turned for strerror.
      note(st, "seccomp: cannot refuse %s", *name, -rc);
      ok = false;
    }
  }
  if (ok) {
    int rc = seccomp_load(ctx);
    if (rc != 0) {
      note(st, "seccomp: %s", "the kernel does not take the filter", -rc);
      ok = false;
    }
  }
  // Frees only the library's copy; a loaded filter stays in the kernel.
  seccomp_release(ctx);
  st->seccomp = ok;
  return ok;
}

}  // namespace

int landlock_abi() {
  long abi = syscall(__NR_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
  return abi > 0 ? int(abi) : 0;
}

bool confine_to(const char* root, Status* out) {
  Status local;
  Status* st = out ? out : &local;
  *st = Status();
  struct stat sb;
  // A root of "/" would make the writing rule cover the whole file system, so it is refused like a
  // relative or missing path. Nothing has been changed in the process at this point.
  if (!root || root[0] != '/' || stat(root, &sb) != 0 || !S_ISDIR(sb.st_mode) ||
      strcmp(root, "/") == 0) {
    note(st, "no root of its own: %s", root ? root : "(none)", 0);
    return false;
  }
  // Must come before both parts, since an unprivileged process may neither enforce a ruleset nor
  // load a filter without it.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    note(st, "%s", "no_new_privs refused", errno);
    return false;
  }
  st->landlock_abi = landlock_abi();
  if (st->landlock_abi == 0)
    note(st, "%s", "landlock: the kernel offers none", 0);
  else
    apply_landlock(root, st->landlock_abi, st);
  // Runs even when Landlock is absent or failed, so the process may end up partly confined while
  // the result is false.
  apply_seccomp(st);
  return st->landlock && st->seccomp;
}

void describe(const Status& st, char* out, size_t size) {
  if (!out || size == 0) return;
  size_t calls = 0;
  // Counts with the same test that apply_seccomp uses to skip names, so the number matches the
  // rules it adds on this architecture.
  for (const char* const* n = kRefusedCalls; *n; ++n) {
    int nr = seccomp_syscall_resolve_name(*n);
    if (nr != __NR_SCMP_ERROR && nr >= 0) ++calls;
  }
  char ll[96], sc[64];
  if (st.landlock)
    snprintf(ll, sizeof ll, "landlock ABI %d (writes beneath the root only%s)", st.landlock_abi,
             st.scoped ? ", signals and abstract sockets scoped" : "");
  else
    snprintf(ll, sizeof ll, "no landlock");
  if (st.seccomp)
    snprintf(sc, sizeof sc, "seccomp filter (%zu calls refused)", calls);
  else
    snprintf(sc, sizeof sc, "no seccomp filter");
  snprintf(out, size, "%s, %s%s%s", ll, sc, st.detail[0] ? " - " : "", st.detail);
}

bool required_by_environment() {
  // Only the exact text "1" counts; unset, empty or "true" mean not required.
  const char* v = getenv("IOT_REQUIRE_CONFINEMENT");
  return v && strcmp(v, "1") == 0;
}

const char* const* refused_calls() { return kRefusedCalls; }
const char* const* terminal_paths() { return kTerminalPaths; }

}  // namespace iot_confine
