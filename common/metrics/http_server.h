// A small HTTP/1.1 server for health probes and metric scrapes.
//
//   auto http = metrics::HttpServer::Start("127.0.0.1:9464", {
//       {"/ping", [] { return metrics::HttpResponse{200, "text/plain", "ok\n"}; }},
//       {"/metrics", [&] { return metrics::HttpResponse{200, metrics::kTextContentType,
//                                                       registry.Render()}; }},
//   });
//   if (!http) ...;  // a bad address, a port in use
//
// It serves GET and HEAD on the given paths, 405 for other methods on them
// and 404 on other paths, on one thread of its own that waits on every
// connection at once; a handler runs on that thread and must neither wait
// on the program's data path nor take long.
//
// A client cannot hold the server up: each request (header and body) must
// have arrived within request_timeout of the connection's start or of the
// previous response, else the connection is closed, so an idle keep-alive
// connection lasts request_timeout too; a response must be taken within
// write_timeout. Pipelined requests are answered in order. At most
// max_connections are open; a connection beyond that closes the one that
// has waited longest for a request (or, when every one is being answered,
// is itself closed), and so does a connection the process has no
// descriptor for (accepting pauses 50 ms when none can be closed). A
// header above max_header is refused with 431, a body above max_payload
// with 413, and the connection is then closed. The server's port is its
// alone (no SO_REUSEPORT).
//
// Destroying the server closes its port and every connection and returns
// once its thread has ended.
#ifndef COMMON_METRICS_HTTP_SERVER_H_
#define COMMON_METRICS_HTTP_SERVER_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norv/base/error.h"

namespace common::metrics {

struct HttpResponse {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
};

using HttpHandler = std::function<HttpResponse()>;
using HttpRoutes = std::vector<std::pair<std::string, HttpHandler>>;

struct HttpLimits {
  std::chrono::milliseconds request_timeout{2000};  // for a whole request, and between requests
  std::chrono::milliseconds write_timeout{2000};    // for a whole response
  std::size_t max_connections = 1024;               // open at once
  std::size_t max_header = 8192;                    // bytes of a request line and header
  std::size_t max_payload = 4096;                   // bytes of a request body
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

}  // namespace common::metrics

#endif  // COMMON_METRICS_HTTP_SERVER_H_
