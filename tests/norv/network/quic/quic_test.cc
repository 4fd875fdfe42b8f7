#include "norv/network/quic/quic.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "tests/norv/network/quic/quic_test_util.h"

namespace norv::network::quic {
namespace {

using namespace std::chrono_literals;
using testing::Connect;
using testing::DevClient;
using testing::Listen;
using testing::Pair;

std::uint8_t PatternByte(std::uint64_t i, std::uint8_t seed) {
  std::uint64_t x = i * 0x9e3779b97f4a7c15ull + seed;
  return static_cast<std::uint8_t>(x >> 56);
}

// Writes `total` pattern bytes in uneven pieces, then finishes the stream.
void WritePattern(Stream& stream, std::uint64_t total, std::uint8_t seed) {
  std::vector<std::uint8_t> buf(200 * 1000 + 7);
  std::uint64_t at = 0;
  while (at < total) {
    std::size_t n = std::min<std::uint64_t>(buf.size(), total - at);
    for (std::size_t i = 0; i < n; ++i) buf[i] = PatternByte(at + i, seed);
    auto r = stream.Write({buf.data(), n});
    ASSERT_FALSE(r.error.has_value()) << r.error->message();
    ASSERT_EQ(r.count, n);
    at += n;
  }
  ASSERT_TRUE(stream.Close().has_value());
}

// Reads to the end of the stream and checks every byte.
void ReadPattern(Stream& stream, std::uint64_t total, std::uint8_t seed) {
  std::vector<std::uint8_t> buf(100 * 1000);
  std::uint64_t at = 0;
  for (;;) {
    auto r = stream.Read(buf);
    for (std::size_t i = 0; i < r.count; ++i) {
      if (buf[i] != PatternByte(at + i, seed)) {
        FAIL() << "byte " << at + i << " differs";
      }
    }
    at += r.count;
    if (r.error) {
      ASSERT_TRUE(r.error->Is(base::ErrorKind::kEndOfStream)) << r.error->message();
      break;
    }
  }
  EXPECT_EQ(at, total);
}

TEST(QuicTest, HandshakeOverIpv4Ipv6AndHostNames) {
  struct Case {
    const char* listen;
    const char* dial_host;  // empty: the listener's address as it is
  } cases[] = {{"127.0.0.1:0", ""}, {"[::1]:0", ""}, {"127.0.0.1:0", "localhost"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    auto listener = Listen({}, {}, c.listen);
    ASSERT_NE(listener, nullptr);
    std::string addr = listener->Addr();
    if (*c.dial_host) addr = std::string(c.dial_host) + addr.substr(addr.rfind(':'));
    auto client = Dial(addr, DevClient(), {});
    ASSERT_TRUE(client.has_value()) << client.error().message();
    auto server = listener->Accept();
    ASSERT_TRUE(server.has_value());
    EXPECT_EQ((*client)->NegotiatedProtocol(), "norv");
    EXPECT_EQ((*server)->NegotiatedProtocol(), "norv");
    EXPECT_EQ((*client)->Version(), kVersion1);
    EXPECT_EQ((*client)->RemoteAddr(), listener->Addr());
    EXPECT_EQ((*client)->LocalAddr(), (*server)->RemoteAddr());
  }
}

TEST(QuicTest, FallsBackToDraft29WhenTheServerOnlySpeaksIt) {
  Config server_config;
  server_config.versions = {kVersionDraft29};
  auto listener = Listen(server_config);
  auto client = Dial(listener->Addr(), DevClient(), {});
  ASSERT_TRUE(client.has_value()) << client.error().message();
  EXPECT_EQ((*client)->Version(), kVersionDraft29);
}

TEST(QuicTest, TransfersSixtyFourMebibytesEachWay) {
  constexpr std::uint64_t kTotal = 64ull << 20;
  Pair p = Connect(Listen());
  ASSERT_NE(p.server_stream, nullptr);
  std::thread up([&] { WritePattern(*p.client_stream, kTotal, 1); });
  std::thread down([&] { WritePattern(*p.server_stream, kTotal, 2); });
  std::thread server_reader([&] { ReadPattern(*p.server_stream, kTotal, 1); });
  ReadPattern(*p.client_stream, kTotal, 2);
  server_reader.join();
  up.join();
  down.join();
}

// A reader that holds its credit gets what had arrived, then, for a read that
// has to wait, exactly the bytes that read lacks: the peer stays blocked.
TEST(QuicTest, HeldCreditLetsInOnlyWhatAReadLacks) {
  constexpr std::uint64_t kWindow = 64 << 10;
  constexpr std::size_t kRest = 1000;
  Config config;
  config.initial_stream_receive_window = kWindow;
  config.initial_connection_receive_window = kWindow;
  Pair p = Connect(Listen(), config);
  ASSERT_NE(p.server_stream, nullptr);
  std::vector<std::uint8_t> data(4 << 20, 'd');  // beyond the window and the send buffer
  std::atomic<bool> written = false;
  std::thread writer([&] {
    (void)p.server_stream->Write(data);
    written = true;
  });
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (p.client_stream->Buffered() < kWindow && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(p.client_stream->Buffered(), kWindow);
  p.client_stream->HoldCredit();

  std::vector<std::uint8_t> buf(kRest);
  std::uint64_t got = 0;
  while (got < kWindow) {  // what had arrived, in pieces that never wait
    auto r = p.client_stream->Read({buf.data(), std::min<std::uint64_t>(kRest, kWindow - got)});
    ASSERT_FALSE(r.error.has_value()) << r.error->message();
    got += r.count;
  }
  EXPECT_FALSE(p.client_stream->WaitReadable(200ms));
  // A read of kRest bytes that must wait for them; bounded, so a grant that
  // never goes out fails the test instead of hanging it.
  std::atomic<bool> rest_read = false;
  std::thread reader([&] {
    while (got < kWindow + kRest) {
      auto r = p.client_stream->Read({buf.data(), kWindow + kRest - got});
      if (r.error) return;
      got += r.count;
    }
    rest_read = true;
  });
  for (int i = 0; i < 500 && !rest_read; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(rest_read);
  if (!rest_read) (void)p.client->CloseWithError(0, "");
  reader.join();
  EXPECT_FALSE(p.client_stream->WaitReadable(300ms));
  EXPECT_EQ(p.client_stream->Buffered(), 0u);
  EXPECT_EQ(p.server_stream->Acknowledged(), kWindow + kRest);
  EXPECT_FALSE(written);
  (void)p.client->CloseWithError(0, "");
  writer.join();
}

TEST(QuicTest, ConcurrentWritesNeverInterleave) {
  constexpr int kWriters = 4;
  constexpr int kRecords = 40;
  Pair p = Connect(Listen());
  ASSERT_NE(p.server_stream, nullptr);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int r = 0; r < kRecords; ++r) {
        // A record: 4-byte length, then that many copies of the writer's id.
        std::uint32_t len = 1000 + static_cast<std::uint32_t>((w * 7919 + r * 104729) % 300000);
        std::vector<std::uint8_t> rec(4 + len, static_cast<std::uint8_t>('A' + w));
        std::memcpy(rec.data(), &len, 4);
        auto res = p.client_stream->Write(rec);
        ASSERT_FALSE(res.error.has_value());
        ASSERT_EQ(res.count, rec.size());
      }
    });
  }
  auto read_exact = [&](std::uint8_t* out, std::size_t n) {
    while (n > 0) {
      auto r = p.server_stream->Read({out, n});
      if (r.count == 0) return false;
      out += r.count;
      n -= r.count;
    }
    return true;
  };
  int counts[kWriters] = {};
  for (int i = 0; i < kWriters * kRecords; ++i) {
    std::uint32_t len;
    ASSERT_TRUE(read_exact(reinterpret_cast<std::uint8_t*>(&len), 4));
    ASSERT_LE(len, 301000u);
    std::vector<std::uint8_t> body(len);
    ASSERT_TRUE(read_exact(body.data(), len));
    int w = body[0] - 'A';
    ASSERT_TRUE(w >= 0 && w < kWriters);
    for (std::uint8_t b : body) ASSERT_EQ(b, body[0]) << "record " << i << " interleaved";
    ++counts[w];
  }
  for (auto& t : writers) t.join();
  for (int c : counts) EXPECT_EQ(c, kRecords);
}

TEST(QuicTest, CloseCodeAndReasonReachTheOtherSide) {
  struct Case {
    bool client_closes;
    std::uint64_t code;
    std::string reason;
  } cases[] = {
      {true, 0xCC, "Illegal client"},
      {true, 0x00, "client-ask-to-close-this-connection"},
      {false, 0xCF, "go away"},
      {false, 0xC0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Pair p = Connect(Listen());
    ASSERT_NE(p.server_stream, nullptr);
    auto& closer = c.client_closes ? p.client : p.server;
    auto& closer_stream = c.client_closes ? p.client_stream : p.server_stream;
    auto& peer_stream = c.client_closes ? p.server_stream : p.client_stream;
    // Bytes written just before the close, more than a window's worth, still
    // reach the peer before the close does.
    constexpr std::size_t kLast = 3 << 20;
    std::thread closing([&] {
      std::vector<std::uint8_t> last(kLast);
      for (std::size_t i = 0; i < kLast; ++i) last[i] = PatternByte(i, 7);
      EXPECT_FALSE(closer_stream->Write(last).error.has_value());
      EXPECT_TRUE(closer->CloseWithError(c.code, c.reason).has_value());
    });
    std::vector<std::uint8_t> buf(64 * 1024);
    std::size_t got = 0;
    base::ReadResult r;
    while (got < kLast) {
      r = peer_stream->Read(buf);
      ASSERT_FALSE(r.error.has_value()) << r.error->message() << " after " << got;
      for (std::size_t i = 0; i < r.count; ++i) ASSERT_EQ(buf[i], PatternByte(got + i, 7));
      got += r.count;
    }
    closing.join();
    r = peer_stream->Read(buf);
    ASSERT_TRUE(r.error.has_value());
    EXPECT_TRUE(CloseCodeOf(*r.error).has_value()) << r.error->message();
    EXPECT_EQ(CloseCodeOf(*r.error), c.code);
    EXPECT_NE(r.error->message().find("remote"), std::string::npos);
    EXPECT_NE(r.error->message().find(c.reason), std::string::npos);

    // The closing side reads its own code, and writes fail the same way.
    r = closer_stream->Read(buf);
    ASSERT_TRUE(r.error.has_value());
    EXPECT_TRUE(CloseCodeOf(*r.error).has_value());
    EXPECT_EQ(CloseCodeOf(*r.error), c.code);
    auto w = closer_stream->Write(base::AsBytes("more"));
    ASSERT_TRUE(w.error.has_value());
    EXPECT_EQ(CloseCodeOf(*w.error), c.code);
  }
}

// A client that writes and closes at once may be gone before the server's
// application takes the stream: the bytes it acknowledged are still handed
// over, then the close.
TEST(QuicTest, StreamAcceptedAfterThePeersCloseStillDeliversItsBytes) {
  auto listener = Listen();
  auto client = Dial(listener->Addr(), DevClient(), {});
  ASSERT_TRUE(client.has_value()) << client.error().message();
  auto stream = (*client)->OpenStream();
  ASSERT_TRUE(stream.has_value());
  ASSERT_FALSE((*stream)->Write(base::AsBytes("last words")).error.has_value());
  ASSERT_TRUE((*client)->CloseWithError(0x00, "bye").has_value());
  EXPECT_EQ((*stream)->Unacknowledged(), 0u);

  auto server = listener->Accept();
  ASSERT_TRUE(server.has_value());
  base::Error end = (*server)->Wait();  // the close has arrived
  EXPECT_TRUE(CloseCodeOf(end).has_value()) << end.message();
  auto accepted = (*server)->AcceptStream();
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message();
  std::string got;
  std::uint8_t buf[64];
  base::ReadResult r;
  for (;;) {
    r = (*accepted)->Read(buf);
    got.append(reinterpret_cast<const char*>(buf), r.count);
    if (r.error) break;
  }
  EXPECT_EQ(got, "last words");
  EXPECT_TRUE(CloseCodeOf(*r.error).has_value()) << r.error->message();
  EXPECT_EQ(CloseCodeOf(*r.error), 0x00u);
}

TEST(QuicTest, IdleTimeoutIsReportedAsSuch) {
  struct Case {
    const char* name;
    std::chrono::milliseconds keep_alive;
    bool server_silent;  // unanswered keep-alives do not hold a connection
  } cases[] = {{"no traffic, no keep-alive", 0ms, false},
               {"silent server, keep-alives", 100ms, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.max_idle_timeout = 300ms;
    config.keep_alive_period = c.keep_alive;
    Pair p = Connect(Listen(), config);
    ASSERT_NE(p.server, nullptr);
    if (c.server_silent) p.server->GoSilent();
    std::uint8_t buf[16];
    auto r = p.client_stream->Read(buf);
    ASSERT_TRUE(r.error.has_value());
    EXPECT_TRUE(IsIdleTimeout(*r.error)) << r.error->message();
    auto w = p.client_stream->Write(base::AsBytes("x"));
    ASSERT_TRUE(w.error.has_value());
    EXPECT_TRUE(IsIdleTimeout(*w.error));
  }
}

TEST(QuicTest, KeepAlivesHoldAnIdleConnection) {
  Config config;
  config.max_idle_timeout = 400ms;
  config.keep_alive_period = 100ms;
  Pair p = Connect(Listen(), config);
  ASSERT_NE(p.server_stream, nullptr);
  std::this_thread::sleep_for(1200ms);  // three idle timeouts without traffic
  ASSERT_FALSE(p.client_stream->Write(base::AsBytes("x")).error.has_value());
  std::uint8_t b = 0;
  auto r = p.server_stream->Read({&b, 1});
  ASSERT_FALSE(r.error.has_value()) << r.error->message();
  EXPECT_EQ(b, 'x');
}

// Packets in flight that the peer never acknowledges end a connection after
// the unacknowledged timeout, long before the idle timeout; a live peer that
// merely does not read keeps it.
TEST(QuicTest, UnacknowledgedPacketsEndTheConnection) {
  struct Case {
    const char* name;
    bool server_silent;  // stops answering anything after the handshake
    bool client_writes;  // else only keep-alive PINGs are in flight
  } cases[] = {{"silent server, data written", true, true},
               {"silent server, keep-alives only", true, false},
               {"live server that reads nothing for a while", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.unacknowledged_timeout = 300ms;
    config.max_idle_timeout = 5s;
    config.keep_alive_period = 100ms;
    Pair p = Connect(Listen(), config);
    ASSERT_NE(p.server_stream, nullptr);
    if (c.server_silent) p.server->GoSilent();
    std::vector<std::uint8_t> data(4 << 20, 'd');  // twice the receive window
    std::thread writer([&] {
      if (!c.client_writes) return;
      auto w = p.client_stream->Write(data);
      EXPECT_EQ(w.error.has_value(), c.server_silent);
    });
    if (c.server_silent) {
      std::uint8_t buf[16];
      auto r = p.client_stream->Read(buf);
      ASSERT_TRUE(r.error.has_value());
      EXPECT_TRUE(IsIdleTimeout(*r.error)) << r.error->message();
      EXPECT_NE(r.error->message().find("no acknowledgement"), std::string::npos)
          << r.error->message();
    } else {
      std::this_thread::sleep_for(1s);  // the client's writes wait on the window
      std::vector<std::uint8_t> buf(64 * 1024);
      std::uint64_t got = 0;
      while (got < data.size()) {
        auto r = p.server_stream->Read(buf);
        ASSERT_FALSE(r.error.has_value()) << r.error->message();
        got += r.count;
      }
    }
    writer.join();
  }
}

// A listener restarted on the same address resets the connections of its
// earlier run at their next packet, when it has the same stateless-reset key;
// with another key the reset is not recognised, and the client is left to
// its unacknowledged timeout.
TEST(QuicTest, RestartedListenerResetsTheConnectionsOfItsEarlierRun) {
  struct Case {
    const char* name;
    std::uint8_t restart_key;
    bool (*ended_by)(const base::Error&);
    const char* message;
  } cases[] = {{"same key", 1, IsConnectionClosed, "stateless reset"},
               {"another key", 2, IsIdleTimeout, "no acknowledgement"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config server;
    server.stateless_reset_key.assign(32, 1);
    Config client;
    client.unacknowledged_timeout = 500ms;
    client.max_idle_timeout = 5s;
    Pair p = Connect(Listen(server), client);
    ASSERT_NE(p.server_stream, nullptr);
    const std::string addr = p.listener->Addr();
    p.listener.reset();  // gone without a word, like a killed process
    server.stateless_reset_key.assign(32, c.restart_key);
    auto again = Listen(server, {}, addr);
    ASSERT_NE(again, nullptr);
    ASSERT_FALSE(p.client_stream->Write(base::AsBytes("after the restart")).error.has_value());
    std::uint8_t buf[16];
    auto r = p.client_stream->Read(buf);
    ASSERT_TRUE(r.error.has_value());
    EXPECT_TRUE(c.ended_by(*r.error)) << r.error->message();
    EXPECT_TRUE(r.error->Is(base::ErrorKind::kClosed));
    EXPECT_NE(r.error->message().find(c.message), std::string::npos) << r.error->message();
  }
}

// A short-header packet of a connection the listener does not know is
// answered with a stateless reset laid out as RFC 9000 section 10.3 says: a
// short header (form bit 0, fixed bit 1), unpredictable bytes, then the
// 16-byte token of the packet's connection id, shorter than the packet it
// answers and at least 21 bytes long.
TEST(QuicTest, StatelessResetFollowsTheRfcLayout) {
  Config config;
  config.stateless_reset_key.assign(32, 7);
  auto listener = Listen(config);
  ASSERT_NE(listener, nullptr);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<std::uint16_t>(
      std::stoi(listener->Addr().substr(listener->Addr().rfind(':') + 1))));
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
  timeval wait{0, 300 * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));

  struct Case {
    std::size_t sent;
    std::size_t answer;  // 0: no answer
  } cases[] = {{1200, 43}, {60, 43}, {30, 29}, {22, 21}, {21, 0}, {10, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    std::vector<std::uint8_t> packet(c.sent, 0x5a);
    packet[0] = 0x43;  // short header, fixed bit
    ngtcp2_cid cid;
    ngtcp2_cid_init(&cid, packet.data() + 1, std::min<std::size_t>(16, c.sent - 1));
    ASSERT_EQ(send(fd, packet.data(), packet.size(), 0), static_cast<ssize_t>(packet.size()));
    std::uint8_t reply[1500];
    ssize_t n = recv(fd, reply, sizeof(reply), 0);
    if (c.answer == 0) {
      EXPECT_LT(n, 0);
      continue;
    }
    ASSERT_EQ(n, static_cast<ssize_t>(c.answer));
    EXPECT_EQ(reply[0] & 0xc0, 0x40);
    std::uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
    ASSERT_EQ(ngtcp2_crypto_generate_stateless_reset_token(token, config.stateless_reset_key.data(),
                                                           config.stateless_reset_key.size(), &cid),
              0);
    EXPECT_EQ(std::memcmp(reply + n - sizeof(token), token, sizeof(token)), 0);
  }
  close(fd);
}

TEST(QuicTest, UseAfterShutdownIsAClosedConnection) {
  Pair p = Connect(Listen());
  ASSERT_NE(p.server_stream, nullptr);
  // A read blocked at the time of the shutdown ends with the same error.
  std::thread reader([&] {
    std::uint8_t buf[16];
    auto r = p.client_stream->Read(buf);
    EXPECT_TRUE(r.error && IsConnectionClosed(*r.error));
  });
  std::this_thread::sleep_for(50ms);  // let the reader block
  p.client->Shutdown();
  reader.join();
  std::uint8_t buf[16];
  auto r = p.client_stream->Read(buf);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_TRUE(IsConnectionClosed(*r.error));
  EXPECT_EQ(r.error->message(), "use of closed network connection");
  auto w = p.client_stream->Write(base::AsBytes("x"));
  EXPECT_TRUE(w.error && IsConnectionClosed(*w.error));

  // The same on the server side once its listener is closed.
  p.listener->Close();
  r = p.server_stream->Read(buf);
  EXPECT_TRUE(r.error && IsConnectionClosed(*r.error));
  EXPECT_FALSE(p.listener->Accept().has_value());
}

// A UDP port that never answers: bound, but nobody reads it.
class SilentPort {
 public:
  SilentPort() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentPort() { close(fd_); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_;
};

TEST(QuicTest, DialToADeadPortFailsAfterTheHandshakeTimeout) {
  std::string closed_port;
  {
    SilentPort gone;
    closed_port = gone.Addr();  // nobody listens once it is closed: ICMP errors
  }
  SilentPort silent;
  for (const std::string& addr : {silent.Addr(), closed_port}) {
    SCOPED_TRACE(addr);
    Config config;
    config.handshake_idle_timeout = 300ms;
    auto start = std::chrono::steady_clock::now();
    auto conn = Dial(addr, DevClient(), config);
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(conn.has_value());
    EXPECT_TRUE(conn.error().Is(base::ErrorKind::kOther));
    EXPECT_NE(conn.error().message().find("handshake"), std::string::npos);
    EXPECT_GE(elapsed, 250ms);
  }
}

TEST(QuicTest, DialIsCancelledByItsStopToken) {
  SilentPort silent;
  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  auto conn = Dial(silent.Addr(), DevClient(), {}, stop.get_token());
  canceller.join();
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(conn.error().Is(base::ErrorKind::kCanceled));
}

TEST(QuicTest, BadAddressesFailCleanly) {
  for (const char* addr : {"127.0.0.1", "no-such-host.invalid:1", "::1:5"}) {
    auto conn = Dial(addr, DevClient(), {});
    EXPECT_FALSE(conn.has_value()) << addr;
  }
}

}  // namespace
}  // namespace norv::network::quic
