// Configuration internals: the line splitter of the settings file, the settings lock and the BLE
// authentication data restored at start-up. Every rewrite of the settings file goes through
// core's whole-file writer (iot_core::write_file_atomic).
#pragma once
#include <cstdint>

#include "core/core.h"
#include "iot/config.h"

namespace iot_config {

// The settings file, relative to the current directory (the box's root).
constexpr const char* kIniPath = "iot/conf/iot.ini";
// The temporary file of a rewrite, in the same folder so that the rename stays atomic.
constexpr const char* kIniTmpPath = "iot/conf/iot.ini.tmp";
// The last good copy of the settings file, written after every rewrite that reads back whole,
// and its temporary file.
constexpr const char* kIniBackupPath = "iot/conf/iot.ini.bak";
constexpr const char* kIniBackupTmpPath = "iot/conf/iot.ini.bak.tmp";
// Longest usable line content; longer lines are passed over.
constexpr int32_t kIniMaxContent = 63;
// Largest settings file loaded; a bigger one is refused and the copy in memory stays as it was.
constexpr int32_t kIniMaxFileSize = 256 * 1024;
// The section of every setting.
constexpr const char* kSection = "IotCfg";
// The range of the report intervals (ReportingInterval, TidyDataInterval,
// BatteryReportInterval), seconds; their setters refuse any other value.
constexpr int32_t kIntervalMin = 1;
constexpr int32_t kIntervalMax = 65535;

// ---- lines of the settings file ----
enum IniLineKind : int32_t {
  INI_LINE_END = 0,      // no line left (position at or past the end of the text)
  INI_LINE_OTHER = 1,    // empty, comment only, or anything else without meaning
  INI_LINE_SECTION = 2,  // [name]
  INI_LINE_KEY = 3,      // key=value
  INI_LINE_TOO_LONG = 4, // content over kIniMaxContent characters: treated as not there
};

// name and value point into text: an IniLine is not to be copied.
struct IniLine {
  IniLineKind kind;
  int32_t start;          // offset of the line's first byte
  int32_t content_begin;  // offset of the content (first byte that is not white space)
  int32_t content_end;    // offset just past the content (before trailing blanks or comment)
  int32_t end;            // offset of the line end byte, or the text length for a last line
  int32_t next;           // offset of the following line (one byte past the line end)
  char text[kIniMaxContent + 1];  // copy of the content, zero-terminated
  char* name;             // section name or key, inside text (stripped)
  char* value;            // value of a key line, inside text (stripped); empty otherwise
};

// Removes leading and trailing white space in place; returns s.
char* StrStrip(char* s);
// Compares two texts, folding A to Z to lower case; <0, 0, >0 like strcmp.
int32_t StriCmp(const char* a, const char* b);
// Splits off the line that starts at pos in text[0..len) and classifies it.
IniLineKind GetLine(const char* text, int32_t len, int32_t pos, IniLine* line);

// True when text reads back whole as a settings file: not empty, without zero bytes, and every
// line, the last one with or without its line end, a section header, a key line, a comment or
// blank. A file cut through a name or a header, filled with zeros or holding a line of garbage
// does not.
bool ini_reads_back_whole(const char* text, int32_t len);

// The form in which value is written after "key=" so that a lookup gives it back whole: as it
// is when it reads back so, else between double quotes, else between single quotes (a '#' or
// ';' would start a comment, blanks at either end would be stripped, a pair of quotes around it
// removed). false when no form reads back whole (a line end, quotes of both kinds that leave one
// open, a line over the usable length) or out (size bytes) cannot hold it.
bool ini_value_form(const char* key, const char* value, char* out, int32_t size);

// For fuzz targets: with on, updates build the new text and make it the copy in memory without
// writing any file; ini_load_text makes text (len bytes) the loaded copy, as a load of a file
// holding it would (1; 0 without memory).
void ini_keep_in_memory(bool on);
int32_t ini_load_text(const char* text, int32_t len);

// ---- the settings lock ----
// Guards the loaded copy, held only for a lookup's scan or the exchange of the copy (never
// across a file operation); created on first use (callers may come before init_iotconfig).
mutex_type settings_lock();

// ---- typed settings of section IotCfg ----
// The key's number ("%d" as the setters store it, clamped to 32 bits), or def when the key is
// absent or empty.
int32_t get_int(const char* key, int32_t def);
// Stores v under key: 1 once the key reads back as written, else 0.
int32_t set_int(const char* key, int32_t v);

// ---- BLE authentication data (restored by load_auth_data_from_file) ----
constexpr int32_t kAuthDataMax = 256;
// Copies the data held in memory into out (at most size bytes); returns the count.
int32_t get_auth_data(uint8_t* out, int32_t size);

}  // namespace iot_config
