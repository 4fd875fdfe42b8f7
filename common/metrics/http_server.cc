#include "common/metrics/http_server.h"

#include <charconv>
#include <exception>
#include <list>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "norv/base/thread.h"

namespace common::metrics {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// How long a connection that the server ends after a response goes on
// being read (and what comes dropped), so that the client reads that
// response rather than a reset caused by what it had still sent.
constexpr std::chrono::milliseconds kLinger{500};
// How long accepting pauses when the process is out of descriptors and no
// connection can be closed to free one.
constexpr std::chrono::milliseconds kAcceptPause{50};

bool IsHttpError(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category();
}

}  // namespace

norv::base::Result<std::pair<std::string, int>> ParseHostPort(std::string_view addr) {
  std::string_view host, port;
  if (addr.starts_with('[')) {
    const auto close = addr.find(']');
    if (close == std::string_view::npos || addr.substr(close + 1, 1) != ":") {
      return norv::base::Fail(fmt::format("address {:?}: expected [host]:port", addr));
    }
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    const auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) {
      return norv::base::Fail(fmt::format("address {:?}: expected host:port", addr));
    }
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      return norv::base::Fail(
          fmt::format("address {:?}: an IPv6 host goes in brackets, [host]:port", addr));
    }
  }
  if (host.empty()) return norv::base::Fail(fmt::format("address {:?}: no host", addr));
  int n = -1;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || n < 0 || n > 65535) {
    return norv::base::Fail(fmt::format("address {:?}: the port must be 0 to 65535", addr));
  }
  return std::pair<std::string, int>{std::string(host), n};
}

// Everything below runs on the server's thread, apart from Start and the
// destructor, which touch Impl before the thread starts and after it ends.
struct HttpServer::Impl {
  class Session;

  Impl(HttpRoutes r, HttpLimits l) : routes(std::move(r)), limits(l) {}

  void Accept();
  void Accepted(error_code ec, tcp::socket socket);
  // Closes the connection that has waited longest for a request; false
  // when every connection is being answered.
  bool CloseLongestWaiting();
  void Stop();

  const HttpRoutes routes;
  const HttpLimits limits;
  // The open connections, the one waiting longest for a request first
  // (those being answered wait for none). Declared before io, whose
  // handlers own the sessions.
  std::list<Session*> sessions;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer pause{io};
  char dropped[4096];  // what lingering connections read, never looked at
  std::thread thread;
};

// One connection: it reads a request within the request timeout, answers
// it within the write timeout, and reads the next; its pending operation
// owns it.
class HttpServer::Impl::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Impl& server, tcp::socket socket) : server_(server), stream_(std::move(socket)) {
    pos_ = server_.sessions.insert(server_.sessions.end(), this);
  }
  ~Session() { Forget(); }

  // Waits for the next request, which may already be in the buffer.
  void Read() {
    if (!listed_) return;  // closed meanwhile
    server_.sessions.splice(server_.sessions.end(), server_.sessions, pos_);
    waiting_ = true;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.limits.max_header));
    parser_->body_limit(server_.limits.max_payload);
    stream_.expires_after(server_.limits.request_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](error_code ec, std::size_t) { self->Answer(ec); });
  }

  bool waiting() const { return waiting_; }

  // Ends the connection: its pending operation fails, which releases it.
  void Close() {
    Forget();
    stream_.close();
  }

 private:
  void Answer(error_code ec) {
    waiting_ = false;
    if (ec == http::error::body_limit) return Refuse(http::status::payload_too_large);
    if (ec == http::error::header_limit) {
      return Refuse(http::status::request_header_fields_too_large);
    }
    // A request cut short by the peer needs no answer; any other that
    // cannot be parsed gets a 400. A timeout, a reset or Close end it.
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) return;
    if (IsHttpError(ec)) return Refuse(http::status::bad_request);
    if (ec) return;

    const auto& req = parser_->get();
    std::string_view path(req.target().data(), req.target().size());
    path = path.substr(0, path.find('?'));
    const HttpHandler* handler = nullptr;
    for (const auto& [p, h] : server_.routes) {
      if (p == path) handler = &h;
    }
    const bool head = req.method() == http::verb::head;
    HttpResponse r{404, "text/plain; charset=utf-8", "not found\n"};
    if (handler && (head || req.method() == http::verb::get)) {
      try {
        r = (*handler)();
      } catch (const std::exception& e) {
        r = HttpResponse{500, "text/plain; charset=utf-8", fmt::format("{}\n", e.what())};
      }
    } else if (handler) {
      r = HttpResponse{405, "text/plain; charset=utf-8", "only GET and HEAD\n"};
    }
    res_ = {};
    res_.version(req.version());
    res_.keep_alive(req.keep_alive());
    res_.result(static_cast<unsigned>(r.status));
    res_.set(http::field::content_type, r.content_type);
    if (r.status == 405) res_.set(http::field::allow, "GET, HEAD");
    if (head) {
      res_.content_length(r.body.size());
    } else {
      res_.body() = std::move(r.body);
      res_.prepare_payload();
    }
    Write();
  }

  // Answers with `status` and ends the connection.
  void Refuse(http::status status) {
    res_ = {};
    res_.result(status);
    res_.keep_alive(false);
    res_.set(http::field::content_type, "text/plain; charset=utf-8");
    res_.body() = fmt::format("{}\n", std::string_view(res_.reason().data(), res_.reason().size()));
    res_.prepare_payload();
    Write();
  }

  void Write() {
    stream_.expires_after(server_.limits.write_timeout);
    http::async_write(stream_, res_, [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return;
      if (self->res_.keep_alive()) return self->Read();
      self->Linger();
    });
  }

  // Sends no more and drops what comes until the client closes or kLinger
  // has passed.
  void Linger() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    waiting_ = true;
    stream_.expires_after(kLinger);
    Drain();
  }
  void Drain() {
    stream_.async_read_some(asio::buffer(server_.dropped),
                            [self = shared_from_this()](error_code ec, std::size_t) {
                              if (!ec) self->Drain();
                            });
  }

  void Forget() {
    if (!listed_) return;
    server_.sessions.erase(pos_);
    listed_ = false;
  }

  Impl& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;  // what was read and not yet parsed: pipelined requests
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> res_;
  std::list<Session*>::iterator pos_;
  bool listed_ = true;    // pos_ is in server_.sessions
  bool waiting_ = false;  // for a request (or for the client to close): closing it loses no answer
};

void HttpServer::Impl::Accept() {
  acceptor.async_accept(
      [this](error_code ec, tcp::socket socket) { Accepted(ec, std::move(socket)); });
}

void HttpServer::Impl::Accepted(error_code ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
  if (ec == asio::error::no_descriptors || ec.value() == ENFILE ||
      ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
    // The connection stays in the backlog. Closing one frees a descriptor
    // for it; with none to close, accepting pauses rather than spins.
    if (CloseLongestWaiting()) return Accept();
    pause.expires_after(kAcceptPause);
    pause.async_wait([this](error_code ec) {
      if (!ec) Accept();
    });
    return;
  }
  if (!ec) {
    error_code ignored;
    if (sessions.size() >= limits.max_connections && !CloseLongestWaiting()) {
      socket.close(ignored);
    } else {
      socket.set_option(tcp::no_delay(true), ignored);
      std::make_shared<Session>(*this, std::move(socket))->Read();
    }
  }
  Accept();
}

bool HttpServer::Impl::CloseLongestWaiting() {
  for (Session* s : sessions) {
    if (s->waiting()) {
      s->Close();
      return true;
    }
  }
  return false;
}

void HttpServer::Impl::Stop() {
  error_code ignored;
  acceptor.close(ignored);
  pause.cancel();
  while (!sessions.empty()) sessions.front()->Close();
  io.stop();
}

norv::base::Result<std::unique_ptr<HttpServer>> HttpServer::Start(std::string_view addr,
                                                                  HttpRoutes routes,
                                                                  HttpLimits limits) {
  auto host_port = ParseHostPort(addr);
  if (!host_port) return norv::base::Fail(host_port.error());
  const auto& [host, wanted_port] = *host_port;
  auto fail = [&](const error_code& ec) {
    return norv::base::Fail(fmt::format("http: cannot listen on {}: {}", addr, ec.message()));
  };

  auto impl = std::make_unique<Impl>(std::move(routes), limits);
  error_code ec;
  tcp::resolver resolver(impl->io);
  auto found = resolver.resolve(host, std::to_string(wanted_port),
                                tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec) return fail(ec);
  // The first address that can be bound; SO_REUSEADDR only, so that a
  // port in use fails here.
  tcp::acceptor& acceptor = impl->acceptor;
  ec = asio::error::host_not_found;
  for (const auto& entry : found) {
    error_code ignored;
    acceptor.close(ignored);
    acceptor.open(entry.endpoint().protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(entry.endpoint(), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) break;
  }
  if (ec) return fail(ec);
  const int port = acceptor.local_endpoint(ec).port();
  if (ec) return fail(ec);

  impl->Accept();
  auto thread = norv::base::StartThread([io = &impl->io] { io->run(); });
  if (!thread) return norv::base::Fail(thread.error());
  impl->thread = std::move(*thread);

  std::string shown = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                                          : fmt::format("{}:{}", host, port);
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl), std::move(shown)));
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl, std::string addr)
    : impl_(std::move(impl)), addr_(std::move(addr)) {}

HttpServer::~HttpServer() {
  asio::post(impl_->io, [impl = impl_.get()] { impl->Stop(); });
  impl_->thread.join();
}

}  // namespace common::metrics
