/*
 * Supports client tests with an in-memory log, short QUIC timeouts, polling and a free local port.
 * Log lines are formatted first and appended under a mutex, so a test can search them while client
 * threads still log.
 */
#include "tests/norv/network/support/client_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

namespace norv::network::testing {

void RecordingLogger::Logv(log::Level level, fmt::string_view tmpl, fmt::format_args args) {
  if (level.value() < min_.value()) return;
  std::string line = fmt::vformat(tmpl, args);
  std::lock_guard lock(mu_);
  lines_.push_back(std::move(line));
}

void RecordingLogger::Printv(fmt::string_view format, fmt::format_args args) {
  std::string line = fmt::vformat(format, args);
  std::lock_guard lock(mu_);
  lines_.push_back(std::move(line));
}

int RecordingLogger::Count(const std::string& text) const {
  std::lock_guard lock(mu_);
  int n = 0;
  // Adds one per matching line, however often the text occurs in it.
  for (const std::string& line : lines_) n += line.find(text) != std::string::npos;
  return n;
}

std::vector<std::string> RecordingLogger::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

ClientOption WithShortTimeouts(std::chrono::milliseconds idle) {
  return [idle](ClientOptions& o) {
    auto config = std::make_shared<quic::Config>();
    config->max_idle_timeout = idle;
    config->handshake_idle_timeout = 500ms;
    // Integer division: an idle time of 1000 ms gives 333 ms, so more than one keep-alive fits
    // into the idle period.
    config->keep_alive_period = idle / 3;
    o.QuicConfig = config;
  };
}

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!pred()) {
    // One last look, in case the condition came true since the loop's check.
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string FreeAddr() {
  // A datagram socket, because QUIC runs over UDP. Closing it frees the port again, so another
  // process could still take it. If binding fails the port stays 0.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return "127.0.0.1:0";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return fmt::format("127.0.0.1:{}", port);
}

}  // namespace norv::network::testing
