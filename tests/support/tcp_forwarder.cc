#include "support/tcp_forwarder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

namespace tarnvale_test {

namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

struct Pair {
  int a;
  int b;
};

// Moves what is waiting on `from` to `to`; false when either side ended.
bool pump(int from, int to) {
  char buf[16384];
  ssize_t n = ::read(from, buf, sizeof buf);
  if (n <= 0) return false;
  for (ssize_t off = 0; off < n;) {
    ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
    if (w <= 0) return false;
    off += w;
  }
  return true;
}

}  // namespace

TcpForwarder::TcpForwarder(uint16_t target_port) : target_port_(target_port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return;
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return;
  }
  listener_ = fd;
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { run(); });
}

TcpForwarder::~TcpForwarder() {
  done_ = true;
  if (thread_.joinable()) thread_.join();
}

void TcpForwarder::freeze() { order(1); }
void TcpForwarder::thaw() { order(2); }
void TcpForwarder::close_listener() { order(3); }

void TcpForwarder::order(int command) {
  std::unique_lock lock(mu_);
  command_ = command;
  int mine = ++ordered_;
  cv_.wait(lock, [&] { return carried_ >= mine; });
}

void TcpForwarder::run() {
  std::vector<Pair> pairs;
  bool accepting = true;
  auto close_pairs = [&] {
    for (const Pair& p : pairs) {
      ::close(p.a);
      ::close(p.b);
    }
    pairs.clear();
  };
  while (!done_) {
    {
      std::lock_guard lock(mu_);
      if (carried_ < ordered_) {
        if (command_ == 1) {
          close_pairs();
          accepting = false;
        } else if (command_ == 2) {
          accepting = true;
        } else if (command_ == 3 && listener_ >= 0) {
          ::close(listener_);
          listener_ = -1;
        }
        carried_ = ordered_;
        cv_.notify_all();
      }
    }

    std::vector<pollfd> fds;
    for (const Pair& p : pairs) {
      fds.push_back({p.a, POLLIN, 0});
      fds.push_back({p.b, POLLIN, 0});
    }
    bool listen_now = accepting && listener_ >= 0;
    if (listen_now) fds.push_back({listener_, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), 20) <= 0) continue;

    std::vector<Pair> kept;
    for (size_t i = 0; i < pairs.size(); ++i) {
      const Pair& p = pairs[i];
      bool alive = true;
      if (fds[2 * i].revents != 0) alive = pump(p.a, p.b);
      if (alive && fds[2 * i + 1].revents != 0) alive = pump(p.b, p.a);
      if (alive) {
        kept.push_back(p);
      } else {
        ::close(p.a);
        ::close(p.b);
      }
    }
    pairs = std::move(kept);

    if (listen_now && fds.back().revents != 0) {
      int in = ::accept(listener_, nullptr, nullptr);
      if (in < 0) continue;
      int out = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in t = loopback(target_port_);
      if (out < 0 || ::connect(out, reinterpret_cast<sockaddr*>(&t), sizeof t) != 0) {
        if (out >= 0) ::close(out);
        ::close(in);
        continue;
      }
      pairs.push_back({in, out});
    }
  }
  close_pairs();
  if (listener_ >= 0) ::close(listener_);
}

std::string url_through(const std::string& url, uint16_t port) {
  size_t start = url.find('@');
  size_t end = url.find_first_of("/?", start);
  return url.substr(0, start + 1) + "127.0.0.1:" + std::to_string(port) +
         (end == std::string::npos ? "" : url.substr(end));
}

uint16_t url_port(const std::string& url) {
  size_t at = url.find('@');
  size_t end = url.find_first_of("/?", at);
  std::string hostport = url.substr(at + 1, end - at - 1);
  size_t colon = hostport.rfind(':');
  if (colon == std::string::npos) return 0;
  return static_cast<uint16_t>(std::stoi(hostport.substr(colon + 1)));
}

}  // namespace tarnvale_test
