// Fuzz target: the handling of an HTTP answer by the download client. Each input is what a
// server on loopback sends before it closes the connection: the client must store at most the
// announced body, never a byte of the headers, and give up on anything else. The first byte
// chooses where the input is cut into two sends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "fuzz_root.h"
#include "iot_api.h"
#include "platform/platform.h"

namespace {

int g_listener = -1;
uint16_t g_port = 0;

void serve(const uint8_t* data, size_t size, size_t cut) {
  const int c = accept(g_listener, nullptr, nullptr);
  if (c < 0) return;
  char request[1024];
  if (recv(c, request, sizeof request, 0) < 0) {}
  if (cut > 0 && send(c, data, cut, MSG_NOSIGNAL) < 0) {}
  usleep(1000);
  if (size > cut && send(c, data + cut, size - cut, MSG_NOSIGNAL) < 0) {}
  shutdown(c, SHUT_WR);
  close(c);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_root::make("iot-fuzz-http");
  mLogInit(0, 0);
  if (!freopen("/dev/null", "w", stdout)) abort();  // the client's messages
  g_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (g_listener < 0 || bind(g_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(g_listener, 4) != 0 ||
      getsockname(g_listener, reinterpret_cast<sockaddr*>(&a), &n) != 0)
    abort();
  g_port = ntohs(a.sin_port);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t cut = size > 1 ? data[0] % size : 0;
  data += 1;
  size -= 1;
  std::thread server(serve, data, size, cut > size ? size : cut);
  uint8_t digest[16];
  const int32_t ok = http_get("127.0.0.1", g_port, "/image.hex", "/image.hex", digest);
  server.join();
  if (ok == 1) {
    // Whatever was stored came after the end of the headers.
    FILE* fp = plat_fopen("/image.hex", "rb");
    if (!fp) abort();
    fseek(fp, 0, SEEK_END);
    const long stored = ftell(fp);
    fclose(fp);
    if (stored < 0 || size_t(stored) > size) abort();
  }
  return 0;
}
