// Helpers of the cloud fuzz targets: the box's settings written and loaded afresh, and the IMEI
// (a modem stand-in on a pseudo-terminal at R/dev/smd7 answers the box's IMEI query once; the
// library keeps the IMEI, and the port is removed again so that no later modem command waits
// for an answer that never comes).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "cellular/cellular.h"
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

// Call after fuzz_root::make() and before the library starts a thread: aborts on failure.
inline void cache_imei() {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) abort();
  struct termios t;
  tcgetattr(slave, &t);
  cfmakeraw(&t);
  tcsetattr(slave, TCSANOW, &t);
  plat_mkdir("/dev", 0755);
  const std::string link = std::string(getenv("IOT_SYSROOT")) + "/dev/smd7";
  if (symlink(ttyname(slave), link.c_str()) != 0) abort();
  std::atomic<bool> stop{false};
  std::thread modem([&] {
    std::string line;
    while (!stop) {
      struct pollfd p = {master, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      char buf[256];
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) continue;
      line.append(buf, size_t(n));
      if (line.find('\r') == std::string::npos) continue;
      const std::string answer = line.find("CGSN") != std::string::npos
                                     ? "\r\n" + std::string(kImei) + "\r\n\r\nOK\r\n"
                                     : "\r\nOK\r\n";
      if (write(master, answer.data(), answer.size()) < 0) break;
      line.clear();
    }
  });
  iot_cellular::at_channel_create_lock();
  char imei[20];
  memset(imei, 0, sizeof imei);
  get_modem_imei(imei);
  stop = true;
  modem.join();
  unlink(link.c_str());
  close(slave);
  close(master);
  if (strcmp(imei, kImei) != 0) abort();
}

}  // namespace fuzz_cloud
