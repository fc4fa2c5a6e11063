// System services: shell commands and their exit status, restarts and power-off, the root file
// system check, whole-file helpers, tag files, file digests, boot versions, power reasons, uptime.
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/statfs.h>
#include <unistd.h>

#include "core/core.h"
#include "platform/platform.h"

extern "C" {
// Runs shell commands and provides restart, file, version and status helpers. Shell commands go
// through execute_cmd, and run_and_judge turns its wait status into 1 or 0 for the two wrappers,
// on which the uptime, the process look-up and the sysrq restart are built. The delayed restarts
// and the power-off run through Thread_start, so their waits do not hold up the caller.
// set_reboot_flag records a restart in sys_reboot_flag and up_time. Result codes differ:
// execute_cmd returns 0 for success, its wrappers return 1.
int32_t sys_reboot_flag = 0;
int64_t up_time = 0;
int64_t gimei = 0;
}

namespace {

constexpr int kRestartCmd = 0x01234567;  // LINUX_REBOOT_CMD_RESTART
constexpr uint64_t kMinFreeBytes = 0x500000;
constexpr int kDiskCheckEvery = 60;
constexpr const char* kBootVersionFallback = "DX410-V0000-20190909";
constexpr const char* kSblV0 = "DX410-sblV0-20190909";
constexpr const char* kSblV1 = "DX410-sblV1-20211220";
constexpr long kSblOffset = 14392;  // 0x3838
constexpr uint8_t kSblV1Fingerprint[16] = {0x38, 0x67, 0x08, 0x72, 0xe6, 0xf8, 0xbb, 0xfa,
                                           0x00, 0x23, 0xf7, 0x3c, 0xad, 0x72, 0x97, 0xe4};

int32_t disk_check_count = 0;

// Judges the status of a command that ran: 1 only for a normal exit with code 0.
int32_t run_and_judge(const char* cmd, char* out, int32_t size) {
  int32_t status = 0;
  int32_t ret = execute_cmd(cmd, &status, out, size);
  if (ret != 0) {
    printf("%d/%s exec_cmd fail, cmd:%s,ret:%d\n", __LINE__, __func__, cmd ? cmd : "", ret);
    return 0;
  }
  // The low seven bits hold the signal that ended the command and the next byte its exit code:
  // exit 3 arrives as 0x0300 and gives 0. For a pipeline this is the code of its last command.
  if ((status & 0x7f) || (status & 0xff00)) {
    printf("%d/%s shell cmd fail, cmd:%s,status:%d\n", __LINE__, __func__, cmd, status);
    return 0;
  }
  return 1;
}

void send_modem_command(const char* cmd) {
  char reply[324];
  memset(reply, 0, sizeof reply);
  exec_at(cmd, reply, 320);
}

void* reboot_system_delay(void*) {
  plat_sleep(5);
  // The kernel restart does not write cached data back, so the sync must come first.
  plat_sync();
  plat_reboot(kRestartCmd);
  // The kernel restart returned: no permission. The modem's reset is the fall-back.
  set_reboot_flag();
  send_modem_command("at+RESET\r\n");
  printf("......at+RESET........\r");
  fflush(stdout);
  return nullptr;
}

void* reboot_sys_delay(void*) {
  plat_sleep(2);
  plat_sync();
  plat_reboot(kRestartCmd);
  return nullptr;
}

void* poweroff_system_delay(void*) {
  // The loop has no exit: the request is repeated every 10 seconds until the power goes.
  for (;;) {
    send_modem_command("at+Poweroff\r\n");
    printf("......at+Poweroff........\r");
    fflush(stdout);
    plat_sleep(10);
  }
  return nullptr;
}

// The leading decimal number of the first max bytes of a file; 0 when missing or empty.
int32_t read_number_file(const char* path, int32_t max) {
  char buf[32];
  memset(buf, 0, sizeof buf);
  // Capping max at 31 keeps the terminator written at buf[n] inside the buffer even when the read
  // fills it.
  if (max >= int32_t(sizeof buf)) max = sizeof buf - 1;
  int32_t n = get_file_buf(path, buf, max);
  if (n <= 0) return 0;
  buf[n] = 0;
  return int32_t(strtol(buf, nullptr, 10));
}

// A tag file is replaced as a whole (temporary file and rename): a power loss leaves the old
// value or the new one, never an empty file.
int32_t set_tag(const char* path, int32_t flag) {
  int32_t rc = iot_core::replace_file(path, flag ? "1" : "0", 1);
  plat_sync();
  return rc;
}

int32_t read_reason(const char* path) {
  FILE* f = plat_fopen(path, "r");
  // Unlike read_number_file, this tells a missing file (-1) from an empty one (0).
  if (!f) return -1;
  char buf[16];
  memset(buf, 0, sizeof buf);
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  if (n == 0) return 0;
  return int32_t(strtol(buf, nullptr, 10));
}

// A process name that cannot change what the look-up pipeline does.
bool safe_process_name(const char* name) {
  if (!name || !*name) return false;
  for (const char* p = name; *p; p++) {
    // The name is pasted into a shell command, so characters such as a semicolon, a pipe or a
    // space must not get through. The cast is needed because isalnum is undefined for negative
    // char values.
    if (!isalnum(static_cast<unsigned char>(*p)) && *p != '_' && *p != '-' && *p != '.')
      return false;
  }
  return true;
}

enum DigestResult { kDigestOk, kDigestNoFile, kDigestReadError };

// MD5 of a whole file, read 128 bytes at a time.
DigestResult file_digest(const char* path, uint8_t* digest) {
  FILE* f = path ? plat_fopen(path, "rb") : nullptr;
  if (!f) return kDigestNoFile;
  psMd5_t ctx;
  psMd5Init(&ctx);
  uint8_t buf[128];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) psMd5Update(&ctx, buf, uint32_t(n));
  // fread returns 0 both at the end and on an error, so ferror decides, and it must be asked
  // before fclose. On an error digest stays unwritten.
  bool failed = ferror(f) != 0;
  fclose(f);
  if (failed) return kDigestReadError;
  psMd5Final(&ctx, digest);
  return kDigestOk;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // Subtracting 0x57 turns a into 10; for A it gives -22, whose low four bits are also 10, so both
  // cases work. Other characters are not rejected and yield some value from 0 to 15.
  return (c - 0x57) & 0x0f;
}

}  // namespace

extern "C" {

// ---- shell commands ----------------------------------------------------------------------------
int32_t execute_cmd(const char* cmd, int32_t* status, char* out, int32_t size) {
  if (!cmd) return -1;
  FILE* fp = plat_popen(cmd, "r");
  if (!fp) {
    printf("%d/%s popen fail!\n", __LINE__, __func__);
    return -1;
  }
  if (out && size > 0) {
    memset(out, 0, size_t(size));
    // Up to size bytes are read and the last is then overwritten, so a 16-byte buffer keeps at
    // most 15 characters.
    fread(out, 1, size_t(size), fp);
    out[size - 1] = 0;
  }
  // The rest of the output is read and dropped: closing the pipe while the command still writes
  // would end it with SIGPIPE, and a command that succeeded would be judged failed.
  char discard[256];
  while (fread(discard, 1, sizeof discard, fp) > 0) {
  }
  if (ferror(fp)) {
    plat_pclose(fp);
    return -1;
  }
  // pclose waits for the command and returns its wait status. That status is passed on unjudged,
  // so a command that exits with an error still gives 0 here.
  int rc = plat_pclose(fp);
  if (status) *status = rc;
  return rc == -1 ? -1 : 0;
}

int32_t execute_cmd_ignore_output(const char* cmd) { return run_and_judge(cmd, nullptr, 0); }

int32_t execute_cmd_with_output(const char* cmd, char* out, int32_t size) {
  return run_and_judge(cmd, out, size);
}

// ---- restart and power -------------------------------------------------------------------------
void reboot_system(void) { Thread_start(reboot_system_delay, nullptr); }

void reboot_system_now(void) {
  plat_sync();
  plat_reboot(kRestartCmd);
  send_modem_command("at+RESET\r\n");
}

int32_t reboot_system_immediately(void) {
  char cmd[64];
  snprintf(cmd, sizeof cmd, "echo %s > /proc/sys/kernel/sysrq", "1");
  if (!execute_cmd_ignore_output(cmd)) {
    mlog(0, "%d/%s wirte sysrq error\r\n", __LINE__, __func__);
    return 0;
  }
  // The order matters: s syncs, u remounts the file systems read-only, and b restarts at once
  // without doing either.
  static const char* const kKeys[] = {"s", "u", "b"};
  for (const char* key : kKeys) {
    snprintf(cmd, sizeof cmd, "echo %s > /proc/sysrq-trigger", key);
    if (!execute_cmd_ignore_output(cmd)) {
      mlog(0, "%d/%s write sysrq-trigger error\r\n", __LINE__, __func__);
      return 0;
    }
  }
  return 1;
}

void reboot_sys(void) { Thread_start(reboot_sys_delay, nullptr); }
void poweroff_system(void) { Thread_start(poweroff_system_delay, nullptr); }

void poweroff_system_now(void) {
  plat_sync();
  send_modem_command("at+Poweroff\r\n");
}

int32_t set_reboot_flag(void) {
  int64_t t = 0;
  // The flag goes up only after the uptime was read; a failed read leaves both values as they
  // were.
  if (!get_system_uptime(&t)) return 0;
  up_time = t;
  sys_reboot_flag = 1;
  return 1;
}

// ---- files and disk ----------------------------------------------------------------------------
int32_t check_file_exist(const char* path) {
  return (path && plat_access(path, F_OK) == 0) ? 1 : 0;
}

int32_t check_file_empty(const char* path) {
  if (!path) return 0;
  FILE* f = plat_fopen(path, "r");
  if (!f) return -1;
  int c = fgetc(f);
  fclose(f);
  // The result is 1 for a file with content and 0 for an empty one; a null path also gives 0, and
  // a file that cannot be opened gives -1.
  return c == EOF ? 0 : 1;
}

int32_t get_file_buf(const char* path, void* buf, int32_t size) {
  if (!path || !buf || size <= 0) return 0;
  FILE* f = plat_fopen(path, "rb");
  if (!f) return 0;
  // No terminator is added, so callers that read text must leave room for one.
  size_t n = fread(buf, 1, size_t(size), f);
  fclose(f);
  return int32_t(n);
}

int32_t set_file_buf(const char* path, const char* fmt, ...) {
  if (!path || !fmt) return 0;
  char small[128];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n < 0) return 0;
  if (size_t(n) < sizeof small) {
    return board::write_node(path, small, size_t(n), board::Node::kCreate) == board::Write::kDone;
  }
  char* big = static_cast<char*>(malloc(size_t(n) + 1));
  if (!big) return 0;
  va_start(ap, fmt);
  vsnprintf(big, size_t(n) + 1, fmt, ap);
  va_end(ap);
  const bool done =
      board::write_node(path, big, size_t(n), board::Node::kCreate) == board::Write::kDone;
  free(big);
  return done ? 1 : 0;
}

int32_t remove_file(const char* path) {
  if (!check_file_exist(path)) {
    printf("%d/%s:%s does not exist!\n", __LINE__, __func__, path ? path : "");
    return 0;
  }
  if (plat_remove(path) != 0) {
    printf("%d/%s:%s delete failed!\n", __LINE__, __func__, path);
    return 0;
  }
  return 1;
}

int32_t system_remove_file(const char* path) {
  if (!remove_file(path)) return 0;
  printf("%s delete OK!\n", path);
  return 1;
}

int32_t get_file_md5(const char* path, uint8_t* digest) {
  if (!digest) return 0;
  DigestResult r = file_digest(path, digest);
  if (r == kDigestNoFile) mlog(0, "%d:%s - open %s failed\n", __LINE__, __func__, path ? path : "");
  return r == kDigestOk ? 1 : 0;
}

int32_t compute_file_md5(const char* path, char* out) {
  if (!out) return 0;
  uint8_t digest[16];
  switch (file_digest(path, digest)) {
    case kDigestNoFile:
      printf("open error");
      return 0;
    case kDigestReadError:
      printf("read error");
      return 0;
    default:
      break;
  }
  // Each call writes two digits and a terminator that the next call overwrites, so out needs 33
  // bytes. A byte of 0x0a gives 0a.
  for (int i = 0; i < 16; i++) snprintf(out + 2 * i, 3, "%02x", digest[i]);
  out[32] = 0;
  return 1;
}

uint64_t get_rom_size(void) {
  struct statfs st;
  if (plat_statfs("/", &st) != 0) {
    printf("%s statfs failed.\n", __func__);
    return 0;
  }
  // Both factors are widened before multiplying: 1048576 blocks of 4096 bytes make 4 GiB, which
  // does not fit in 32 bits.
  return uint64_t(st.f_bsize) * uint64_t(st.f_blocks);
}

uint64_t get_free_size(void) {
  struct statfs st;
  if (plat_statfs("/", &st) != 0) {
    printf("%s statfs failed.\n", __func__);
    return 0;
  }
  return uint64_t(st.f_bsize) * uint64_t(st.f_bfree);
}

void check_root_disk(void) {
  // Counts calls, not time: 60 calls return at once, and the 61st checks the disk and resets the
  // counter.
  if (++disk_check_count <= kDiskCheckEvery) return;
  uint64_t free_bytes = get_free_size();
  if (free_bytes < kMinFreeBytes) force_clean_log();
  printf("+++ %s: %lld / %lld\n", "check_root_disk", (long long)free_bytes,
         (long long)kMinFreeBytes);
  disk_check_count = 0;
}

void check_disk_statfs(void) { check_root_disk(); }

// ---- identity and status reads -----------------------------------------------------------------
int32_t get_bootversion(char* buf) {
  if (!buf) return 0;
  // 23 bytes at most: the text stays NUL-terminated inside the caller's 24 bytes.
  char tmp[24];
  memset(tmp, 0, sizeof tmp);
  int32_t n = get_file_buf("/proc/boot_version", tmp, sizeof tmp - 1);
  // A read of 10 bytes or fewer, a missing file included, is replaced by the fixed text.
  if (n <= 10) snprintf(tmp, sizeof tmp, "%s", kBootVersionFallback);
  for (char& c : tmp) {
    if (c == '\r' || c == '\n') c = 0;
  }
  size_t len = strlen(tmp);
  memcpy(buf, tmp, len + 1);
  return int32_t(len);
}

int32_t get_sblversion(char* buf) {
  if (!buf) return 0;
  const char* dev = board::kBootFlash;
  FILE* f = plat_fopen(dev, "rb");
  if (!f) {
    mlog(0, "%d/%s open file failed! fp is null !\n", __LINE__, __func__);
    return 0;
  }
  uint8_t block[32];
  size_t n = 0;
  if (fseek(f, kSblOffset, SEEK_SET) == 0) n = fread(block, 1, sizeof block, f);
  fclose(f);
  if (n < sizeof block) {
    mlog(1, "[%d] read %s failed\n\n\n", __LINE__, dev);
    return 0;
  }
  const char* text = memcmp(block, kSblV1Fingerprint, 16) == 0 ? kSblV1 : kSblV0;
  size_t len = strlen(text);
  memcpy(buf, text, len + 1);
  return int32_t(len);
}

int32_t check_on_reson(void) {
  return read_reason(board::kPowerOnReason);
}

int32_t check_off_reson(void) {
  return read_reason(board::kPowerOffReason);
}

int32_t get_system_uptime(int64_t* seconds) {
  char buf[16];
  char cmd[64];
  snprintf(cmd, sizeof cmd, "cat %s | awk -F ' ' '{print $1}'", "/proc/uptime");
  // seconds is checked before the command runs and is written only on success. For output such as
  // 12345.67, strtoll stops at the point and gives 12345.
  if (!seconds || !execute_cmd_with_output(cmd, buf, sizeof buf)) {
    mlog(0, "%d/%s get system uptime error\r\n", __LINE__, __func__);
    return 0;
  }
  *seconds = strtoll(buf, nullptr, 10);
  return 1;
}

int32_t get_process_id(const char* name) {
  char cmd[64];
  char buf[16];
  if (!safe_process_name(name)) {
    mlog(0, "%d/%s get process id error\r\n", __LINE__, __func__);
    return 0;
  }
  int n = snprintf(cmd, sizeof cmd, "ps |grep %s | grep -v \"grep\"|awk '{print $1}'", name);
  printf("%s %d cmd:%s\n", __func__, __LINE__, cmd);
  // snprintf returns the uncut length, so a command that did not fit is refused instead of being
  // run cut short. The fixed text takes 43 characters, which leaves 20 for the name.
  if (n < 0 || size_t(n) >= sizeof cmd || !execute_cmd_with_output(cmd, buf, sizeof buf)) {
    mlog(0, "%d/%s get process id error\r\n", __LINE__, __func__);
    return 0;
  }
  return 1;
}

// The setters store any non-zero flag as 1. The matching getters return 0 for a missing or empty
// file, the same as for a stored 0.
int32_t set_foc_status(int32_t flag) { return set_tag("/iot/conf/foc.tag", flag); }
int32_t set_led_status(int32_t flag) { return set_tag("/iot/conf/led.tag", flag); }
int32_t set_bottom_led_status(int32_t flag) { return set_tag("/iot/conf/btnled.tag", flag); }
int32_t get_foc_status(void) { return read_number_file("/iot/conf/foc.tag", 8); }
int32_t get_led_status(void) { return read_number_file("/iot/conf/led.tag", 8); }
int32_t get_bottom_led_status(void) { return read_number_file("/iot/conf/btnled.tag", 8); }
int32_t get_modem_ftm_mode(void) { return read_number_file("/media/ram/iotdebug.ini", 16); }

void encode_32to16(const char* hex, uint8_t* out) {
  if (!hex || !out) return;
  for (int i = 0; i < 16; i++) {
    int hi = hex_value(hex[2 * i]);
    // The first digit is checked before the second is read, so a short string is not read past its
    // terminator. Its complete pairs are stored and the rest of out keeps its old content.
    if (!hex[2 * i]) return;
    int lo = hex_value(hex[2 * i + 1]);
    if (!hex[2 * i + 1]) return;
    out[i] = uint8_t((hi << 4) | lo);
  }
}

void decode_16to32(const uint8_t* in, char* out) {
  if (!in || !out) return;
  static const char digits[] = "0123456789abcdef";
  // Writes exactly 32 characters and no terminator; a caller that wants a string must set out[32]
  // itself.
  for (int i = 0; i < 16; i++) {
    out[2 * i] = digits[in[i] >> 4];
    out[2 * i + 1] = digits[in[i] & 0x0f];
  }
}

}  // extern "C"
