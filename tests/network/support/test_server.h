// A scripted message-queue server for the client tests: it accepts QUIC
// connections on 127.0.0.1 and lets a test read and send frames by hand.
#ifndef TESTS_NETWORK_SUPPORT_TEST_SERVER_H_
#define TESTS_NETWORK_SUPPORT_TEST_SERVER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "network/client_options.h"
#include "network/frame/control_frames.h"
#include "network/frame/data_frame.h"
#include "network/frame_stream.h"
#include "network/log/log.h"
#include "network/quic/quic.h"

namespace network::testing {

using namespace std::chrono_literals;

// One accepted client connection.
class Peer {
 public:
  Peer(std::shared_ptr<quic::Connection> conn, std::shared_ptr<quic::Stream> stream)
      : conn_(std::move(conn)), stream_(std::move(stream)), frames_(stream_.get()) {}

  base::Result<std::unique_ptr<frame::Frame>> Read() { return frames_.ReadFrame(); }
  // The next frame, which must be of the given kind; null otherwise.
  std::unique_ptr<frame::HandshakeFrame> ReadHandshake();
  std::unique_ptr<frame::DataFrame> ReadData();

  bool Send(const frame::Frame& frm);
  bool SendRaw(base::ByteView bytes);
  void CloseWith(std::uint64_t code, const std::string& reason) {
    (void)conn_->CloseWithError(code, reason);
  }
  // Drops the connection without telling the client.
  void Drop() { conn_->Shutdown(); }
  // Waits until the connection ends; why it ended.
  base::Error Wait() { return conn_->Wait(); }

 private:
  std::shared_ptr<quic::Connection> conn_;
  std::shared_ptr<quic::Stream> stream_;
  FrameStream frames_;
};

class TestServer {
 public:
  // Listens on 127.0.0.1 (`addr` "127.0.0.1:0" picks a free port).
  explicit TestServer(std::string addr = "127.0.0.1:0");
  ~TestServer() { Close(); }

  bool ok() const { return listener_ != nullptr; }
  std::string Addr() const { return addr_; }
  // The next client whose stream has opened, or null after `within`.
  std::unique_ptr<Peer> Accept(std::chrono::milliseconds within = 5000ms);
  // Accepts the next client, reads its handshake and answers "accepted".
  std::unique_ptr<Peer> AcceptAndGreet(frame::HandshakeFrame* handshake = nullptr,
                                       std::chrono::milliseconds within = 5000ms);
  // Stops listening; open connections are dropped without a close.
  void Close() { listener_.reset(); }

 private:
  std::unique_ptr<quic::Listener> listener_;
  std::string addr_;
};

// A logger that keeps every line (Printf lines at NoLevel) and writes none.
class RecordingLogger final : public log::Logger {
 public:
  explicit RecordingLogger(log::Level min = log::DebugLevel) : min_(min) {}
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
ClientOption WithLogger(std::shared_ptr<log::Logger> logger);
// Short timeouts: idle `idle`, handshake 500 ms, keep-alive at a third of idle.
ClientOption WithShortTimeouts(std::chrono::milliseconds idle = 1000ms);

// Polls `pred` until it holds or `within` passes; its last value.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds within = 5000ms);

// "127.0.0.1:<port>" of a port that nothing listens on (just released).
std::string FreeAddr();

}  // namespace network::testing

#endif  // TESTS_NETWORK_SUPPORT_TEST_SERVER_H_
