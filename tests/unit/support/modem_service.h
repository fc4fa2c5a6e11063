// Test support: the modem peer's service socket (R/run/modem.sock) as the modem-service
// stand-ins reach it, answered by a function of the test. One request line per connection,
// answered by one line ("ok KEY=VALUE ..." or "error TEXT").
#pragma once
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ModemService {
 public:
  using Handler = std::function<std::string(const std::string& request)>;
  // Serves R/run/modem.sock until destroyed; an empty answer from the handler is sent as
  // "error unknown request".
  explicit ModemService(Handler handler);
  ~ModemService();
  ModemService(const ModemService&) = delete;
  ModemService& operator=(const ModemService&) = delete;

  // Answers the identity queries with this IMEI, and every other request with an error.
  static Handler identity(const std::string& imei);
  // The request lines received so far.
  std::vector<std::string> requests();

 private:
  void serve();
  Handler handler_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::mutex lock_;
  std::vector<std::string> requests_;
};
