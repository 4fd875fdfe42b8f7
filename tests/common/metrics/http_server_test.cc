#include "common/metrics/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace common::metrics {
namespace {

using namespace std::chrono_literals;

TEST(ParseHostPortTest, TakesHostAndPortOnly) {
  const struct {
    const char* addr;
    const char* host;  // null: refused
    int port;
  } cases[] = {
      {"127.0.0.1:9464", "127.0.0.1", 9464},
      {"localhost:0", "localhost", 0},
      {"[::1]:80", "::1", 80},
      {"0.0.0.0:65535", "0.0.0.0", 65535},
      {"127.0.0.1", nullptr, 0},
      {"127.0.0.1:", nullptr, 0},
      {":9464", nullptr, 0},
      {"127.0.0.1:65536", nullptr, 0},
      {"127.0.0.1:-1", nullptr, 0},
      {"127.0.0.1:94x", nullptr, 0},
      {"::1:80", nullptr, 0},
      {"[::1]80", nullptr, 0},
      {"[::1:80", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto parsed = ParseHostPort(c.addr);
    if (c.host == nullptr) {
      ASSERT_FALSE(parsed);
      EXPECT_NE(parsed.error().message().find(c.addr), std::string::npos)
          << parsed.error().message();
    } else {
      ASSERT_TRUE(parsed) << parsed.error().message();
      EXPECT_EQ(parsed->first, c.host);
      EXPECT_EQ(parsed->second, c.port);
    }
  }
}

class HttpServerTest : public ::testing::Test {
 protected:
  void Start(HttpLimits limits = {}) {
    HttpRoutes routes;
    routes.emplace_back("/ping", [] { return HttpResponse{200, "text/plain", "pong\n"}; });
    routes.emplace_back("/down", [this] {
      ++down_calls_;
      return HttpResponse{503, "application/json", R"({"ready":false})"};
    });
    auto server = HttpServer::Start("127.0.0.1:0", std::move(routes), limits);
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    const std::string& addr = server_->Addr();
    port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
  }

  httplib::Client Client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(2);
    c.set_read_timeout(5);
    return c;
  }

  // Connects `fd` to the server; 0 or -1 as connect().
  int Connect(int fd) const {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port_));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }

  // A TCP connection to the server that sends `bytes` and then nothing.
  int Stall(const std::string& bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(Connect(fd), 0);
    EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
    return fd;
  }

  // Sends `bytes` on a connection of its own and returns all that comes
  // back until the server closes it.
  std::string Exchange(const std::string& bytes) {
    const int fd = Stall(bytes);
    std::string got;
    pollfd p{fd, POLLIN, 0};
    char buf[4096];
    ssize_t n = 1;
    while (n > 0 && ::poll(&p, 1, 5000) == 1) {
      n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return got;
  }

  // Whether the server has closed `fd` (waiting up to `wait_ms` for it).
  static bool ClosedByServer(int fd, int wait_ms = 0) {
    pollfd p{fd, POLLIN, 0};
    char buf[512];
    for (;;) {
      if (::poll(&p, 1, wait_ms) != 1) return false;
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return n == 0 || errno == ECONNRESET;
    }
  }

  // A probe as an orchestrator sends it: a connection of its own, a short
  // timeout.
  bool Probe() {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(1);
    c.set_read_timeout(1);
    auto res = c.Get("/ping");
    return res && res->status == 200 && res->body == "pong\n";
  }

  std::atomic<int> down_calls_{0};
  std::unique_ptr<HttpServer> server_;
  int port_ = 0;
};

TEST_F(HttpServerTest, AnswersItsRoutesAndRefusesTheRest) {
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(server_->Addr().rfind("127.0.0.1:", 0), 0u) << server_->Addr();
  EXPECT_NE(port_, 0);
  httplib::Client c = Client();
  const struct {
    const char* path;
    int status;
    const char* type;
    const char* body;
  } cases[] = {
      {"/ping", 200, "text/plain", "pong\n"},
      {"/down", 503, "application/json", R"({"ready":false})"},
      {"/ping/more", 404, nullptr, nullptr},
      {"/", 404, nullptr, nullptr},
  };
  for (const auto& c2 : cases) {
    SCOPED_TRACE(c2.path);
    auto res = c.Get(c2.path);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c2.status);
    if (c2.type) EXPECT_EQ(res->get_header_value("Content-Type"), c2.type);
    if (c2.body) EXPECT_EQ(res->body, c2.body);
  }
  auto head = c.Head("/ping");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
}

TEST_F(HttpServerTest, RefusesABodyAboveTheLimitWithoutCallingTheHandler) {
  HttpLimits limits;
  limits.max_payload = 1024;
  ASSERT_NO_FATAL_FAILURE(Start(limits));
  httplib::Client c = Client();
  auto res = c.Post("/down", std::string(64 * 1024, 'x'), "text/plain");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(down_calls_.load(), 0);
  // The server still serves.
  auto ping = Client().Get("/ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200);
}

// Clients that send half a request and then nothing are let go at the
// request timeout; the others are served meanwhile.
TEST_F(HttpServerTest, StalledClientsNeitherBlockOthersNorStayForEver) {
  HttpLimits limits;
  limits.request_timeout = 500ms;
  ASSERT_NO_FATAL_FAILURE(Start(limits));
  const int stalled[] = {Stall("GET /ping HTTP/1.1\r\nHost: x\r\n"), Stall("GE")};
  std::this_thread::sleep_for(100ms);  // both are on a thread by now

  auto res = Client().Get("/ping");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);

  for (int fd : stalled) {
    // Let go: the server closes the connection (perhaps after a 400).
    pollfd p{fd, POLLIN, 0};
    char buf[512];
    ssize_t n = 1;
    while (n > 0 && ::poll(&p, 1, 5000) == 1) n = ::recv(fd, buf, sizeof buf, 0);
    EXPECT_EQ(n, 0) << "the stalled connection was not closed";
    ::close(fd);
  }
}

// Clients that send one header line at a time, each well within any
// per-read timeout, hold no one up and are closed when their request has
// not arrived whole within the request timeout.
TEST_F(HttpServerTest, DrippingClientsDoNotDelayProbesAndEndAtTheRequestTimeout) {
  HttpLimits limits;
  limits.request_timeout = 600ms;
  ASSERT_NO_FATAL_FAILURE(Start(limits));
  std::vector<int> drippers;
  for (int i = 0; i < 4; ++i) drippers.push_back(Stall("GET /ping HTTP/1.1\r\n"));
  std::atomic<bool> done{false};
  std::vector<bool> closed(drippers.size(), false);
  std::thread drip([&] {
    const auto give_up = std::chrono::steady_clock::now() + 4s;
    while (!done && std::chrono::steady_clock::now() < give_up) {
      for (std::size_t i = 0; i < drippers.size(); ++i) {
        if (closed[i]) continue;
        closed[i] = ClosedByServer(drippers[i]) ||
                    ::send(drippers[i], "X-Drip: 1\r\n", 11, MSG_NOSIGNAL) < 0;
      }
      if (std::find(closed.begin(), closed.end(), false) == closed.end()) return;
      std::this_thread::sleep_for(100ms);
    }
  });

  int answered = 0;
  for (int i = 0; i < 5; ++i) answered += Probe();
  EXPECT_EQ(answered, 5);
  drip.join();
  for (std::size_t i = 0; i < drippers.size(); ++i) {
    EXPECT_TRUE(closed[i]) << "dripping client " << i << " was never closed";
    ::close(drippers[i]);
  }
}

// Connections that never send a byte do not stop a probe, up to a
// thousand of them; beyond max_connections the ones waiting longest are
// closed to make room.
TEST_F(HttpServerTest, ManyIdleConnectionsDoNotBlockAProbe) {
  const struct {
    std::size_t max_connections;
    int idle;
  } cases[] = {{HttpLimits{}.max_connections, 1000}, {64, 300}};
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  const rlimit before = files;
  files.rlim_cur = files.rlim_max;
  if (files.rlim_cur < 2 * 1000 + 100 || ::setrlimit(RLIMIT_NOFILE, &files) != 0) {
    GTEST_SKIP() << "needs 2100 descriptors, may have " << files.rlim_max;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.idle << " idle, max_connections " << c.max_connections);
    HttpLimits limits;
    limits.max_connections = c.max_connections;
    limits.request_timeout = 10s;  // none ends idle while the others are opened
    ASSERT_NO_FATAL_FAILURE(Start(limits));
    std::vector<int> idle;
    for (int i = 0; i < c.idle; ++i) idle.push_back(Stall(""));

    int answered = 0;
    for (int i = 0; i < 8; ++i) answered += Probe();
    EXPECT_EQ(answered, 8);
    const auto closed =
        std::count_if(idle.begin(), idle.end(), [](int fd) { return ClosedByServer(fd); });
    const auto over = std::max<std::ptrdiff_t>(
        0, static_cast<std::ptrdiff_t>(c.idle) - static_cast<std::ptrdiff_t>(c.max_connections));
    EXPECT_GE(closed, over);
    EXPECT_LE(closed, over + 8);  // the probes may have taken a place each
    EXPECT_FALSE(ClosedByServer(idle.back())) << "the newest idle connection was closed";
    for (int fd : idle) ::close(fd);
    server_.reset();
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}

// When the process is out of descriptors, a connection waiting in the
// backlog is taken all the same: the connection that has waited longest
// for a request is closed to free one.
TEST_F(HttpServerTest, OutOfDescriptorsTheLongestWaitingMakesRoom) {
  HttpLimits limits;
  limits.request_timeout = 10s;  // none ends on its own during the test
  ASSERT_NO_FATAL_FAILURE(Start(limits));
  // The probe's socket is made while descriptors remain.
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(probe, 0);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  low.rlim_cur = static_cast<rlim_t>(probe) + 40;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{before};
  // Keep-alive connections, each answered once and then idle, until this
  // process (client and server both) has no descriptor left.
  const std::string request = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<int> idle;
  for (int fd; (fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) >= 0;) {
    idle.push_back(fd);
    ASSERT_EQ(Connect(fd), 0);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    pollfd p{fd, POLLIN, 0};
    char buf[512];
    ASSERT_EQ(::poll(&p, 1, 3000), 1) << "connection " << idle.size() << " not answered";
    ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
  }
  EXPECT_EQ(errno, EMFILE);

  ASSERT_EQ(Connect(probe), 0);
  ASSERT_EQ(::send(probe, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::string got;
  pollfd p{probe, POLLIN, 0};
  char buf[512];
  while (got.size() < 12 && ::poll(&p, 1, 3000) == 1) {
    const ssize_t n = ::recv(probe, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 200") << got;
  EXPECT_TRUE(ClosedByServer(idle.front())) << "the longest waiting was not the one closed";
  ::close(probe);
  for (int fd : idle) ::close(fd);
}

// Requests sent back to back on one connection, before any answer, are
// each answered, in order, and a HEAD response's lack of a body does not
// shift the ones after it.
TEST_F(HttpServerTest, AnswersPipelinedRequestsInOrder) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string got = Exchange(
      "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"
      "HEAD /ping HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /down HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::vector<std::string> statuses;
  for (auto at = got.find("HTTP/1.1 "); at != std::string::npos;
       at = got.find("HTTP/1.1 ", at + 1)) {
    statuses.push_back(got.substr(at + 9, 3));
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"200", "200", "503"})) << got;
  EXPECT_TRUE(got.ends_with(R"({"ready":false})")) << got;
  EXPECT_EQ(got.find("pong\n"), got.rfind("pong\n")) << "HEAD sent a body: " << got;
  EXPECT_EQ(down_calls_.load(), 1);
}

// Requests the server does not serve get an answer that says why, and the
// handler is not called.
TEST_F(HttpServerTest, RefusesWhatItDoesNotServe) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const struct {
    std::string request;
    const char* status;
  } cases[] = {
      {"POST /down HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 2\r\n\r\nhi", "405"},
      {"GET /ping HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(16 * 1024, 'x') + "\r\n\r\n",
       "431"},
      {"NONSENSE\r\n\r\n", "400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string got = Exchange(c.request);
    EXPECT_EQ(got.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << got;
  }
  EXPECT_EQ(down_calls_.load(), 0);
}

TEST(HttpServerStartTest, FailsOnAnAddressInUseOrNotLocalNamingIt) {
  auto first = HttpServer::Start("127.0.0.1:0", {});
  ASSERT_TRUE(first) << first.error().message();
  const std::string taken = (*first)->Addr();
  const struct {
    std::string addr;
    const char* says;
  } cases[] = {
      {taken, "Address already in use"},
      {"192.0.2.1:9464", "192.0.2.1:9464"},  // TEST-NET-1: never local
      {"127.0.0.1", "host:port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto second = HttpServer::Start(c.addr, {});
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().message().find(c.addr), std::string::npos) << second.error().message();
    EXPECT_NE(second.error().message().find(c.says), std::string::npos) << second.error().message();
  }
}

}  // namespace
}  // namespace common::metrics
