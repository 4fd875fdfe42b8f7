// The node roles against the development message-queue server.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "norv/network/constant.h"
#include "norv/network/tls/tls.h"
#include "norv/norv_node/access_point.h"
#include "norv/norv_node/stream_function.h"
#include "tests/norv/network/support/client_support.h"
#include "tests/norv/network/tls/test_pki.h"
#include "tests/tools/norv_mq/harness.h"

namespace norv::norv_node {
namespace {

using namespace std::chrono_literals;
using network::testing::Eventually;
using network::testing::RecordingLogger;
namespace mq = filedock::tools::norv_mq;

// Port 0 lets the system pick a free port, so a test has to take the address from Addr(). A failed
// start is recorded with EXPECT, which doesn't end the test, and null comes back; each caller
// therefore asserts on the pointer before using it.
std::unique_ptr<mq::Harness> StartServer(std::string credential = "") {
  mq::Options options;
  options.addr = "127.0.0.1:0";
  options.credential = std::move(credential);
  auto server = mq::Harness::Start(options);
  EXPECT_TRUE(server.has_value()) << server.error().message();
  return server ? std::move(*server) : nullptr;
}

TEST(NorvMqTest, SourceToStreamFunctionAndBackFlowToTheSource) {
  auto server = StartServer();
  ASSERT_NE(server, nullptr);
  // Both clients record into this one logger, which is why the last check expects a goaway count
  // of 2, one for each.
  auto log = std::make_shared<RecordingLogger>(network::log::kInfoLevel);

  // The observed tag has to equal the one the source sets below, 0x10, for its frames to reach
  // this handler.
  auto sfn = NewStreamFunction(
      "upper", {WithMqAddr(server->Addr()), WithLogger(log), WithObserveDataTags({0x10})});
  // The answer goes out under 0x11, not the observed 0x10, so the check on the returned pair can
  // tell an answer from the source's own frame. The input is copied first because the upper-casing
  // is done in place, byte by byte.
  ASSERT_TRUE(sfn->SetHandler([](base::SharedBytes in) -> Answer {
    std::vector<std::uint8_t> out(in.begin(), in.end());
    for (auto& c : out) c = static_cast<std::uint8_t>(std::toupper(c));
    return {0x11, out};
  }));
  ASSERT_TRUE(sfn->Connect());

  auto ap = NewAccessPoint("source", {WithMqAddr(server->Addr()), WithLogger(log)});
  std::mutex mu;
  std::vector<std::pair<std::uint8_t, std::string>> back;
  // The lock is shared with the polling predicate below, since answers arrive while the test
  // thread is waiting.
  ap->SetReceiveHandler([&](std::uint8_t tag, base::SharedBytes data) {
    std::lock_guard lock(mu);
    back.emplace_back(tag, std::string(data.AsText()));
  });
  ASSERT_TRUE(ap->SetDataTag(0x10));
  ASSERT_TRUE(ap->Connect());
  ASSERT_TRUE(server->WaitForPeers(2, 5000ms));
  // Both handshakes are answered before the source writes.
  ASSERT_TRUE(Eventually([&] {
    // A zero timeout makes this a single look at the peers, and Eventually supplies the waiting. A
    // peer can be listed before its handshake is accepted, so the flag is checked separately from
    // the count.
    auto peers = server->WaitForPeers(2, 0ms);
    return peers && (*peers)[0].accepted && (*peers)[1].accepted;
  }));

  const std::string text = "hello";
  ASSERT_TRUE(ap->Write(base::AsBytes(text)).second);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    return back.size() == 1;
  }));
  EXPECT_EQ(back[0], (std::pair<std::uint8_t, std::string>{0x11, "HELLO"}));

  // Shutting the server down sends each client away.
  server->Shutdown("bye");
  EXPECT_TRUE(Eventually([&] { return log->Count("server goaway the connection") == 2; }));
}

// A source keeps writing to a stream function whose handler is slow; Stop
// drains it: each answer it reports as sent reaches the source's back-flow
// handler, and no frame its transport took in is dropped, read or not when
// Stop began.
TEST(NorvMqTest, StoppedStreamFunctionAnswersEverythingItReadToTheSource) {
  auto server = StartServer();
  ASSERT_NE(server, nullptr);
  auto log = std::make_shared<RecordingLogger>(network::log::kWarnLevel);
  // Two workers at 5 ms a call need about 400 × 5 / 2 = 1000 ms for all the frames, far longer
  // than writing them takes. That gap is what leaves work pending when Stop begins, and it still
  // fits well inside the 10 s deadline.
  auto sfn = NewStreamFunction("slow", {WithMqAddr(server->Addr()), WithLogger(log),
                                        WithObserveDataTags({0x10}), [](Options& o) {
                                          o.HandlerWorkers = 2;
                                          o.HandlerQueueLimit = 8;
                                        }});
  std::atomic<std::size_t> calls = 0;
  ASSERT_TRUE(sfn->SetHandler([&](base::SharedBytes in) -> Answer {
    std::this_thread::sleep_for(5ms);
    // Counting after the sleep means a call is included only once its work is done, so comparing
    // calls with received shows that Stop waited for running handlers.
    ++calls;
    return {0x11, in.ToVector()};
  }));
  ASSERT_TRUE(sfn->Connect());
  auto ap = NewAccessPoint("source", {WithMqAddr(server->Addr()), WithLogger(log)});
  std::atomic<std::size_t> back = 0;
  ap->SetReceiveHandler([&](std::uint8_t, base::SharedBytes) { ++back; });
  ASSERT_TRUE(ap->SetDataTag(0x10));
  ASSERT_TRUE(ap->Connect());
  ASSERT_TRUE(Eventually([&] {
    auto peers = server->WaitForPeers(2, 0ms);
    return peers && (*peers)[0].accepted && (*peers)[1].accepted;
  }));

  constexpr std::size_t kFrames = 400;
  for (std::size_t i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(ap->Write(base::AsBytes(std::to_string(i))).second);
  }
  ASSERT_TRUE(Eventually([&] { return calls >= 4; }));  // a backlog has built up
  const StopResult got = sfn->Stop(std::chrono::steady_clock::now() + 10s);
  EXPECT_EQ(got.dropped, 0u);
  EXPECT_EQ(got.answers_failed, 0u);
  EXPECT_TRUE(got.delivered);
  // These counts must match exactly, while received is only bounded by kFrames below: frames that
  // had not reached the stream function by the time it stopped are not part of its promise.
  EXPECT_EQ(got.answers_sent, got.received);
  EXPECT_EQ(calls, got.received);
  EXPECT_EQ(got.bytes_unread, 0u);
  EXPECT_LE(got.received, kFrames);
  EXPECT_TRUE(Eventually([&] { return back == got.answers_sent; }))
      << back << " of " << got.answers_sent;
  // The poll above ends the moment the counts are equal. The pause gives a surplus or repeated
  // answer time to arrive and push the count past answers_sent.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(back, got.answers_sent);
  EXPECT_TRUE(ap->Close());
}

TEST(NorvMqTest, WrongCredentialIsRejectedForGood) {
  auto server = StartServer("app:right");
  ASSERT_NE(server, nullptr);
  auto log = std::make_shared<RecordingLogger>(network::log::kInfoLevel);
  auto ap = NewAccessPoint(
      "source", {WithMqAddr(server->Addr()), WithLogger(log), WithCredential("app:wrong")});
  ASSERT_TRUE(ap->Connect());  // the handshake was written
  // Connect returns before the server's verdict is in, so the test waits for the logged rejection;
  // a Write made earlier could still find the client in another state.
  ASSERT_TRUE(Eventually([&] { return log->Has("Illegal client, server rejected."); }));
  auto [n, status] = ap->Write(base::AsBytes("x"));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "client connection state is Rejected");
}

// TLS settings given in code take effect: the server is verified against
// the CA given, and a client certificate is presented when the server asks.
TEST(NorvMqTest, TlsSettingsInCodeTakeEffect) {
  using network::tls::ClientSettings;
  using network::tls::PemSource;
  network::tls::testing::TestPki pki;
  auto ca = pki.MakeCa("ca");
  auto server_cert = pki.MakeLeaf("server", ca);
  auto client_cert = pki.MakeLeaf("client", ca);
  // This CA signed neither leaf, so a client that trusts only it has no chain to the server's
  // certificate.
  auto other_ca = pki.MakeCa("other-ca");
  mq::Options options;
  options.addr = "127.0.0.1:0";
  options.cert_file = server_cert.cert_path;
  options.key_file = server_cert.key_path;
  // Naming a client CA is what makes the server ask for a certificate, which the third case
  // depends on.
  options.client_ca_file = ca.cert_path;
  auto server = mq::Harness::Start(options);
  ASSERT_TRUE(server.has_value()) << server.error().message();

  // The first case is the working set-up and mixes a file with in-memory PEM, so both sources are
  // exercised. The second swaps the CA, and the third leaves out certificate and key; each expects
  // Connect itself to fail.
  struct Case {
    const char* name;
    ClientSettings settings;
    bool connects;
  } cases[] = {
      {"the server's CA, a certificate",
       {.ca = PemSource::File(ca.cert_path),
        .certificate = PemSource::Text(client_cert.cert),
        .key = PemSource::Text(client_cert.key)},
       true},
      {"another CA",
       {.ca = PemSource::Text(other_ca.cert),
        .certificate = PemSource::Text(client_cert.cert),
        .key = PemSource::Text(client_cert.key)},
       false},
      {"no certificate for a server that asks", {.ca = PemSource::Text(ca.cert)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = network::tls::NewClientConfig(c.settings);
    ASSERT_TRUE(config.has_value()) << config.error().message();
    auto log = std::make_shared<RecordingLogger>(network::log::kInfoLevel);
    auto ap = NewAccessPoint(
        "tls", {WithMqAddr((*server)->Addr()), WithLogger(log), WithTLSConfig(*config)});
    auto connected = ap->Connect();
    // The message checks the result first because error() may be read only when Connect failed,
    // and this expectation can also fail on an unwanted success.
    EXPECT_EQ(connected.has_value(), c.connects)
        << (connected ? "connected" : connected.error().message());
    // A write and a clean Close show that the accepted connection carries data, beyond Connect
    // merely returning success.
    if (c.connects) {
      ASSERT_TRUE(ap->SetDataTag(0x10));
      auto [n, written] = ap->Write(base::AsBytes("x"));
      EXPECT_TRUE(written) << written.error().message();
      EXPECT_TRUE(ap->Close());
    } else {
      (void)ap->Close();
    }
  }
}

// A program that writes one frame and closes at once (the one-shot source)
// must not lose it: Close delivers what was written before it. Each client
// is fresh, so every send races a new connection's set-up.
TEST(NorvMqTest, OneShotSourcesLoseNoFrame) {
  constexpr std::size_t kSends = 200;
  auto server = StartServer();
  ASSERT_NE(server, nullptr);
  auto log = std::make_shared<RecordingLogger>(network::log::kErrorLevel);
  std::size_t closed_ok = 0;
  for (std::size_t i = 0; i < kSends; ++i) {
    auto ap = NewAccessPoint("one-shot", {WithMqAddr(server->Addr()), WithLogger(log)});
    ASSERT_TRUE(ap->SetDataTag(0x10));
    ASSERT_TRUE(ap->Connect());
    const std::string text = fmt::format("frame {}", i);
    ASSERT_TRUE(ap->Write(base::AsBytes(text)).second);
    // Failures are counted instead of asserted, so the loop runs through all 200 sends and the
    // comparison afterwards shows how many closed cleanly.
    if (ap->Close()) ++closed_ok;
  }
  EXPECT_EQ(closed_ok, kSends);
  (void)server->WaitForData(kSends, 5000ms);
  // The wait above may time out, and its result is ignored. Asking again for at least 0 frames
  // returns whatever has arrived, so a loss shows up as a size, say 199 against 200, and not just
  // as a timeout. A surplus frame fails the equality too.
  auto got = server->WaitForData(0, 0ms);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), kSends) << "frames the server received";
}

}  // namespace
}  // namespace norv::norv_node
