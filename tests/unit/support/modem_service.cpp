/*
 * Serves a Unix stream socket from one background thread, one connection at a time. The
 * constructor listens before starting the thread, so clients can connect once it returns. serve()
 * reads a line, records it and writes back what the handler, run on that thread, returns. The
 * destructor ends the loop through a pipe polled beside the socket.
 */
#include "modem_service.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "testroot.h"

ModemService::ModemService(Handler handler) : handler_(std::move(handler)) {
  testroot::mkdirs("/run");
  const std::string path = testroot::host_path("/run/modem.sock");
  // bind() fails on an existing path, so a socket file left behind goes first.
  unlink(path.c_str());
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) throw std::runtime_error("socket path too long");
  memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      listen(listen_fd_, 8) != 0 || pipe2(wake_, O_CLOEXEC) != 0)
    throw std::runtime_error("modem service socket");
  thread_ = std::thread([this] { serve(); });
}

ModemService::~ModemService() {
  // The byte wakes the endless poll in serve(); the descriptors stay open until the thread is
  // joined.
  if (write(wake_[1], "x", 1) < 0) {
  }
  thread_.join();
  close(listen_fd_);
  close(wake_[0]);
  close(wake_[1]);
  unlink(testroot::host_path("/run/modem.sock").c_str());
}

ModemService::Handler ModemService::identity(const std::string& imei) {
  return [imei](const std::string& request) -> std::string {
    if (request == "qmi dms serial") return "ok result=0 error=0 imei=" + imei;
    return "";
  };
}

std::vector<std::string> ModemService::requests() {
  std::lock_guard<std::mutex> g(lock_);
  return requests_;
}

void ModemService::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string line;
    char c;
    // The 2000 ms limit applies to each byte; a timeout or end of file also ends the line.
    pollfd in = {fd, POLLIN, 0};
    while (poll(&in, 1, 2000) > 0 && read(fd, &c, 1) == 1 && c != '\n') line += c;
    {
      std::lock_guard<std::mutex> g(lock_);
      requests_.push_back(line);
    }
    // Called without lock_, so the handler may itself call requests().
    std::string answer = handler_(line);
    if (answer.empty()) answer = "error unknown request";
    answer += "\n";
    if (write(fd, answer.data(), answer.size()) < 0) {
    }
    close(fd);
  }
}
