// The SDK's own AT sender and its reply field reader: at_send fed through a pseudo-terminal by a
// modem that answers the command with the chunks of the input, then at_field on what it kept, as
// the device and SIM units read their values. Whatever comes: the result is one of -1, 0 and 1, a
// silent modem gives 1, 0 only when the modem sent "OK" (or the extra end text), the reply stays
// NUL-terminated inside its 128 bytes, and the field is a bounded, terminated copy of the text
// after its prefix up to the line end.
//
// Input: one byte choosing the command, one the extra end text, one the field's size, then the
// modem's replies (see fuzz_replies: the first answers the command).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "at_fuzz_modem.h"
#include "fuzz_root.h"
#include "kx_dev.h"
#include "platform/platform.h"

namespace {
struct Command {
  const char* text;
  const char* prefix;  // the field its caller reads
};
const Command kCommands[] = {
    {"AT+CGMM", "+CGMM: "},
    {"AT+CGMI", "+CGMI: "},
    {"AT+SFHW", "HardwareVersion: "},
    {"AT+CPIN?", "+CME ERROR: "},
    {"AT+SIMLOCKSTATE?", "+SIMLOCKSTATE:"},
    {"AT+CNUM", "+CNUM: "},
    {"AT+PSRAT", "PSRAT:"},
    // 65 characters: more than the sender takes.
    {"AT+SIMLOCKCFG=1,\"46000,46001,46002,46003,46004,46005,46006,46007\"", "+SIMLOCKCFG"},
};
const char* const kAlsoDone[] = {nullptr, "+CME ERROR", "ERROR"};
constexpr size_t kGuard = 8;

// Drops what the modem wrote after the sender stopped reading: the sender itself does not
// flush, so without this one input's leftovers would be the next input's reply.
void drain_port() {
  int fd = plat_open("/dev/smd7", O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) abort();
  tcflush(fd, TCIFLUSH);
  close(fd);
}

// What the modem was told to write in the input before: a reply of it that arrives late (a loaded
// machine, the modem's time at 400 times the box's) may end this input's exchange.
std::string g_previous;

bool contains(const std::string& hay, const char* needle) {
  return needle && hay.find(needle) != std::string::npos;
}

bool late_ok(const char* also_done) {
  return contains(g_previous, "OK") || contains(g_previous, also_done);
}

}  // namespace

// The modem's root goes however the run ends: a helper made before any thread reads the root's
// path from a pipe that only this process holds open and removes the root at its end of file
// (a crash or a libFuzzer stop runs no exit handler).
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) abort();
  const pid_t helper = fork();
  if (helper < 0) abort();
  if (helper == 0) {
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    close(fds[1]);
    char path[256] = {0};
    size_t got = 0;
    for (;;) {
      ssize_t n = read(fds[0], path + got, sizeof path - 1 - got);
      if (n > 0 && got + size_t(n) < sizeof path - 1) {
        got += size_t(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    if (strncmp(path, "/tmp/iot-fuzz-", 14) == 0) fuzz_root::remove_tree(path);
    _exit(0);
  }
  close(fds[0]);
  FuzzModem::get();
  const char* root = getenv("IOT_SYSROOT");
  if (!root || write(fds[1], root, strlen(root)) != ssize_t(strlen(root))) abort();
  return 0;  // fds[1] stays open until this process ends
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  FuzzModem& modem = FuzzModem::get();
  const Command& cmd = kCommands[data[0] % (sizeof kCommands / sizeof kCommands[0])];
  const char* also_done = kAlsoDone[data[1] % (sizeof kAlsoDone / sizeof kAlsoDone[0])];
  const int32_t field_size = int32_t(data[2] % 48) - 2;  // -2 to 45: callers' sizes and worse
  std::deque<FuzzModem::Reply> replies = fuzz_replies(data + 3, size - 3);
  // Everything the modem may write in this input, in order. Normally the command gets the first
  // reply; but a command line the modem reads only after the previous input's sender gave up
  // waiting takes that reply, and this input's command a later one.
  std::string sent;
  for (const FuzzModem::Reply& r : replies)
    for (const std::string& chunk : r) sent += chunk;
  struct KeepAsPrevious {
    const std::string& text;
    ~KeepAsPrevious() { g_previous = text; }
  } keep{sent};
  modem.script(std::move(replies));

  // Exactly the reply's size on the heap, so that the sanitizer sees a write past it.
  std::vector<char> reply(kx_sdk::kAtReplySize, 'Z');
  int32_t ret = kx_sdk::at_send(cmd.text, reply.data(), also_done, "fuzz");
  modem.settle();
  drain_port();

  if (ret < -1 || ret > 1) abort();
  if (strlen(cmd.text) > 63 && ret != -1) abort();  // too long: refused
  // (A silent modem in this input proves nothing about the result: on a loaded machine a reply of
  // an earlier input may still arrive late and end this exchange.)
  if (ret == 0 && !contains(sent, "OK") && !contains(sent, also_done) && !late_ok(also_done))
    abort();
  if (!memchr(reply.data(), '\0', reply.size())) {
    // Untouched: refused, or silence before the first read; never a success.
    if (ret == 0 || reply[0] != 'Z') abort();
    return 0;
  }

  std::vector<char> field(size_t(field_size > 0 ? field_size : 0) + kGuard, 'Z');
  bool found = kx_sdk::at_field(reply.data(), cmd.prefix, field.data(), field_size);
  for (size_t i = size_t(field_size > 0 ? field_size : 0); i < field.size(); i++)
    if (field[i] != 'Z') abort();  // written past the size
  if (field_size <= 0) {
    if (found) abort();
    return 0;
  }
  const char* at = strstr(reply.data(), cmd.prefix);
  if (found != (at != nullptr)) abort();
  size_t n = strnlen(field.data(), size_t(field_size));
  if (n >= size_t(field_size)) abort();  // not terminated
  if (!found) {
    if (n != 0) abort();
    return 0;
  }
  const char* value = at + strlen(cmd.prefix);
  size_t line = strcspn(value, "\r\n");
  if (n != (line < size_t(field_size - 1) ? line : size_t(field_size - 1))) abort();
  if (memcmp(field.data(), value, n) != 0) abort();
  return 0;
}
