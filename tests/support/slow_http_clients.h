// Hostile clients of a program's HTTP probes, and a probe as an
// orchestrator sends it, for the tests that start the programs.
//
//   testing_support::SlowHttpClients hostile("127.0.0.1:9465", /*dripping=*/4, /*idle=*/200);
//   EXPECT_TRUE(testing_support::PingAnswered("127.0.0.1:9465"));
#ifndef TESTS_SUPPORT_SLOW_HTTP_CLIENTS_H_
#define TESTS_SUPPORT_SLOW_HTTP_CLIENTS_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testing_support {

// A non-blocking TCP connection to "127.0.0.1:port" (any IPv4
// host:port), made within `timeout`, or left being made when that is 0
// (as a client that floods a server does); -1 when it cannot be made.
inline int ConnectTcp(const std::string& addr, std::chrono::milliseconds timeout) {
  const auto colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(addr.substr(colon + 1))));
  if (::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr) != 1) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return fd;
  if (errno == EINPROGRESS) {
    if (timeout.count() == 0) return fd;
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1 &&
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
      return fd;
    }
  }
  ::close(fd);
  return -1;
}

// Whether the peer has closed `fd` (an end of stream or a reset), without
// waiting; what it sent before is dropped.
inline bool ClosedByPeer(int fd) {
  pollfd p{fd, POLLIN, 0};
  char buf[512];
  while (::poll(&p, 1, 0) == 1) {
    if (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) return true;
  }
  return false;
}

// GET /ping on a connection of its own: whether a 200 came within
// `timeout`.
inline bool PingAnswered(const std::string& addr,
                         std::chrono::milliseconds timeout = std::chrono::seconds(1)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const int fd = ConnectTcp(addr, timeout);
  if (fd < 0) return false;
  constexpr std::string_view kRequest =
      "GET /ping HTTP/1.1\r\nHost: probe\r\nConnection: close\r\n\r\n";
  std::string got;
  if (::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(kRequest.size())) {
    pollfd p{fd, POLLIN, 0};
    char buf[512];
    while (got.size() < 12) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return got.starts_with("HTTP/1.1 200");
}

// Holds `idle` connections to `addr` that send nothing and `dripping` ones
// that send a request line and then a header line every `every`, never
// ending the header, until destroyed.
class SlowHttpClients {
 public:
  SlowHttpClients(const std::string& addr, int dripping, int idle,
                  std::chrono::milliseconds every = std::chrono::milliseconds(500)) {
    for (int i = 0; i < dripping; ++i) {
      if (const int fd = ConnectTcp(addr, std::chrono::seconds(1)); fd >= 0) {
        dripping_.push_back(fd);
      }
    }
    for (int i = 0; i < idle; ++i) {
      if (const int fd = ConnectTcp(addr, std::chrono::milliseconds(0)); fd >= 0) {
        idle_.push_back(fd);
      }
    }
    dripper_ = std::thread([this, every] {
      std::vector<bool> closed(dripping_.size(), false);
      for (std::string line = "GET /ping HTTP/1.1\r\n"; !stop_; line = "X-Drip: 1\r\n") {
        int count = 0;
        for (std::size_t i = 0; i < dripping_.size(); ++i) {
          closed[i] = closed[i] || ClosedByPeer(dripping_[i]) ||
                      ::send(dripping_[i], line.data(), line.size(), MSG_NOSIGNAL) < 0;
          count += closed[i];
        }
        dripping_closed_ = count;
        for (auto waited = std::chrono::milliseconds(0); waited < every && !stop_;
             waited += std::chrono::milliseconds(10)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
    });
  }
  ~SlowHttpClients() {
    stop_ = true;
    dripper_.join();
    for (int fd : idle_) ::close(fd);
    for (int fd : dripping_) ::close(fd);
  }
  SlowHttpClients(const SlowHttpClients&) = delete;
  SlowHttpClients& operator=(const SlowHttpClients&) = delete;

  // The connections made (some may have failed).
  int dripping() const { return static_cast<int>(dripping_.size()); }
  int idle() const { return static_cast<int>(idle_.size()); }
  // How many dripping connections the server had closed at the last drip.
  int dripping_closed() const { return dripping_closed_; }

 private:
  std::vector<int> idle_;
  std::vector<int> dripping_;
  std::atomic<bool> stop_{false};
  std::atomic<int> dripping_closed_{0};
  std::thread dripper_;
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_SLOW_HTTP_CLIENTS_H_
