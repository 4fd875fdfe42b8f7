// A small HTTP server for health probes and metric scrapes.
//
//   auto http = metrics::HttpServer::Start("127.0.0.1:9464", {
//       {"/ping", [] { return metrics::HttpResponse{200, "text/plain", "ok\n"}; }},
//       {"/metrics", [&] { return metrics::HttpResponse{200, metrics::kTextContentType,
//                                                       registry.Render()}; }},
//   });
//   if (!http) ...;  // a bad address, a port in use
//
// It serves GET (and HEAD) on the given paths, 404 on others, on threads
// of its own; a handler runs on one of them and must not wait on the
// program's data path. A client cannot hold the server up: a request must
// begin within the keep-alive timeout of the connection's start (or of the
// previous response) and arrive within the read timeout, and a response be
// taken within the write timeout; the server's own port is its alone (no
// SO_REUSEPORT); a
// request body above max_payload is refused with 413; at most `threads`
// connections are served at once and max_pending more wait for a thread,
// after which new connections wait in the kernel's listen backlog.
//
// Destroying the server stops it: it takes no connection after that and
// returns once the connections being served have ended (within the
// timeouts).
#ifndef FILEDOCK_METRICS_HTTP_SERVER_H_
#define FILEDOCK_METRICS_HTTP_SERVER_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norv/base/error.h"

namespace filedock::metrics {

struct HttpResponse {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
};

using HttpHandler = std::function<HttpResponse()>;
using HttpRoutes = std::vector<std::pair<std::string, HttpHandler>>;

struct HttpLimits {
  std::size_t threads = 4;
  std::size_t max_pending = 16;
  std::chrono::milliseconds read_timeout{2000};
  std::chrono::milliseconds write_timeout{2000};
  std::chrono::milliseconds keep_alive_timeout{2000};  // between requests
  std::size_t max_keep_alive_requests = 100;           // on one connection
  std::size_t max_payload = 4096;                      // bytes of a request body
};

// Splits "host:port" or "[v6 address]:port" into host and port (0 to
// 65535). Fails, saying why, on anything else.
norv::base::Result<std::pair<std::string, int>> ParseHostPort(std::string_view addr);

class HttpServer {
 public:
  // Listens on `addr` (see ParseHostPort; port 0 takes a free one) and
  // serves `routes`. Fails on a bad address and when the address cannot be
  // bound (in use, not local), with a text that names it.
  static norv::base::Result<std::unique_ptr<HttpServer>> Start(std::string_view addr,
                                                               HttpRoutes routes,
                                                               HttpLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The address it listens on, "host:port" ("[host]:port" for IPv6), with
  // the port it took.
  const std::string& Addr() const { return addr_; }

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl, std::string addr);
  std::unique_ptr<Impl> impl_;
  std::string addr_;
};

}  // namespace filedock::metrics

#endif  // FILEDOCK_METRICS_HTTP_SERVER_H_
