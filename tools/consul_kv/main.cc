// consul-kv: a stand-in for the Consul agent's key/value HTTP API.
//
//   consul-kv [--bind 127.0.0.1] [--port 8500] [--data FILE] [--token-file FILE]
//
// Prints "listening on HOST:PORT" once it accepts connections (with
// --port 0 the port is chosen by the system) and runs until SIGINT or
// SIGTERM.

#include <signal.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <CLI/CLI.hpp>

#include "tools/consul_kv/kv_server.h"

using filedock::tools::consul_kv::KvServer;
using filedock::tools::consul_kv::KvServerOptions;

int main(int argc, char** argv) {
  KvServerOptions options;
  options.port = 8500;
  std::string token_file;
  CLI::App app{"A stand-in for the Consul agent's key/value HTTP API", "consul-kv"};
  app.add_option("--bind", options.host, "Address to listen on")->capture_default_str();
  app.add_option("--port", options.port, "Port to listen on, 0 for any")->capture_default_str();
  app.add_option("--data", options.data_file, "File that keeps the store across restarts");
  app.add_option("--token-file", token_file, "File holding the token that requests must carry");
  CLI11_PARSE(app, argc, argv);

  if (!token_file.empty()) {
    std::ifstream in(token_file);
    if (!in) {
      std::fprintf(stderr, "consul-kv: cannot read %s\n", token_file.c_str());
      return 1;
    }
    std::getline(in, options.token);
  }

  // Block the stop signals before any thread starts, then wait for one.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto server = KvServer::Start(options);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().message().c_str());
    return 1;
  }
  std::printf("listening on %s\n", (*server)->address().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  (*server)->Stop();
  return 0;
}
