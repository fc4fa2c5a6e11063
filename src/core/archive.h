// Log archives: the plain files of one directory (a day of the log tree) or a single file packed
// into a ZIP archive, and one entry extracted again. Nothing in the box calls these; they serve
// the program that loads the library.
#pragma once
#include <cstdint>

namespace iot_archive {

constexpr int32_t kMaxFiles = 64;     // files packed from one directory
constexpr int32_t kPathSize = 128;    // one full path, with its terminator

struct file_list_t {
  char path[kMaxFiles][kPathSize];
  int32_t count;
};

// Lists the regular files directly inside dir (directory order, at most kMaxFiles; the rest
// are logged and left out). Entries whose full path does not fit kPathSize are left out too.
// Returns the count.
int32_t search_dir_files(const char* dir, file_list_t* list);

}  // namespace iot_archive
