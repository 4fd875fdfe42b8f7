/*
 * Checks the parsing of listen addresses and then a running HTTP server over real loopback
 * sockets. The fixture starts a server on a port picked by the system, reads that port back from
 * the server's address and points its clients there. Its tests cover routing, the body limit and
 * clients that stall in mid-request; a last test covers addresses that cannot be listened on.
 */
#include "filedock/metrics/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>

namespace filedock::metrics {
namespace {

using namespace std::chrono_literals;

// The accepted rows show the rules: a host is required, the port lies in 0 to 65535, and an IPv6
// host needs brackets, which are stripped, so "[::1]:80" gives "::1" and 80. Without brackets
// "::1:80" is refused.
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
      // The message must quote the refused address in full, so that a wrong setting can be
      // recognised from the error alone.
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
  // An ASSERT in here returns from this helper only, so callers wrap it in ASSERT_NO_FATAL_FAILURE
  // to stop before they use a null server.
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

  // A TCP connection to the server that sends `bytes` and then nothing.
  int Stall(const std::string& bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port_));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
    return fd;
  }

  // Atomic because the handler adds to it on a server thread. It is declared before server_, so
  // the server is destroyed first and no handler outlives the counter it reaches through this.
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
  // A null type or body in a row means that it is not checked; for the 404 rows only the status
  // counts.
  for (const auto& c2 : cases) {
    SCOPED_TRACE(c2.path);
    auto res = c.Get(c2.path);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c2.status);
    if (c2.type) EXPECT_EQ(res->get_header_value("Content-Type"), c2.type);
    if (c2.body) EXPECT_EQ(res->body, c2.body);
  }
  // HEAD is answered by the same route as GET, with the status but no body.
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
  // 65536 bytes against a limit of 1024. The route is "/down" because its handler counts its
  // calls, which lets the test prove that it never ran.
  auto res = c.Post("/down", std::string(64 * 1024, 'x'), "text/plain");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(down_calls_.load(), 0);
  // The server still serves.
  auto ping = Client().Get("/ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200);
}

// Clients that send half a request and then nothing hold a thread each
// until the read timeout, and are then let go; the others are served
// meanwhile.
TEST_F(HttpServerTest, StalledClientsNeitherBlockOthersNorStayForEver) {
  HttpLimits limits;
  // Two stalled clients take two of the three threads, which leaves one for the ping. With two
  // threads the ping would have to wait for the read timeout.
  limits.threads = 3;
  limits.read_timeout = 500ms;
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
    // Starts at 1 to enter the loop, which reads until recv gives 0, the orderly close. If nothing
    // arrives for five seconds, ten times the read timeout, n stays positive and the check fails.
    ssize_t n = 1;
    while (n > 0 && ::poll(&p, 1, 5000) == 1) n = ::recv(fd, buf, sizeof buf, 0);
    EXPECT_EQ(n, 0) << "the stalled connection was not closed";
    ::close(fd);
  }
}

TEST(HttpServerStartTest, FailsOnAnAddressInUseOrNotLocalNamingIt) {
  // Stays alive to the end of the test, so that its port is still taken when the first case tries
  // to listen on it.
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
}  // namespace filedock::metrics
