// Fuzz target: the settings file in INI form. Each input becomes iot/conf/iot.ini under a
// temporary root; it is loaded, looked up and updated once, and a value set under a short key
// must read back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "iot_api.h"
#include "platform/platform.h"

// plat_reset_for_tests replaces the seam's first state and keeps the old one alive on purpose
// (a thread may still read it); that object, made by the seam's static initialisers, is no leak.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:_GLOBAL__sub_I_platform.cpp\n";
}

namespace {
char root[] = "/tmp/iot-fuzz-ini-XXXXXX";

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }
void remove_root() { nftw(root, remove_entry, 16, FTW_DEPTH | FTW_PHYS); }
}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  (void)argc;
  (void)argv;
  if (!mkdtemp(root) || setenv("IOT_SYSROOT", root, 1) != 0 || chdir(root) != 0) abort();
  atexit(remove_root);
  plat_reset_for_tests();
  plat_mkdir("/iot", 0755);
  plat_mkdir("/iot/conf", 0755);
  // The loader's console lines would only slow the run down.
  if (!freopen("/dev/null", "w", stdout)) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* fp = plat_fopen("iot/conf/iot.ini", "wb");
  if (!fp) abort();
  if (size > 0 && fwrite(data, 1, size, fp) != size) abort();
  fclose(fp);
  const int32_t loaded = iniFileLoad("iot/conf/iot.ini");

  static const char* const sections[] = {"IotCfg", "iotcfg", "S", "", "a b"};
  static const char* const keys[] = {"checknv", "MqttHost", "MqttPort", "a", "", "K"};
  char out[64];
  char tiny[4];
  for (const char* s : sections) {
    for (const char* k : keys) {
      iniGetString(s, k, out, sizeof out, "default");
      if (strlen(out) >= sizeof out) abort();
      iniGetString(s, k, tiny, sizeof tiny, "default");
      if (strlen(tiny) >= sizeof tiny) abort();
      (void)iniGetInt(s, k, -1);
      (void)iniGetDouble(s, k, -1.0);
    }
  }

  // A value drawn from the input's first bytes, in letters and digits only, so that it reads
  // back exactly as written.
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string value = "v";
  for (size_t i = 0; i < size && i < 20; i++) value += alphabet[data[i] % (sizeof alphabet - 1)];
  const int32_t set = iniSetString("IotCfg", "FuzzKey", value.c_str());
  if (loaded && set != 1) abort();
  if (set == 1) {
    if (!iniGetString("IotCfg", "fuzzkey", out, sizeof out, "") || value != out) abort();
  }
  iniFileFree();
  return 0;
}
