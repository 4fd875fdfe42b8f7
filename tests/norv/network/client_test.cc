/*
 * Runs the client against an in-process server and checks both ends: the client's state, log,
 * events and counters, and the frames and close codes the server sees. A test usually starts a
 * Harness, connects a TestClient, picks up the server's side of the connection with NextPeer, and
 * then makes the server write, close or fall silent. Client work goes on in the background, so
 * results are waited for with a time limit, and data shared with callbacks is locked or atomic.
 * EventLog records the client's events for the tests of their order and content.
 */
#include "norv/network/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "norv/network/client_event.h"
#include "norv/network/client_state.h"
#include "norv/network/constant.h"
#include "tests/norv/network/support/client_support.h"
#include "tests/support/thread_start.h"
#include "tests/tools/norv_mq/harness.h"

namespace norv::network {

// Failure messages name the state by its text.
void PrintTo(ClientState state, std::ostream* os) { *os << StateText(state); }

namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
using filedock::tools::norv_mq::Harness;
using testing::Eventually;
using testing::RecordingLogger;

// An upper bound for steps that are expected to happen; a passing test goes on as soon as the step
// is done.
constexpr auto kWait = 10s;

// norv-mq on 127.0.0.1, or on `addr`; it accepts every handshake unless told
// to leave them to the test.
std::unique_ptr<Harness> StartServer(Harness::Handshakes handshakes = Harness::kAnswered,
                                     std::string addr = "127.0.0.1:0") {
  filedock::tools::norv_mq::Options options;
  options.addr = std::move(addr);
  auto server = Harness::Start(std::move(options), handshakes);
  // A function with a return value cannot use ASSERT, so a failed start is recorded here and the
  // caller gets a null pointer.
  EXPECT_TRUE(server.has_value()) << server.error().message();
  return server ? std::move(*server) : nullptr;
}

// How client `id`'s connection ended, as the server saw it.
base::Error EndOf(Harness& server, std::uint64_t id) {
  // A wait that fails comes back as an error too, so callers notice it by a missing close code or
  // by a message that does not match.
  auto end = server.WaitForEnd(id, kWait);
  return end ? *end : end.error();
}

// A client with a recording logger, which lets tests wait for log lines as well as for states.
struct TestClient {
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
  std::unique_ptr<Client> client;

  explicit TestClient(std::vector<ClientOption> opts = {},
                      ClientType type = kClientTypeStreamFunction) {
    // The logger goes in front of the test's own options. Later options replace earlier ones, so a
    // test could still bring another logger.
    opts.insert(opts.begin(), WithLogger(log));
    client = NewClient("test-client", type, opts);
  }
  // Waits for the state to be seen. A state that the client leaves quickly may be missed, so tests
  // wait for states that last.
  bool StateIs(ClientState state, std::chrono::milliseconds within = 5000ms) {
    return Eventually([&] { return client->state() == state; }, within);
  }
};

// Builds the frame without encoding it, so a tag above 63 is accepted here and refused when the
// frame is encoded or written.
frame::DataFrame Data(std::string_view tid, std::uint8_t tag, std::string_view carriage) {
  frame::DataFrame f;
  f.SetTransactionId(tid);
  f.SetSourceId("server");
  f.SetCarriage(tag, base::SharedBytes::Copy(carriage));
  return f;
}

TEST(ClientTest, HandshakeCarriesIdentityTagsAndCredential) {
  // The handshake stays unanswered until Accept below, which keeps the client in kConnected long
  // enough to check it.
  auto server = StartServer(Harness::kLeftToTheTest);
  ASSERT_NE(server, nullptr);
  TestClient s(
      {WithCredential("no-colon-here"), WithObserveDataTags({1}), WithObserveDataTags({7, 8})});
  // Adds to the tags from the options, unlike a second WithObserveDataTags: {1} is replaced by {7,
  // 8}, and 9 is then appended, so the handshake carries 7, 8, 9.
  s.client->SetObserveDataTags({9});
  EXPECT_TRUE(s.log->Has("use credential: [none]"));
  EXPECT_EQ(s.client->state(), ClientState::kReady);

  ASSERT_TRUE(s.client->Connect({}, server->Addr()));
  EXPECT_EQ(s.client->state(), ClientState::kConnected);  // written, not yet answered
  EXPECT_TRUE(s.log->Has("is connected to NORV-MQ " + server->Addr()));
  EXPECT_EQ(s.client->server_addr(), server->Addr());

  frame::HandshakeFrame hs;
  // Returns the server's side of the connection and copies out the handshake it sent, which is
  // compared field by field below.
  auto peer = server->NextPeer(kWait, &hs);
  ASSERT_TRUE(peer) << peer.error().message();
  EXPECT_EQ(hs.name(), "test-client");
  EXPECT_EQ(hs.client_id(), s.client->client_id());
  EXPECT_EQ(hs.client_id().size(), 21u);
  EXPECT_EQ(hs.client_type(), 0x5D);
  EXPECT_EQ(hs.observe_data_tags().ToVector(), (std::vector<std::uint8_t>{7, 8, 9}));
  EXPECT_EQ(hs.auth_name(), "none");
  EXPECT_EQ(hs.auth_payload(), "");

  ASSERT_TRUE(server->Accept(peer->id));
  EXPECT_TRUE(s.StateIs(ClientState::kAccepted));
}

TEST(ClientTest, DataAndBackFlowFramesReachTheObservers) {
  for (bool observers : {true, false}) {
    SCOPED_TRACE(observers ? "observers set" : "no observers");
    auto server = StartServer();
    TestClient s;
    std::mutex mu;
    std::vector<std::string> tids;
    std::vector<std::string> backflow;
    if (observers) {
      s.client->SetDataFrameObserver([&](const frame::DataFrame& f) {
        // The lock is shared with the waiting predicates below, which read the vectors while
        // frames may still be arriving.
        std::lock_guard lock(mu);
        tids.emplace_back(f.transaction_id());
      });
      s.client->SetBackFlowFrameObserver([&](const frame::BackFlowFrame& f) {
        std::lock_guard lock(mu);
        backflow.emplace_back(f.carriage().AsText());
      });
    }
    ASSERT_TRUE(s.client->Connect({}, server->Addr()));
    auto peer = server->NextPeer(kWait);
    ASSERT_TRUE(peer) << peer.error().message();
    for (const char* tid : {"t1", "t2", "t3"}) {
      ASSERT_TRUE(server->WriteRaw(peer->id, Data(tid, 0x10, "x").Encode().value()));
    }
    if (observers) {
      ASSERT_TRUE(Eventually([&] {
        std::lock_guard l(mu);
        return tids.size() == 3;
      }));
      EXPECT_EQ(tids, (std::vector<std::string>{"t1", "t2", "t3"}));
    } else {
      // Without an observer each data frame leaves one log line, so three lines show that the
      // three frames were read and dropped without ending the connection.
      ASSERT_TRUE(Eventually([&] { return s.log->Count("processor is nil") == 3; }));
    }
    // Data frames move the state on whether or not anybody observes them.
    EXPECT_EQ(s.client->state(), ClientState::kTransportData);

    frame::BackFlowFrame back(0x11);
    back.SetCarriage(base::SharedBytes::Copy("back"));
    ASSERT_TRUE(server->WriteRaw(peer->id, back.Encode().value()));
    if (observers) {
      ASSERT_TRUE(Eventually([&] {
        std::lock_guard l(mu);
        return backflow.size() == 1;
      }));
      EXPECT_EQ(backflow[0], "back");
      // A back-flow frame changes the state when it has an observer; in the branch below, without
      // one, the state stays at kTransportData.
      EXPECT_EQ(s.client->state(), ClientState::kBackFlow);
    } else {
      ASSERT_TRUE(Eventually([&] { return s.log->Has("receiver is nil"); }));
      EXPECT_EQ(s.client->state(), ClientState::kTransportData);
    }
  }
}

TEST(ClientTest, WriteFrameRefusals) {
  TestClient s;
  // Before Connect there is no stream, and the write is refused with an error of its own, not with
  // the text about the connection state.
  auto before = s.client->WriteFrame(Data("t", 1, "x"));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message(), "stream is nil");

  auto server = StartServer();
  ASSERT_TRUE(s.client->Connect({}, server->Addr()));
  auto peer = server->NextPeer(kWait);
  ASSERT_TRUE(peer) << peer.error().message();
  // The answer to the handshake has to be in before the state is compared below; otherwise a late
  // change to kAccepted could hide what the failed write did.
  ASSERT_TRUE(s.StateIs(ClientState::kAccepted));

  // A data tag above 63 cannot be encoded: an error, nothing written, the
  // connection stays usable.
  auto too_big = s.client->WriteFrame(Data("big", 64, "x"));
  ASSERT_FALSE(too_big);
  EXPECT_THAT(too_big.error().message(), HasSubstr("0x3F"));
  EXPECT_EQ(too_big.error().kind(), base::ErrorKind::kInvalidArgument);
  EXPECT_TRUE(s.log->Has("WriteFrame() encode error=sid should be in [0..0x3F]"));
  EXPECT_EQ(s.client->state(), ClientState::kAccepted);
  // 63 is 0x3F, the highest tag allowed. The server receives "ok" as its first data frame, which
  // shows that no part of "big" reached the stream.
  ASSERT_TRUE(s.client->WriteFrame(Data("ok", 63, "y")));
  auto got = server->NextData(peer->id, kWait);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->transaction_id(), "ok");
  EXPECT_EQ(got->tag(), 63);
}

TEST(ClientTest, RejectedFrameEndsTheClientForGood) {
  for (bool with_handler : {true, false}) {
    SCOPED_TRACE(with_handler ? "error handler" : "no error handler");
    auto server = StartServer(Harness::kLeftToTheTest);
    TestClient s;
    std::mutex mu;
    std::vector<std::string> errors;
    if (with_handler) {
      // The handler is set before Connect, so it is in place when the rejection arrives.
      s.client->SetErrorHandler([&](const base::Error& e) {
        std::lock_guard lock(mu);
        errors.push_back(e.message());
      });
    }
    ASSERT_TRUE(s.client->Connect({}, server->Addr()));
    auto peer = server->NextPeer(kWait);
    ASSERT_TRUE(peer) << peer.error().message();
    ASSERT_TRUE(
        server->WriteRaw(peer->id, frame::RejectedFrame("bad credential").Encode().value()));

    base::Error end = EndOf(*server, peer->id);
    // Checked apart from the value so that a wait that timed out prints its own message.
    EXPECT_TRUE(quic::CloseCodeOf(end).has_value()) << end.message();
    // The client closes the connection itself, with 0xCC and the text of the rejected frame as the
    // reason.
    EXPECT_EQ(quic::CloseCodeOf(end), 0xCCu);
    EXPECT_THAT(end.message(), HasSubstr("bad credential"));
    // The loop is not held up by the error, handler or not, and ends on the
    // client's own close code.
    ASSERT_TRUE(Eventually([&] { return s.log->Has("Illegal client, server rejected."); }));
    EXPECT_EQ(s.client->state(), ClientState::kRejected);
    if (with_handler) {
      ASSERT_TRUE(Eventually([&] {
        std::lock_guard l(mu);
        return errors.size() == 1;
      }));
      EXPECT_EQ(errors[0], "bad credential");
    }
    // After the rejection a write fails on the state alone, and the text names that state.
    auto write = s.client->WriteFrame(Data("t", 1, "x"));
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().message(), "client connection state is Rejected");
    // A pass takes the full 1300 ms, since no new peer can be shown only by letting the wait run
    // out.
    EXPECT_FALSE(server->NextPeer(1300ms));  // no reconnect
  }
}

TEST(ClientTest, GoawayLeavesTheClientDownUntilAWriteFails) {
  auto server = StartServer();
  TestClient s;  // without WithRedialWhenDown
  // Atomic because the handler counts while the test waits on the value.
  std::atomic<int> handled = 0;
  // Counts the go-away text alone, so other errors given to the handler do not disturb the check
  // for exactly 1.
  s.client->SetErrorHandler([&](const base::Error& e) {
    if (e.message() == "maintenance") ++handled;
  });
  ASSERT_TRUE(s.client->Connect({}, server->Addr()));
  frame::HandshakeFrame first;
  auto peer = server->NextPeer(kWait, &first);
  ASSERT_TRUE(peer) << peer.error().message();
  ASSERT_TRUE(server->WriteRaw(peer->id, frame::GoawayFrame("maintenance").Encode().value()));

  base::Error end = EndOf(*server, peer->id);
  EXPECT_EQ(quic::CloseCodeOf(end), 0xCFu);
  EXPECT_THAT(end.message(), HasSubstr("maintenance"));
  ASSERT_TRUE(Eventually([&] { return s.log->Has("server goaway the connection"); }));
  EXPECT_EQ(s.client->state(), ClientState::kGoaway);
  EXPECT_TRUE(Eventually([&] { return handled == 1; }));
  EXPECT_FALSE(server->NextPeer(1300ms));  // down until a write fails

  // The first write after the go-away fails and moves the state from kGoaway to kDisconnected.
  // That state lets the reconnect go ahead, and until then the next write is refused by the state
  // check.
  EXPECT_FALSE(s.client->WriteFrame(Data("t", 1, "x")));
  EXPECT_EQ(s.client->state(), ClientState::kDisconnected);
  auto again = s.client->WriteFrame(Data("t", 1, "x"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "client connection state is Disconnected");

  frame::HandshakeFrame second;
  auto peer2 = server->NextPeer(5000ms, &second);
  ASSERT_TRUE(peer2) << peer2.error().message();
  // The identifier belongs to the client and not to the connection, so the server sees the same
  // one after a reconnect.
  EXPECT_EQ(second.client_id(), first.client_id());
  EXPECT_TRUE(s.StateIs(ClientState::kAccepted));
}

// A client that may never write again comes back by itself however its
// connection ended, except after a rejection.
TEST(ClientTest, RedialWhenDownComesBackAfterEveryEndButARejection) {
  const struct {
    const char* name;
    std::function<void(Harness&, std::uint64_t)> end;
    // Whether a second handshake must arrive without any write from the client.
    bool back;
  } cases[] = {
      {"go-away frame",
       [](Harness& h, std::uint64_t id) {
         (void)h.WriteRaw(id, frame::GoawayFrame("restart").Encode().value());
       },
       true},
      {"close 0xC1", [](Harness& h, std::uint64_t id) { (void)h.Close(id, 0xC1, "bye"); }, true},
      {"close 0x00", [](Harness& h, std::uint64_t id) { (void)h.Close(id, 0x00, "bye"); }, true},
      {"unknown frame type",
       [](Harness& h, std::uint64_t id) {
         // A complete packet, tag 0xBB with an empty value, so reading it succeeds and it is the
         // frame type that the client refuses.
         const std::uint8_t pong[] = {0xBB, 0x00};
         (void)h.WriteRaw(id, pong);
       },
       true},
      {"rejected frame",
       [](Harness& h, std::uint64_t id) {
         (void)h.WriteRaw(id, frame::RejectedFrame("no").Encode().value());
       },
       false},
  };
  // One server serves all rows, and NextPeer hands out whichever client comes next. A client left
  // over from one row would be taken for the next one's, so each row ends its client.
  auto server = StartServer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient s({WithRedialWhenDown()});
    ASSERT_TRUE(s.client->Connect({}, server->Addr()));
    frame::HandshakeFrame first;
    auto peer = server->NextPeer(kWait, &first);
    ASSERT_TRUE(peer) << peer.error().message();
    // The row's end is applied to an accepted client, so it cannot overtake the answer to the
    // handshake.
    ASSERT_TRUE(s.StateIs(ClientState::kAccepted));
    c.end(*server, peer->id);
    (void)EndOf(*server, peer->id);
    if (!c.back) {
      // The rejected client must stay away even though it has WithRedialWhenDown.
      EXPECT_FALSE(server->NextPeer(1300ms));
      continue;
    }
    frame::HandshakeFrame second;
    auto again = server->NextPeer(3000ms, &second);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(second.client_id(), first.client_id());
    EXPECT_TRUE(s.StateIs(ClientState::kAccepted));
    ASSERT_TRUE(s.client->Close());
  }
}

// A writer that keeps writing while the client reconnects never gets a
// frame onto the new stream before the handshake, which would cost the
// client its acceptance for good.
TEST(ClientTest, WritesDuringAReconnectNeverGoBeforeTheHandshake) {
  auto server = StartServer();
  TestClient s;
  ASSERT_TRUE(s.client->Connect({}, server->Addr()));
  auto peer = server->NextPeer(kWait);
  ASSERT_TRUE(peer) << peer.error().message();
  // Tells the writers to finish; they loop until it is set, so it has to be set before the joins.
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&] {
      // Each writer builds its frame once and sends it again and again, which keeps the loop tight
      // while a connection is being made.
      const frame::DataFrame data = Data("t", 5, "x");
      while (!stop.load()) {
        // At full speed only while a connection is being made.
        if (s.client->state() == ClientState::kAccepted) std::this_thread::sleep_for(1ms);
        (void)s.client->WriteFrame(data);
      }
    });
  }
  // Each round closes the current connection and picks up the next, so the writers meet four
  // reconnects.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(s.StateIs(ClientState::kAccepted));
    ASSERT_TRUE(server->Close(peer->id, 0xC1, "again"));
    frame::HandshakeFrame hs;
    peer = server->NextPeer(kWait, &hs);
    ASSERT_TRUE(peer) << peer.error().message();
    EXPECT_EQ(hs.client_id(), s.client->client_id());
    // A data frame that reached the new stream ahead of the handshake would show here as a peer
    // that was not accepted.
    EXPECT_TRUE(peer->accepted);
  }
  EXPECT_TRUE(s.StateIs(ClientState::kAccepted));
  stop = true;
  for (auto& w : writers) w.join();
}

// The client is accepted before each close. The 0xC1 row therefore expects the state it already
// had, while the other rows expect a change.
TEST(ClientTest, CloseCodesFromTheServerSetTheState) {
  struct Case {
    std::uint64_t code;
    ClientState state;
  } cases[] = {{0x00, ClientState::kAborted},
               {0xC5, ClientState::kRejected},
               {0xCC, ClientState::kRejected},
               {0xCF, ClientState::kGoaway},
               {0xC1, ClientState::kAccepted}};  // any other code: unchanged
  auto server = StartServer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    TestClient s;
    ASSERT_TRUE(s.client->Connect({}, server->Addr()));
    auto peer = server->NextPeer(kWait);
    ASSERT_TRUE(peer) << peer.error().message();
    ASSERT_TRUE(s.StateIs(ClientState::kAccepted));
    ASSERT_TRUE(server->Close(peer->id, c.code, "bye"));
    // Waiting for the line makes sure that the client has seen the close. Without it the 0xC1 row
    // would pass before the close arrived.
    ASSERT_TRUE(Eventually([&] { return s.log->Has("application error"); }));
    // The state changes just after that line is logged.
    EXPECT_TRUE(s.StateIs(c.state)) << StateText(s.client->state());
  }
}

TEST(ClientTest, UnknownFrameTypeClosesTheConnection) {
  auto server = StartServer();
  TestClient s;
  ASSERT_TRUE(s.client->Connect({}, server->Addr()));
  auto peer = server->NextPeer(kWait);
  ASSERT_TRUE(peer) << peer.error().message();
  const std::uint8_t pong[] = {0xBB, 0x00};
  ASSERT_TRUE(server->WriteRaw(peer->id, pong));
  base::Error end = EndOf(*server, peer->id);
  // 0xC0 is kErrorCodeUnknown, sent by the client as its own close code with the offending byte in
  // the reason.
  EXPECT_EQ(quic::CloseCodeOf(end), 0xC0u);
  EXPECT_THAT(end.message(), HasSubstr("unknown frame type, buf[0]=0xbb"));
  ASSERT_TRUE(Eventually([&] { return s.log->Has("unknown error occurred"); }));
  EXPECT_EQ(s.client->state(), ClientState::kClosed);
  EXPECT_TRUE(s.log->Has("state=Closed"));
}

TEST(ClientTest, FrameAboveTheLimitClosesWith0xC0BeforeItArrives) {
  // The two frames differ in one carriage byte, and 1000 and 1001 both need a length field of two
  // bytes, so the second encoding is exactly one byte longer than the first.
  const base::SharedBytes at_limit = Data("t1", 0x10, std::string(1000, 'a')).Encode().value();
  const base::SharedBytes over = Data("t2", 0x10, std::string(1001, 'a')).Encode().value();
  // A length field declaring 1 GiB, then a handful of the bytes it promises.
  const std::vector<std::uint8_t> gib = {0xBF, 0x84, 0x80, 0x80, 0x80, 0x00, 0x01, 0x02};
  const struct {
    const char* name;
    std::vector<ClientOption> opts;
    base::ByteView bytes;
    std::string reason;
  } cases[] = {
      {"1 GiB declared, default limit",
       {},
       gib,
       "coder.ReadPacket: packet of 1073741830 bytes exceeds the limit of 67108864 bytes"},
      {"one byte above WithMaxFrameSize",
       {WithMaxFrameSize(at_limit.size())},
       over,
       fmt::format("coder.ReadPacket: packet of {} bytes exceeds the limit of {} bytes",
                   over.size(), at_limit.size())},
  };
  auto server = StartServer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient s(c.opts);
    std::atomic<int> received = 0;
    s.client->SetDataFrameObserver([&](const frame::DataFrame&) { ++received; });
    ASSERT_TRUE(s.client->Connect({}, server->Addr()));
    auto peer = server->NextPeer(kWait);
    ASSERT_TRUE(peer) << peer.error().message();
    // Sent first in each row to show that the limit is inclusive and that the connection worked
    // before the larger frame came.
    ASSERT_TRUE(server->WriteRaw(peer->id, at_limit));  // up to the limit: taken
    ASSERT_TRUE(Eventually([&] { return received == 1; }));
    // The client may close the connection as soon as it has read the length
    // field, before the server counts the write as done: the end tells.
    (void)server->WriteRaw(peer->id, c.bytes);
    ASSERT_TRUE(Eventually([&] { return s.log->Has("unknown error occurred"); }));
    base::Error end = EndOf(*server, peer->id);
    EXPECT_EQ(quic::CloseCodeOf(end), 0xC0u);
    EXPECT_THAT(end.message(), HasSubstr(c.reason));
    EXPECT_EQ(s.client->state(), ClientState::kClosed);
    // The refused frame must not reach the observer, so the count stays at the one frame that was
    // within the limit.
    EXPECT_EQ(received, 1);
  }
}

TEST(ClientTest, IdleTimeoutReconnectsWithinASecond) {
  auto server = StartServer();
  // Shortens the idle timeout to 1000 ms so that the silence below is noticed within the waits of
  // this test.
  TestClient s({testing::WithShortTimeouts(1000ms)});
  ASSERT_TRUE(s.client->Connect({}, server->Addr()));
  frame::HandshakeFrame first;
  auto peer = server->NextPeer(kWait, &first);
  ASSERT_TRUE(peer) << peer.error().message();
  ASSERT_TRUE(s.StateIs(ClientState::kAccepted));
  ASSERT_TRUE(server->GoSilent(peer->id));  // keep-alives go unanswered
  // With the server silent no close arrives; the client finds out through its own timeout and then
  // reconnects without a write.
  ASSERT_TRUE(Eventually([&] { return s.log->Has("connection timeout"); }));
  frame::HandshakeFrame second;
  auto peer2 = server->NextPeer(5000ms, &second);
  ASSERT_TRUE(peer2) << peer2.error().message();
  EXPECT_EQ(second.client_id(), first.client_id());
  EXPECT_TRUE(s.StateIs(ClientState::kAccepted));
}

// A reconnect that gets no thread for its connection (a thread or memory
// limit) is an error of that attempt; the next tick tries again.
TEST(ClientTest, ReconnectThatGetsNoThreadIsRetried) {
  auto server = StartServer();
  TestClient s({testing::WithShortTimeouts(1000ms)});
  ASSERT_TRUE(s.client->Connect({}, server->Addr()));
  auto peer = server->NextPeer(kWait);
  ASSERT_TRUE(peer) << peer.error().message();
  ASSERT_TRUE(s.StateIs(ClientState::kAccepted));
  {
    // Thread starts fail for as long as this object lives. The block ends it once the failed
    // attempt is logged, so that a later attempt can get its thread.
    testing_support::ThreadStartsFail fail;
    ASSERT_TRUE(fail.ok());
    // Silence starts after the failure is in force, so the reconnect that follows the idle timeout
    // is the one that gets no thread.
    ASSERT_TRUE(server->GoSilent(peer->id));
    ASSERT_TRUE(
        Eventually([&] { return s.log->Has("reconnect error:cannot start a thread"); }, 6000ms));
  }
  auto again = server->NextPeer(5000ms);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(s.StateIs(ClientState::kAccepted));
}

TEST(ClientTest, ServerDownThenBackKeepsTheIdentifier) {
  // An address with no server on it yet, fixed beforehand so that the server started later can be
  // found by the client's retries.
  const std::string addr = testing::FreeAddr();
  TestClient s({testing::WithShortTimeouts()});
  // Connect reports the failed first attempt but leaves the reconnect task running, so no second
  // call to Connect is needed.
  EXPECT_FALSE(s.client->Connect({}, addr));
  EXPECT_EQ(s.client->state(), ClientState::kDisconnected);
  // Two attempts and two errors show that the task goes on after a failure; one of each could be a
  // single try.
  ASSERT_TRUE(Eventually(
      [&] { return s.log->Count("is reconnecting") >= 2 && s.log->Count("reconnect error") >= 2; },
      6000ms));
  EXPECT_TRUE(s.log->Has(addr + "..."));

  auto server = StartServer(Harness::kAnswered, addr);
  ASSERT_NE(server, nullptr);
  frame::HandshakeFrame hs;
  auto peer = server->NextPeer(6000ms, &hs);
  ASSERT_TRUE(peer) << peer.error().message();
  EXPECT_EQ(hs.client_id(), s.client->client_id());
  EXPECT_TRUE(s.StateIs(ClientState::kAccepted));
  EXPECT_TRUE(s.log->Has("is connected to NORV-MQ " + addr));
}

// stats() follows the state and counts every frame and byte read, and each
// attempt of the reconnect task.
TEST(ClientTest, StatsCountFramesBytesAndRedials) {
  const std::string addr = testing::FreeAddr();
  TestClient s({testing::WithShortTimeouts()});
  EXPECT_EQ(s.client->stats().state, ClientState::kReady);
  EXPECT_FALSE(s.client->Connect({}, addr));
  EXPECT_EQ(s.client->stats().state, ClientState::kDisconnected);
  EXPECT_EQ(s.client->stats().redials, 0u) << "the first attempt is Connect's own";
  ASSERT_TRUE(Eventually([&] { return s.log->Count("reconnect error") >= 2; }, 6000ms));
  EXPECT_GE(s.client->stats().redials, 2u);

  auto server = StartServer(Harness::kAnswered, addr);
  ASSERT_NE(server, nullptr);
  auto peer = server->NextPeer(6000ms);
  ASSERT_TRUE(peer) << peer.error().message();
  ASSERT_TRUE(Eventually([&] { return s.client->stats().state == ClientState::kAccepted; }));
  // Taken once the client is accepted, so it can be compared at the end to show that a working
  // connection adds no attempts.
  const std::uint64_t redials = s.client->stats().redials;
  // The answer to the handshake is the first frame the client reads, so its encoded size is the
  // starting point for bytes_received.
  const std::size_t accepted_size = frame::AcceptedFrame().Encode().value().size();
  EXPECT_EQ(s.client->stats().frames_received, 1u);
  // The accepted frame counts in frames_received but not in data_frames.
  EXPECT_EQ(s.client->stats().data_frames, 0u);
  EXPECT_EQ(s.client->stats().bytes_received, accepted_size);

  const base::SharedBytes data = Data("t1", 0x10, "some carriage").Encode().value();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(server->WriteRaw(peer->id, data.view()));
  // A frame is counted as read before it is handled: wait for both.
  ASSERT_TRUE(Eventually([&] {
    const ClientStats now = s.client->stats();
    // 1 accepted frame and 3 data frames make 4 frames received, 3 of them data.
    return now.frames_received == 4 && now.data_frames == 3 &&
           now.state == ClientState::kTransportData;
  }));
  const ClientStats stats = s.client->stats();
  EXPECT_EQ(stats.bytes_received, accepted_size + 3 * data.size());
  EXPECT_EQ(stats.data_frames, 3u);
  EXPECT_EQ(stats.state, ClientState::kTransportData);
  EXPECT_EQ(stats.state, s.client->state());
  EXPECT_EQ(stats.redials, redials) << "no attempt while connected";
}

TEST(ClientTest, CancelledContextEndsTheReconnectTask) {
  TestClient s({testing::WithShortTimeouts()});
  std::stop_source ctx;
  // The first attempt fails, so the reconnect task is running when the stop request comes.
  EXPECT_FALSE(s.client->Connect(ctx.get_token(), testing::FreeAddr()));
  ctx.request_stop();
  EXPECT_TRUE(Eventually([&] { return s.log->Has("context.Done()"); }));
}

// Many threads write to one client at once. The server must get whole frames, with each writer's
// frames in the order written; the order between writers is left open.
TEST(ClientTest, ConcurrentWritersNeverInterleaveOrLose) {
  constexpr int kWriters = 8;
  constexpr int kFrames = 2000;
  auto server = StartServer();
  TestClient s;
  ASSERT_TRUE(s.client->Connect({}, server->Addr()));
  auto peer = server->NextPeer(kWait);
  ASSERT_TRUE(peer) << peer.error().message();

  // Carriage: writer, sequence number, then (seq % 97) copies of the writer.
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value because the loop changes it while the thread runs.
    writers.emplace_back([&, w] {
      std::string carriage;
      for (int i = 0; i < kFrames; ++i) {
        // Carriages vary in length, so mixed-up frames would not line up by chance: writer 2 with
        // i = 100 sends "2:100:" and, as 100 % 97 is 3, "ccc".
        carriage = fmt::format("{}:{}:", w, i) + std::string(i % 97, static_cast<char>('a' + w));
        if (!s.client->WriteFrame(Data("t", 5, carriage))) return;
      }
    });
  }
  std::vector<int> next(kWriters, 0);
  // Reads exactly the 8 * 2000 = 16000 frames expected. A lost frame shows as a gap in a writer's
  // sequence or as a wait that times out.
  for (int n = 0; n < kWriters * kFrames; ++n) {
    auto f = server->NextData(peer->id, kWait);
    ASSERT_TRUE(f) << "frame " << n << ": " << f.error().message();
    int w = -1, i = -1, used = 0;
    std::string text(f->carriage().AsText());
    // %n stores how many characters were read and does not count as a conversion, so the result is
    // 2. For "2:100:ccc" used is 6, where the filler starts.
    ASSERT_EQ(std::sscanf(text.c_str(), "%d:%d:%n", &w, &i, &used), 2) << text;
    ASSERT_TRUE(w >= 0 && w < kWriters) << text;
    // next[w] is the sequence number due from writer w, so a lost, repeated or swapped frame fails
    // here.
    ASSERT_EQ(i, next[w]) << "writer " << w;
    ASSERT_EQ(text.substr(used), std::string(i % 97, static_cast<char>('a' + w)));
    ++next[w];
  }
  for (auto& t : writers) t.join();
}

// Close waits for the answer to the handshake and for the acknowledgement of
// what was written, and says when the server did not take it.
TEST(ClientTest, CloseReportsWhetherTheServerTookWhatWasWritten) {
  using Step = std::function<void(Harness&, std::uint64_t)>;
  const struct {
    const char* name;
    // Puts the connection into the state the row needs before the last frame is written; null
    // where the handshake is still unanswered at that point.
    std::function<void(Harness&, std::uint64_t, TestClient&)> before_write;
    Step during_close;                      // Close is waiting meanwhile
    const char* error;                      // empty: Close succeeds
    std::optional<std::uint64_t> end_code;  // the close the server sees
  } cases[] = {
      {"accepted while Close waits", nullptr,
       [](Harness& mq, std::uint64_t id) {
         ASSERT_TRUE(mq.Accept(id));
         auto data = mq.NextData(id, kWait);
         ASSERT_TRUE(data) << data.error().message();
       },
       "", 0x00},
      {"rejected while Close waits", nullptr,
       [](Harness& mq, std::uint64_t id) { ASSERT_TRUE(mq.Reject(id, "bad credential")); },
       "client was rejected by the server: bad credential", 0xCC},
      {"never answered, all acknowledged", nullptr, nullptr, "", 0x00},
      {"server vanished before the write",
       [](Harness& mq, std::uint64_t id, TestClient& s) {
         // The client must have the answer before the server falls silent. What is then missing is
         // the acknowledgement of the write and not the answer to the handshake.
         ASSERT_TRUE(mq.Accept(id));
         ASSERT_TRUE(s.StateIs(ClientState::kAccepted));
         ASSERT_TRUE(mq.GoSilent(id));
       },
       nullptr, "bytes written were not acknowledged by the server", std::nullopt},
  };
  auto server = StartServer(Harness::kLeftToTheTest);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient s;
    ASSERT_TRUE(s.client->Connect({}, server->Addr()));
    auto peer = server->NextPeer(kWait);  // its handshake arrived
    ASSERT_TRUE(peer) << peer.error().message();
    if (c.before_write) c.before_write(*server, peer->id, s);
    // Written while the handshake may still be unanswered: the write succeeds, and it is Close
    // that tells whether the server took it.
    ASSERT_TRUE(s.client->WriteFrame(Data("last", 1, "x")));
    // Close blocks until the server has answered or acknowledged, so it runs in a thread of its
    // own while the test plays the server's part.
    auto closing = std::async(std::launch::async, [&] { return s.client->Close(); });
    if (c.during_close) c.during_close(*server, peer->id);
    // Waits for Close to return and takes its status; the server's view of the end is checked
    // after that.
    base::Status closed = closing.get();
    if (*c.error == '\0') {
      EXPECT_TRUE(closed) << closed.error().message();
    } else {
      ASSERT_FALSE(closed);
      EXPECT_THAT(closed.error().message(), HasSubstr(c.error));
    }
    // The silent server sees no close, so its row has no code to compare.
    if (c.end_code) {
      EXPECT_EQ(quic::CloseCodeOf(EndOf(*server, peer->id)), *c.end_code);
    }
  }
}

TEST(ClientTest, CloseTwiceEndsEveryTask) {
  auto server = StartServer();
  TestClient s;
  ASSERT_TRUE(s.client->Connect({}, server->Addr()));
  auto peer = server->NextPeer(kWait);
  ASSERT_TRUE(peer) << peer.error().message();
  ASSERT_TRUE(s.StateIs(ClientState::kAccepted));

  EXPECT_TRUE(s.client->Close());
  base::Error end = EndOf(*server, peer->id);
  EXPECT_EQ(quic::CloseCodeOf(end), 0x00u);
  EXPECT_THAT(end.message(), HasSubstr("client-ask-to-close-this-connection"));
  // Closing from the client's side leaves the same state as a 0x00 close from the server.
  EXPECT_TRUE(s.StateIs(ClientState::kAborted));
  EXPECT_TRUE(Eventually([&] { return s.log->Has("close channel"); }));
  (void)s.client->Close();  // only repeats the closes
  // Each call logs the line once, so 2 shows that the second Close ran through and was not
  // skipped.
  EXPECT_EQ(s.log->Count("close the connection, name:test-client"), 2);
  // Destroying the client here makes a task that does not end show as a hang in this test.
  s.client.reset();  // joins every task
}

// Records a client's events, in order.
struct EventLog {
  std::mutex mu;
  std::vector<ClientEvent> events;
  std::atomic<int> overlapping{0};
  std::atomic<bool> overlapped{false};

  Client::EventHandler Handler() {
    return [this](const ClientEvent& ev) {
      // fetch_add returns the count before this call: 0 when no other call is running, more when
      // one is. The flag is never cleared, so one overlap in the whole run is enough.
      if (overlapping.fetch_add(1) != 0) overlapped = true;
      std::this_thread::sleep_for(1ms);  // a call in flight while others might start
      {
        std::lock_guard lock(mu);
        events.push_back(ev);
      }
      overlapping.fetch_sub(1);
    };
  }
  // The events once there are at least `count`.
  std::vector<ClientEvent> Wait(std::size_t count, std::chrono::milliseconds within = 5000ms) {
    (void)Eventually(
        [&] {
          std::lock_guard lock(mu);
          return events.size() >= count;
        },
        within);
    // Returns a copy even when the wait ran out, so callers check the size. Wait(0) returns at
    // once with what has been recorded so far.
    std::lock_guard lock(mu);
    return events;
  }
};

// Each way a connection ends gives one event that says how, after the
// kConnected of its handshake.
TEST(ClientTest, EventsTellHowEachConnectionEnded) {
  const struct {
    const char* name;
    std::function<void(Harness&, std::uint64_t, Client&)> end;
    // The code alone does not decide this: the go-away row and the slow-consumer row both end with
    // 0xCF, yet the first expects kDisconnected and the second kCutOff.
    ClientEventKind kind;
    std::uint64_t code;
    // Who ended the connection: kPeer for what the server sent, kLocal when the client closed it,
    // and kTransport for the idle timeout, which has no close code and expects 0.
    ClientCloser closer;
    const char* reason;
  } cases[] = {
      {"go-away", [](Harness& h, std::uint64_t id, Client&) { (void)h.Goaway(id, "restart"); },
       ClientEventKind::kDisconnected, 0xCF, ClientCloser::kPeer, "restart"},
      {"server close",
       [](Harness& h, std::uint64_t id, Client&) { (void)h.Close(id, 0xC1, "bye"); },
       ClientEventKind::kDisconnected, 0xC1, ClientCloser::kPeer, "bye"},
      {"cut off as a slow consumer",
       [](Harness& h, std::uint64_t id, Client&) { (void)h.Close(id, 0xCF, "fell behind"); },
       ClientEventKind::kCutOff, 0xCF, ClientCloser::kPeer, "fell behind"},
      {"rejected", [](Harness& h, std::uint64_t id, Client&) { (void)h.Reject(id, "no entry"); },
       ClientEventKind::kRejected, 0xCC, ClientCloser::kPeer, "no entry"},
      {"idle timeout", [](Harness& h, std::uint64_t id, Client&) { (void)h.GoSilent(id); },
       ClientEventKind::kDisconnected, 0, ClientCloser::kTransport, "timeout"},
      {"broken frame",
       [](Harness& h, std::uint64_t id, Client&) {
         const std::uint8_t pong[] = {0xBB, 0x00};
         (void)h.WriteRaw(id, pong);
       },
       ClientEventKind::kDisconnected, 0xC0, ClientCloser::kLocal, "unknown frame type"},
      {"client close", [](Harness&, std::uint64_t, Client& c) { (void)c.Close(); },
       ClientEventKind::kDisconnected, 0x00, ClientCloser::kLocal,
       "client-ask-to-close-this-connection"},
  };
  auto server = StartServer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventLog log;  // outlives the client, whose tasks call it
    TestClient s({testing::WithShortTimeouts(500ms)});
    // Set before Connect so that the kConnected of the first handshake is recorded as well.
    s.client->SetEventHandler(log.Handler());
    ASSERT_TRUE(s.client->Connect({}, server->Addr()));
    auto peer = server->NextPeer(kWait);
    ASSERT_TRUE(peer) << peer.error().message();
    // kConnected has to be recorded before the row's end is applied, so that the ending is the
    // second event.
    ASSERT_EQ(log.Wait(1).size(), 1u);
    c.end(*server, peer->id, *s.client);
    const std::vector<ClientEvent> events = log.Wait(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, ClientEventKind::kConnected);
    // Compared as text, so a failure prints names and not numbers.
    EXPECT_EQ(EventKindText(events[1].kind), EventKindText(c.kind));
    EXPECT_EQ(events[1].code, c.code);
    EXPECT_EQ(CloserText(events[1].closer), CloserText(c.closer));
    EXPECT_THAT(events[1].reason, HasSubstr(c.reason));
    // The counter goes up for the slow-consumer row and stays at 0 for the other ends.
    EXPECT_EQ(s.client->stats().cut_offs, c.kind == ClientEventKind::kCutOff ? 1u : 0u);
    (void)s.client->Close();
    // Destroying the client joins its tasks, so no event can be added while the endings are
    // counted.
    s.client.reset();
    // The reconnect task may have begun an attempt meanwhile; the
    // connection ended once.
    int ends = 0;
    for (const ClientEvent& ev : log.Wait(0)) {
      // Counts whatever is neither a connection made nor an attempt begun, so a second report of
      // the same ending would give 2.
      ends += ev.kind != ClientEventKind::kConnected && ev.kind != ClientEventKind::kReconnecting;
    }
    EXPECT_EQ(ends, 1);
  }
}

// A lost connection is followed by kReconnecting for each attempt, numbered
// from 1, and kReconnected with the attempt that made it; calls never
// overlap.
TEST(ClientTest, EventsFollowAReconnect) {
  const std::string addr = testing::FreeAddr();
  EventLog log;  // outlives the client, whose tasks call it
  // The shutdown reaches the client with code 0xCF, after which a client without
  // WithRedialWhenDown could stay down until a write fails. This client does not write.
  TestClient s({testing::WithShortTimeouts(), WithRedialWhenDown()});
  s.client->SetEventHandler(log.Handler());
  auto server = StartServer(Harness::kAnswered, addr);
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(s.client->Connect({}, addr));
  ASSERT_EQ(log.Wait(1).size(), 1u);
  server->Shutdown("going down");
  // Gives up the address, so attempts fail until the new server takes the same one.
  server.reset();
  // A failed attempt while the server is away, then it is back.
  ASSERT_GE(log.Wait(3, 4000ms).size(), 3u);
  server = StartServer(Harness::kAnswered, addr);
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(Eventually(
      [&] {
        // Locks the log directly because only its last event matters here; Wait would copy the
        // whole list each time.
        std::lock_guard lock(log.mu);
        return log.events.back().kind == ClientEventKind::kReconnected;
      },
      4000ms));
  const std::vector<ClientEvent> events = log.Wait(0);
  std::vector<std::string> kinds;
  for (const ClientEvent& ev : events) kinds.emplace_back(EventKindText(ev.kind));
  // The shortest run is connected, disconnected, reconnecting, reconnected. Each failed attempt
  // adds one more reconnecting event.
  ASSERT_GE(events.size(), 4u);  // the first attempt may already succeed
  EXPECT_EQ(kinds[0], "connected");
  EXPECT_EQ(kinds[1], "disconnected");
  EXPECT_EQ(events[1].code, 0xCFu);
  EXPECT_EQ(events[1].reason, "going down");
  const std::size_t last = events.size() - 1;
  // The attempts sit between the two fixed events and the last one. Index 2 is attempt 1, so index
  // i is attempt i - 1.
  for (std::size_t i = 2; i < last; ++i) {
    EXPECT_EQ(kinds[i], "reconnecting") << i;
    EXPECT_EQ(events[i].attempt, i - 1);
  }
  // kReconnected repeats the number of the attempt that succeeded, which is that of the
  // kReconnecting just before it.
  EXPECT_EQ(events[last].attempt, events[last - 1].attempt);
  EXPECT_FALSE(log.overlapped);
  // There was one outage, so the attempts counted over the client's life equal the number of the
  // last one.
  EXPECT_EQ(s.client->stats().redials, events[last].attempt);
}

// Written and acknowledged counts cover every connection: what the server
// acknowledged on a connection that ended stays counted.
TEST(ClientTest, StatsCountWrittenAndAcknowledgedBytes) {
  auto server = StartServer();
  TestClient s({WithRedialWhenDown()});
  ASSERT_TRUE(s.client->Connect({}, server->Addr()));
  auto peer = server->NextPeer(kWait);
  ASSERT_TRUE(peer) << peer.error().message();
  ASSERT_TRUE(s.StateIs(ClientState::kAccepted));
  const ClientStats start = s.client->stats();
  EXPECT_EQ(start.frames_written, 1u);  // the handshake
  // Kept to predict the totals: the reconnect below sends a second handshake of the same size, as
  // name, identifier and tags do not change.
  const std::uint64_t handshake = start.bytes_written;
  EXPECT_GT(handshake, 0u);

  const frame::DataFrame data = Data("t1", 0x10, "some carriage");
  const std::size_t size = data.Encode().value().size();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.client->WriteFrame(data));
  // Takes the three frames off the server's queue, so the read after the reconnect waits for the
  // fourth.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(server->NextData(peer->id, kWait));
  ASSERT_TRUE(Eventually([&] {
    const ClientStats now = s.client->stats();
    // Acknowledgements arrive after the writes have returned, so the counters are waited for and
    // not compared at once.
    return now.bytes_acknowledged == now.bytes_written && now.bytes_unacknowledged == 0;
  }));
  EXPECT_EQ(s.client->stats().frames_written, 4u);
  EXPECT_EQ(s.client->stats().bytes_written, handshake + 3 * size);

  // 0xC1 does not change the state by itself; the new handshake below shows that the client
  // redialled.
  ASSERT_TRUE(server->Close(peer->id, 0xC1, "bye"));
  auto again = server->NextPeer(3000ms);
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_TRUE(s.StateIs(ClientState::kAccepted));
  ASSERT_TRUE(s.client->WriteFrame(data));
  ASSERT_TRUE(server->NextData(again->id, kWait));
  ASSERT_TRUE(Eventually([&] {
    const ClientStats now = s.client->stats();
    return now.bytes_acknowledged == now.bytes_written && now.bytes_unacknowledged == 0;
  }));
  const ClientStats end = s.client->stats();
  // Two handshakes and four data frames make 6. A count kept per connection would show 2 here.
  EXPECT_EQ(end.frames_written, 6u);
  EXPECT_EQ(end.bytes_written, 2 * handshake + 4 * size);
  // Includes the bytes acknowledged on the first connection; without them the total would fall
  // short by one handshake and three frames.
  EXPECT_EQ(end.bytes_acknowledged, end.bytes_written);
}

}  // namespace
}  // namespace norv::network
