// tls_echo: TLS settings given in code, with a certificate authority of its
// own.
//
//   examples/make_pki.sh pki
//   norv-mq --addr 127.0.0.1:9443 --cert pki/server.pem --key pki/server.key \
//           --client-ca pki/ca.pem
//   tls_echo 127.0.0.1:9443 pki
//
// Both endpoints verify norv-mq against pki/ca.pem alone (the system's
// trust store is not used) and present pki/client.pem when norv-mq asks for
// a client certificate, as it does with --client-ca. A norv-mq with a
// certificate from another authority is refused at connect. The
// environment (NORV_ENV and the NORV_TLS_* variables) is not read: settings
// given in code replace it. So do the logger's: info level, to standard
// error, without colour codes unless that is a terminal.
//
// The stream function "echo" answers each carriage under tag 0x21; the
// source sends one text under tag 0x20. Exits 0 once the answer is back, 1
// on an error or after ten seconds without it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "norv/base/bytes.h"
#include "norv/base/error.h"
#include "norv/network/log/log.h"
#include "norv/network/tls/tls.h"
#include "norv/norv_node/access_point.h"
#include "norv/norv_node/stream_function.h"

namespace {

constexpr std::uint8_t kRequestTag = 0x20;
constexpr std::uint8_t kAnswerTag = 0x21;

// Prints a failed step; true when `status` is a success.
bool Check(const norv::base::Status& status, const char* step) {
  if (!status) std::fprintf(stderr, "tls_echo: %s: %s\n", step, status.error().message().c_str());
  return status.has_value();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tls_echo host:port PKI_DIR\n");
    return 2;
  }
  const std::string addr = argv[1];
  const std::string pki = argv[2];

  // Files are read, and the certificate checked against its key, here: a
  // configuration that builds is one the connection takes. The same
  // configuration serves both endpoints and shares their session cache.
  namespace tls = norv::network::tls;
  auto config = tls::NewClientConfig({
      .ca = tls::PemSource::File(pki + "/ca.pem"),
      .certificate = tls::PemSource::File(pki + "/client.pem"),
      .key = tls::PemSource::File(pki + "/client.key"),
  });
  if (!config) {
    std::fprintf(stderr, "tls_echo: TLS settings: %s\n", config.error().message().c_str());
    return 1;
  }

  // A logger given in code: info level, on standard error, coloured only
  // when that is a terminal. Both endpoints, and the connections under
  // them, log through it.
  namespace log = norv::network::log;
  auto logger = log::NewLogger({.level = log::kInfoLevel});

  namespace node = norv::norv_node;
  auto echo = node::NewStreamFunction(
      "echo", {node::WithMqAddr(addr), node::WithTLSConfig(*config), node::WithLogger(logger),
               node::WithObserveDataTags({kRequestTag})});
  auto handler = [](norv::base::SharedBytes carriage) -> node::Answer {
    return {kAnswerTag, std::vector<std::uint8_t>(carriage.begin(), carriage.end())};
  };
  // A refused certificate fails the first attempt, so Connect reports it.
  if (!Check(echo->SetHandler(handler), "set handler") ||
      !Check(echo->Connect(), "stream function connect")) {
    return 1;
  }

  std::mutex mu;
  std::condition_variable answered;
  std::string answer;  // guarded by mu
  auto source = node::NewAccessPoint(
      "source", {node::WithMqAddr(addr), node::WithTLSConfig(*config), node::WithLogger(logger)});
  if (!Check(source->SetDataTag(kRequestTag), "set data tag")) return 1;
  source->SetReceiveHandler([&](std::uint8_t tag, norv::base::SharedBytes carriage) {
    std::printf("back-flow over TLS, tag 0x%02x: %.*s\n", tag, static_cast<int>(carriage.size()),
                carriage.AsText().data());
    std::lock_guard lock(mu);
    answer.assign(carriage.AsText());
    answered.notify_all();
  });
  if (!Check(source->Connect(), "access point connect")) return 1;

  // The server routes a frame only to a stream function it has accepted, so
  // the text goes again until its answer is back.
  const std::string text = "verified both ways";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::unique_lock lock(mu);
  while (answer != text) {
    if (std::chrono::steady_clock::now() >= deadline) {
      std::fprintf(stderr, "tls_echo: no answer\n");
      return 1;
    }
    lock.unlock();
    Check(source->Write(norv::base::AsBytes(text)).second, "write");
    lock.lock();
    answered.wait_for(lock, std::chrono::milliseconds(300), [&] { return answer == text; });
  }
  lock.unlock();

  Check(source->Close(), "access point close");
  Check(echo->Close(), "stream function close");
  return 0;
}
