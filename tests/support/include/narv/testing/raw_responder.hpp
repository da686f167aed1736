#pragma once
// A TCP server on 127.0.0.1 that answers every connection with the same raw bytes, whatever
// was asked, then closes it: a peer that does not speak HTTP, or a proxy that must never be
// reached (it counts the connections it took).
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace narv::testing {

class RawResponder {
 public:
  explicit RawResponder(std::string reply);  // listening when the constructor returns
  ~RawResponder();
  RawResponder(const RawResponder&) = delete;
  RawResponder& operator=(const RawResponder&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:{port}"
  std::size_t connections() const { return connections_.load(); }

 private:
  void serve();

  std::string reply_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> connections_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace narv::testing
