// Helpers for the tests of clients: a logger that records, short timeouts,
// polling. The server side of those tests is norv-mq's harness
// (tests/tools/norv_mq/harness.h).
#ifndef TESTS_NORV_NETWORK_SUPPORT_CLIENT_SUPPORT_H_
#define TESTS_NORV_NETWORK_SUPPORT_CLIENT_SUPPORT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "norv/network/client_options.h"
#include "norv/network/log/log.h"

namespace norv::network::testing {

using namespace std::chrono_literals;

// A logger that keeps every line (Printf lines at kNoLevel) and writes none.
class RecordingLogger final : public log::Logger {
 public:
  explicit RecordingLogger(log::Level min = log::kDebugLevel) : min_(min) {}
  void Logv(log::Level level, fmt::string_view tmpl, fmt::format_args args) override;
  void Printv(fmt::string_view format, fmt::format_args args) override;
  void ErrorOutput(std::string) override {}
  void Output(std::string) override {}
  void SetEncoding(std::string) override {}
  void SetLevel(log::Level) override {}

  // Lines that contain `text`.
  int Count(const std::string& text) const;
  bool Has(const std::string& text) const { return Count(text) > 0; }
  std::vector<std::string> Lines() const;

 private:
  const log::Level min_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Client options for the tests.
// Short timeouts: idle `idle`, handshake 500 ms, keep-alive at a third of idle.
ClientOption WithShortTimeouts(std::chrono::milliseconds idle = 1000ms);

// Polls `pred` until it holds or `within` passes; its last value.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds within = 5000ms);

// "127.0.0.1:<port>" of a port that nothing listens on (just released).
std::string FreeAddr();

}  // namespace norv::network::testing

#endif  // TESTS_NORV_NETWORK_SUPPORT_CLIENT_SUPPORT_H_
