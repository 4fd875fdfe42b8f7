/*
 * Provides an in-process QUIC server for network tests, together with a log recorder, client
 * options and a polling helper. A test accepts a Peer, optionally completing the greeting, then
 * exchanges frames or raw bytes over that peer's stream. Failures and timeouts come back as null
 * or false, so callers must check each result.
 */
#include "tests/network/support/test_server.h"

#include <condition_variable>
#include <stop_token>
#include <thread>

#include "network/tls/tls.h"
#include "tests/network/tls/test_pki.h"

namespace network::testing {
namespace {

struct Certs {
  tls::testing::TestPki pki;
  tls::testing::Pem ca = pki.MakeCa("ca");
  tls::testing::Pem server = pki.MakeLeaf("server", ca);
  // Built once on first use and never deleted, so it stays valid during static destruction. The
  // members initialise in order: server needs both pki and ca.
  static Certs& Get() {
    static Certs* certs = new Certs;
    return *certs;
  }
};

// Fires `source` after `within` unless the returned timer is destroyed first.
std::jthread Timer(std::stop_source& source, std::chrono::milliseconds within) {
  // Holds a reference to the source, so the source must outlive the thread. Destroying the jthread
  // requests stop and joins, which ends the wait early.
  return std::jthread([&source, within](std::stop_token st) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is constantly false, so wait_for returns false on timeout and on stop alike;
    // stop_requested tells the two apart.
    if (!cv.wait_for(lock, st, within, [] { return false; }) && !st.stop_requested()) {
      source.request_stop();
    }
  });
}

template <typename T>
std::unique_ptr<T> As(base::Result<std::unique_ptr<frame::Frame>> frm, frame::Type type) {
  // A read error and a frame of another type both give null, and the unexpected frame is consumed.
  // The type check must precede the static_cast.
  if (!frm || (*frm)->type() != type) return nullptr;
  return std::unique_ptr<T>(static_cast<T*>(frm->release()));
}

}  // namespace

std::unique_ptr<frame::HandshakeFrame> Peer::ReadHandshake() {
  return As<frame::HandshakeFrame>(Read(), frame::kTagOfHandshakeFrame);
}

std::unique_ptr<frame::DataFrame> Peer::ReadData() {
  return As<frame::DataFrame>(Read(), frame::kTagOfDataFrame);
}

bool Peer::Send(const frame::Frame& frm) {
  auto bytes = frm.Encode();
  return bytes && SendRaw(*bytes);
}

bool Peer::SendRaw(base::ByteView bytes) { return !stream_->Write(bytes).error.has_value(); }

TestServer::TestServer(std::string addr) {
  auto listener = quic::Listener::Listen(addr, tls::testing::ServerConfig(Certs::Get().server), {});
  // On failure listener_ stays null, and Accept then returns null at once.
  if (!listener) return;
  listener_ = std::move(*listener);
  addr_ = listener_->Addr();
}

std::unique_ptr<Peer> TestServer::Accept(std::chrono::milliseconds within) {
  if (!listener_) return nullptr;
  std::stop_source stop;
  // One deadline covers both the connection and its stream. Declared after stop, the timer is
  // joined before stop is destroyed.
  std::jthread timer = Timer(stop, within);
  auto conn = listener_->Accept(stop.get_token());
  if (!conn) return nullptr;
  auto stream = (*conn)->AcceptStream(stop.get_token());
  if (!stream) return nullptr;
  return std::make_unique<Peer>(*conn, *stream);
}

std::unique_ptr<Peer> TestServer::AcceptAndGreet(frame::HandshakeFrame* handshake,
                                                 std::chrono::milliseconds within) {
  auto peer = Accept(within);
  if (!peer) return nullptr;
  auto hs = peer->ReadHandshake();
  if (!hs) return nullptr;
  // Copied before the reply goes out, so the caller has the handshake even if sending fails.
  if (handshake) *handshake = *hs;
  if (!peer->Send(frame::AcceptedFrame())) return nullptr;
  return peer;
}

void RecordingLogger::Logv(log::Level level, fmt::string_view tmpl, fmt::format_args args) {
  // Lines below the minimum level are dropped before formatting; Printv has no such filter.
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
  // Counts matching lines, not occurrences: a line containing the text twice adds one.
  for (const std::string& line : lines_) n += line.find(text) != std::string::npos;
  return n;
}

std::vector<std::string> RecordingLogger::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

ClientOption WithLogger(std::shared_ptr<log::Logger> logger) {
  return [logger](ClientOptions& o) { o.Logger = logger; };
}

ClientOption WithShortTimeouts(std::chrono::milliseconds idle) {
  return [idle](ClientOptions& o) {
    auto config = std::make_shared<quic::Config>();
    config->max_idle_timeout = idle;
    config->handshake_idle_timeout = 500ms;
    // Keep-alives run at a third of the idle limit, for example every 300 ms for 900 ms, so a live
    // connection does not idle out.
    config->keep_alive_period = idle / 3;
    o.QuicConfig = config;
  };
}

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!pred()) {
    // Tests the condition once more at the deadline, so a change during the last sleep still
    // counts.
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string FreeAddr() {
  TestServer probe;
  // The probe's listener is destroyed on return, leaving the caller an address that was just in
  // use.
  return probe.Addr();
}

}  // namespace network::testing
