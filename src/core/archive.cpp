// Log archives with libzip. Every path is the device's path, mapped by the seam. Each listed
// file is opened before the archive is written and packed from its open descriptor, so a file
// removed after that (a directory emptied or removed meanwhile) is still packed whole; a file
// already gone is left out with a log line.
#include "core/archive.h"

#include <dirent.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstdio>
#include <cstring>

#include "core/core.h"
#include "platform/platform.h"

namespace iot_archive {
namespace {

const char* base_name(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

bool is_regular(const char* path) {
  struct stat st;
  return plat_stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Adds an open file as entry name; the archive owns the file from then on (also on failure).
bool add_open_file(zip_t* za, FILE* f, const char* name) {
  zip_source_t* src = zip_source_filep(za, f, 0, -1);
  if (!src) {
    fclose(f);
    return false;
  }
  if (zip_file_add(za, name, src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) < 0) {
    zip_source_free(src);
    return false;
  }
  return true;
}

// Writes an archive at zip_path (mapped) with the files (device paths); 1 when it was written.
int32_t write_archive(const char* zip_path, const char* const* files, int32_t count) {
  PlatPath mapped(zip_path);
  if (!mapped.ok()) return 0;
  int err = 0;
  zip_t* za = zip_open(mapped.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) {
    mlog(0, "%d/%s cannot create %s\n", __LINE__, __func__, zip_path);
    return 0;
  }
  int32_t added = 0;
  for (int32_t i = 0; i < count; ++i) {
    FILE* f = plat_fopen(files[i], "rb");
    if (!f) {
      mlog(0, "%d/%s file:%s gone\n", __LINE__, __func__, files[i]);
      continue;
    }
    if (add_open_file(za, f, base_name(files[i]))) ++added;
  }
  if (added == 0) {
    zip_discard(za);
    return 0;
  }
  if (zip_close(za) != 0) {
    mlog(0, "%d/%s %s: %s\n", __LINE__, __func__, zip_path, zip_strerror(za));
    zip_discard(za);
    return 0;
  }
  return 1;
}

}  // namespace

int32_t search_dir_files(const char* dir, file_list_t* list) {
  if (!list) return 0;
  list->count = 0;
  DIR* d = dir ? plat_opendir(dir) : nullptr;
  if (!d) {
    halvo_log(1, "%s/%d--no dir %s\n", __func__, __LINE__, dir ? dir : "");
    return 0;
  }
  while (struct dirent* e = readdir(d)) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    char path[kPathSize];
    int n = snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
    if (n < 0 || n >= kPathSize) {
      mlog(0, "%d/%s path too long: %s/%s\n", __LINE__, __func__, dir, e->d_name);
      continue;
    }
    if (!is_regular(path)) continue;
    if (list->count >= kMaxFiles) {
      mlog(0, "%d/%s search files more than 24\n", __LINE__, __func__);
      mlog(0, "%d/%s file:%s\n", __LINE__, __func__, e->d_name);
      continue;
    }
    memcpy(list->path[list->count++], path, size_t(n) + 1);
  }
  closedir(d);
  return list->count;
}

}  // namespace iot_archive

using namespace iot_archive;

extern "C" {

int32_t iot_dir_compresse(const char* dir, const char* zip_path) {
  if (!zip_path) return 0;
  file_list_t list;  // 8 KiB
  int32_t count = search_dir_files(dir, &list);
  int32_t rc = 0;
  if (count == 0) {
    mlog(0, "%d/%s no files compressed", __LINE__, __func__);
  } else {
    const char* files[kMaxFiles];
    for (int32_t i = 0; i < count; ++i) files[i] = list.path[i];
    rc = write_archive(zip_path, files, count);
  }
  return rc;
}

int32_t iot_file_compresse(const char* file, char* zip_name) {
  if (!file || !zip_name) return 0;
  char name[kPathSize];
  int n = snprintf(name, sizeof name, "%s.zip", file);
  if (n < 0 || n >= kPathSize || !is_regular(file)) return 0;
  const char* files[1] = {file};
  if (!write_archive(name, files, 1)) return 0;
  memcpy(zip_name, name, size_t(n) + 1);
  return 1;
}

int32_t iot_zip_file_decompresse(const char* zip_path, const char* file) {
  if (!zip_path || !file) return 0;
  PlatPath mapped(zip_path);
  int err = 0;
  zip_t* za = mapped.ok() ? zip_open(mapped.c_str(), ZIP_RDONLY, &err) : nullptr;
  if (!za) {
    printf("ERROR : Cannot open ZIP package file!\n");
    return 0;
  }
  // The first entry, written to a temporary file that replaces the target once it is whole.
  char tmp[kPathSize + 8];
  int tn = snprintf(tmp, sizeof tmp, "%s.part", file);
  zip_file_t* zf = zip_get_num_entries(za, 0) > 0 ? zip_fopen_index(za, 0, 0) : nullptr;
  FILE* out = (zf && tn > 0 && tn < int(sizeof tmp)) ? plat_fopen(tmp, "wb") : nullptr;
  bool ok = out != nullptr;
  if (ok) {
    char buf[4096];
    zip_int64_t got;
    while ((got = zip_fread(zf, buf, sizeof buf)) > 0) {
      if (fwrite(buf, 1, size_t(got), out) != size_t(got)) {
        ok = false;
        break;
      }
    }
    if (got < 0) ok = false;
    if (fclose(out) != 0) ok = false;
    if (ok && plat_rename_durable(tmp, file) != 0) ok = false;
    if (!ok) plat_unlink(tmp);
  }
  if (zf) zip_fclose(zf);
  zip_discard(za);
  if (!ok) {
    printf("ERROR : Cannot read file!\n");
    return 0;
  }
  printf("read file success!\n");
  return 1;
}

int32_t compresse_test(void) {
  return iot_dir_compresse("/iot/log/20200424", "/iot/log/20200424.zip");
}

}  // extern "C"
