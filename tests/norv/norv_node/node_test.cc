#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "norv/norv_node/access_point.h"
#include "norv/norv_node/config.h"
#include "norv/norv_node/executor.h"
#include "norv/norv_node/options.h"
#include "norv/norv_node/stream_function.h"
#include "tests/norv/network/support/client_support.h"
#include "tests/support/thread_start.h"
#include "tests/tools/norv_mq/harness.h"

namespace norv::norv_node {
namespace {

// Opens `l` when it goes out of scope, unless it is open already: declared
// after a stream function or executor, it lets their workers end before they
// are joined, even when an assertion returns early.
struct ReleaseOnExit {
  std::latch& l;
  ~ReleaseOnExit() {
    if (!l.try_wait()) l.count_down();
  }
};

using namespace std::chrono_literals;
using filedock::tools::norv_mq::Harness;
using network::frame::DataFrame;
using network::frame::PayloadFrame;
using network::testing::Eventually;
using network::testing::RecordingLogger;

constexpr auto kWait = 10s;

// norv-mq on 127.0.0.1, accepting every handshake.
std::unique_ptr<Harness> StartServer() {
  filedock::tools::norv_mq::Options options;
  options.addr = "127.0.0.1:0";
  auto server = Harness::Start(std::move(options));
  EXPECT_TRUE(server.has_value()) << server.error().message();
  return server ? std::move(*server) : nullptr;
}

DataFrame Data(std::string_view tid, std::uint8_t tag, std::string_view carriage) {
  DataFrame f;
  f.SetTransactionId(tid);
  f.SetSourceId("origin");
  f.SetCarriage(tag, base::SharedBytes::Copy(carriage));
  return f;
}

TEST(OptionsTest, AddressDefaultsAndClientOptionsInOrder) {
  EXPECT_EQ(NewOptions().MqAddr, "localhost:9000");
  EXPECT_TRUE(NewOptions().ClientOptions.empty());
  EXPECT_EQ(NewOptions({WithMqAddr("")}).MqAddr, "localhost:9000");
  EXPECT_EQ(NewOptions({WithMqAddr("a:1"), WithMqAddr("b:2")}).MqAddr, "b:2");

  Options o = NewOptions(
      {WithCredential("app:key"), WithObserveDataTags({3, 4}), WithMaxFrameSize(1 << 20)});
  ASSERT_EQ(o.ClientOptions.size(), 3u);
  network::ClientOptions client;
  EXPECT_EQ(client.MaxFrameSize, 64u << 20);
  for (const auto& opt : o.ClientOptions) opt(client);
  EXPECT_EQ(client.Credential->Name(), "app");
  EXPECT_EQ(*client.ObserveDataTags, (std::vector<std::uint8_t>{3, 4}));
  EXPECT_EQ(client.MaxFrameSize, 1u << 20);
}

TEST(ConfigTest, WorkflowExtensionErrorText) {
  EXPECT_EQ(config::WorkflowConfigExtError().message(),
            "workflow: the extension of workflow config is incorrect, it should \".yaml|.yml\"");
  // Told apart from other errors by its kind.
  EXPECT_EQ(config::WorkflowConfigExtError().kind(), base::ErrorKind::kInvalidArgument);
}

TEST(ExecutorTest, BoundedWorkersRunEveryTask) {
  std::atomic<int> running = 0, most = 0, done = 0;
  {
    Executor ex(3, 4);
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(ex.Submit([&] {
        int now = ++running;
        for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
        }
        std::this_thread::sleep_for(100us);
        --running;
        ++done;
      }));
    }
    ex.Shutdown();
    EXPECT_FALSE(ex.Submit([] {}));
  }
  EXPECT_EQ(done, 200);
  EXPECT_LE(most, 3);
}

// Workers are woken only for tasks that no woken worker will take. No task
// may be left waiting by that: tasks that block still run side by side, up
// to the worker limit, and a task submitted while every worker sleeps runs.
TEST(ExecutorTest, NoTaskWaitsForAWakeUpThatNeverComes) {
  const auto deadline = [] { return std::chrono::steady_clock::now() + 10s; };
  Executor ex(4, 64);
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> arrived = 0, together = 0;
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(ex.Submit([&, until = deadline()] {
        ++arrived;
        while (arrived < 4 && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(50us);
        }
        if (arrived == 4) ++together;
      }));
    }
    const auto until = deadline();
    while (together < 4 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50us);
    }
    ASSERT_EQ(together, 4) << "round " << round;
  }
  for (int i = 0; i < 2000; ++i) {
    std::atomic<int> ran = 0;
    const int burst = 1 + i % 3;
    for (int b = 0; b < burst; ++b) ASSERT_TRUE(ex.Submit([&] { ++ran; }));
    const auto until = deadline();
    while (ran < burst && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_EQ(ran, burst) << "task " << i;
  }
}

// SubmitAll queues a batch under one lock and wakes as many sleeping
// workers as it needs: tasks of one batch that block run side by side; a
// batch larger than the queue wakes the workers before it waits for room;
// after Shutdown nothing is queued.
TEST(ExecutorTest, SubmitAllWakesTheWorkersItsBatchNeeds) {
  const auto deadline = [] { return std::chrono::steady_clock::now() + 10s; };
  Executor ex(4, 8);
  ASSERT_TRUE(ex.Start());
  std::this_thread::sleep_for(20ms);  // every worker asleep
  std::atomic<int> arrived = 0, together = 0;
  std::vector<std::function<void()>> blocking;
  for (int i = 0; i < 4; ++i) {
    blocking.push_back([&, until = deadline()] {
      ++arrived;
      while (arrived < 4 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(50us);
      }
      if (arrived == 4) ++together;
    });
  }
  EXPECT_EQ(ex.SubmitAll(blocking), 4u);
  const auto until = deadline();
  while (together < 4 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50us);
  }
  EXPECT_EQ(together, 4);

  std::this_thread::sleep_for(20ms);
  std::atomic<int> ran = 0;
  std::vector<std::function<void()>> many(100, [&] { ++ran; });
  EXPECT_EQ(ex.SubmitAll(many), 100u);  // returns only once the last is queued
  ex.Shutdown();
  EXPECT_EQ(ran, 100);
  std::vector<std::function<void()>> late(3, [&] { ++ran; });
  EXPECT_EQ(ex.SubmitAll(late), 0u);
}

// Drain runs what was queued before it and refuses what comes after; when
// its time runs out first, what is queued is dropped and counted with what
// still runs.
TEST(ExecutorTest, DrainFinishesWhatWasQueuedOrCountsWhatItGaveUp) {
  const struct {
    const char* name;
    bool release_during_drain;  // else the tasks are let go only after it
    std::chrono::milliseconds wait;
    Executor::DrainResult want;
  } cases[] = {
      {"all finish in time", true, 10s, {.finished = 40, .abandoned = 0}},
      {"time runs out: 2 running, 38 queued", false, 50ms, {.finished = 0, .abandoned = 40}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> ran = 0;
    std::latch release(1);
    ReleaseOnExit guard{release};
    Executor ex(2, 64);
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(ex.Submit([&] {
        release.wait();  // none ends before the drain has begun
        std::this_thread::sleep_for(200us);
        ++ran;
      }));
    }
    std::jthread releaser;
    if (c.release_during_drain) {
      releaser = std::jthread([&] {
        std::this_thread::sleep_for(200ms);  // Drain has begun by then
        release.count_down();
      });
    }
    const Executor::DrainResult got = ex.Drain(std::chrono::steady_clock::now() + c.wait);
    EXPECT_EQ(got.finished, c.want.finished);
    EXPECT_EQ(got.abandoned, c.want.abandoned);
    EXPECT_FALSE(ex.Submit([&] { ++ran; }));
    if (releaser.joinable()) releaser.join();
    if (!release.try_wait()) release.count_down();
    ex.Shutdown();
    // Dropped tasks never run; the two that were running end on their own.
    EXPECT_EQ(ran, c.release_during_drain ? 40 : 2);
  }
}

// A worker that cannot be started (no thread to be had) leaves its task to
// a running worker; with none running the task is refused with an error,
// and once threads start again so do workers.
TEST(ExecutorTest, WorkerThatCannotStartIsAnErrorOnlyWithoutAnother) {
  std::atomic<int> done = 0;
  Executor ex(2, 8);
  {
    testing_support::ThreadStartsFail fail;
    ASSERT_TRUE(fail.ok());
    auto refused = ex.Submit([&] { ++done; });
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message(), ::testing::HasSubstr("cannot start a thread"));
  }
  std::latch release(1);
  ReleaseOnExit guard{release};
  ASSERT_TRUE(ex.Submit([&] {
    release.wait();
    ++done;
  }));
  {
    testing_support::ThreadStartsFail fail;
    ASSERT_TRUE(fail.ok());
    EXPECT_TRUE(ex.Submit([&] { ++done; }));  // waits for the busy worker
  }
  release.count_down();
  ex.Shutdown();
  EXPECT_EQ(done, 2);
}

// A stream function whose tasks cannot start fails to connect, which does
// not end the process; one that connected has every worker already, so a
// frame that arrives while no thread can be started is handled all the
// same.
TEST(StreamFunctionTest, NoThreadToBeHadIsAnErrorNotAnAbort) {
  auto server = StartServer();
  ASSERT_NE(server, nullptr);
  auto log = std::make_shared<RecordingLogger>();
  auto sfn = NewStreamFunction("starved", {WithMqAddr(server->Addr()), WithLogger(log)});
  std::atomic<int> calls = 0;
  ASSERT_TRUE(sfn->SetHandler([&](base::SharedBytes) -> Answer {
    ++calls;
    return {0x12, {}};
  }));
  {
    testing_support::ThreadStartsFail fail;
    ASSERT_TRUE(fail.ok());
    auto connected = sfn->Connect();
    ASSERT_FALSE(connected);
    EXPECT_THAT(connected.error().message(), ::testing::HasSubstr("cannot start a thread"));
  }

  auto fed = NewStreamFunction("fed", {WithMqAddr(server->Addr()), WithLogger(log)});
  fed->SetObserveDataTags({0x10});
  ASSERT_TRUE(fed->SetHandler([&](base::SharedBytes) -> Answer {
    ++calls;
    return {0x12, {}};
  }));
  ASSERT_TRUE(fed->Connect());
  auto peer = server->NextPeer(kWait);
  ASSERT_TRUE(peer) << peer.error().message();
  {
    testing_support::ThreadStartsFail fail;
    ASSERT_TRUE(fail.ok());
    ASSERT_TRUE(server->WriteRaw(peer->id, Data("t-starved", 0x10, "x").Encode().value()));
    EXPECT_TRUE(Eventually([&] { return calls == 1; }));
    EXPECT_FALSE(log->Has("data frame dropped"));
  }
  ASSERT_TRUE(server->WriteRaw(peer->id, Data("t-fed", 0x10, "x").Encode().value()));
  EXPECT_TRUE(Eventually([&] { return calls == 2; }));
}

TEST(StreamFunctionTest, AnswersCarryTheReceivedIds) {
  auto server = StartServer();
  ASSERT_NE(server, nullptr);
  auto log = std::make_shared<RecordingLogger>();
  auto sfn = NewStreamFunction("sfn", {WithMqAddr(server->Addr()), WithLogger(log)});
  sfn->SetObserveDataTags({0x10});
  ASSERT_TRUE(sfn->SetHandler([](base::SharedBytes in) -> Answer {
    if (in.AsText() == "quiet") return {0x12, {}};
    return {0x05, {1, 2, 3}};
  }));
  ASSERT_TRUE(sfn->Connect());

  network::frame::HandshakeFrame hs;
  auto peer = server->NextPeer(kWait, &hs);
  ASSERT_TRUE(peer) << peer.error().message();
  EXPECT_EQ(hs.client_type(), 0x5D);
  EXPECT_EQ(hs.observe_data_tags().ToVector(), std::vector<std::uint8_t>{0x10});
  EXPECT_TRUE(log->Has("SetObserveDataTag([16])"));

  ASSERT_TRUE(server->WriteRaw(peer->id, Data("t-quiet", 0x10, "quiet").Encode().value()));
  ASSERT_TRUE(Eventually([&] { return log->Has("execute-done fn: tag=0x12, resp[0]="); }));
  ASSERT_TRUE(server->WriteRaw(peer->id, Data("t-loud", 0x10, "loud").Encode().value()));
  auto answer = server->NextData(peer->id, kWait);  // the empty answer sent nothing
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->transaction_id(), "t-loud");
  EXPECT_EQ(answer->source_id(), "origin");
  EXPECT_EQ(answer->tag(), 0x05);
  EXPECT_EQ(answer->carriage().ToVector(), (std::vector<std::uint8_t>{1, 2, 3}));

  const std::uint8_t w[] = {'w'};
  ASSERT_TRUE(sfn->Write(0x07, w));
  auto written = server->NextData(peer->id, kWait);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(written->tag(), 0x07);
  EXPECT_EQ(written->transaction_id().size(), 21u);
  EXPECT_EQ(written->source_id(), "");
  EXPECT_FALSE(sfn->Write(64, w));  // cannot be encoded; nothing sent

  EXPECT_TRUE(sfn->Close());
  auto end = server->WaitForEnd(peer->id, kWait);
  ASSERT_TRUE(end) << end.error().message();
  EXPECT_EQ(network::quic::CloseCodeOf(*end), 0x00u);
}

// A handler that writes into the stream function's answer buffer: each call
// finds it empty but with the room of earlier answers on its thread (one
// worker here), no bytes send nothing, and an answer carries the ids of the
// frame it answers.
TEST(StreamFunctionTest, BufferHandlerAnswersThroughTheReusedBuffer) {
  auto server = StartServer();
  ASSERT_NE(server, nullptr);
  auto sfn = NewStreamFunction(
      "sfn", {WithMqAddr(server->Addr()), [](Options& o) { o.HandlerWorkers = 1; }});
  sfn->SetObserveDataTags({0x10});
  std::atomic<bool> empty_on_entry = true;
  std::atomic<std::size_t> room_on_entry = 0;
  ASSERT_TRUE(sfn->SetHandler(
      [&](base::SharedBytes in, const FrameMeta& meta, AnswerBuffer& answer) {
        if (!answer.bytes.empty()) empty_on_entry = false;
        room_on_entry = answer.bytes.capacity();
        if (in.AsText() == "quiet") return;
        answer.tag = 0x11;
        answer.bytes.assign(100, static_cast<std::uint8_t>(meta.transaction_id.back()));
      }));
  ASSERT_TRUE(sfn->Connect());
  auto peer = server->NextPeer(kWait);
  ASSERT_TRUE(peer) << peer.error().message();

  for (const char* tid : {"t-1", "t-q", "t-2"}) {
    const std::string text = std::string(tid) == "t-q" ? "quiet" : "loud";
    ASSERT_TRUE(server->WriteRaw(peer->id, Data(tid, 0x10, text).Encode().value()));
  }
  for (const char* tid : {"t-1", "t-2"}) {  // the quiet one sent nothing
    auto answer = server->NextData(peer->id, kWait);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->transaction_id(), tid);
    EXPECT_EQ(answer->tag(), 0x11);
    EXPECT_EQ(answer->carriage().ToVector(),
              std::vector<std::uint8_t>(100, static_cast<std::uint8_t>(tid[2])));
  }
  EXPECT_TRUE(empty_on_entry);
  EXPECT_GE(room_on_entry.load(), 100u);
  EXPECT_TRUE(sfn->Close());
}

// A handler that takes the frame's ids gets each frame's own, empty ones
// included; the latest handler set, of either kind, is the one that runs.
TEST(StreamFunctionTest, FrameHandlerGetsEachFramesTransactionAndSourceIds) {
  auto server = StartServer();
  ASSERT_NE(server, nullptr);
  auto log = std::make_shared<RecordingLogger>();
  auto sfn = NewStreamFunction(
      "ids", {WithMqAddr(server->Addr()), WithLogger(log), WithObserveDataTags({0x10})});
  ASSERT_TRUE(sfn->SetHandler([](base::SharedBytes) -> Answer { return {0x12, {}}; }));
  std::mutex mu;
  std::vector<std::string> seen;  // "carriage tid sid"
  ASSERT_TRUE(sfn->SetHandler([&](base::SharedBytes in, const FrameMeta& meta) -> Answer {
    std::lock_guard lock(mu);
    seen.push_back(std::string(in.AsText()) + " " + std::string(meta.transaction_id) + " " +
                   std::string(meta.source_id));
    return {0x05, {9}};
  }));
  ASSERT_TRUE(sfn->Connect());
  auto peer = server->NextPeer(kWait);
  ASSERT_TRUE(peer) << peer.error().message();
  const struct {
    const char* tid;
    const char* sid;
    const char* carriage;
  } frames[] = {{"t-1", "origin", "a"}, {"t-2", "", "b"}, {"", "other", "c"}};
  std::vector<std::string> want;
  for (const auto& f : frames) {
    DataFrame d;
    d.SetTransactionId(f.tid);
    d.SetSourceId(f.sid);
    d.SetCarriage(0x10, base::SharedBytes::Copy(std::string_view(f.carriage)));
    ASSERT_TRUE(server->WriteRaw(peer->id, d.Encode().value()));
    auto answer = server->NextData(peer->id, kWait);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->transaction_id(), f.tid);
    want.push_back(fmt::format("{} {} {}", f.carriage, f.tid, f.sid));
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, want);
}

TEST(StreamFunctionTest, FramesOfTagsNotObservedGoToTheirOwnHandler) {
  auto server = StartServer();
  ASSERT_NE(server, nullptr);
  auto log = std::make_shared<RecordingLogger>();
  // Tags from both the option and SetObserveDataTags count as observed.
  auto sfn = NewStreamFunction(
      "picky", {WithMqAddr(server->Addr()), WithLogger(log), WithObserveDataTags({0x10})});
  sfn->SetObserveDataTags({0x11});
  std::mutex mu;
  std::vector<std::string> handled;
  std::vector<std::pair<std::uint8_t, std::string>> unobserved;
  ASSERT_TRUE(sfn->SetHandler([&](base::SharedBytes in) -> Answer {
    std::lock_guard lock(mu);
    handled.emplace_back(in.AsText());
    return {0x12, {}};
  }));
  sfn->SetUnobservedFrameHandler([&](std::uint8_t tag, base::SharedBytes in) {
    std::lock_guard lock(mu);
    unobserved.emplace_back(tag, in.AsText());
  });
  ASSERT_TRUE(sfn->Connect());
  auto peer = server->NextPeer(kWait);
  ASSERT_TRUE(peer) << peer.error().message();
  for (auto [tag, text] :
       {std::pair<std::uint8_t, const char*>{0x10, "a"}, {0x05, "b"}, {0x11, "c"}, {0x00, "d"}}) {
    ASSERT_TRUE(server->WriteRaw(peer->id, Data("t", tag, text).Encode().value()));
  }
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return handled.size() + unobserved.size() == 4;
  }));
  std::sort(handled.begin(), handled.end());
  EXPECT_EQ(handled, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(unobserved,
            (std::vector<std::pair<std::uint8_t, std::string>>{{0x05, "b"}, {0x00, "d"}}));
}

TEST(StreamFunctionTest, PipeHandlerAnswersThroughItsQueue) {
  auto server = StartServer();
  ASSERT_NE(server, nullptr);
  auto log = std::make_shared<RecordingLogger>();
  auto sfn = NewStreamFunction("pipe", {WithMqAddr(server->Addr()), WithLogger(log)});
  ASSERT_TRUE(
      sfn->SetPipeHandler([](base::Chan<base::SharedBytes>& in, base::Chan<PayloadFrame>& out) {
        while (auto carriage = in.Recv()) {
          PayloadFrame p(0x09);
          p.SetCarriage(base::SharedBytes::Copy(carriage->AsText()));
          if (!out.Send(std::move(p))) return;
        }
      }));
  ASSERT_TRUE(sfn->Connect());
  auto peer = server->NextPeer(kWait);
  ASSERT_TRUE(peer) << peer.error().message();
  for (const char* text : {"one", "two"}) {
    ASSERT_TRUE(server->WriteRaw(peer->id, Data("t", 0x10, text).Encode().value()));
  }
  for (const char* text : {"one", "two"}) {
    auto got = server->NextData(peer->id, kWait);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->tag(), 0x09);
    EXPECT_EQ(got->carriage().AsText(), text);
  }
  EXPECT_TRUE(sfn->Close());
  sfn.reset();  // the pipe tasks end and are joined
}

TEST(StreamFunctionTest, SlowHandlerWithASmallQueueAnswersEveryFrame) {
  auto server = StartServer();
  ASSERT_NE(server, nullptr);
  auto log = std::make_shared<RecordingLogger>(network::log::kWarnLevel);
  auto sfn =
      NewStreamFunction("slow", {WithMqAddr(server->Addr()), WithLogger(log), [](Options& o) {
                                   o.HandlerWorkers = 2;
                                   o.HandlerQueueLimit = 3;
                                 }});
  ASSERT_TRUE(sfn->SetHandler([](base::SharedBytes in) -> Answer {
    std::this_thread::sleep_for(2ms);
    return {0x01, in.ToVector()};
  }));
  ASSERT_TRUE(sfn->Connect());
  auto peer = server->NextPeer(kWait);
  ASSERT_TRUE(peer) << peer.error().message();
  constexpr int kFrames = 60;
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(server->WriteRaw(
        peer->id, Data(std::to_string(i), 0x10, std::to_string(i)).Encode().value()));
  }
  std::vector<bool> seen(kFrames, false);
  for (int i = 0; i < kFrames; ++i) {
    auto answer = server->NextData(peer->id, kWait);
    ASSERT_TRUE(answer) << answer.error().message();
    int n = std::stoi(std::string(answer->transaction_id()));
    ASSERT_EQ(answer->carriage().AsText(), std::to_string(n));
    seen[n] = true;
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), kFrames);
}

// Stop drains: with a backlog behind a slow handler, every frame the
// transport took in, read before Stop or after, reaches the handler and its
// answer reaches the server before the close, and nothing more is read.
TEST(StreamFunctionTest, StopAnswersEveryFrameReadAndReadsNoMore) {
  auto server = StartServer();
  ASSERT_NE(server, nullptr);
  auto log = std::make_shared<RecordingLogger>(network::log::kWarnLevel);
  constexpr std::size_t kWorkers = 2;
  constexpr std::size_t kQueue = 3;
  auto sfn =
      NewStreamFunction("drain", {WithMqAddr(server->Addr()), WithLogger(log), [](Options& o) {
                                    o.HandlerWorkers = kWorkers;
                                    o.HandlerQueueLimit = kQueue;
                                  }});
  std::latch release(1);
  ReleaseOnExit guard{release};
  std::atomic<std::size_t> calls = 0;
  ASSERT_TRUE(sfn->SetHandler([&](base::SharedBytes in) -> Answer {
    release.wait();
    ++calls;
    return {0x01, in.ToVector()};
  }));
  ASSERT_TRUE(sfn->Connect());
  auto peer = server->NextPeer(kWait);
  ASSERT_TRUE(peer) << peer.error().message();
  constexpr int kFrames = 40;
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(server->WriteRaw(
        peer->id, Data(std::to_string(i), 0x10, std::to_string(i)).Encode().value()));
  }
  // Workers busy, queue full, and the frame loop waiting for room with the
  // rest of its read in hand: at least one frame, at most a queue's worth.
  ASSERT_TRUE(Eventually([&] { return sfn->Stats().data_frames >= kWorkers + kQueue + 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_LE(sfn->Stats().data_frames, kWorkers + 2 * kQueue);  // and reads no more

  std::jthread releaser([&] {
    std::this_thread::sleep_for(100ms);  // Stop has begun by then
    release.count_down();
  });
  const StopResult got = sfn->Stop(std::chrono::steady_clock::now() + kWait);
  // The 40 small frames all lie within the receive window.
  const std::size_t all = kFrames;
  EXPECT_EQ(got.received, all);
  EXPECT_EQ(got.finished_while_stopping, all);
  EXPECT_EQ(got.dropped, 0u);
  EXPECT_EQ(got.abandoned, 0u);
  EXPECT_EQ(got.answers_sent, all);
  EXPECT_EQ(got.answers_failed, 0u);
  EXPECT_TRUE(got.delivered);
  EXPECT_EQ(got.bytes_unread, 0u);
  EXPECT_EQ(calls, all);
  EXPECT_EQ(sfn->Stats().data_frames, all);
  std::vector<bool> seen(kFrames, false);
  for (std::size_t i = 0; i < all; ++i) {
    auto answer = server->NextData(peer->id, kWait);
    ASSERT_TRUE(answer) << answer.error().message();
    seen[std::stoi(std::string(answer->transaction_id()))] = true;
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), kFrames);
  EXPECT_FALSE(server->NextData(peer->id, 200ms));
}

// Stop loses nothing the transport took in: from a burst behind a slow
// handler, every byte the client's transport acknowledged belongs to a frame
// that was handled and answered, whether the burst fits the receive window
// or the server is held back by it (then the frame cut by the credit is
// completed and no further one is read).
TEST(StreamFunctionTest, StopHandlesEveryFrameTheTransportTookIn) {
  struct Case {
    const char* name;
    std::uint64_t window;  // the client's receive windows; 0: the default
    int frames;
  } cases[] = {{"a burst within the receive window", 0, 5000},
               {"a burst beyond the receive window", 16 << 10, 400}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = StartServer();
    ASSERT_NE(server, nullptr);
    auto log = std::make_shared<RecordingLogger>(network::log::kWarnLevel);
    auto sfn = NewStreamFunction(
        "burst", {WithMqAddr(server->Addr()), WithLogger(log), [&](Options& o) {
                    o.HandlerWorkers = 2;
                    o.HandlerQueueLimit = 3;
                    if (c.window == 0) return;
                    o.ClientOptions.push_back([w = c.window](network::ClientOptions& co) {
                      co.QuicConfig = std::make_shared<network::quic::Config>();
                      co.QuicConfig->initial_stream_receive_window = w;
                      co.QuicConfig->initial_connection_receive_window = w;
                    });
                  }});
    std::latch release(1);
    ReleaseOnExit guard{release};
    std::atomic<std::size_t> calls = 0;
    ASSERT_TRUE(sfn->SetHandler([&](base::SharedBytes in) -> Answer {
      release.wait();
      ++calls;
      return {0x01, {in.data(), in.data() + 4}};
    }));
    ASSERT_TRUE(sfn->Connect());
    auto peer = server->NextPeer(kWait);
    ASSERT_TRUE(peer) << peer.error().message();
    ASSERT_TRUE(Eventually([&] { return sfn->Stats().frames_received == 1; }));  // accepted
    const std::uint64_t before = sfn->Stats().bytes_received;
    std::vector<std::uint8_t> burst;
    std::size_t frame_size = 0;
    for (int i = 0; i < c.frames; ++i) {
      auto bytes = Data(fmt::format("{:05}", i), 0x10, std::string(174, 'c')).Encode().value();
      frame_size = bytes.size();
      burst.insert(burst.end(), bytes.begin(), bytes.end());
    }
    ASSERT_EQ(frame_size, 200u);
    ASSERT_TRUE(server->WriteRaw(peer->id, burst));
    // The transport has taken in all it may; the handler holds a few frames
    // (2 running, 3 queued, 1 to 3 in hand).
    ASSERT_TRUE(Eventually([&] { return sfn->Stats().data_frames >= 6; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_LE(sfn->Stats().data_frames, 8u);
    if (c.window == 0) {
      ASSERT_TRUE(Eventually([&] {
        const auto st = sfn->Stats();
        return st.bytes_received + st.bytes_unread == before + burst.size();
      }));
    } else {
      std::this_thread::sleep_for(300ms);
    }

    std::jthread releaser([&] {
      std::this_thread::sleep_for(100ms);  // Stop has begun by then
      release.count_down();
    });
    const StopResult got = sfn->Stop(std::chrono::steady_clock::now() + kWait);
    const network::ClientStats st = sfn->Stats();
    EXPECT_EQ(got.bytes_unread, 0u);
    EXPECT_EQ(st.bytes_received - before, got.received * frame_size);
    if (c.window == 0) {
      EXPECT_EQ(got.received, static_cast<std::size_t>(c.frames));
    } else {
      EXPECT_LT(got.received * frame_size, burst.size());
      EXPECT_GT(got.received * frame_size, c.window / 2);
    }
    EXPECT_EQ(got.finished_while_stopping, got.received);
    EXPECT_EQ(got.dropped, 0u);
    EXPECT_EQ(got.answers_sent, got.received);
    EXPECT_TRUE(got.delivered);
    EXPECT_EQ(calls, got.received);
    EXPECT_EQ(st.data_frames, got.received);
    for (std::size_t i = 0; i < got.received; ++i) {
      auto answer = server->NextData(peer->id, kWait);
      ASSERT_TRUE(answer) << answer.error().message();
    }
    EXPECT_FALSE(server->NextData(peer->id, 100ms));
  }
}

// An idle stream function's frame loop waits at a frame boundary: Stop ends
// that wait at once instead of running into its deadline.
TEST(StreamFunctionTest, StopOfAnIdleStreamFunctionIsNotHeldByItsDeadline) {
  auto server = StartServer();
  ASSERT_NE(server, nullptr);
  auto log = std::make_shared<RecordingLogger>(network::log::kWarnLevel);
  auto sfn = NewStreamFunction("idle", {WithMqAddr(server->Addr()), WithLogger(log)});
  ASSERT_TRUE(sfn->SetHandler([](base::SharedBytes) -> Answer { return {}; }));
  ASSERT_TRUE(sfn->Connect());
  ASSERT_TRUE(Eventually([&] { return sfn->Stats().frames_received == 1; }));  // accepted
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  const StopResult got = sfn->Stop(deadline);
  EXPECT_LT(std::chrono::steady_clock::now(), deadline - 20s);
  EXPECT_EQ(got.received, 0u);
  EXPECT_EQ(got.bytes_unread, 0u);
  EXPECT_TRUE(got.delivered);
}

// With a pipe handler, Stop drains alike: every frame taken in goes into
// the pipe, whose input then closes, and every frame the pipe sends out
// before it returns is written before the close.
TEST(StreamFunctionTest, StopLetsThePipeHandlerAnswerEveryFrameTakenIn) {
  auto server = StartServer();
  ASSERT_NE(server, nullptr);
  auto log = std::make_shared<RecordingLogger>(network::log::kWarnLevel);
  auto sfn = NewStreamFunction("pipe", {WithMqAddr(server->Addr()), WithLogger(log)});
  std::latch release(1);
  ReleaseOnExit guard{release};
  ASSERT_TRUE(
      sfn->SetPipeHandler([&](base::Chan<base::SharedBytes>& in, base::Chan<PayloadFrame>& out) {
        // Takes nothing until Stop has begun, and answers once its input
        // is closed.
        release.wait();
        std::vector<std::string> taken;
        while (auto carriage = in.Recv()) taken.emplace_back(carriage->AsText());
        for (const std::string& text : taken) {
          PayloadFrame p(0x09);
          p.SetCarriage(base::SharedBytes::Copy(text));
          if (!out.Send(std::move(p))) return;
        }
      }));
  ASSERT_TRUE(sfn->Connect());
  auto peer = server->NextPeer(kWait);
  ASSERT_TRUE(peer) << peer.error().message();
  constexpr int kFrames = 200;
  std::vector<std::uint8_t> burst;
  for (int i = 0; i < kFrames; ++i) {
    auto bytes = Data("t", 0x10, std::to_string(i)).Encode().value();
    burst.insert(burst.end(), bytes.begin(), bytes.end());
  }
  ASSERT_TRUE(server->WriteRaw(peer->id, burst));
  ASSERT_TRUE(Eventually([&] { return sfn->Stats().data_frames == 1; }));  // in the pipe's hand
  std::jthread releaser([&] {
    std::this_thread::sleep_for(100ms);
    release.count_down();
  });
  const StopResult got = sfn->Stop(std::chrono::steady_clock::now() + kWait);
  EXPECT_EQ(got.bytes_unread, 0u);
  EXPECT_TRUE(got.delivered);
  EXPECT_EQ(sfn->Stats().data_frames, static_cast<std::uint64_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) {
    auto answer = server->NextData(peer->id, kWait);
    ASSERT_TRUE(answer) << i << ": " << answer.error().message();
    EXPECT_EQ(answer->carriage().AsText(), std::to_string(i));
  }
}

// An inline handler runs on the frame loop, one frame at a time in arrival
// order, and reads nothing while it runs; its answers carry the frames' ids,
// and Stop drains it: the frames taken in run inline during the drain, and a
// call still running at the deadline counts as dropped.
TEST(StreamFunctionTest, InlineHandlerRunsOnTheFrameLoopInOrderAndDrains) {
  struct Case {
    const char* name;
    std::chrono::milliseconds stop_wait;  // Stop's deadline, from its start
    std::chrono::milliseconds release;    // when the first call may end
  } cases[] = {{"released within the deadline", 10s, 100ms},
               {"still running at the deadline", 200ms, 600ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = StartServer();
    ASSERT_NE(server, nullptr);
    auto log = std::make_shared<RecordingLogger>(network::log::kWarnLevel);
    auto sfn = NewStreamFunction(
        "inline", {WithMqAddr(server->Addr()), WithLogger(log), WithObserveDataTags({0x10})});
    std::latch release(1);
    ReleaseOnExit guard{release};
    std::mutex mu;
    std::vector<std::string> seen;  // "carriage tid"
    std::vector<std::thread::id> threads;
    std::atomic<int> running = 0, overlapped = 0;
    ASSERT_TRUE(sfn->SetInlineHandler([&](base::SharedBytes in, const FrameMeta& meta) -> Answer {
      if (++running > 1) ++overlapped;
      release.wait();
      {
        std::lock_guard lock(mu);
        seen.push_back(fmt::format("{} {}", in.AsText(), meta.transaction_id));
        threads.push_back(std::this_thread::get_id());
      }
      --running;
      return {0x05, in.ToVector()};
    }));
    ASSERT_TRUE(sfn->Connect());
    auto peer = server->NextPeer(kWait);
    ASSERT_TRUE(peer) << peer.error().message();
    constexpr int kFrames = 50;
    std::vector<std::uint8_t> burst;
    for (int i = 0; i < kFrames; ++i) {
      auto bytes = Data(fmt::format("t-{}", i), 0x10, std::to_string(i)).Encode().value();
      burst.insert(burst.end(), bytes.begin(), bytes.end());
    }
    ASSERT_TRUE(server->WriteRaw(peer->id, burst));
    ASSERT_TRUE(Eventually([&] { return sfn->Stats().data_frames == 1; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sfn->Stats().data_frames, 1u);  // nothing more read while the call runs
    EXPECT_EQ(sfn->Stats().handler_queue_depth, 0u);

    std::jthread releaser([&] {
      std::this_thread::sleep_for(c.release);
      release.count_down();
    });
    const StopResult got = sfn->Stop(std::chrono::steady_clock::now() + c.stop_wait);
    if (c.stop_wait > c.release) {
      EXPECT_EQ(got.received, static_cast<std::size_t>(kFrames));
      EXPECT_EQ(got.finished_while_stopping, got.received);
      EXPECT_EQ(got.dropped, 0u);
      EXPECT_EQ(got.answers_sent, got.received);
      EXPECT_EQ(got.answers_failed, 0u);
      EXPECT_TRUE(got.delivered);
      EXPECT_EQ(got.bytes_unread, 0u);
      for (int i = 0; i < kFrames; ++i) {
        auto answer = server->NextData(peer->id, kWait);
        ASSERT_TRUE(answer) << i << ": " << answer.error().message();
        EXPECT_EQ(answer->transaction_id(), fmt::format("t-{}", i));
        EXPECT_EQ(answer->source_id(), "origin");
        EXPECT_EQ(answer->tag(), 0x05);
        EXPECT_EQ(answer->carriage().AsText(), std::to_string(i));
      }
    } else {
      EXPECT_EQ(got.received, 1u);
      EXPECT_EQ(got.finished_while_stopping, 0u);
      EXPECT_EQ(got.dropped, 1u);
      EXPECT_EQ(got.abandoned, 1u);
      EXPECT_EQ(got.answers_sent, 0u);
      EXPECT_GT(got.bytes_unread, 0u);  // the frames behind the running call
    }
    // Destroyed while a call may still run: the call ends, and its answer
    // is refused, on a client that is still there.
    sfn.reset();
    releaser.join();
    EXPECT_EQ(overlapped, 0);
    std::vector<std::string> want;
    for (std::size_t i = 0; i < seen.size(); ++i) want.push_back(fmt::format("{} t-{}", i, i));
    EXPECT_EQ(seen, want);
    ASSERT_FALSE(threads.empty());
    EXPECT_NE(threads.front(), std::this_thread::get_id());
    EXPECT_EQ(std::count(threads.begin(), threads.end(), threads.front()),
              static_cast<std::ptrdiff_t>(threads.size()));
  }
}

// A batch inline handler gets the frames of one read together, in order,
// with their ids, on the frame loop; a frame of a tag not observed splits
// the read, going to its own handler in its place; answers carry the
// frames' ids and Stop counts frames.
TEST(StreamFunctionTest, BatchInlineHandlerGetsTheFramesOfOneReadTogetherInOrder) {
  auto server = StartServer();
  ASSERT_NE(server, nullptr);
  auto log = std::make_shared<RecordingLogger>(network::log::kWarnLevel);
  auto sfn = NewStreamFunction(
      "batch", {WithMqAddr(server->Addr()), WithLogger(log), WithObserveDataTags({0x10})});
  std::latch release(1);
  ReleaseOnExit guard{release};
  std::mutex mu;
  std::vector<std::vector<std::string>> calls;  // "carriage tid" of each call, and "unobserved"
  std::vector<std::thread::id> threads;
  ASSERT_TRUE(sfn->SetInlineBatchHandler([&](std::span<const InFrame> in, std::span<Answer> out) {
    release.wait();
    std::lock_guard lock(mu);
    calls.emplace_back();
    for (std::size_t i = 0; i < in.size(); ++i) {
      calls.back().push_back(
          fmt::format("{} {}", in[i].carriage.AsText(), in[i].meta.transaction_id));
      if (i % 2 == 0) out[i] = {0x05, in[i].carriage.ToVector()};  // the others: no answer
    }
    threads.push_back(std::this_thread::get_id());
  }));
  sfn->SetUnobservedFrameHandler([&](std::uint8_t tag, base::SharedBytes in) {
    std::lock_guard lock(mu);
    calls.push_back({fmt::format("unobserved {:#x} {}", tag, in.AsText())});
  });
  ASSERT_TRUE(sfn->Connect());
  auto peer = server->NextPeer(kWait);
  ASSERT_TRUE(peer) << peer.error().message();

  // The first frame's call holds the loop while the rest arrive whole.
  ASSERT_TRUE(server->WriteRaw(peer->id, Data("t-0", 0x10, "0").Encode().value()));
  ASSERT_TRUE(Eventually([&] { return sfn->Stats().data_frames == 1; }));
  constexpr int kFrames = 40, kUnobserved = 20;
  std::vector<std::uint8_t> burst;
  for (int i = 1; i <= kFrames; ++i) {
    const std::uint8_t tag = i == kUnobserved ? 0x20 : 0x10;
    auto bytes = Data(fmt::format("t-{}", i), tag, std::to_string(i)).Encode().value();
    burst.insert(burst.end(), bytes.begin(), bytes.end());
  }
  ASSERT_TRUE(server->WriteRaw(peer->id, burst));
  ASSERT_TRUE(Eventually([&] { return sfn->Stats().bytes_unread == burst.size(); }));
  release.count_down();
  ASSERT_TRUE(Eventually([&] { return sfn->Stats().data_frames == kFrames + 1; }));

  const StopResult got = sfn->Stop(std::chrono::steady_clock::now() + kWait);
  EXPECT_EQ(got.received, static_cast<std::size_t>(kFrames));  // the unobserved one is not
  EXPECT_EQ(got.dropped, 0u);
  EXPECT_EQ(got.answers_failed, 0u);
  EXPECT_TRUE(got.delivered);
  std::vector<std::vector<std::string>> want(1, {"0 t-0"});
  want.emplace_back();
  for (int i = 1; i <= kFrames; ++i) {
    if (i == kUnobserved) {
      want.push_back({fmt::format("unobserved 0x20 {}", i)});
      want.emplace_back();
      continue;
    }
    want.back().push_back(fmt::format("{} t-{}", i, i));
  }
  std::vector<std::string> answered;  // every other frame of each call
  for (const auto& call : want) {
    if (call.front().starts_with("unobserved")) continue;
    for (std::size_t i = 0; i < call.size(); i += 2) answered.push_back(call[i]);
  }
  EXPECT_EQ(got.answers_sent, answered.size());
  for (const std::string& expected : answered) {
    auto answer = server->NextData(peer->id, kWait);
    ASSERT_TRUE(answer) << expected << ": " << answer.error().message();
    EXPECT_EQ(fmt::format("{} {}", answer->carriage().AsText(), answer->transaction_id()),
              expected);
    EXPECT_EQ(answer->source_id(), "origin");
    EXPECT_EQ(answer->tag(), 0x05);
  }
  sfn.reset();
  EXPECT_EQ(calls, want);
  ASSERT_FALSE(threads.empty());
  EXPECT_NE(threads.front(), std::this_thread::get_id());
}

TEST(StreamFunctionTest, FrameLackingItsPartsIsHandled) {
  auto server = StartServer();
  ASSERT_NE(server, nullptr);
  auto log = std::make_shared<RecordingLogger>();
  auto sfn = NewStreamFunction("parts", {WithMqAddr(server->Addr()), WithLogger(log)});
  std::atomic<int> calls = 0;
  ASSERT_TRUE(sfn->SetHandler([&](base::SharedBytes in) -> Answer {
    ++calls;
    return {0x01, {static_cast<std::uint8_t>(in.size())}};
  }));
  ASSERT_TRUE(sfn->Connect());
  auto peer = server->NextPeer(kWait);
  ASSERT_TRUE(peer) << peer.error().message();
  const std::uint8_t bare[] = {0xBF, 0x00};  // a data frame with neither part
  ASSERT_TRUE(server->WriteRaw(peer->id, bare));
  auto answer = server->NextData(peer->id, kWait);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(answer->transaction_id(), "");
  EXPECT_EQ(answer->carriage().ToVector(), std::vector<std::uint8_t>{0});
}

TEST(StreamFunctionTest, CloseReleasesAFrameWaitingForThePipe) {
  auto server = StartServer();
  ASSERT_NE(server, nullptr);
  auto log = std::make_shared<RecordingLogger>();
  auto sfn = NewStreamFunction("stuck", {WithMqAddr(server->Addr()), WithLogger(log)});
  // A pipe handler that takes nothing until its input is closed.
  ASSERT_TRUE(sfn->SetPipeHandler([](base::Chan<base::SharedBytes>& in, base::Chan<PayloadFrame>&) {
    while (!in.closed()) std::this_thread::sleep_for(1ms);
  }));
  ASSERT_TRUE(sfn->Connect());
  auto peer = server->NextPeer(kWait);
  ASSERT_TRUE(peer) << peer.error().message();
  ASSERT_TRUE(server->WriteRaw(peer->id, Data("t", 0x10, "x").Encode().value()));
  ASSERT_TRUE(Eventually([&] { return log->Has("pipe fn receive"); }));
  EXPECT_TRUE(sfn->Close());
  sfn.reset();  // the frame loop, the pipe and forwarding tasks all end
}

TEST(StreamFunctionTest, WithoutHandlerFramesAreDropped) {
  auto server = StartServer();
  ASSERT_NE(server, nullptr);
  auto log = std::make_shared<RecordingLogger>();
  auto sfn = NewStreamFunction("none", {WithMqAddr(server->Addr()), WithLogger(log)});
  ASSERT_TRUE(sfn->Connect());
  auto peer = server->NextPeer(kWait);
  ASSERT_TRUE(peer) << peer.error().message();
  ASSERT_TRUE(server->WriteRaw(peer->id, Data("t", 0x10, "x").Encode().value()));
  EXPECT_TRUE(Eventually([&] { return log->Has("StreamFunction is nil"); }));
}

TEST(AccessPointTest, WritesCarryFreshIdsAndBackFlowReachesTheHandler) {
  auto server = StartServer();
  ASSERT_NE(server, nullptr);
  auto log = std::make_shared<RecordingLogger>();
  auto ap = NewAccessPoint("ap", {WithMqAddr(server->Addr()), WithLogger(log)});
  const std::uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
  auto [n0, early] = ap->Write(hello);
  EXPECT_EQ(n0, 5u);  // counted also when the write fails
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "stream is nil");

  std::mutex mu;
  std::vector<std::pair<std::uint8_t, std::string>> received;
  ap->SetReceiveHandler([&](std::uint8_t tag, base::SharedBytes data) {
    std::lock_guard lock(mu);
    received.emplace_back(tag, std::string(data.AsText()));
  });
  ASSERT_TRUE(ap->Connect());
  network::frame::HandshakeFrame hs;
  auto peer = server->NextPeer(kWait, &hs);
  ASSERT_TRUE(peer) << peer.error().message();
  EXPECT_EQ(hs.client_type(), 0x5F);

  auto [n, status] = ap->Write(hello);
  EXPECT_EQ(n, 5u);
  EXPECT_TRUE(status);
  ASSERT_TRUE(ap->SetDataTag(0x21));
  // A tag the wire cannot carry is refused where it is set; the tag stays.
  for (std::uint8_t bad : {64, 255}) {
    auto refused = ap->SetDataTag(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "sid should be in [0..0x3F]");
    EXPECT_EQ(refused.error().kind(), base::ErrorKind::kInvalidArgument);
  }
  ASSERT_TRUE(ap->Write(hello).second);
  EXPECT_FALSE(ap->WriteWithTag(64, hello));
  auto first = server->NextData(peer->id, kWait);
  auto second = server->NextData(peer->id, kWait);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(first->tag(), 0);  // no tag set yet
  EXPECT_EQ(second->tag(), 0x21);
  EXPECT_EQ(first->source_id(), hs.client_id());
  EXPECT_EQ(second->source_id(), hs.client_id());
  EXPECT_NE(first->transaction_id(), second->transaction_id());
  EXPECT_EQ(first->carriage().AsText(), "hello");

  network::frame::BackFlowFrame back(0x22);
  back.SetCarriage(base::SharedBytes::Copy("back"));
  ASSERT_TRUE(server->WriteRaw(peer->id, back.Encode().value()));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    return received.size() == 1;
  }));
  EXPECT_EQ(received[0], (std::pair<std::uint8_t, std::string>{0x22, "back"}));

  EXPECT_TRUE(ap->Close());
  EXPECT_TRUE(log->Has(" is closed"));
}

// The access point's back-flow handler learns which of its frames an
// answer is for; the stream function's queue depth shows frames waiting.
TEST(AccessPointTest, BackFlowHandlerGetsTheAnsweredFramesIds) {
  auto server = StartServer();
  ASSERT_NE(server, nullptr);
  auto sfn = NewStreamFunction("sfn", {WithMqAddr(server->Addr()), WithObserveDataTags({0x10}),
                                       [](Options& o) { o.HandlerWorkers = 1; }});
  std::atomic<bool> go{false};
  struct Go {
    std::atomic<bool>& go;
    ~Go() { go = true; }  // also when an assertion returns early
  } released{go};
  std::atomic<bool> hold{true};
  ASSERT_TRUE(sfn->SetHandler([&](base::SharedBytes in, const FrameMeta&) -> Answer {
    if (hold.exchange(false)) {
      while (!go) std::this_thread::sleep_for(1ms);
    }
    const std::string text(in.AsText());
    return {0x11, std::vector<std::uint8_t>(text.begin(), text.end())};
  }));
  ASSERT_TRUE(sfn->Connect());
  ASSERT_TRUE(server->NextPeer(kWait));
  ASSERT_TRUE(Eventually([&] { return sfn->Stats().state == network::ClientState::kAccepted; }));

  auto ap = NewAccessPoint("ap", {WithMqAddr(server->Addr())});
  std::mutex mu;
  std::map<std::string, std::pair<std::string, std::string>> answers;  // carriage -> ids
  ap->SetBackFlowHandler([&](std::uint8_t, base::SharedBytes data, const BackFlowMeta& meta) {
    std::lock_guard lock(mu);
    answers[std::string(data.AsText())] = {std::string(meta.transaction_id),
                                           std::string(meta.source_id)};
  });
  ASSERT_TRUE(ap->SetDataTag(0x10));
  ASSERT_TRUE(ap->Connect());
  network::frame::HandshakeFrame hs;
  auto peer = server->NextPeer(kWait, &hs);
  ASSERT_TRUE(peer) << peer.error().message();
  ASSERT_TRUE(Eventually([&] { return ap->Stats().state == network::ClientState::kAccepted; }));

  const std::vector<std::string> carriages = {"a", "b", "c"};
  for (const std::string& c : carriages) ASSERT_TRUE(ap->Write(base::AsBytes(c)).second);
  // The first frame holds the one worker: the others wait in its queue.
  ASSERT_TRUE(Eventually([&] { return sfn->Stats().handler_queue_depth == 2; }));
  go = true;
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return answers.size() == carriages.size();
  }));
  EXPECT_EQ(sfn->Stats().handler_queue_depth, 0u);
  for (std::size_t i = 0; i < carriages.size(); ++i) {
    auto sent = server->NextData(peer->id, kWait);
    ASSERT_TRUE(sent) << sent.error().message();
    std::lock_guard lock(mu);
    const auto& ids = answers[std::string(sent->carriage().AsText())];
    EXPECT_EQ(ids.first, sent->transaction_id());
    EXPECT_FALSE(ids.first.empty());
    EXPECT_EQ(ids.second, hs.client_id());
  }
  EXPECT_TRUE(ap->Close());
  EXPECT_TRUE(sfn->Close());
}

}  // namespace
}  // namespace norv::norv_node
