// The settings file in INI form: loaded once into memory, looked up from that copy, changed by
// rewriting the whole file, whose new text then becomes the copy in memory.
//
// A rewrite goes through a temporary file beside the settings file (mode 0600, flushed and
// synced) and a rename, so that a crash or a power loss leaves either the old file or the new
// one. After each rewrite the same text goes to the last good copy beside it (iot.ini.bak); a
// settings file that does not read back whole at load (cut short, zero-filled, a line of
// garbage) is replaced by that copy, and the box logs it. A last line without its line end is
// no damage when it is whole.
//
// Two locks: the settings lock guards the copy in memory and is held only for a scan or for the
// exchange of the copy, never across a file operation, so lookups go on while a rewrite waits for
// the disk; the writer lock keeps loads, rewrites and frees one at a time and in order. An
// update builds its text from the copy, writes and flushes the file, and only then makes the new
// text the copy: a reader sees the old value until the new one is on the disk.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sys/stat.h>

#include "config/config.h"
#include "platform/platform.h"

namespace iot_config {
namespace {

// The loaded text (zero-terminated one byte past its length) and its length.
char* ini_buf = nullptr;
int32_t ini_len = 0;

// Fuzz targets keep the settings in memory only: updates skip the disk.
bool in_memory_only = false;

pthread_mutex_t fallback_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t fallback_writer_lock = PTHREAD_MUTEX_INITIALIZER;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }
bool is_line_end(char c) { return c == '\n' || c == '\r' || c == '\0'; }

// Serialises whatever replaces the copy in memory or the file (load, update, free); taken before
// the settings lock, never while holding it.
mutex_type writer_lock() {
  static mutex_type lock = [] {
    mutex_type m = Thread_create_mutex(nullptr);
    return m ? m : static_cast<mutex_type>(&fallback_writer_lock);
  }();
  return lock;
}

class LockGuard {
 public:
  explicit LockGuard(mutex_type m = settings_lock()) : m_(m) { Thread_lock_mutex(m_); }
  ~LockGuard() { Thread_unlock_mutex(m_); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  mutex_type m_;
};

// Reads a whole file; on success *out is a malloc'd zero-terminated copy and *out_len its length.
// Returns 1, or 0 with nothing allocated.
// quiet: prints nothing (the last good copy, read only when the settings file is damaged).
int32_t read_whole_file(const char* path, char** out, int32_t* out_len, bool quiet = false) {
  FILE* fp = plat_fopen(path, "rb");
  if (!fp) {
    if (!quiet) printf(" no_ini_file ");
    return 0;
  }
  struct stat sb;
  if (fstat(fileno(fp), &sb) != 0 || !S_ISREG(sb.st_mode)) {
    fclose(fp);
    if (!quiet) printf(" no_ini_file ");
    return 0;
  }
  int64_t size = static_cast<int64_t>(sb.st_size);
  if (!quiet)
    printf(" ini_file_len: %d\n", size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(size));
  if (size > kIniMaxFileSize) {
    fclose(fp);
    if (!quiet) printf(" ini_file_too_large ");
    return 0;
  }
  char* buf = static_cast<char*>(malloc(static_cast<size_t>(size) + 1));
  if (!buf) {
    fclose(fp);
    return 0;
  }
  size_t got = fread(buf, 1, static_cast<size_t>(size), fp);
  bool failed = ferror(fp) != 0;
  fclose(fp);
  if (failed) {
    free(buf);
    if (!quiet) printf(" no_ini_file ");
    return 0;
  }
  buf[got] = '\0';
  *out = buf;
  *out_len = static_cast<int32_t>(got);
  return 1;
}

// Makes buf (malloc'd, zero-terminated one byte past len; nullptr for none) the copy in memory
// and frees the previous one. Takes the settings lock for the exchange only.
void install(char* buf, int32_t len) {
  char* old;
  {
    LockGuard guard;
    old = ini_buf;
    ini_buf = buf;
    ini_len = len;
  }
  free(old);
}

// Loads path into memory; the caller holds the writer lock. A failed load keeps the previous
// copy. The settings file itself, when it does not read back whole, is taken from the last good
// copy instead (when that one does) and repaired.
int32_t load_file(const char* path) {
  char* buf = nullptr;
  int32_t len = 0;
  if (!read_whole_file(path, &buf, &len)) return 0;
  if (strcmp(path, kIniPath) == 0 && !ini_reads_back_whole(buf, len)) {
    char* good = nullptr;
    int32_t good_len = 0;
    if (read_whole_file(kIniBackupPath, &good, &good_len, true) &&
        ini_reads_back_whole(good, good_len)) {
      free(buf);
      buf = good;
      len = good_len;
      bool repaired = iot_core::write_file_atomic(kIniPath, kIniTmpPath, buf, len) == 1;
      if (repaired) plat_sync();
      printf("%d/%s %s damaged: loaded %s%s\n", __LINE__, __func__, kIniPath, kIniBackupPath,
             repaired ? ", file repaired" : ", repair failed");
      mlog(0, "%d/%s %s damaged: loaded %s%s\n", __LINE__, __func__, kIniPath, kIniBackupPath,
           repaired ? ", file repaired" : ", repair failed");
    } else {
      free(good);
      printf("%d/%s %s damaged, no good copy: loaded as it is\n", __LINE__, __func__, kIniPath);
      mlog(0, "%d/%s %s damaged, no good copy: loaded as it is\n", __LINE__, __func__,
           kIniPath);
    }
  }
  install(buf, len);
  return 1;
}

// Offset just past the line end of line, taking a carriage return and line feed as one end.
int32_t after_line_end(const char* text, int32_t len, const IniLine& line) {
  if (line.end < len && text[line.end] == '\r' && line.end + 1 < len && text[line.end + 1] == '\n')
    return line.end + 2;
  return line.next;
}

// The positions an update needs, found by one scan.
struct Scan {
  bool section_found = false;
  bool key_found = false;
  // The key's line, when key_found: its start, its content, and just past its line end.
  int32_t key_start = 0, key_content_begin = 0, key_content_end = 0, key_after = 0;
  int32_t insert_at = -1;         // just past the section's last key line (or its header)
  bool insert_needs_eol = false;  // the line before insert_at has no line end
};

// Scans the loaded text for an update of section/key. Unlike a lookup, a key line with an empty
// value counts as the key's line, so that setting it replaces that line.
void scan(const char* section, const char* key, Scan* out) {
  IniLine line;
  int32_t pos = 0;
  bool in_section = false;
  while (GetLine(ini_buf, ini_len, pos, &line) != INI_LINE_END) {
    pos = line.next;
    if (line.kind == INI_LINE_SECTION) {
      if (out->section_found) break;
      if (StriCmp(line.name, section) == 0) {
        out->section_found = in_section = true;
        out->insert_at = after_line_end(ini_buf, ini_len, line);
        out->insert_needs_eol = line.end >= ini_len;
      }
      continue;
    }
    if (line.kind != INI_LINE_KEY || !in_section) continue;
    out->insert_at = after_line_end(ini_buf, ini_len, line);
    out->insert_needs_eol = line.end >= ini_len;
    if (StriCmp(line.name, key) == 0) {
      out->key_found = true;
      out->key_start = line.start;
      out->key_content_begin = line.content_begin;
      out->key_content_end = line.content_end;
      out->key_after = out->insert_at;
      return;
    }
  }
}

// Lookup under the lock: copies the value as written into out (kIniMaxContent + 1 bytes) and
// returns 1, or returns 0 when the key is missing or empty.
int32_t lookup_locked(const char* section, const char* key, char* out) {
  if (!ini_buf || !section || !key) return 0;
  IniLine line;
  int32_t pos = 0;
  bool in_section = false, seen = false;
  while (GetLine(ini_buf, ini_len, pos, &line) != INI_LINE_END) {
    pos = line.next;
    if (line.kind == INI_LINE_SECTION) {
      if (seen) return 0;
      in_section = StriCmp(line.name, section) == 0;
      seen = in_section;
      continue;
    }
    if (line.kind != INI_LINE_KEY || !in_section) continue;
    if (StriCmp(line.name, key) != 0) continue;
    if (line.value[0] == '\0') return 0;
    memcpy(out, line.value, strlen(line.value) + 1);
    return 1;
  }
  return 0;
}

bool has_line_end(const char* s) {
  for (; *s; s++)
    if (*s == '\n' || *s == '\r') return true;
  return false;
}

// Growable output of a rewrite.
struct Out {
  char* buf = nullptr;
  int32_t len = 0;
  int32_t cap = 0;
  bool ok = true;
  ~Out() { free(buf); }
  void put(const char* p, int32_t n) {
    if (!ok || n <= 0) return;
    if (len + n > cap) {
      int32_t ncap = cap ? cap : 256;
      while (ncap < len + n) ncap *= 2;
      char* nb = static_cast<char*>(realloc(buf, static_cast<size_t>(ncap) + 1));
      if (!nb) {
        ok = false;
        return;
      }
      buf = nb;
      cap = ncap;
    }
    memcpy(buf + len, p, static_cast<size_t>(n));
    len += n;
    buf[len] = '\0';
  }
  void puts(const char* s) { put(s, static_cast<int32_t>(strlen(s))); }
};

// Builds in *out the text of the file after an update (the rules of iniSetString), from the copy
// in memory under the settings lock. Returns false when there is nothing to write.
bool build_update(const char* section, const char* key, const char* value, Out* out) {
  size_t klen = strlen(key), vlen = value ? strlen(value) : 0;
  LockGuard guard;
  if (!ini_buf) return false;
  Scan s;
  scan(section, key, &s);
  char line[3 * (kIniMaxContent + 1) + 8];
  if (s.key_found) {
    if (value) {
      // The new content replaces the old; leading blanks, the comment and the line end stay.
      if (klen + 1 + vlen > static_cast<size_t>(kIniMaxContent)) return false;
      out->put(ini_buf, s.key_content_begin);
      snprintf(line, sizeof line, "%s=%s", key, value);
      out->puts(line);
      out->put(ini_buf + s.key_content_end, ini_len - s.key_content_end);
    } else {
      out->put(ini_buf, s.key_start);
      out->put(ini_buf + s.key_after, ini_len - s.key_after);
    }
  } else if (!value) {
    return false;
  } else if (s.section_found) {
    if (klen + 1 + vlen > static_cast<size_t>(kIniMaxContent)) return false;
    out->put(ini_buf, s.insert_at);
    if (s.insert_needs_eol) out->puts("\n");
    snprintf(line, sizeof line, "%s=%s\n", key, value);
    out->puts(line);
    out->put(ini_buf + s.insert_at, ini_len - s.insert_at);
  } else {
    if (strlen(section) + 2 > static_cast<size_t>(kIniMaxContent) ||
        klen + 3 + vlen > static_cast<size_t>(kIniMaxContent))
      return false;
    out->put(ini_buf, ini_len);
    snprintf(line, sizeof line, "\n[%s]\n%s = %s\n", section, key, value);
    out->puts(line);
  }
  return out->ok;
}

}  // namespace

char* StrStrip(char* s) {
  if (!s) return s;
  char* b = s;
  while (is_blank(*b)) b++;
  size_t n = strlen(b);
  while (n > 0 && is_blank(b[n - 1])) n--;
  memmove(s, b, n);
  s[n] = '\0';
  return s;
}

int32_t StriCmp(const char* a, const char* b) {
  if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
  for (;; a++, b++) {
    int ca = static_cast<unsigned char>(*a), cb = static_cast<unsigned char>(*b);
    if (ca >= 'A' && ca <= 'Z') ca += 'a' - 'A';
    if (cb >= 'A' && cb <= 'Z') cb += 'a' - 'A';
    if (ca != cb || ca == 0) return ca - cb;
  }
}

IniLineKind GetLine(const char* text, int32_t len, int32_t pos, IniLine* line) {
  line->kind = INI_LINE_END;
  line->text[0] = '\0';
  line->name = line->value = line->text;
  line->start = line->content_begin = line->content_end = line->end = line->next = pos;
  if (!text || pos < 0 || pos >= len) return INI_LINE_END;

  // The line end and the start of a comment outside quotes.
  int32_t end = pos, comment = -1;
  bool in_double = false, in_single = false;
  for (; end < len && !is_line_end(text[end]); end++) {
    char c = text[end];
    if (comment >= 0) continue;
    if (c == '"' && !in_single) {
      in_double = !in_double;
    } else if (c == '\'' && !in_double) {
      in_single = !in_single;
    } else if ((c == '#' || c == ';') && !in_double && !in_single) {
      comment = end;
    }
  }
  line->end = end;
  line->next = end < len ? end + 1 : len;

  int32_t b = pos, e = comment >= 0 ? comment : end;
  while (b < e && is_blank(text[b])) b++;
  while (e > b && is_blank(text[e - 1])) e--;
  line->content_begin = b;
  line->content_end = e;
  if (e - b > kIniMaxContent) {
    line->kind = INI_LINE_TOO_LONG;
    return line->kind;
  }
  memcpy(line->text, text + b, static_cast<size_t>(e - b));
  line->text[e - b] = '\0';
  int32_t n = e - b;

  if (n >= 2 && line->text[0] == '[' && line->text[n - 1] == ']') {
    line->text[n - 1] = '\0';
    line->name = StrStrip(line->text + 1);
    line->kind = INI_LINE_SECTION;
    return line->kind;
  }
  char* eq = strchr(line->text, '=');
  if (eq) {
    *eq = '\0';
    line->name = StrStrip(line->text);
    line->value = StrStrip(eq + 1);
    line->kind = INI_LINE_KEY;
    return line->kind;
  }
  line->kind = INI_LINE_OTHER;
  return line->kind;
}

bool ini_reads_back_whole(const char* text, int32_t len) {
  if (!text || len <= 0) return false;
  // The last line may lack its line end (a file edited by hand): it is judged as every other
  // line, so that a cut through a name or a header still counts as damage.
  if (memchr(text, '\0', static_cast<size_t>(len))) return false;
  IniLine line;
  int32_t pos = 0;
  while (GetLine(text, len, pos, &line) != INI_LINE_END) {
    pos = line.next;
    if (line.kind == INI_LINE_OTHER && line.content_end > line.content_begin) return false;
  }
  return true;
}

bool ini_value_form(const char* key, const char* value, char* out, int32_t size) {
  if (!key || !value || !out || size <= 0) return false;
  // Each form is tried on a key line followed by a comment, as a line of the file may be: it
  // must read back as the value, and leave no quote open that would swallow what follows.
  const char* forms[3][2] = {{"", ""}, {"\"", "\""}, {"'", "'"}};
  for (const auto& f : forms) {
    char text[2 * (kIniMaxContent + 1) + 8];
    int n = snprintf(text, sizeof text, "%s=%s%s%s #", key, f[0], value, f[1]);
    if (n < 0 || static_cast<size_t>(n) >= sizeof text) return false;
    IniLine line;
    if (GetLine(text, n, 0, &line) != INI_LINE_KEY || line.next != n) continue;
    if (line.content_end != n - 2 || StriCmp(line.name, key) != 0) continue;
    // The reader's own rule: a pair of equal quotes around the value is removed.
    const char* v = line.value;
    size_t vn = strlen(v);
    if (vn >= 2 && (v[0] == '"' || v[0] == '\'') && v[vn - 1] == v[0]) {
      v++;
      vn -= 2;
    }
    if (vn != strlen(value) || memcmp(v, value, vn) != 0) continue;
    int m = snprintf(out, static_cast<size_t>(size), "%s%s%s", f[0], value, f[1]);
    return m >= 0 && m < size;
  }
  return false;
}

void ini_keep_in_memory(bool on) {
  LockGuard writer(writer_lock());
  in_memory_only = on;
}

int32_t ini_load_text(const char* text, int32_t len) {
  if (!text || len < 0) return 0;
  char* buf = static_cast<char*>(malloc(static_cast<size_t>(len) + 1));
  if (!buf) return 0;
  memcpy(buf, text, static_cast<size_t>(len));
  buf[len] = '\0';
  LockGuard writer(writer_lock());
  install(buf, len);
  return 1;
}

mutex_type settings_lock() {
  static mutex_type lock = [] {
    mutex_type m = Thread_create_mutex(nullptr);
    return m ? m : static_cast<mutex_type>(&fallback_lock);
  }();
  return lock;
}

}  // namespace iot_config

using namespace iot_config;

extern "C" {

int32_t iniFileLoad(const char* path) {
  if (!path) {
    printf(" no_ini_file ");
    return 0;
  }
  LockGuard writer(writer_lock());
  return load_file(path);
}

void iniFileFree(void) {
  LockGuard writer(writer_lock());
  install(nullptr, 0);
}

int32_t iniGetString(const char* section, const char* key, char* out, int32_t size,
                     const char* def) {
  if (!out || size <= 0) return 0;
  char value[kIniMaxContent + 1];
  int32_t found;
  {
    LockGuard guard;
    found = lookup_locked(section, key, value);
  }
  if (found) {
    // A value enclosed in a pair of equal quotes loses them.
    char* v = value;
    size_t n = strlen(v);
    if (n >= 2 && (v[0] == '"' || v[0] == '\'') && v[n - 1] == v[0]) {
      v[n - 1] = '\0';
      v++;
    }
    snprintf(out, static_cast<size_t>(size), "%s", v);
    return 1;
  }
  snprintf(out, static_cast<size_t>(size), "%s", def ? def : "");
  return 0;
}

int32_t iniGetInt(const char* section, const char* key, int32_t def) {
  char value[kIniMaxContent + 1];
  if (!iniGetString(section, key, value, sizeof value, "")) return def;
  long long v = strtoll(value, nullptr, 0);
  // A hexadecimal or octal literal up to 32 bits wraps like a C unsigned constant (so that
  // iniSetInt's "0x%x" of a negative number reads back); anything else is clamped.
  bool prefixed = value[0] == '0' && value[1] != '\0';
  if (prefixed && v > INT32_MAX && v <= static_cast<long long>(UINT32_MAX))
    return static_cast<int32_t>(static_cast<uint32_t>(v));
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

double iniGetDouble(const char* section, const char* key, double def) {
  char value[kIniMaxContent + 1];
  if (!iniGetString(section, key, value, sizeof value, "")) return def;
  return strtod(value, nullptr);
}

int32_t iniSetString(const char* section, const char* key, const char* value) {
  if (!section || !key) return 0;
  // A line end inside a name or value would add lines of its own to the file.
  if (has_line_end(section) || has_line_end(key) || (value && has_line_end(value))) return 0;

  LockGuard writer(writer_lock());
  Out out;
  if (!build_update(section, key, value, &out)) return 0;
  if (in_memory_only) {
    char* text = out.buf ? out.buf : static_cast<char*>(calloc(1, 1));
    out.buf = nullptr;
    if (!text) return 0;
    install(text, out.len);
    return 1;
  }
  if (!iot_core::write_file_atomic(kIniPath, kIniTmpPath, out.buf ? out.buf : "", out.len))
    return 0;
  // The last good copy follows every rewrite that reads back whole; one that does not (a file
  // that was loaded damaged, without a good copy) leaves none, so that no older copy is ever
  // taken for the newer file.
  if (!ini_reads_back_whole(out.buf, out.len) ||
      !iot_core::write_file_atomic(kIniBackupPath, kIniBackupTmpPath, out.buf, out.len))
    plat_unlink(kIniBackupPath);
  plat_sync();
  // The text just written is the file's content: it becomes the copy in memory (an empty text
  // is a loaded file too, not the absence of one).
  char* text = out.buf ? out.buf : static_cast<char*>(calloc(1, 1));
  out.buf = nullptr;
  if (!text) {
    load_file(kIniPath);
    return 1;
  }
  install(text, out.len);
  return 1;
}

int32_t iniSetInt(const char* section, const char* key, int32_t value, int32_t base) {
  char text[16];
  if (base == 8)
    snprintf(text, sizeof text, "0%o", static_cast<uint32_t>(value));
  else if (base == 16)
    snprintf(text, sizeof text, "0x%x", static_cast<uint32_t>(value));
  else
    snprintf(text, sizeof text, "%d", value);
  return iniSetString(section, key, text);
}

}  // extern "C"
