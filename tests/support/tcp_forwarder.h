// A TCP forwarder on 127.0.0.1 in front of a server, for tests that cut a
// client's connection and then make the server look frozen: connections are
// still taken by the kernel but never answered.
#ifndef TARNVALE_TESTS_SUPPORT_TCP_FORWARDER_H_
#define TARNVALE_TESTS_SUPPORT_TCP_FORWARDER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace tarnvale_test {

class TcpForwarder {
 public:
  // Forwards to `target_port` on 127.0.0.1. ok() is false when the
  // listening socket could not be made.
  explicit TcpForwarder(uint16_t target_port);
  ~TcpForwarder();
  TcpForwarder(const TcpForwarder&) = delete;
  TcpForwarder& operator=(const TcpForwarder&) = delete;

  bool ok() const { return listener_ >= 0; }
  uint16_t port() const { return port_; }

  // Closes every forwarded connection and stops accepting: new ones
  // complete their handshake in the kernel's queue and hear nothing.
  void freeze();
  // Accepts and forwards again, the queued connections first.
  void thaw();
  // Closes the listening socket, which resets the queued connections.
  void close_listener();

 private:
  void run();
  // Hands `command` to the thread and waits until it was carried out.
  void order(int command);

  int listener_ = -1;
  uint16_t port_ = 0;
  uint16_t target_port_;
  std::mutex mu_;
  std::condition_variable cv_;
  int command_ = 0;  // 1 freeze, 2 thaw, 3 close listener
  int ordered_ = 0;  // commands given
  int carried_ = 0;  // commands carried out
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// `url` ("postgres://user:password@host:port/...") with host and port
// replaced by 127.0.0.1 and `port`.
std::string url_through(const std::string& url, uint16_t port);
// The port of such a URL (0 when it names none).
uint16_t url_port(const std::string& url);

}  // namespace tarnvale_test

#endif  // TARNVALE_TESTS_SUPPORT_TCP_FORWARDER_H_
