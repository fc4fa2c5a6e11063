// A pseudo-terminal whose slave side appears at a device path under the test root (a symlink),
// so that the library opens "/dev/..." and the test speaks from the master side as the peer.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

class PtyPeer {
 public:
  // device_path as the device knows it, e.g. "/dev/ttyHSL1". The slave is set to raw mode once
  // and kept open for the peer's life (the master would report a hang-up otherwise).
  explicit PtyPeer(const std::string& device_path);
  ~PtyPeer();
  PtyPeer(const PtyPeer&) = delete;
  PtyPeer& operator=(const PtyPeer&) = delete;

  int master_fd() const { return master_; }
  const std::string& slave_name() const { return slave_name_; }
  void send(const std::vector<uint8_t>& bytes);
  void send(const std::string& bytes);
  // Everything that arrives until the line stays quiet for quiet_ms (or total_ms passed).
  std::vector<uint8_t> read_quiet(int quiet_ms, int total_ms = 5000);
  // Reads until at least n bytes arrived or timeout_ms passed.
  std::vector<uint8_t> read_n(size_t n, int timeout_ms);
  // Discards what is waiting.
  void drain();

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slave_name_;
  std::string link_;
};
