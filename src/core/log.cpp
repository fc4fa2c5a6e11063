// Logging: the application family (mlog), the SDK-side family (halvo_log), the console-only
// helpers, the SDK callback logger, the day-by-day log tree and its two retention rules.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

#include "core/core.h"
#include "platform/platform.h"

extern "C" {
// Filters log messages by level, sends them to the console or to one file per hour in a day
// directory, and prunes those directories. The application and SDK families share write_line and
// write_hex, but each has its own level and type, whose names differ only in letter case. Type 0
// silences a family, 2 selects the file and other values the console; the stamped and titled
// console helpers ignore both settings. A separate logger passes formatted lines to a callback set
// by KX_OL_Liblog_Level_Set. clean_dir_log deletes by age and force_clean_log deletes the oldest
// directory, both through remove_files.
uint32_t gIotlevel = 0;
int32_t gIotLogtype = 1;
uint32_t gIotLevel = 0;
int32_t gIotLogType = 0;
}

namespace {

constexpr const char* kLogRoot = "/iot/log";
constexpr time_t kClockSetEpoch = 1616223269;  // before this, the clock has not been set
constexpr int kTypeOff = 0;
constexpr int kTypeFile = 2;

st_kx_lib_log g_kx_log = {KX_OL_LOG_NONE, nullptr};

// The four exported settings stay plain integers (their C declaration is the interface), but
// any thread may log while a signal or a console command changes them: every access here is an
// atomic one.
template <typename T>
T setting(const T& v) {
  // Relaxed order keeps each value whole but does not tie two settings together, so a reader may
  // see a new level with an old type. Callers load each setting once per message and work on that
  // copy.
  return __atomic_load_n(&v, __ATOMIC_RELAXED);
}
template <typename T>
void set_setting(T& v, T value) {
  __atomic_store_n(&v, value, __ATOMIC_RELAXED);
}

// The result is used as a printf format, so each string must hold exactly one %lld for the value
// of now_epoch.
const char* iot_tag(uint32_t level) {
  switch (level) {
    case 0: return "IOT-ERROR-%lld- ";
    case 1: return "IOT-DEBUG-%lld- ";
    case 2: return "IOT-TRACE-%lld- ";
    default: return "IOT-%lld- ";
  }
}

const char* sdk_tag(uint32_t level) {
  switch (level) {
    case 0: return "SDK-ERROR-%lld- ";
    case 1: return "SDK-DEBUG-%lld- ";
    case 2: return "SDK-TRACE-%lld- ";
    default: return "SDK-%lld- ";
  }
}

long long now_epoch() { return (long long)plat_time(nullptr); }

struct tm local_now(int32_t day_offset = 0) {
  // Steps back in units of 86400 seconds: offset 0 is now, offset 3 is 259200 seconds ago.
  time_t t = plat_time(nullptr) - time_t(day_offset) * 86400;
  struct tm tmv;
  memset(&tmv, 0, sizeof tmv);
  plat_localtime_r(&t, &tmv);
  return tmv;
}

// Opens the hour file for appending, creating the day directory when it is missing; nullptr
// when it fails. The directory is made only when the file cannot be opened: a line logged
// every few milliseconds (a busy bike bus) does not test each component of its path again.
FILE* open_hour_file(int32_t (*mk)(const char*)) {
  char dir[64], file[80];
  iot_get_day_dir(dir, 0);
  struct tm tmv = local_now();
  snprintf(file, sizeof file, "%s/%02d.log", dir, tmv.tm_hour);
  FILE* f = plat_fopen(file, "a+");
  if (f) return f;
  mk(dir);
  return plat_fopen(file, "a+");
}

// Writes tag + message to the console or the hour file; 1 when written.
int write_line(uint32_t level, int32_t type, const char* tag, int32_t (*mk)(const char*),
               const char* fmt, va_list ap) {
  // Opening and closing the file for each message lets a new hour take effect without extra state
  // and empties the stdio buffer. Only one of the two branches consumes ap; using it twice would
  // need va_copy.
  if (type == kTypeFile) {
    FILE* f = open_hour_file(mk);
    if (!f) return 0;
    fprintf(f, tag, now_epoch());
    vfprintf(f, fmt, ap);
    fclose(f);
    return 1;
  }
  printf(tag, now_epoch());
  vprintf(fmt, ap);
  return 1;
}

// Text gathered on the stack and written in one piece. The console is unbuffered (its lines must
// appear at once), so a dump written piece by piece would cost one write per byte, and on the
// other end of the console one wake-up of its reader for each.
class Gather {
 public:
  explicit Gather(FILE* out) : out_(out) {}
  ~Gather() { flush(); }
  Gather(const Gather&) = delete;
  Gather& operator=(const Gather&) = delete;
  void put(const char* s) {
    while (*s) {
      // A full buffer goes out before the next character is stored, so longer text is split over
      // several writes and not cut. A console row of 16 bytes takes 48 + 6 + 2 = 56 characters, so
      // about 18 rows fit.
      if (n_ == sizeof buf_) flush();
      buf_[n_++] = *s++;
    }
  }
  void flush() {
    if (n_) fwrite(buf_, 1, n_, out_);
    n_ = 0;
  }

 private:
  FILE* out_;
  char buf_[1024];
  size_t n_ = 0;
};

// The hex dump body: "%02x " per byte, a gap after every 8th byte, a line break after every
// 16th, and one after the last.
void hex_body(Gather& out, const uint8_t* data, uint32_t count, const char* gap) {
  static const char kHex[] = "0123456789abcdef";
  for (uint32_t i = 0; i < count; i++) {
    const char byte[4] = {kHex[data[i] >> 4], kHex[data[i] & 15], ' ', 0};
    out.put(byte);
    if (i % 8 == 7) out.put(gap);
    if (i % 16 == 15) out.put("\r\n");
  }
  out.put("\r\n");
}

constexpr const char* kConsoleRule = "-----------------------------------\r\n";
constexpr const char* kFileRule = "-------------------------------\r\n";

int write_hex(uint32_t level, uint32_t threshold, int32_t type, const char* console_open,
              int32_t (*mk)(const char*), const uint8_t* data, uint32_t count) {
  if (level > threshold || type == kTypeOff) return 0;
  // Null data gives an empty dump: the rules still appear and the call still counts as written.
  if (!data) count = 0;
  if (type == kTypeFile) {
    FILE* f = open_hour_file(mk);
    if (!f) return 0;
    {
      // The inner block ends the life of out before fclose, because its destructor still writes to
      // f.
      Gather out(f);
      out.put(kFileRule);
      hex_body(out, data, count, "  ");
      out.put(kFileRule);
    }
    fclose(f);
    return 1;
  }
  Gather out(stdout);
  out.put(console_open);
  hex_body(out, data, count, "   ");
  out.put(kConsoleRule);
  return 1;
}

// A titled dump on the console: the title line, the body and the closing rule in one write.
void console_hex(const char* head, const uint8_t* data, uint32_t count) {
  if (!data) count = 0;
  Gather out(stdout);
  out.put(head);
  hex_body(out, data, count, "   ");
  out.put(kConsoleRule);
}

int console_stamped(const char* stamp_fmt, const char* fmt, va_list ap) {
  struct timeval tv;
  plat_gettimeofday(&tv);
  time_t t = tv.tv_sec;
  struct tm tmv;
  memset(&tmv, 0, sizeof tmv);
  plat_localtime_r(&t, &tmv);
  printf(stamp_fmt, tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec,
         long(tv.tv_usec / 1000));
  return vprintf(fmt, ap);
}

// Creates each missing directory of path, one component at a time, mode 0777.
int32_t make_dirs(const char* path) {
  char copy[512];
  if (!path || !*path) return -1;
  size_t n = strlen(path);
  if (n >= sizeof copy) return -1;
  memcpy(copy, path, n + 1);
  // Starting at 1 skips a leading slash, which would give an empty path, and running to n treats
  // the final zero as a separator so that the last component is made too. For /iot/log/20240131
  // the steps are /iot, /iot/log and the whole path.
  for (size_t i = 1; i <= n; i++) {
    if (copy[i] == '/' || copy[i] == 0) {
      char c = copy[i];
      copy[i] = 0;
      struct stat st;
      // EEXIST is accepted because another thread may create the directory between the stat and
      // the mkdir.
      if (plat_stat(copy, &st) != 0 && plat_mkdir(copy, 0777) != 0 && errno != EEXIST) return -1;
      copy[i] = c;
    }
  }
  return 0;
}

bool is_directory(const char* parent, const struct dirent* e) {
  if (e->d_type == DT_DIR) return true;
  // Some file systems report no entry type, and only then is a stat spent on the entry.
  if (e->d_type != DT_UNKNOWN) return false;
  char p[600];
  snprintf(p, sizeof p, "%s/%s", parent, e->d_name);
  struct stat st;
  return plat_stat(p, &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_dot(const char* name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }

}  // namespace

extern "C" {

// ---- settings ---------------------------------------------------------------------------------
void mLogInit(uint32_t level, int32_t type) {
  set_setting(gIotlevel, level);
  set_setting(gIotLogtype, type);
}

void iot_log_init(uint32_t level, int32_t type) {
  set_setting(gIotLevel, level);
  set_setting(gIotLogType, type);
}

// ---- the application family -------------------------------------------------------------------
int32_t mlog(uint32_t level, const char* fmt, ...) {
  uint32_t threshold = setting(gIotlevel);
  int32_t type = setting(gIotLogtype);
  // With a threshold of 1, levels 0 and 1 pass and 2 is dropped. A result of 0 means filtered out,
  // a null fmt or a file that could not be opened.
  if (level > threshold || type == kTypeOff || !fmt) return 0;
  va_list ap;
  va_start(ap, fmt);
  int rc = write_line(level, type, iot_tag(level), iot_mkdirs, fmt, ap);
  va_end(ap);
  return rc;
}

int32_t mlogHex(uint32_t level, const uint8_t* data, uint32_t count) {
  return write_hex(level, setting(gIotlevel), setting(gIotLogtype), kConsoleRule, iot_mkdirs,
                   data, count);
}

int32_t dmsg(const char* fmt, ...) {
  if (!fmt) return 0;
  va_list ap;
  va_start(ap, fmt);
  int rc = console_stamped("%02d/%02d %02d:%02d:%02d.%ld- ", fmt, ap);
  va_end(ap);
  return rc;
}

void dhex(const char* title, const uint8_t* data, uint32_t count) {
  char head[192];
  snprintf(head, sizeof head, "\r\n-[%ul[----------%s------------------------\r\n",
           unsigned(plat_time(nullptr)), title ? title : "");
  console_hex(head, data, count);
}

// ---- the SDK-side family ----------------------------------------------------------------------
int32_t halvo_log(uint32_t level, const char* fmt, ...) {
  uint32_t threshold = setting(gIotLevel);
  int32_t type = setting(gIotLogType);
  if (level > threshold || type == kTypeOff || !fmt) return 0;
  va_list ap;
  va_start(ap, fmt);
  write_line(level, type, sdk_tag(level), mkdirs, fmt, ap);
  va_end(ap);
  // Runs after each message that passed the filter, console ones included. Unlike mlog, the
  // function returns 0 whether or not the line was written.
  plat_sync();
  return 0;
}

int32_t halvo_logHex(uint32_t level, const uint8_t* data, uint32_t count) {
  write_hex(level, setting(gIotLevel), setting(gIotLogType),
            "\r\n-----------------------------------\r\n", mkdirs, data, count);
  return 0;
}

int32_t display_msg(const char* fmt, ...) {
  if (!fmt) return 0;
  va_list ap;
  va_start(ap, fmt);
  int rc = console_stamped("%02d/%02d %02d:%02d:%02d.%ld: ", fmt, ap);
  va_end(ap);
  return rc;
}

void display_hex(const char* title, const uint8_t* data, uint32_t count) {
  char head[192];
  snprintf(head, sizeof head, "\r\n-----------%s------------------------\r\n",
           title ? title : "");
  console_hex(head, data, count);
}

// ---- the SDK callback logger ------------------------------------------------------------------
st_kx_lib_log* log_configure(void) { return &g_kx_log; }

void KX_OL_Liblog_Level_Set(KX_OL_LOG_LEVEL level, KX_Liblog_CB cb) {
  g_kx_log.level = level;
  g_kx_log.callback = cb;
}

// Returns a pointer into path, not a copy, so it is valid only as long as path is.
// src/core/log.cpp gives log.cpp, and a path ending in a slash gives an empty string.
const char* get_shortname(const char* path) {
  if (!path) return "";
  const char* s = path;
  for (const char* p = path; *p; p++) {
    if (*p == '/' || *p == '\\') s = p + 1;
  }
  return s;
}

void kx_ol_log(KX_OL_LOG_LEVEL level, const char* file, const char* func, int32_t line,
               const char* fmt, ...) {
  st_kx_lib_log* cfg = log_configure();
  unsigned mask = unsigned(cfg->level);
  // Every bit of level must be set in the configured mask: mask 3 lets level 2 through, while mask
  // 1 drops level 3 because 3 & 1 is 1.
  if ((unsigned(level) & mask) != unsigned(level) || !cfg->callback) return;
  char buf[1025];
  int n = snprintf(buf, sizeof buf - 1, "[%s]%s|%03d::", get_shortname(file), func ? func : "",
                   int(line));
  if (n < 0) n = 0;
  // snprintf returns the length the full text would have had, so n is clamped to what was stored.
  // This also keeps the size 1024 - n at 1 or more for vsnprintf.
  if (n > 1023) n = 1023;
  if (fmt) {
    va_list ap;
    va_start(ap, fmt);
    int m = vsnprintf(buf + n, size_t(1024 - n), fmt, ap);
    va_end(ap);
    if (m > 0) n += m;
    if (n > 1023) n = 1023;  // keep room for the line end
  }
  buf[n] = '\n';
  buf[n + 1] = 0;
  // buf lives on this stack frame, so a callback that needs the text after returning must copy it.
  cfg->callback(KX_OL_LOG_LEVEL(unsigned(level) & mask), buf);
}

// ---- the log tree -----------------------------------------------------------------------------
int32_t iot_mkdirs(const char* path) { return make_dirs(path); }
int32_t mkdirs(const char* path) { return make_dirs(path); }

void iot_get_day_date(char* out, int32_t n) {
  if (!out) return;
  struct tm tmv = local_now(n);
  char tmp[32];
  snprintf(tmp, sizeof tmp, "%04d%02d%02d", tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday);
  // Exactly 9 bytes are written with the terminator, which is the size the callers here reserve.
  memcpy(out, tmp, 8);
  out[8] = 0;
}

void iot_get_day_dir(char* out, int32_t n) {
  if (!out) return;
  char date[9];
  iot_get_day_date(date, n);
  // The limit of 18 is an exact fit: 8 characters of root, a slash, 8 digits and the terminator. A
  // longer kLogRoot would cut the date unless this limit grows with it.
  snprintf(out, 18, "%s/%s", kLogRoot, date);
}

void get_day_dir(char* out, int32_t n) { iot_get_day_dir(out, n); }

int32_t remove_files(const char* parent, const char* name) {
  if (!parent || !name) return -1;
  char dir[512];
  snprintf(dir, sizeof dir, "%s/%s", parent, name);
  DIR* d = plat_opendir(dir);
  if (d) {
    struct dirent* e;
    while ((e = readdir(d)) != nullptr) {
      char p[800];
      snprintf(p, sizeof p, "%s/%s", dir, e->d_name);
      int rc = plat_remove(p);
      printf("*** remove:%s/%s\n", dir, e->d_name);
      if (rc != 0) printf("remove file:%d\n%s\n", rc, strerror(errno));
    }
    closedir(d);
  }
  // The directory goes last because it must be empty first. Only this result is returned; a
  // failure on an entry is printed and the loop goes on.
  int rc = plat_remove(dir);
  if (rc != 0) printf("remove:%d\n%s\n", rc, strerror(errno));
  printf("### remove:%s\n", dir);
  return rc;
}

void clean_dir_log(void) {
  // With an unset clock the keep list would hold wrong dates, and the directories of real days
  // would be deleted as too old.
  if (plat_time(nullptr) < kClockSetEpoch) {
    printf("%s Date error return\n", "clean_dir_log");
    return;
  }
  DIR* d = plat_opendir(kLogRoot);
  if (!d) {
    mlog(1, "%s/%d--no dir %s\n", __func__, __LINE__, kLogRoot);
    return;
  }
  char keep[4][9];
  // Keeps today and the three days before: on 2 March 2024 the list is 20240302, 20240301,
  // 20240229 and 20240228.
  for (int i = 0; i < 4; i++) iot_get_day_date(keep[i], i);
  struct dirent* e;
  while ((e = readdir(d)) != nullptr) {
    if (is_dot(e->d_name) || !is_directory(kLogRoot, e)) continue;
    bool recent = false;
    for (auto& k : keep) recent = recent || strncmp(e->d_name, k, 8) == 0;
    if (recent) continue;
    if (remove_files(kLogRoot, e->d_name) == 0)
      mlog(0, "%d delete file: %s\r\n", __LINE__, e->d_name);
    else
      mlog(0, "%s/%d--remove file failed: %s\n", __func__, __LINE__, e->d_name);
  }
  closedir(d);
}

void force_clean_log(void) {
  printf("%s entry ...\n", "force_clean_log");
  DIR* d = plat_opendir(kLogRoot);
  if (!d) {
    printf("%s/%d--no dir %s\n", __func__, __LINE__, kLogRoot);
    return;
  }
  char oldest[256] = {0};
  long best = 0;
  bool found = false;
  struct dirent* e;
  while ((e = readdir(d)) != nullptr) {
    if (is_dot(e->d_name) || !is_directory(kLogRoot, e)) continue;
    long v = strtol(e->d_name, nullptr, 10);
    if (v <= 0) v = 1;  // no leading digits counts as 1
    // Day names read as numbers sort by date, since 20240131 is less than 20240201, so the
    // smallest is the oldest. A name without leading digits goes before any dated one.
    if (!found || v < best) {
      found = true;
      best = v;
      snprintf(oldest, sizeof oldest, "%s", e->d_name);
    }
  }
  closedir(d);
  if (!found) return;
  printf("%s remove_id:%s/%d\n", "force_clean_log", oldest, int(best));
  remove_files(kLogRoot, oldest);
}

}  // extern "C"
