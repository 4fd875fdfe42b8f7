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

}  // namespace
}  // namespace filedock::tools::norv_mq
