// Helpers of the cloud fuzz targets: the box's settings written and loaded afresh (or kept in
// memory), and the IMEI (a stand-in of the modem's service socket at R/run/modem.sock answers
// the box's identity query once; the library keeps the IMEI, and the socket is removed again so
// that no later query waits for an answer that never comes).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "cellular/cellular.h"
#include "config/config.h"
#include "iot_api.h"
#include "platform/platform.h"

namespace fuzz_cloud {

constexpr const char* kImei = "861234050000017";

// Writes text as R/iot/conf/iot.ini and loads it; aborts on failure.
inline void load_settings(const char* text) {
  FILE* fp = plat_fopen("iot/conf/iot.ini", "w");
  if (!fp) abort();
  fputs(text, fp);
  fclose(fp);
  if (iniFileLoad("iot/conf/iot.ini") != 1) abort();
}

// The settings kept in memory from here on (updates write no file, so that a run spends its time
// in the parsers, not in the disk's flushes): text becomes the loaded copy; aborts on failure.
inline void settings_in_memory(const char* text) {
  iot_config::ini_keep_in_memory(true);
  if (iot_config::ini_load_text(text, int32_t(strlen(text))) != 1) abort();
}

// Call after fuzz_root::make() and before the library starts a thread: aborts on failure.
inline void cache_imei() {
  plat_mkdir("/run", 0755);
  const std::string path = std::string(getenv("IOT_SYSROOT")) + "/run/modem.sock";
  struct sockaddr_un sa;
  memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) abort();
  memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0 || bind(listener, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0 ||
      listen(listener, 4) != 0)
    abort();
  // The modem service answers the identity query (one request a connection) until the IMEI is
  // kept; the socket is removed again, so that later queries fail at once.
  std::atomic<bool> stop{false};
  std::thread modem([&] {
    while (!stop) {
      struct pollfd p = {listener, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string line;
      char c;
      struct pollfd in = {fd, POLLIN, 0};
      while (poll(&in, 1, 1000) > 0 && read(fd, &c, 1) == 1 && c != '\n') line += c;
      const std::string answer = line == "qmi dms serial"
                                     ? "ok result=0 error=0 imei=" + std::string(kImei) + "\n"
                                     : std::string("error unknown request\n");
      if (write(fd, answer.data(), answer.size()) < 0) {
      }
      close(fd);
    }
  });
  iot_core::at_channel_create_lock();
  char imei[20];
  memset(imei, 0, sizeof imei);
  get_modem_imei(imei);
  stop = true;
  modem.join();
  unlink(path.c_str());
  close(listener);
  if (strcmp(imei, kImei) != 0) abort();
}

}  // namespace fuzz_cloud
