// Modem NV consistency: a worker started shortly after start-up reads the modem's NV and EFS items
// that a data-only LTE box depends on, rewrites those that differ and restarts the box when a
// rewrite needs a restart to take effect. Also the factory flag reads and the generic checks.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cellular/cellular.h"
#include "config/config.h"
#include "platform/platform.h"
#include "core/core.h"

namespace {

constexpr int32_t kReplyBuf = 512;
constexpr int32_t kListBuf = 688;
constexpr int32_t kReserve = 4;  // bytes of every reply buffer that always stay 0
constexpr int32_t kNvShort = 15;   // an NV reply of this many characters or fewer carries no value
constexpr int32_t kEfsShort = 5;   // the same for EFS and the backup state
constexpr int32_t kFixTries = 3;
constexpr int32_t kLoopTries = 4;
constexpr int32_t kCommonTries = 3;
constexpr int32_t kFlagTries = 3;

constexpr const char* kUeUsage = "/nv/item_files/modem/mmode/ue_usage_setting";
constexpr const char* kImsEnable = "/nv/item_files/ims/IMS_enable";

thread_type nv_check_thread = nullptr;

// Restarts for NV fixes in a row: a modem that never takes a fix must not make the box restart
// at every start for ever. The count survives restarts; a check that finds every item in order
// clears it, and so does a power-on, seen as a start without the marker under /run (which the
// box's own restarts keep, and a power cycle loses).
constexpr int32_t kMaxRestartsInARow = 3;
constexpr const char* kRestartCount = "/iot/conf/nv_restarts";
constexpr const char* kRestartCountTmp = "/iot/conf/nv_restarts.tmp";
constexpr const char* kPoweredMarker = "/run/nv_check.on";

// One item: how to read it, what it must hold and how to rewrite it.
struct ItemCheck {
  const char* func;      // the operation's name in console lines
  const char* label;     // what the item is, in the "ok" and "reset" lines
  const char* item;      // NV number or EFS path, in the "set NV" lines
  const char* read_cmd;
  const char* required;  // text the reply must contain
  const char* fix_cmd;
  int32_t short_limit;   // a reply of this many characters or fewer is no reply
};

bool contains(const char* text, const char* word) { return strstr(text, word) != nullptr; }

// Reads into buf (cleared first). false for a failed exchange, and for a reply that never got
// its final result code: a reply cut short (by silence, or by a full buffer) may lack the value
// although the item holds it, so it is no ground for a rewrite.
bool read_reply(const char* cmd, char* buf, int32_t size, const char* func) {
  memset(buf, 0, size_t(size));
  bool whole = false;
  if (iot_core::at_exchange(cmd, buf, size - kReserve, iot_core::kAtSilenceSeconds, false,
                                &whole) < 2) {
    printf("%d/%s failed\n", __LINE__, func);
    return false;
  }
  if (!whole) {
    printf("%d/%s no result code, unread\n", __LINE__, func);
    return false;
  }
  return true;
}

// Reads an item: true with a reply long enough to carry a value.
bool read_item(const ItemCheck& c, char* buf, int32_t size) {
  if (!read_reply(c.read_cmd, buf, size, c.func)) return false;
  if (int32_t(strlen(buf)) <= c.short_limit) {
    printf("%d/%s[%s]\n", __LINE__, c.func, buf);
    return false;
  }
  return true;
}

// Sends a command whose reply only matters as far as the modem's state changes.
void send_command(const char* cmd, char* buf, int32_t size) {
  memset(buf, 0, size_t(size));
  exec_at(cmd, buf, size - kReserve);
}

// The single check: read; with the required value 2; otherwise up to three rewrites, each
// followed by a read, then fixed_result whether or not the modem confirmed the value.
int32_t single_check(const ItemCheck& c, int32_t fixed_result) {
  char buf[kReplyBuf];
  if (!read_item(c, buf, sizeof buf)) return 0;
  if (contains(buf, c.required)) {
    printf("%d/%s %s ok .\n", __LINE__, c.func, c.label);
    return 2;
  }
  printf("set NV %s [%s]\n", c.item, buf);
  for (int32_t attempt = 1; attempt <= kFixTries; attempt++) {
    send_command(c.fix_cmd, buf, sizeof buf);
    plat_sleep(3);
    if (!read_item(c, buf, sizeof buf)) {
      plat_sleep(2);
      continue;
    }
    if (contains(buf, c.required)) {
      printf("%d/%s %s ok .\n", __LINE__, c.func, c.label);
      break;
    }
    printf("%d/%s reset %s %d .\n", __LINE__, c.func, c.label, attempt);
  }
  printf("set NV %s \n", c.item);
  return fixed_result;
}

// The generic form: the whole read, rewrite and read sequence up to three times, 1 s apart.
int32_t common_check(const ItemCheck& c) {
  bool fixed = false;
  char buf[kReplyBuf];
  for (int32_t attempt = 0; attempt < kCommonTries; attempt++) {
    if (attempt > 0) plat_sleep(1);
    if (!read_item(c, buf, sizeof buf)) continue;
    if (contains(buf, c.required)) {
      printf("%d/%s %s ok .\n", __LINE__, c.func, c.label);
      return fixed ? 1 : 2;
    }
    printf("set NV %s [%s]\n", c.item, buf);
    send_command(c.fix_cmd, buf, sizeof buf);
    fixed = true;
    plat_sleep(3);
    if (read_item(c, buf, sizeof buf) && contains(buf, c.required)) {
      printf("%d/%s %s ok .\n", __LINE__, c.func, c.label);
      return 1;
    }
  }
  printf("set NV %s failed.\n", c.item);
  return fixed ? 1 : 0;
}

// Texts that go inside an AT command line: no quote, no line end, nothing unprintable, so that
// a caller's value can never end the command early or add another one.
bool safe_at_text(const char* s, size_t max) {
  if (!s || !*s) return false;
  size_t n = 0;
  for (; s[n]; n++) {
    unsigned char ch = static_cast<unsigned char>(s[n]);
    if (n >= max || ch < 0x20 || ch > 0x7e || ch == '"' || ch == '\\') return false;
  }
  return true;
}

bool digits_only(const char* s, size_t max) {
  if (!s || !*s) return false;
  size_t n = 0;
  for (; s[n]; n++)
    if (n >= max || !isdigit(static_cast<unsigned char>(s[n]))) return false;
  return true;
}

// A factory flag: the character that the flag's read puts on the value's first place.
// 1 for a set flag, 0 for a cleared one, -1 when the read gave no flag.
int32_t read_flag(const char* cmd, const char* func, bool f_counts) {
  char buf[kReplyBuf];
  if (!read_reply(cmd, buf, sizeof buf, func)) return -1;
  char c = buf[iot_cellular::kFactoryFlagIndex];
  if (c == '1' || (f_counts && c == 'F')) return 1;
  if (c == '0') return 0;
  return f_counts ? -1 : (c ? 0 : -1);
}

int32_t flag_with_retries(const char* cmd, const char* func, bool f_counts) {
  for (int32_t attempt = 0; attempt < kFlagTries; attempt++) {
    if (attempt > 0) plat_sleep(1);
    int32_t v = read_flag(cmd, func, f_counts);
    if (v >= 0) return v;
  }
  return 0;
}

// Up to four runs of a check, 1 s apart, stopping at the first 2. true when any run fixed the
// item (a 1), which needs a restart even when a later run finds it in order.
bool repeat_check(int32_t (*check)(void), const char* ok_line) {
  bool fixed = false;
  for (int32_t attempt = 0; attempt < kLoopTries; attempt++) {
    if (attempt > 0) plat_sleep(1);
    int32_t r = check();
    fixed |= r == 1;
    if (r == 2) {
      printf("%s\n", ok_line);
      break;
    }
  }
  return fixed;
}

int32_t restarts_in_a_row() {
  FILE* f = plat_fopen(kRestartCount, "r");
  if (!f) return 0;
  int n = 0;
  if (fscanf(f, "%d", &n) != 1 || n < 0) n = 0;
  fclose(f);
  return int32_t(n);
}

void write_restarts(int32_t n) {
  char text[16];
  int len = snprintf(text, sizeof text, "%d\n", int(n));
  if (iot_core::write_file_atomic(kRestartCount, kRestartCountTmp, text, len) != 1)
    mlog(0, "%d/%s cannot write %s\n", __LINE__, __func__, kRestartCount);
}

void clear_restarts() {
  if (plat_remove(kRestartCount) != 0 && errno != ENOENT)
    mlog(0, "%d/%s cannot remove %s\n", __LINE__, __func__, kRestartCount);
}

// The first start since power-on begins a new row. Without the marker's folder a power-on
// cannot be told from a restart, and the row goes on.
void note_power_on() {
  FILE* f = plat_fopen(kPoweredMarker, "r");
  if (f) {
    fclose(f);
    return;
  }
  f = plat_fopen(kPoweredMarker, "w");
  if (!f) return;
  fclose(f);
  clear_restarts();
}

// Restarts the box for an NV fix, unless the fixes of the last restarts did not hold: then the
// box goes on without it until a power-on or a check that finds all in order.
void restart_for_fix() {
  int32_t n = restarts_in_a_row();
  if (n >= kMaxRestartsInARow) {
    mlog(0, "%d/%s NV check restarted the box %d times in a row, no restart until power-on\n",
         __LINE__, __func__, int(n));
    printf("NV check restarted the box %d times in a row, no restart until power-on.\n", int(n));
    return;
  }
  write_restarts(n + 1);
  reboot_system();
}

void* nv_check_loop(void*) {
  Thread_set_name("nv-check");
  note_power_on();
  plat_sleep(5);
  repeat_check(check_nvburs, " re check_nvburs ok.");

  for (int32_t attempt = 0; attempt < kLoopTries; attempt++) {
    if (attempt > 0) plat_sleep(1);
    int32_t r = check_cgdcont();
    if (r == 2) {
      printf(" re check_cgdcont ok.\n");
      break;
    }
    if (r == 1) {
      mlog(0, "%d/%s modify NV cgdcont rebooted.\n", __LINE__, __func__);
      restart_for_fix();
      return nullptr;
    }
  }

  check_gps_ldm();

  if (get_enable_check_nv() != 1) {
    printf("check NV Flag zero, don't need check NV.\n");
    return nullptr;
  }

  bool restart = false;
  restart |= repeat_check(check_ps, " re check_ps ok.");
  restart |= repeat_check(check_data_qos, " re check_data_qos ok.");
  restart |= repeat_check(disable_ims, " re check_ims ok.");

  if (restart) {
    printf("set NV reboot system.\n");
    restart_for_fix();
  } else {
    printf("check  NV success, don't need reboot system.\n");
    clear_restarts();
  }
  return nullptr;
}

}  // namespace

namespace iot_cellular {

int32_t cgdcont_doubled_context(const char* reply) {
  for (int32_t n = 1; n <= kMaxContexts; n++) {
    char pattern[24];
    snprintf(pattern, sizeof pattern, "+CGDCONT: %d,", int(n));
    const char* p = strstr(reply, pattern);
    if (!p) return 0;
    if (strstr(p + strlen(pattern), pattern)) return n;
  }
  return 0;
}

}  // namespace iot_cellular

extern "C" {

int32_t check_default_nv(void) {
  nv_check_thread = Thread_start(nv_check_loop, nullptr);
  return nv_check_thread ? 1 : 0;
}

int32_t check_nvburs(void) {
  char buf[kReplyBuf];
  if (!read_reply("at+nvburs=2\r\n", buf, sizeof buf, __func__)) return 0;
  if (int32_t(strlen(buf)) <= kEfsShort) {
    printf("%d/%s[%s]\n", __LINE__, __func__, buf);
    return 0;
  }
  if (contains(buf, "nvburs: 0")) {
    printf("%d/%s NV burse ok .\n", __LINE__, __func__);
    return 2;
  }
  printf("%s need NV nvburs.\n", __func__);
  send_command("at+nvburs=0\r\n", buf, sizeof buf);
  plat_sleep(3);
  printf("set NV nvburs=0 %s \n", buf);
  return 1;
}

// A context listed twice: the context after it is deleted and the box restarts. A modem that
// still lists the same context twice after the deletion would make every start delete and
// restart again, for ever; such a list is reported and left as it is.
int32_t check_cgdcont(void) {
  char buf[kListBuf];
  if (!read_reply("at+cgdcont?\r\n", buf, sizeof buf, __func__)) return 0;
  int32_t n = iot_cellular::cgdcont_doubled_context(buf);
  if (n == 0) {
    printf("%d/%s check list success\n", __LINE__, __func__);
    return 2;
  }
  char cmd[32];
  snprintf(cmd, sizeof cmd, "at+cgdcont=%d\r\n", int(n + 1));
  char reply[kReplyBuf];
  send_command(cmd, reply, sizeof reply);
  printf("%s ----check failed,call [%s]--- \r\n", __func__, cmd);
  plat_sleep(4);
  if (read_reply("at+cgdcont?\r\n", buf, sizeof buf, __func__) &&
      iot_cellular::cgdcont_doubled_context(buf) == n) {
    mlog(0, "%d/%s context %d still listed twice, no restart for it\n", __LINE__, __func__,
         int(n));
    printf("%d/%s context %d still listed twice, no restart for it\n", __LINE__, __func__,
           int(n));
    return 2;
  }
  return 1;
}

int32_t check_gps_ldm(void) {
  static const ItemCheck c = {"check_gps_ldm", "gps ldm", "5596", "at+nvrw=0,5596\r\n",
                              "VRW:\"0000", "at+nvrw=1,5596,\"0000\"\r\n", kNvShort};
  plat_sleep(1);
  return single_check(c, 2);
}

int32_t check_ps(void) {
  static const ItemCheck c = {"check_ps", "PSOnly", "850", "at+nvrw=0,850\r\n",
                              "VRW:\"0001", "at+nvrw=1,850,\"0001\"\r\n", kNvShort};
  return single_check(c, 1);
}

int32_t enable_ps(void) {
  static const ItemCheck c = {"enable_ps", "CS+PS", "850", "at+nvrw=0,850\r\n",
                              "VRW:\"0002", "at+nvrw=1,850,\"0002\"\r\n", kNvShort};
  return single_check(c, 1);
}

int32_t check_data_qos(void) {
  static const ItemCheck c = {
      "check_data_qos", "ue_usage_setting", kUeUsage,
      "at+efsrw=0,0,\"/nv/item_files/modem/mmode/ue_usage_setting\"\r\n", "EFSRW:01",
      "at+efsrw=1,0,\"/nv/item_files/modem/mmode/ue_usage_setting\",\"01\"\r\n", kEfsShort};
  return single_check(c, 1);
}

int32_t enable_data_qos(void) {
  static const ItemCheck c = {
      "enable_data_qos", "ue_usage_setting", kUeUsage,
      "at+efsrw=0,0,\"/nv/item_files/modem/mmode/ue_usage_setting\"\r\n", "EFSRW:00",
      "at+efsrw=1,0,\"/nv/item_files/modem/mmode/ue_usage_setting\",\"00\"\r\n", kEfsShort};
  return single_check(c, 1);
}

int32_t disable_ims(void) {
  static const ItemCheck c = {"disable_ims", "IMS_enable", kImsEnable,
                              "at+efsrw=0,0,\"/nv/item_files/ims/IMS_enable\"\r\n", "EFSRW:00",
                              "at+efsrw=1,0,\"/nv/item_files/ims/IMS_enable\",\"00\"\r\n",
                              kEfsShort};
  return single_check(c, 1);
}

int32_t enable_ims(void) {
  static const ItemCheck c = {"enable_ims", "IMS_enable", kImsEnable,
                              "at+efsrw=0,0,\"/nv/item_files/ims/IMS_enable\"\r\n", "EFSRW:01",
                              "at+efsrw=1,0,\"/nv/item_files/ims/IMS_enable\",\"01\"\r\n",
                              kEfsShort};
  return single_check(c, 1);
}

int32_t check_nv_common(const char* item, const char* value) {
  if (!digits_only(item, 10) || !safe_at_text(value, 64)) {
    mlog(0, "%d/%s refused item\n", __LINE__, __func__);
    return 0;
  }
  char read_cmd[40], fix_cmd[112], required[80];
  snprintf(read_cmd, sizeof read_cmd, "at+nvrw=0,%s\r\n", item);
  snprintf(fix_cmd, sizeof fix_cmd, "at+nvrw=1,%s,\"%s\"\r\n", item, value);
  snprintf(required, sizeof required, "VRW:\"%s", value);
  ItemCheck c = {__func__, item, item, read_cmd, required, fix_cmd, kNvShort};
  return common_check(c);
}

int32_t check_efs_common(const char* path, const char* value) {
  if (!safe_at_text(path, 128) || path[0] != '/' || !safe_at_text(value, 64)) {
    mlog(0, "%d/%s refused item\n", __LINE__, __func__);
    return 0;
  }
  char read_cmd[160], fix_cmd[240], required[80];
  snprintf(read_cmd, sizeof read_cmd, "at+efsrw=0,0,\"%s\"\r\n", path);
  snprintf(fix_cmd, sizeof fix_cmd, "at+efsrw=1,0,\"%s\",\"%s\"\r\n", path, value);
  snprintf(required, sizeof required, "FSRW:%s", value);
  ItemCheck c = {__func__, path, path, read_cmd, required, fix_cmd, kEfsShort};
  return common_check(c);
}

int32_t check_lte_calibration(void) {
  return flag_with_retries("at+nvrw=0,50003\r\n", __func__, true);
}

int32_t check_PCBA_test1(void) { return flag_with_retries("at+nvrw=0,50004\r\n", __func__, false); }

int32_t check_PCBA_test2(void) { return flag_with_retries("at+nvrw=0,50005\r\n", __func__, false); }

}  // extern "C"
