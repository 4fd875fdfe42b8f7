// The access point's send buffer against norv-mq restarted on the same port
// (with the same stateless-reset key) and against a server that falls
// silent.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "norv/norv_node/access_point.h"
#include "norv/norv_node/options.h"
#include "tests/norv/network/support/client_support.h"
#include "tests/tools/norv_mq/harness.h"

namespace norv::norv_node {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using filedock::tools::norv_mq::Harness;
using network::testing::Eventually;

constexpr auto kWait = 10s;

// norv-mq on `addr`, with a fixed reset key so that a restart resets the
// connections of the run before at once.
std::unique_ptr<Harness> StartServer(const std::string& addr) {
  filedock::tools::norv_mq::Options options;
  options.addr = addr;
  options.quic.stateless_reset_key.assign(32, 0x5A);
  auto server = Harness::Start(std::move(options));
  EXPECT_TRUE(server.has_value()) << server.error().message();
  return server ? std::move(*server) : nullptr;
}

std::unique_ptr<AccessPoint> Source(const std::string& addr, SendBufferOptions buffer = {}) {
  auto ap = NewAccessPoint("source", {WithMqAddr(addr), WithSendBuffer(buffer)});
  EXPECT_TRUE(ap->SetDataTag(0x10));
  return ap;
}

// Frames written while the server acknowledges nothing are held; when it
// is restarted they go out again on the new connection with the same ids,
// in order, before newer frames; Flush and BufferStats count them across
// the reconnect, and Close succeeds once all are acknowledged.
TEST(SendBufferTest, FramesUnacknowledgedAtARestartAreSentAgainWithTheirIds) {
  const std::string addr = network::testing::FreeAddr();
  auto server = StartServer(addr);
  ASSERT_NE(server, nullptr);
  auto ap = Source(addr);
  ASSERT_TRUE(ap->Connect());
  auto peer = server->NextPeer(kWait);
  ASSERT_TRUE(peer) << peer.error().message();

  std::vector<std::string> tids;  // in the order written
  auto send = [&](int i) {
    auto tid = ap->Send(base::AsBytes(fmt::format("frame-{}", i)));
    ASSERT_TRUE(tid) << tid.error().message();
    tids.push_back(*tid);
  };
  for (int i = 0; i < 20; ++i) send(i);
  EXPECT_EQ(ap->Flush(Clock::now() + kWait), (Unacknowledged{0, 0}));
  ASSERT_TRUE(server->GoSilent(peer->id));  // acknowledges nothing more
  for (int i = 20; i < 50; ++i) send(i);
  const Unacknowledged held = ap->Flush(Clock::now() + 100ms);
  EXPECT_EQ(held.frames, 30u);
  EXPECT_EQ(held.bytes, 30u * 8);  // "frame-NN"

  server.reset();
  server = StartServer(addr);
  ASSERT_NE(server, nullptr);
  for (int i = 50; i < 60; ++i) send(i);  // kept behind the older ones
  EXPECT_EQ(ap->Flush(Clock::now() + kWait), (Unacknowledged{0, 0}));
  const SendBufferStats stats = ap->BufferStats();
  EXPECT_EQ(stats.frames_written, 60u);
  EXPECT_EQ(stats.frames_acknowledged, 60u);
  EXPECT_GE(stats.frames_resent, 30u);
  EXPECT_EQ(stats.buffered_frames, 0u);
  EXPECT_EQ(stats.buffered_bytes, 0u);

  // The new server got frames 20-59, each under the id Send returned, in
  // the order written.
  auto data = server->WaitForData(40, kWait);
  ASSERT_TRUE(data) << data.error().message();
  std::vector<std::string> got, want;
  for (const auto& r : *data) got.push_back(std::string(r.frame.transaction_id()));
  want.assign(tids.begin() + 20, tids.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ((*data)[0].frame.carriage().AsText(), "frame-20");
  EXPECT_TRUE(ap->Close());
}

// While frames are written without pause, the server is restarted twice:
// every frame reaches the server at least once, and the copies of a frame
// carry the same transaction id and carriage.
TEST(SendBufferTest, EveryFrameArrivesAtLeastOnceAcrossRestarts) {
  const std::string addr = network::testing::FreeAddr();
  auto server = StartServer(addr);
  ASSERT_NE(server, nullptr);
  auto ap = Source(addr);
  ASSERT_TRUE(ap->Connect());
  ASSERT_TRUE(server->NextPeer(kWait));

  std::map<std::string, std::vector<std::string>> copies;  // across every run
  std::map<std::string, std::string> written;              // tid -> carriage
  int next = 0;
  auto write_for = [&](std::chrono::milliseconds span) {
    for (auto until = Clock::now() + span; Clock::now() < until; ++next) {
      const std::string text = fmt::format("n{}", next);
      auto tid = ap->Send(base::AsBytes(text));
      ASSERT_TRUE(tid) << tid.error().message();
      written[*tid] = text;
      std::this_thread::sleep_for(1ms);
    }
  };
  auto collect = [&] {
    // What the server acknowledged it may still be reading: wait until
    // nothing more arrives before the server goes.
    std::size_t seen = 0;
    for (int quiet = 0, i = 0; quiet < 3 && i < 100; ++i) {
      auto now = server->WaitForData(0, 0ms);
      const std::size_t n = now ? now->size() : 0;
      quiet = n == seen ? quiet + 1 : 0;
      seen = n;
      std::this_thread::sleep_for(100ms);
    }
    auto data = server->WaitForData(0, 0ms);
    ASSERT_TRUE(data);
    for (const auto& r : *data) {
      copies[std::string(r.frame.transaction_id())].push_back(
          std::string(r.frame.carriage().AsText()));
    }
  };
  for (int restart = 0; restart < 2; ++restart) {
    write_for(300ms);
    // Nothing acknowledges what follows, so it is held at the restart.
    auto peers = server->WaitForPeers(1, kWait);
    ASSERT_TRUE(peers);
    ASSERT_TRUE(server->GoSilent(peers->back().id));
    write_for(100ms);
    collect();
    server.reset();
    server = StartServer(addr);
    ASSERT_NE(server, nullptr);
  }
  write_for(300ms);
  ASSERT_EQ(ap->Flush(Clock::now() + kWait), (Unacknowledged{0, 0}));
  collect();
  EXPECT_TRUE(ap->Close());

  EXPECT_GT(ap->BufferStats().frames_resent, 0u);
  for (const auto& [tid, text] : written) {
    auto it = copies.find(tid);
    ASSERT_NE(it, copies.end()) << "lost: " << text;
    for (const std::string& c : it->second) EXPECT_EQ(c, text) << tid;
  }
  EXPECT_EQ(copies.size(), written.size());
}

// A Write never waits past its deadline when the buffer is full: kBlock
// fails after block_deadline, kFail at once; a carriage larger than the
// buffer is refused.
TEST(SendBufferTest, FullBufferFailsAtTheDeadlineOrAtOnce) {
  const struct {
    SendBufferOptions::WhenFull when_full;
    std::chrono::milliseconds at_least, at_most;
  } cases[] = {
      {SendBufferOptions::kBlock, 300ms, 2000ms},
      {SendBufferOptions::kFail, 0ms, 200ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when_full == SendBufferOptions::kBlock ? "block" : "fail");
    auto server = StartServer("127.0.0.1:0");
    ASSERT_NE(server, nullptr);
    auto ap = Source(server->Addr(), {.max_bytes = 1024,
                                      .max_frames = 8,
                                      .when_full = c.when_full,
                                      .block_deadline = 300ms,
                                      .close_timeout = 100ms});
    ASSERT_TRUE(ap->Connect());
    auto peer = server->NextPeer(kWait);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(server->GoSilent(peer->id));  // reads and acknowledges nothing
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(ap->Send(base::AsBytes(std::string("x"))));
    const auto start = Clock::now();
    auto full = ap->Send(base::AsBytes(std::string("x")));
    const auto took = Clock::now() - start;
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().kind(), base::ErrorKind::kUnavailable);
    EXPECT_EQ(full.error().message(), "send buffer full: 8 frames, 8 bytes not acknowledged");
    EXPECT_GE(took, c.at_least);
    EXPECT_LE(took, c.at_most);

    auto big = ap->Send(base::AsBytes(std::string(1025, 'b')));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().kind(), base::ErrorKind::kInvalidArgument);

    auto closed = ap->Close();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message(),
              "close: 8 frames (8 bytes) written were not acknowledged by the server");
  }
}

}  // namespace
}  // namespace norv::norv_node
