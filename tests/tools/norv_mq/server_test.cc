#include "tools/norv_mq/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "norv/network/frame/control_frames.h"
#include "norv/network/frame/data_frame.h"
#include "norv/network/frame_stream.h"
#include "norv/network/quic/quic.h"
#include "norv/network/tls/tls.h"
#include "tests/tools/norv_mq/harness.h"

namespace filedock::tools::norv_mq {
namespace {

using namespace std::chrono_literals;
namespace frame = norv::network::frame;
namespace quic = norv::network::quic;

constexpr auto kWait = 10s;

std::unique_ptr<Harness> StartServer(Options options = {},
                                     Harness::Handshakes handshakes = Harness::kAnswered) {
  options.addr = "127.0.0.1:0";
  auto server = Harness::Start(std::move(options), handshakes);
  EXPECT_TRUE(server.has_value()) << server.error().message();
  return server ? std::move(*server) : nullptr;
}

// A bare protocol client: a QUIC connection and its stream.
struct RawClient {
  std::shared_ptr<quic::Connection> conn;
  std::shared_ptr<quic::Stream> stream;

  static RawClient Dial(const Harness& server) { return Dial(server.Addr()); }
  static RawClient Dial(const std::string& addr) {
    RawClient c;
    auto tls = norv::network::tls::CreateClientTLSConfig(/*dev=*/true);
    auto conn = quic::Dial(addr, **tls, {});
    EXPECT_TRUE(conn.has_value()) << conn.error().message();
    c.conn = *conn;
    c.stream = *c.conn->OpenStream();
    return c;
  }
  void Write(const frame::Frame& f) { ASSERT_FALSE(stream->Write(f.Encode().value()).error); }
  void Handshake(std::string name, std::uint8_t type, std::vector<std::uint8_t> tags = {},
                 std::string auth_name = "none", std::string auth_payload = "") {
    Write(frame::NewHandshakeFrame(name, name + "-id", type,
                                   norv::base::SharedBytes::Copy(norv::base::ByteView(tags)),
                                   auth_name, auth_payload));
  }
  // Dials, sends the handshake and reads the server's acceptance.
  static RawClient Accepted(const Harness& server, std::string name, std::uint8_t type,
                            std::vector<std::uint8_t> tags = {}) {
    return Accepted(server.Addr(), std::move(name), type, std::move(tags));
  }
  static RawClient Accepted(const std::string& addr, std::string name, std::uint8_t type,
                            std::vector<std::uint8_t> tags = {}) {
    RawClient c = Dial(addr);
    c.Handshake(std::move(name), type, std::move(tags));
    c.Expect(frame::kTagOfAcceptedFrame);
    return c;
  }
  norv::base::Result<std::unique_ptr<frame::Frame>> Read() {
    return norv::network::ParseFrame(*stream);
  }
  // Reads the next frame and checks its type.
  std::unique_ptr<frame::Frame> Expect(frame::Type type) {
    auto f = Read();
    EXPECT_TRUE(f.has_value()) << f.error().message();
    if (!f) return nullptr;
    EXPECT_EQ((*f)->type(), type) << (*f)->type().String();
    return std::move(*f);
  }
};

frame::DataFrame Data(std::uint8_t tag, std::string_view text, std::string_view source = "") {
  frame::DataFrame d = frame::NewDataFrame();
  d.SetSourceId(source);
  d.SetCarriage(tag, norv::base::SharedBytes::Copy(text));
  return d;
}

TEST(NorvMqTest, AcceptsAndRoutesByTagWithBackFlow) {
  auto server = StartServer();
  RawClient sfn = RawClient::Accepted(*server, "sfn", kClientTypeStreamFunction, {0x10, 0x11});
  RawClient other = RawClient::Accepted(*server, "other", kClientTypeStreamFunction, {0x20});
  RawClient source = RawClient::Accepted(*server, "source", kClientTypeSource);

  auto peers = server->WaitForPeers(3, kWait);
  ASSERT_TRUE(peers.has_value());
  EXPECT_EQ((*peers)[0].name, "sfn");
  EXPECT_EQ((*peers)[0].observed_tags, (std::vector<std::uint8_t>{0x10, 0x11}));
  EXPECT_EQ((*peers)[2].client_type, kClientTypeSource);

  // The source's frame reaches the one stream function observing 0x11 only.
  source.Write(Data(0x11, "job", "source-id"));
  auto got = sfn.Expect(frame::kTagOfDataFrame);
  ASSERT_NE(got, nullptr);
  auto& data = static_cast<frame::DataFrame&>(*got);
  EXPECT_EQ(data.tag(), 0x11);
  EXPECT_EQ(data.carriage().AsText(), "job");
  EXPECT_EQ(data.source_id(), "source-id");

  // The stream function's answer goes back to the source as back-flow, and to
  // no other stream function (none observes 0x20's sender tag 0x12).
  sfn.Write(Data(0x12, "result", "source-id"));
  auto back = source.Expect(frame::kTagOfBackFlowFrame);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(static_cast<frame::BackFlowFrame&>(*back).carriage().AsText(), "result");
  auto received = server->WaitForData(2, kWait);
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ((*received)[1].frame.carriage().AsText(), "result");

  // Shutdown: every client gets a go-away frame, then the close 0xCF.
  server->Shutdown("bye");
  for (RawClient* c : {&sfn, &other, &source}) {
    auto goaway = c->Expect(frame::kTagOfGoawayFrame);
    ASSERT_NE(goaway, nullptr);
    EXPECT_EQ(static_cast<frame::GoawayFrame&>(*goaway).message(), "bye");
    auto end = c->Read();
    ASSERT_FALSE(end.has_value());
    EXPECT_TRUE(quic::CloseCodeOf(end.error()).has_value());
    EXPECT_EQ(quic::CloseCodeOf(end.error()), kCodeGoaway);
  }
}

// The server forgets clients whose connection ended, while routing as before.
TEST(NorvMqTest, OnlyLiveClientsAreKept) {
  Options options;
  options.addr = "127.0.0.1:0";
  auto server = Server::Start(options);
  ASSERT_TRUE(server.has_value()) << server.error().message();
  RawClient sfn = RawClient::Dial((*server)->Addr());
  sfn.Handshake("sfn", kClientTypeStreamFunction, {0x10});
  sfn.Expect(frame::kTagOfAcceptedFrame);
  for (int i = 0; i < 3; ++i) {
    RawClient source = RawClient::Dial((*server)->Addr());
    source.Handshake("source", kClientTypeSource);
    source.Expect(frame::kTagOfAcceptedFrame);
    source.Write(Data(0x10, "job"));
    ASSERT_NE(sfn.Expect(frame::kTagOfDataFrame), nullptr);
    (void)source.conn->CloseWithError(0, "done");
  }
  std::vector<Peer> peers;
  for (int i = 0; i < 500; ++i) {
    peers = (*server)->Peers();
    if (peers.size() == 1) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].name, "sfn");
}

TEST(NorvMqTest, CredentialsAreChecked) {
  struct Case {
    std::string name, payload;
    bool accepted;
  } cases[] = {{"app", "secret", true}, {"app", "wrong", false}, {"none", "", false}};
  Options options;
  options.credential = "secret";  // no name: refused, as clients would send "none"
  EXPECT_FALSE(Server::Start(options));
  options.credential = "app:secret";
  auto server = StartServer(options);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    RawClient client = RawClient::Dial(*server);
    client.Handshake("c", kClientTypeSource, {}, c.name, c.payload);
    if (c.accepted) {
      client.Expect(frame::kTagOfAcceptedFrame);
      continue;
    }
    auto rejected = client.Expect(frame::kTagOfRejectedFrame);
    ASSERT_NE(rejected, nullptr);
    EXPECT_FALSE(static_cast<frame::RejectedFrame&>(*rejected).message().empty());
    auto end = client.Read();
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(quic::CloseCodeOf(end.error()), kCodeRejected);
  }
}

// What the server counts, as it routes: clients by kind while connected,
// handshakes by answer, frames routed (one per receiver, back-flow too) and
// frames no client observes.
TEST(NorvMqTest, CountsClientsHandshakesAndRoutedFrames) {
  Options options;
  options.addr = "127.0.0.1:0";
  options.credential = "app:secret";
  options.hold = 0ms;  // the frame no client observes is dropped at once
  auto server = Server::Start(options);
  ASSERT_TRUE(server.has_value()) << server.error().message();
  const ServerMetrics& m = (*server)->metrics();
  auto accepted = [&](std::string name, std::uint8_t type, std::vector<std::uint8_t> tags) {
    RawClient c = RawClient::Dial((*server)->Addr());
    c.Handshake(std::move(name), type, std::move(tags), "app", "secret");
    c.Expect(frame::kTagOfAcceptedFrame);
    return c;
  };
  RawClient sfn1 = accepted("sfn1", kClientTypeStreamFunction, {0x10});
  RawClient sfn2 = accepted("sfn2", kClientTypeStreamFunction, {0x10});
  RawClient source = accepted("source", kClientTypeSource, {});
  RawClient refused = RawClient::Dial((*server)->Addr());
  refused.Handshake("refused", kClientTypeSource, {}, "app", "wrong");
  refused.Expect(frame::kTagOfRejectedFrame);

  const frame::DataFrame job = Data(0x10, "job", "source-id");
  source.Write(job);
  ASSERT_NE(sfn1.Expect(frame::kTagOfDataFrame), nullptr);
  ASSERT_NE(sfn2.Expect(frame::kTagOfDataFrame), nullptr);
  source.Write(Data(0x3F, "nobody listens"));
  const frame::DataFrame result = Data(0x11, "result", "source-id");
  sfn1.Write(result);
  ASSERT_NE(source.Expect(frame::kTagOfBackFlowFrame), nullptr);
  // The back-flow frame carries the answer's ids.
  frame::BackFlowFrame back(0x11);
  back.SetCarriage(norv::base::SharedBytes::Copy("result"));
  back.SetAnswered(*result.meta_frame());

  EXPECT_EQ(m.stream_functions.value(), 2);
  EXPECT_EQ(m.sources.value(), 1);
  EXPECT_EQ(m.handshakes_accepted.value(), 3u);
  EXPECT_EQ(m.handshakes_rejected.value(), 1u);
  for (int i = 0; i < 500 && m.frames_unrouted.value() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(m.frames_unrouted.value(), 1u);
  EXPECT_EQ(m.frames_received.value(), 3u);
  EXPECT_EQ(m.frames_routed.value(), 3u);
  EXPECT_EQ(m.bytes_routed.value(), 2 * job.Encode().value().size() + back.Encode().value().size());

  (void)sfn2.conn->CloseWithError(0, "done");
  for (int i = 0; i < 500 && m.stream_functions.value() != 1; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(m.stream_functions.value(), 1);
  EXPECT_EQ(m.sources.value(), 1);

  common::metrics::Registry registry;
  (*server)->AddMetrics(registry);
  const std::string text = registry.Render();
  for (const char* series :
       {"norv_mq_clients{kind=\"stream_function\"} 1\n",
        "norv_mq_handshakes_total{result=\"rejected\"} 1\n", "norv_mq_frames_unrouted_total 1\n"}) {
    EXPECT_NE(text.find(series), std::string::npos) << series << "\n" << text;
  }
}

// Waits up to kWait for `done`.
bool Eventually(const std::function<bool()>& done) {
  for (auto until = std::chrono::steady_clock::now() + kWait; !done();) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// RawClient::Expect, but null when no frame comes within kWait: the
// connection is then closed, so that a test that waits in vain goes on.
std::unique_ptr<frame::Frame> ExpectWithin(RawClient& client, frame::Type type) {
  std::jthread watchdog([conn = client.conn](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, kWait, [] { return false; });
    if (!stop.stop_requested()) (void)conn->CloseWithError(0, "no frame in time");
  });
  return client.Expect(type);
}

// The carriage of the client's next frame, a data frame.
std::string NextText(RawClient& client) {
  auto f = ExpectWithin(client, frame::kTagOfDataFrame);
  return f ? std::string(static_cast<frame::DataFrame&>(*f).carriage().AsText()) : "";
}

// A frame that finds no stream function waits for the first one that
// connects and observes its tag, in arrival order and ahead of live frames;
// the bounds push out the oldest, and what is left at shutdown is dropped.
TEST(NorvMqTest, FramesNoStreamFunctionObservesWaitForOneThatConnects) {
  auto data = [](std::uint8_t tag, std::string_view text, std::string_view source = "") {
    frame::DataFrame d = Data(tag, text, source);
    d.SetTransactionId("tid");  // so that every frame here is as long as the others
    return d;
  };
  const std::size_t size = data(0x10, "a1").Encode().value().size();
  struct Case {
    const char* name;
    std::size_t max_frames, max_bytes;
  } cases[] = {{"frames bound", 3, 1 << 20}, {"bytes bound", 100, 3 * size}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    options.addr = "127.0.0.1:0";
    options.hold = 60s;
    options.max_held_frames = c.max_frames;
    options.max_held_bytes = c.max_bytes;
    auto server = Server::Start(options);
    ASSERT_TRUE(server.has_value()) << server.error().message();
    const ServerMetrics& m = (*server)->metrics();
    auto accepted = [addr = (*server)->Addr()](std::string name, std::uint8_t type,
                                               std::vector<std::uint8_t> tags) {
      return RawClient::Accepted(addr, std::move(name), type, std::move(tags));
    };
    RawClient source = accepted("source", kClientTypeSource, {});
    // Three fit: a1 and then a2 are pushed out.
    for (const char* text : {"a1", "a2", "a3", "a4"}) source.Write(data(0x10, text));
    source.Write(data(0x20, "b1"));
    ASSERT_TRUE(Eventually([&] { return m.frames_unrouted.value() == 2; }));
    EXPECT_EQ(m.frames_held.value(), 3);

    // The first observer of 0x10 takes a3 and a4, then live frames follow.
    RawClient sfn1 = accepted("sfn1", kClientTypeStreamFunction, {0x10});
    EXPECT_EQ(NextText(sfn1), "a3");
    EXPECT_EQ(NextText(sfn1), "a4");
    source.Write(data(0x10, "live"));
    EXPECT_EQ(NextText(sfn1), "live");
    // An answer that goes back to its source is not held for a later
    // observer of its tag.
    sfn1.Write(data(0x20, "answer", "source-id"));
    ASSERT_NE(ExpectWithin(source, frame::kTagOfBackFlowFrame), nullptr);
    // What was taken no longer counts against the bounds: b1 stays.
    source.Write(data(0x30, "c1"));
    source.Write(data(0x30, "c2"));
    ASSERT_TRUE(Eventually([&] { return m.frames_held.value() == 3; }));

    // A later observer of 0x10 gets none of what sfn1 took.
    RawClient sfn2 = accepted("sfn2", kClientTypeStreamFunction, {0x10, 0x20});
    EXPECT_EQ(NextText(sfn2), "b1");
    source.Write(data(0x10, "live2"));
    EXPECT_EQ(NextText(sfn2), "live2");
    EXPECT_EQ(NextText(sfn1), "live2");
    EXPECT_EQ(m.frames_held.value(), 2);
    EXPECT_EQ(m.frames_unrouted.value(), 2u);
    // a3, a4, live, the answer's back-flow, b1 and live2 twice.
    EXPECT_EQ(m.frames_routed.value(), 7u);

    (*server)->Shutdown();
    EXPECT_EQ(m.frames_held.value(), 0);
    EXPECT_EQ(m.frames_unrouted.value(), 4u);
  }
}

// A frame held longer than the hold, or with no hold at all, is dropped and
// counted, also while nothing else happens, and never delivered.
TEST(NorvMqTest, FramesHeldLongerThanTheHoldAreDropped) {
  for (auto hold : {0ms, 200ms}) {
    SCOPED_TRACE(hold.count());
    Options options;
    options.addr = "127.0.0.1:0";
    options.hold = hold;
    auto server = Server::Start(options);
    ASSERT_TRUE(server.has_value()) << server.error().message();
    const std::string addr = (*server)->Addr();
    RawClient source = RawClient::Accepted(addr, "source", kClientTypeSource);
    source.Write(Data(0x10, "old"));
    const ServerMetrics& m = (*server)->metrics();
    if (hold > 0ms) ASSERT_TRUE(Eventually([&] { return m.frames_held.value() == 1; }));
    ASSERT_TRUE(Eventually([&] { return m.frames_unrouted.value() == 1; }));
    EXPECT_EQ(m.frames_held.value(), 0);
    common::metrics::Registry registry;
    (*server)->AddMetrics(registry);
    EXPECT_NE(registry.Render().find("norv_mq_frames_held 0\n"), std::string::npos);

    RawClient sfn = RawClient::Accepted(addr, "sfn", kClientTypeStreamFunction, {0x10});
    source.Write(Data(0x10, "live"));
    EXPECT_EQ(NextText(sfn), "live");
  }
}

TEST(NorvMqTest, MalformedInputClosesOnlyThatConnection) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool after_handshake;
    std::uint64_t code;
  } cases[] = {
      {"pong packet", {0xBB, 0x00}, true, kCodeUnknown},
      {"bad length", {0xBF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, true, kCodeUnknown},
      {"data before handshake", {0xBA, 0x00}, false, kCodeHandshake},
  };
  auto server = StartServer();
  RawClient healthy = RawClient::Accepted(*server, "healthy", kClientTypeStreamFunction, {0x01});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client = RawClient::Dial(*server);
    if (c.after_handshake) {
      client.Handshake("bad", kClientTypeSource);
      client.Expect(frame::kTagOfAcceptedFrame);
    }
    ASSERT_FALSE(client.stream->Write(c.bytes).error);
    auto end = client.Read();
    ASSERT_FALSE(end.has_value());
    EXPECT_TRUE(quic::CloseCodeOf(end.error()).has_value()) << end.error().message();
    EXPECT_EQ(quic::CloseCodeOf(end.error()), c.code);
  }
  // The server still serves the healthy client.
  ASSERT_TRUE(server->SendData(1, 0x01, norv::base::AsBytes("still here")).has_value());
  auto f = healthy.Expect(frame::kTagOfDataFrame);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(static_cast<frame::DataFrame&>(*f).carriage().AsText(), "still here");
}

// A frame up to the largest frame size is routed; one byte more closes the
// sender with 0xC0 as soon as its length field has arrived, and a declared
// 1 GiB is refused without waiting for the bytes it promises.
TEST(NorvMqTest, FrameAboveTheLimitClosesItsSenderWith0xC0) {
  const frame::DataFrame at_limit = Data(0x10, std::string(1000, 'a'));
  const norv::base::SharedBytes over = Data(0x10, std::string(1001, 'a')).Encode().value();
  Options options;
  options.max_frame_size = at_limit.Encode().value().size();
  auto server = StartServer(options);
  RawClient sfn = RawClient::Accepted(*server, "sfn", kClientTypeStreamFunction, {0x10});

  const std::vector<std::uint8_t> gib = {0xBF, 0x84, 0x80, 0x80, 0x80, 0x00, 0x01, 0x02};
  const struct {
    const char* name;
    norv::base::ByteView bytes;
    std::string reason;
  } cases[] = {
      {"one byte above", over,
       fmt::format("coder.ReadPacket: packet of {} bytes exceeds the limit of {} bytes",
                   over.size(), options.max_frame_size)},
      {"1 GiB declared", gib,
       fmt::format("coder.ReadPacket: packet of 1073741830 bytes exceeds the limit of {} bytes",
                   options.max_frame_size)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient source = RawClient::Accepted(*server, "source", kClientTypeSource);
    source.Write(at_limit);
    auto got = sfn.Expect(frame::kTagOfDataFrame);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(static_cast<frame::DataFrame&>(*got).carriage().size(), 1000u);

    ASSERT_FALSE(source.stream->Write(c.bytes).error);
    auto peers = server->WaitForPeers(0, kWait);
    ASSERT_TRUE(peers.has_value());
    auto end = server->WaitForEnd(peers->back().id, kWait);  // the read error
    ASSERT_TRUE(end.has_value()) << end.error().message();
    EXPECT_EQ(end->message(), c.reason);
    auto seen = source.Read();
    ASSERT_FALSE(seen.has_value());
    EXPECT_EQ(quic::CloseCodeOf(seen.error()), kCodeUnknown);
    EXPECT_NE(seen.error().message().find(c.reason), std::string::npos)
        << seen.error().message();
  }
  // The receiver was not disturbed.
  ASSERT_TRUE(server->SendData(1, 0x10, norv::base::AsBytes("still here")).has_value());
  EXPECT_NE(sfn.Expect(frame::kTagOfDataFrame), nullptr);
}

// Two stream functions observe one tag and one of them stops reading. The
// other still gets every frame the source sends, in order, and the stalled
// one is cut off once its queue is full, instead of holding routing up.
TEST(NorvMqTest, StalledReceiverIsCutOffAndTheOthersKeepReceiving) {
  Options options;
  options.max_queued_frames = 32;
  options.max_queued_bytes = 1 << 20;
  auto server = StartServer(options);
  // Accepted, and then never reads again.
  RawClient stalled = RawClient::Accepted(*server, "stalled", kClientTypeStreamFunction, {0x10});
  RawClient reader = RawClient::Accepted(*server, "reader", kClientTypeStreamFunction, {0x10});
  RawClient source = RawClient::Accepted(*server, "source", kClientTypeSource);

  // Far more than the stalled client's stream and queue can hold: 12 MiB in
  // 384 frames of 32 KiB. The source sends 16 frames at a time once the
  // reader has all before them, so the reader is never far behind itself.
  constexpr int kFrames = 384;
  constexpr int kBatch = 16;
  const std::string carriage(32 << 10, 'x');
  std::atomic<int> received = 0;
  auto reader_has = [&](int n) {
    for (int i = 0; i < 3000 && received < n; ++i) std::this_thread::sleep_for(10ms);
    return received >= n;
  };
  std::jthread sending([&] {
    for (int i = 0; i < kFrames; ++i) {
      if (i % kBatch == 0 && !reader_has(i)) return;
      frame::DataFrame d = Data(0x10, carriage);
      d.SetTransactionId(std::to_string(i));
      if (source.stream->Write(d.Encode().value()).error) return;
    }
  });
  std::jthread reading([&] {
    for (int n = 0; n < kFrames; ++n) {
      auto f = reader.Read();
      if (!f || (*f)->type() != frame::kTagOfDataFrame) return;
      if (static_cast<frame::DataFrame&>(**f).transaction_id() != std::to_string(n)) return;
      ++received;
    }
  });
  const bool all = reader_has(kFrames);
  if (!all) server->Shutdown();  // releases the blocked threads
  ASSERT_TRUE(all) << "the reader got " << received << " of " << kFrames
                   << " frames: routing waited for the stalled client";

  auto peers = server->WaitForPeers(3, kWait);
  ASSERT_TRUE(peers.has_value());
  const std::uint64_t stalled_id = (*peers)[0].id;
  ASSERT_EQ((*peers)[0].name, "stalled");
  auto end = server->WaitForEnd(stalled_id, kWait);
  ASSERT_TRUE(end.has_value()) << end.error().message();
  EXPECT_EQ(quic::CloseCodeOf(*end), kCodeGoaway);
  EXPECT_NE(end->message().find("norv-mq: client stalled fell behind"), std::string::npos)
      << end->message();
  norv::base::Error seen = stalled.conn->Wait();
  EXPECT_TRUE(quic::CloseCodeOf(seen).has_value()) << seen.message();
  EXPECT_EQ(quic::CloseCodeOf(seen), kCodeGoaway);
  // The reader and the source are still served.
  ASSERT_TRUE(
      server->SendData((*peers)[1].id, 0x10, norv::base::AsBytes("still here")).has_value());
  EXPECT_NE(reader.Expect(frame::kTagOfDataFrame), nullptr);
}

TEST(NorvMqTest, HarnessAnswersByHandAndFallsSilent) {
  auto server = StartServer({}, Harness::kLeftToTheTest);
  quic::Config short_idle;
  short_idle.max_idle_timeout = 300ms;
  short_idle.keep_alive_period = 100ms;
  auto tls = norv::network::tls::CreateClientTLSConfig(true);
  auto conn = quic::Dial(server->Addr(), **tls, short_idle);
  ASSERT_TRUE(conn.has_value());
  RawClient client{*conn, *(*conn)->OpenStream()};
  client.Handshake("c", kClientTypeSource);
  auto peers = server->WaitForPeers(1, kWait);
  ASSERT_TRUE(peers.has_value());
  EXPECT_FALSE((*peers)[0].accepted);
  ASSERT_TRUE(server->Accept(1).has_value());
  client.Expect(frame::kTagOfAcceptedFrame);
  ASSERT_TRUE(server->SendBackFlow(1, 0x05, norv::base::AsBytes("bf")).has_value());
  client.Expect(frame::kTagOfBackFlowFrame);
  EXPECT_FALSE(server->SendData(1, 64, norv::base::AsBytes("x")).has_value());  // tag > 63

  ASSERT_TRUE(server->GoSilent(1).has_value());
  auto end = client.Read();
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(quic::IsIdleTimeout(end.error())) << end.error().message();
}

// What a test sends one client arrives in the order it was sent, the
// accepted frame first; what each client sends is read back per client.
TEST(NorvMqTest, HarnessWritesInOrderAndReadsEachClientApart) {
  auto server = StartServer({}, Harness::kLeftToTheTest);
  RawClient a = RawClient::Dial(*server);
  a.Handshake("a", kClientTypeSource, {}, "app", "secret");
  frame::HandshakeFrame hs;
  auto first = server->NextPeer(kWait, &hs);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->name, "a");
  EXPECT_EQ(hs.client_id(), "a-id");
  EXPECT_EQ(hs.auth_payload(), "secret");
  RawClient b = RawClient::Dial(*server);
  b.Handshake("b", kClientTypeSource);
  auto second = server->NextPeer(kWait);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->name, "b");
  EXPECT_FALSE(server->NextPeer(100ms).has_value());  // no third client

  ASSERT_TRUE(server->Accept(first->id).has_value());
  ASSERT_TRUE(
      server->WriteRaw(first->id, frame::GoawayFrame("not yet").Encode().value()).has_value());
  ASSERT_TRUE(server->SendData(first->id, 0x10, norv::base::AsBytes("x")).has_value());
  a.Expect(frame::kTagOfAcceptedFrame);
  a.Expect(frame::kTagOfGoawayFrame);
  a.Expect(frame::kTagOfDataFrame);

  a.Write(Data(0x01, "a1"));
  b.Write(Data(0x01, "b1"));
  a.Write(Data(0x01, "a2"));
  for (const auto& [id, text] :
       {std::pair{first->id, "a1"}, {second->id, "b1"}, {first->id, "a2"}}) {
    auto got = server->NextData(id, kWait);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->carriage().AsText(), text);
  }
  EXPECT_FALSE(server->NextData(first->id, 100ms).has_value());

  ASSERT_TRUE(server->Close(first->id, 0xC1, "bye").has_value());
  auto end = a.Read();
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(quic::CloseCodeOf(end.error()), 0xC1u);
}

TEST(NorvMqTest, ClientCloseCodeIsSeen) {
  auto server = StartServer();
  RawClient client = RawClient::Accepted(*server, "c", kClientTypeSource);
  ASSERT_TRUE(client.conn->CloseWithError(0x00, "client-ask-to-close-this-connection"));
  auto end = server->WaitForEnd(1, kWait);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(quic::CloseCodeOf(*end), 0x00u);
  EXPECT_NE(end->message().find("client-ask-to-close-this-connection"), std::string::npos);
}

}  // namespace
}  // namespace filedock::tools::norv_mq
