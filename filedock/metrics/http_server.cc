/*
 * Runs an httplib server on a listening thread of its own and passes accepted connections to a
 * fixed set of workers through a bounded queue. Start parses the address, applies limits and
 * routes, and binds on the calling thread so that a bind failure can be returned; only then does
 * it start the accept loop and wait for it to run. The destructor stops that loop and joins the
 * listener, and httplib shuts the pool down as the loop ends.
 */
#include "filedock/metrics/http_server.h"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "norv/base/thread.h"

namespace filedock::metrics {
namespace {

// httplib's task queue with a fixed number of threads and a bound on the
// connections waiting for one: when it is full, the listening thread waits
// here, and further connections wait in the kernel's backlog.
class BoundedPool final : public httplib::TaskQueue {
 public:
  explicit BoundedPool(std::size_t max_pending) : max_pending_(max_pending) {}
  ~BoundedPool() override { shutdown(); }

  // Starts the threads; fails when one cannot be started (those started
  // are then stopped).
  norv::base::Status Start(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) {
      auto t = norv::base::StartThread([this] { Work(); });
      if (!t) {
        shutdown();
        return norv::base::Fail(t.error());
      }
      threads_.push_back(std::move(*t));
    }
    return {};
  }

  void enqueue(std::function<void()> fn) override {
    std::unique_lock lock(mu_);
    // Blocking here is the back-pressure: with max_pending 16, a seventeenth waiting connection
    // holds the caller until a worker takes one. Once stopping_ is set the bound no longer
    // applies, so the caller cannot hang during shutdown.
    room_.wait(lock, [&] { return pending_.size() < max_pending_ || stopping_; });
    pending_.push_back(std::move(fn));
    ready_.notify_one();
  }

  // Runs what is queued, then joins the threads.
  void shutdown() override {
    {
      // Set under mu_, or a worker that has just tested its condition but is not yet asleep would
      // miss the wake-up.
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    ready_.notify_all();
    room_.notify_all();
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
    // Makes a second call harmless, such as the destructor's after httplib's own.
    threads_.clear();
  }

 private:
  void Work() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [&] { return !pending_.empty() || stopping_; });
        // An empty queue at this point means stopping_, so connections already queued are still
        // served before the worker leaves.
        if (pending_.empty()) return;
        fn = std::move(pending_.front());
        pending_.pop_front();
      }
      room_.notify_one();
      // Runs without mu_: a connection may carry many requests, and holding the lock would stall
      // the other workers and enqueue.
      fn();
    }
  }

  const std::size_t max_pending_;
  std::mutex mu_;
  std::condition_variable ready_;              // a connection is queued, or stopping_
  std::condition_variable room_;               // a place in pending_ came free, or stopping_
  std::deque<std::function<void()>> pending_;  // guarded by mu_
  bool stopping_ = false;                      // guarded by mu_
  // Used by Start and shutdown but not by the workers, so mu_ does not guard it.
  std::vector<std::thread> threads_;
};

// Splits a duration into the two parts httplib's timeout setters take: 2500 ms becomes 2 and
// 500000.
template <typename Rep, typename Period>
std::pair<time_t, time_t> SecondsAndMicros(std::chrono::duration<Rep, Period> d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return {static_cast<time_t>(us / 1'000'000), static_cast<time_t>(us % 1'000'000)};
}

}  // namespace

norv::base::Result<std::pair<std::string, int>> ParseHostPort(std::string_view addr) {
  std::string_view host, port;
  if (addr.starts_with('[')) {
    const auto close = addr.find(']');
    // For "[::1]" the substr starts exactly at the end and gives an empty view instead of
    // throwing, so the missing port is refused here.
    if (close == std::string_view::npos || addr.substr(close + 1, 1) != ":") {
      return norv::base::Fail(fmt::format("address {:?}: expected [host]:port", addr));
    }
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    // Splitting at the last colon turns "::1:80" into host "::1" and port "80"; the colon left in
    // the host then reveals the missing brackets.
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
  // end must reach the last character, so "80x" fails, and a number too large for int fails
  // through ec. from_chars accepts a minus sign, hence the check for n < 0.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || n < 0 || n > 65535) {
    return norv::base::Fail(fmt::format("address {:?}: the port must be 0 to 65535", addr));
  }
  return std::pair<std::string, int>{std::string(host), n};
}

// Lives on the heap so that the listener thread's reference to server stays valid while ownership
// moves from Start into the HttpServer.
struct HttpServer::Impl {
  httplib::Server server;
  std::thread listener;
};

norv::base::Result<std::unique_ptr<HttpServer>> HttpServer::Start(std::string_view addr,
                                                                  HttpRoutes routes,
                                                                  HttpLimits limits) {
  auto host_port = ParseHostPort(addr);
  if (!host_port) return norv::base::Fail(host_port.error());
  const auto& [host, wanted_port] = *host_port;

  auto impl = std::make_unique<Impl>();
  httplib::Server& server = impl->server;
  // httplib calls this when listening begins, and deletes the pool itself. limits is captured by
  // value because that call happens on the listener thread.
  server.new_task_queue = [limits]() -> httplib::TaskQueue* {
    auto* pool = new BoundedPool(limits.max_pending);
    // Without threads every connection would wait; httplib then serves
    // none and the probes fail, which shows the trouble.
    (void)pool->Start(limits.threads);
    return pool;
  };
  {
    const auto [s, us] = SecondsAndMicros(limits.read_timeout);
    server.set_read_timeout(s, us);
  }
  {
    const auto [s, us] = SecondsAndMicros(limits.write_timeout);
    server.set_write_timeout(s, us);
  }
  // This setter takes whole seconds, so the limit is rounded up and kept at 1 or more: 2500 ms
  // gives 3, 0 gives 1.
  server.set_keep_alive_timeout(std::max<time_t>(
      1, std::chrono::ceil<std::chrono::seconds>(limits.keep_alive_timeout).count()));
  server.set_keep_alive_max_count(limits.max_keep_alive_requests);
  server.set_payload_max_length(limits.max_payload);
  server.set_tcp_nodelay(true);
  // httplib's default adds SO_REUSEPORT, with which a second server would
  // share a port in use instead of failing to start.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  for (auto& [path, handler] : routes) {
    server.Get(path,
               [handler = std::move(handler)](const httplib::Request&, httplib::Response& res) {
                 HttpResponse r = handler();
                 res.status = r.status;
                 res.set_content(std::move(r.body), r.content_type.c_str());
               });
  }

  // Cleared so that a failure that sets no errno is not reported with the text of an older error.
  errno = 0;
  int port = wanted_port;
  bool bound;
  if (wanted_port == 0) {
    port = server.bind_to_any_port(host);
    bound = port > 0;
  } else {
    bound = server.bind_to_port(host, wanted_port);
  }
  if (!bound) {
    const int err = errno;
    return norv::base::Fail(fmt::format("http: cannot listen on {}{}", addr,
                                        err ? fmt::format(": {}", std::strerror(err)) : ""));
  }
  // Shared ownership, because the listener thread stores to it when the loop ends, normally long
  // after Start has returned.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto listener = norv::base::StartThread([&server, ended] {
    server.listen_after_bind();
    ended->store(true);
  });
  if (!listener) return norv::base::Fail(listener.error());
  impl->listener = std::move(*listener);
  // stop() acts only on a running server: wait until the loop has begun.
  while (!server.is_running() && !ended->load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (ended->load()) {
    impl->listener.join();
    return norv::base::Fail(fmt::format("http: the server on {} stopped at once", addr));
  }

  // port is the one actually bound, so asking for port 0 shows the number the system chose.
  std::string shown = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                                          : fmt::format("{}:{}", host, port);
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl), std::move(shown)));
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl, std::string addr)
    : impl_(std::move(impl)), addr_(std::move(addr)) {}

HttpServer::~HttpServer() {
  // stop() makes listen_after_bind return. The join must follow before impl_ is destroyed: the
  // thread still uses server, and destroying a joinable std::thread terminates the process.
  impl_->server.stop();
  if (impl_->listener.joinable()) impl_->listener.join();
}

}  // namespace filedock::metrics
