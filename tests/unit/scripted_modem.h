// A scripted modem on the AT port for the modem's unit tests: a pseudo-terminal at
// R/dev/smd7 whose master side is served by a thread that splits what the box writes into
// command lines, records them and answers each with the chunks the script gives.
#pragma once
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "pty_peer.h"

class ScriptedModem {
 public:
  struct Reply {
    std::vector<std::string> chunks;  // written one after another
    int gap_ms = 20;                  // pause before every chunk but the first
  };
  // cmd: the command line as the box sent it, with its line end.
  using Script = std::function<Reply(const std::string& cmd)>;

  explicit ScriptedModem(Script script, const std::string& device = "/dev/smd7")
      : pty_(new PtyPeer(device)), script_(std::move(script)) {
    int fl = fcntl(pty_->master_fd(), F_GETFL);
    fcntl(pty_->master_fd(), F_SETFL, fl | O_NONBLOCK);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedModem() { stop(); }

  // Stops answering and removes the device (the port vanishes).
  void stop() {
    if (stop_.exchange(true)) return;
    if (thread_.joinable()) thread_.join();
    pty_.reset();
  }

  void set_script(Script script) {
    std::lock_guard<std::mutex> g(mu_);
    script_ = std::move(script);
  }
  std::vector<std::string> commands() {
    std::lock_guard<std::mutex> g(mu_);
    return commands_;
  }
  void clear_commands() {
    std::lock_guard<std::mutex> g(mu_);
    commands_.clear();
  }
  // Writes bytes at once, outside any exchange.
  void send_now(const std::string& bytes) { pty_->send(bytes); }

  // The module's usual answer: the echo, then "\r\n", the reply line(s) and "\r\n\r\nOK\r\n"
  // (an empty body gives the echo and "\r\nOK\r\n").
  static Reply ok(const std::string& cmd, const std::string& body, bool echo = true) {
    Reply r;
    if (echo) r.chunks.push_back(cmd);
    r.chunks.push_back(body.empty() ? "\r\nOK\r\n" : "\r\n" + body + "\r\n\r\nOK\r\n");
    return r;
  }
  static Reply error(const std::string& cmd, const std::string& line = "ERROR") {
    Reply r;
    r.chunks = {cmd, "\r\n" + line + "\r\n"};
    return r;
  }
  static Reply silent() { return Reply{}; }

 private:
  void serve() {
    std::string buf;
    while (!stop_) {
      struct pollfd p = {pty_->master_fd(), POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0 || !(p.revents & POLLIN)) continue;
      char tmp[4096];
      ssize_t n = ::read(pty_->master_fd(), tmp, sizeof tmp);
      if (n <= 0) continue;
      buf.append(tmp, size_t(n));
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::string cmd = buf.substr(0, nl + 1);
        buf.erase(0, nl + 1);
        Reply r;
        {
          std::lock_guard<std::mutex> g(mu_);
          commands_.push_back(cmd);
          r = script_(cmd);
        }
        for (size_t i = 0; i < r.chunks.size() && !stop_; i++) {
          if (i > 0 && r.gap_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(r.gap_ms));
          pty_->send(r.chunks[i]);
        }
      }
    }
  }

  std::unique_ptr<PtyPeer> pty_;
  std::mutex mu_;
  Script script_;
  std::vector<std::string> commands_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
