// norv-mq: the development message-queue server.
//
//   norv-mq [--addr 127.0.0.1:9000] [--cert server.pem --key server.key]
//           [--client-ca ca.pem]
//           [--credential-file FILE | --credential name:payload]
//           [--max-frame-size bytes] [--hold SECONDS] [--max-stall SECONDS]
//           [--http 127.0.0.1:9465]
//           [--reset-key-file FILE | --reset-key-file none]
//
// Clients must present the credential ("name:payload") when one is set:
// from --credential-file (a file only its owner may read or write; one
// trailing newline is stripped), or the environment variable
// NORV_CREDENTIAL, or --credential, which `ps` shows to every user. The two
// flags exclude each other; either wins over the variable.
//
// A data frame that no stream function observes is held for --hold seconds
// (5 by default; 0 drops it at once) for the first one that connects and
// observes its tag, so that a restart of the server or of a stream function
// loses nothing its sources send meanwhile.
//
// A frame for a client whose queue is full waits for room while that client
// takes frames out, holding its sender back (a burst is slowed to the
// receiver's pace, not dropped); a client whose full queue takes nothing out
// for --max-stall seconds (1 by default) is cut off with 0xCF.
//
// With --http it serves GET /ping (200 while it runs) and /metrics (the
// norv_mq_* and process_* series in the Prometheus text format).
//
// It answers packets of QUIC connections it does not know with a stateless
// reset, so that the clients of an earlier run (before a crash, a kill -9, a
// restart) learn at their next packet that their connection is gone and
// reconnect at once. The reset key must survive the restart: it is kept in
// --reset-key-file (32 bytes, mode 0600, made when missing), by default
//   $XDG_RUNTIME_DIR/norv-mq-<port>.reset-key, or without that variable
//   /tmp/norv-mq-<uid>-<port>.reset-key.
// With port 0, or "none", the key is random for each run and clients of an
// earlier run are not told; they notice the restart by their own timeouts
// (3 s once they have sent something unacknowledged).
//
// Runs until SIGINT or SIGTERM, then sends every client a go-away frame,
// closes with 0xCF and exits with status 0.
#include <signal.h>

#include <chrono>
#include <cstdio>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "common/metrics/http_server.h"
#include "common/metrics/metrics.h"
#include "common/metrics/process.h"
#include "tools/credential/credential.h"
#include "tools/norv_mq/reset_key.h"
#include "tools/norv_mq/server.h"

int main(int argc, char** argv) {
  namespace mq = filedock::tools::norv_mq;
  mq::Options options;
  CLI::App app{"norv-mq: development message-queue server"};
  app.add_option("--addr", options.addr, "address to listen on (host:port)")
      ->default_val(mq::kDefaultAddr);
  app.add_option("--cert", options.cert_file, "PEM certificate file (default: self-signed)");
  app.add_option("--key", options.key_file, "PEM private key file");
  app.add_option("--client-ca", options.client_ca_file,
                 "PEM file of the authorities whose client certificates are accepted; every "
                 "client must then present one (default: none is asked)");
  auto* flag = app.add_option(
      "--credential", options.credential,
      "accept only clients with this name:payload credential (shown by ps to every user)");
  std::string credential_file;
  app.add_option("--credential-file", credential_file,
                 "file holding the credential, mode 0600 or stricter")
      ->excludes(flag);
  app.footer(
      "The credential is taken from --credential or --credential-file, else from the environment "
      "variable NORV_CREDENTIAL; without one every client is accepted.");
  app.add_option("--max-frame-size", options.max_frame_size,
                 "largest frame taken from a client, in bytes; a longer one closes its "
                 "connection with 0xC0")
      ->default_val(options.max_frame_size)
      ->check(CLI::PositiveNumber);
  double hold_seconds = 5;
  app.add_option("--hold", hold_seconds,
                 "seconds a data frame that no stream function observes is held for one that "
                 "connects and observes its tag (0: dropped at once)")
      ->default_val(hold_seconds)
      ->check(CLI::NonNegativeNumber);
  double stall_seconds = 1;
  app.add_option("--max-stall", stall_seconds,
                 "seconds a client's full queue may take nothing out before the client is cut "
                 "off; meanwhile the senders of frames for it are held back")
      ->default_val(stall_seconds)
      ->check(CLI::NonNegativeNumber);
  std::string reset_key_file;
  app.add_option("--reset-key-file", reset_key_file,
                 "file of the stateless-reset key (32 bytes, mode 0600, made when missing), so "
                 "that the clients of an earlier run learn of a restart at their next packet; "
                 "default $XDG_RUNTIME_DIR/norv-mq-<port>.reset-key (else "
                 "/tmp/norv-mq-<uid>-<port>.reset-key); \"none\": a random key for each run");
  std::string http;
  app.add_option("--http", http, "serve /ping and /metrics on this host:port (off when empty)");
  CLI11_PARSE(app, argc, argv);
  if (!(hold_seconds <= 86400)) {  // NaN too
    fmt::print(stderr, "norv-mq: --hold takes seconds from 0 to 86400\n");
    return 1;
  }
  if (!(stall_seconds <= 3600)) {
    fmt::print(stderr, "norv-mq: --max-stall takes seconds from 0 to 3600\n");
    return 1;
  }
  options.max_stall =
      std::chrono::round<std::chrono::milliseconds>(std::chrono::duration<double>(stall_seconds));
  options.hold =
      std::chrono::round<std::chrono::milliseconds>(std::chrono::duration<double>(hold_seconds));
  if (auto resolved = filedock::tools::ResolveCredential(options.credential, credential_file);
      !resolved) {
    fmt::print(stderr, "norv-mq: {}\n", resolved.error().message());
    return 1;
  } else {
    options.credential = std::move(*resolved);
  }
  if (options.cert_file.empty() != options.key_file.empty()) {
    fmt::print(stderr, "norv-mq: --cert and --key go together\n");
    return 1;
  }
  if (reset_key_file.empty()) reset_key_file = mq::DefaultResetKeyFile(options.addr);
  if (reset_key_file == "none") reset_key_file.clear();
  if (!reset_key_file.empty()) {
    auto key = mq::LoadOrCreateResetKey(reset_key_file);
    if (!key) {
      fmt::print(stderr, "norv-mq: {}\n", key.error().message());
      return 1;
    }
    options.quic.stateless_reset_key = std::move(*key);
  }

  // Signals are taken by sigwait below, so block them before any thread
  // starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto server = mq::Server::Start(options);
  if (!server) {
    fmt::print(stderr, "norv-mq: {}\n", server.error().message());
    return 1;
  }
  fmt::print(stderr, "norv-mq: listening on {}\n", (*server)->Addr());
  fmt::print(stderr, "norv-mq: stateless-reset key {}\n",
             reset_key_file.empty() ? "random for this run" : "from " + reset_key_file);
  common::metrics::Registry registry;
  std::unique_ptr<common::metrics::HttpServer> probes;
  if (!http.empty()) {
    (*server)->AddMetrics(registry);
    common::metrics::AddProcessMetrics(registry);
    common::metrics::HttpRoutes routes;
    routes.emplace_back("/ping", [] {
      return common::metrics::HttpResponse{200, "text/plain", "ok\n"};
    });
    routes.emplace_back("/metrics", [&registry] {
      return common::metrics::HttpResponse{200, common::metrics::kTextContentType,
                                           registry.Render()};
    });
    auto started = common::metrics::HttpServer::Start(http, std::move(routes));
    if (!started) {
      fmt::print(stderr, "norv-mq: {}\n", started.error().message());
      return 1;
    }
    probes = std::move(*started);
    fmt::print(stderr, "norv-mq: http on {}\n", probes->Addr());
  }
  int sig = 0;
  sigwait(&signals, &sig);
  fmt::print(stderr, "norv-mq: signal {}, sending clients away\n", sig);
  probes.reset();
  (*server)->Shutdown();
  return 0;
}
