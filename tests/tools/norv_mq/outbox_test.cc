#include "tools/norv_mq/outbox.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace filedock::tools::norv_mq {
namespace {

norv::base::SharedBytes Bytes(std::size_t n) {
  return norv::base::SharedBytes::Copy(std::string(n, 'x'));
}

TEST(OutboxTest, FullByFramesOrBytesOnceThenClosed) {
  using R = Outbox::PushResult;
  const struct {
    const char* name;
    std::size_t max_frames, max_bytes;
    std::vector<std::size_t> pushes;  // sizes, pushed in order
    std::vector<R> results;
  } cases[] = {
      {"frames bound", 2, 1000, {1, 1, 1, 1}, {R::kQueued, R::kQueued, R::kFull, R::kClosed}},
      {"bytes bound", 10, 10, {4, 6, 1}, {R::kQueued, R::kQueued, R::kFull}},
      {"one frame above the bytes bound into an empty outbox", 10, 10, {50, 1},
       {R::kQueued, R::kFull}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outbox out(c.max_frames, c.max_bytes);
    std::vector<R> got;
    for (std::size_t n : c.pushes) got.push_back(out.Push(Bytes(n)));
    EXPECT_EQ(got, c.results);
    EXPECT_FALSE(out.Pop({}).has_value());  // what waited was dropped
  }
}

TEST(OutboxTest, PopTakesFramesInOrderAndEndsOnCloseOrStop) {
  Outbox out(10, 1000);
  ASSERT_EQ(out.Push(Bytes(1)), Outbox::kQueued);
  ASSERT_EQ(out.Push(Bytes(2)), Outbox::kQueued);
  EXPECT_EQ(out.frames(), 2u);
  EXPECT_EQ(out.bytes(), 3u);
  EXPECT_EQ(out.Pop({})->size(), 1u);
  EXPECT_EQ(out.Pop({})->size(), 2u);
  EXPECT_EQ(out.frames(), 0u);

  std::stop_source stop;
  std::jthread waiting([&] { EXPECT_FALSE(out.Pop(stop.get_token()).has_value()); });
  stop.request_stop();
  waiting.join();

  std::jthread closed([&] { EXPECT_FALSE(out.Pop({}).has_value()); });
  out.Close();
  closed.join();
  EXPECT_EQ(out.Push(Bytes(1)), Outbox::kClosed);
}

// A frame counts as written once the writer comes back to Pop after it.
TEST(OutboxTest, WaitWrittenHoldsUntilTheWriterComesBack) {
  using std::chrono::milliseconds;
  Outbox out(10, 1000);
  EXPECT_TRUE(out.WaitWritten(milliseconds(0)));  // nothing pushed
  ASSERT_EQ(out.Push(Bytes(1)), Outbox::kQueued);
  ASSERT_EQ(out.Push(Bytes(2)), Outbox::kQueued);
  EXPECT_FALSE(out.WaitWritten(milliseconds(0)));
  ASSERT_TRUE(out.Pop({}).has_value());
  ASSERT_TRUE(out.Pop({}).has_value());  // being written
  EXPECT_FALSE(out.WaitWritten(milliseconds(0)));

  std::stop_source writer_stop;
  std::jthread writer([&] { EXPECT_FALSE(out.Pop(writer_stop.get_token()).has_value()); });
  EXPECT_TRUE(out.WaitWritten(std::chrono::seconds(30)));  // once the writer is back in Pop
  writer_stop.request_stop();
  writer.join();

  ASSERT_EQ(out.Push(Bytes(1)), Outbox::kQueued);
  std::jthread waiting([&] { EXPECT_FALSE(out.WaitWritten(std::chrono::seconds(30))); });
  out.Close();  // what waited is dropped, never written
  waiting.join();
}

// Written stays written: the connection may end, and the outbox close, right
// after the writer came back.
TEST(OutboxTest, FramesWrittenBeforeACloseCountAsWritten) {
  std::stop_source stopped;
  stopped.request_stop();
  Outbox out(10, 1000);
  ASSERT_EQ(out.Push(Bytes(1)), Outbox::kQueued);
  ASSERT_TRUE(out.Pop({}).has_value());
  EXPECT_FALSE(out.Pop(stopped.get_token()).has_value());  // back after writing it
  out.Close();
  EXPECT_TRUE(out.WaitWritten(std::chrono::milliseconds(0)));
}

// A frame for a full outbox waits while the writer takes frames out, and
// gets in; one whose writer stalls overflows once the stall has passed.
TEST(OutboxTest, PushWaitingWaitsForAWriterThatKeepsUpAndOverflowsOnAStall) {
  using namespace std::chrono_literals;
  for (const bool writing : {true, false}) {
    SCOPED_TRACE(writing ? "writer keeps taking" : "writer stalled");
    Outbox out(2, 1000);
    ASSERT_EQ(out.Push(Bytes(1)), Outbox::kQueued);
    ASSERT_EQ(out.Push(Bytes(2)), Outbox::kQueued);
    std::jthread writer([&](std::stop_token stop) {
      if (!writing) return;
      // Slower than the stall allows in all, each take well within it.
      for (int i = 0; i < 6 && !stop.stop_requested(); ++i) {
        std::this_thread::sleep_for(60ms);
        if (!out.Pop(stop)) return;
      }
    });
    const auto began = std::chrono::steady_clock::now();
    std::vector<Outbox::PushResult> got;
    for (int i = 0; i < 4; ++i) got.push_back(out.PushWaiting(Bytes(3), 100ms));
    const auto waited = std::chrono::steady_clock::now() - began;
    if (writing) {
      EXPECT_EQ(got, std::vector<Outbox::PushResult>(4, Outbox::kQueued));
      EXPECT_GE(waited, 200ms);  // held back to the writer's pace
    } else {
      EXPECT_EQ(got, (std::vector<Outbox::PushResult>{Outbox::kFull, Outbox::kClosed,
                                                      Outbox::kClosed, Outbox::kClosed}));
      EXPECT_GE(waited, 100ms);
    }
  }
}

// PopRun takes what waits back to back, up to about its bound, and counts
// it written when the writer comes back.
TEST(OutboxTest, PopRunTakesWhatWaitsInOneRun) {
  Outbox out(10, 1000);
  for (std::size_t n : {3, 4, 5}) ASSERT_EQ(out.Push(Bytes(n)), Outbox::kQueued);
  std::vector<std::uint8_t> run;
  ASSERT_TRUE(out.PopRun({}, 7, &run));
  EXPECT_EQ(run.size(), 7u);  // 3 + 4; the 5 waits
  EXPECT_FALSE(out.WaitWritten(std::chrono::milliseconds(0)));
  ASSERT_TRUE(out.PopRun({}, 1, &run));
  EXPECT_EQ(run.size(), 5u);  // always one, however large
  std::jthread closer([&] { out.Close(); });
  EXPECT_FALSE(out.PopRun({}, 100, &run));
  EXPECT_TRUE(run.empty());
}

}  // namespace
}  // namespace filedock::tools::norv_mq
