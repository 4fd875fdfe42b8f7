// The bound on error records of one kind: the first of each interval in
// full, the rest counted and summed up once.
#include "filedock/mq/record_limiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace filedock::mq {
namespace {

using namespace std::chrono_literals;
using Summaries = std::vector<std::pair<std::size_t, std::uint64_t>>;

// The summaries a limiter writes, as they come.
class Written {
 public:
  RecordLimiter::Summary Callback() {
    return [this](std::size_t kind, std::uint64_t left_out) {
      std::lock_guard lock(mu_);
      summaries_.emplace_back(kind, left_out);
    };
  }
  Summaries Get() {
    std::lock_guard lock(mu_);
    return summaries_;
  }

 private:
  std::mutex mu_;
  Summaries summaries_;
};

// Past the burst, records of a kind are left out, other kinds untouched;
// once the interval ends the limiter's thread sums them up with no further
// record, and the next interval starts in full.
TEST(RecordLimiterTest, LeavesOutPastTheBurstAndSumsUpWhenTheIntervalEnds) {
  Written written;
  RecordLimiter limiter(3, {.burst = 2, .interval = 300ms}, written.Callback());
  const auto start = std::chrono::steady_clock::now();
  std::vector<bool> first;
  for (int i = 0; i < 5; ++i) first.push_back(limiter.Admit(0));
  const bool other = limiter.Admit(1);
  const Summaries early = written.Get();
  ASSERT_LT(std::chrono::steady_clock::now() - start, 300ms) << "the machine is too slow";
  EXPECT_EQ(first, (std::vector<bool>{true, true, false, false, false}));
  EXPECT_TRUE(other);
  EXPECT_TRUE(early.empty());

  for (int i = 0; i < 500 && written.Get().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(written.Get(), (Summaries{{0, 3}}));
  EXPECT_TRUE(limiter.Admit(0));
  EXPECT_TRUE(limiter.Admit(0));
  EXPECT_FALSE(limiter.Admit(0));
}

// The destructor writes what is pending; a burst of 0 bounds nothing.
TEST(RecordLimiterTest, DestructorWritesPendingSummariesAndBurstZeroBoundsNothing) {
  Written written;
  {
    RecordLimiter limiter(3, {.burst = 1, .interval = 1h}, written.Callback());
    EXPECT_TRUE(limiter.Admit(2));
    EXPECT_FALSE(limiter.Admit(2));
    EXPECT_FALSE(limiter.Admit(2));
    EXPECT_TRUE(limiter.Admit(0));
    EXPECT_TRUE(written.Get().empty());
  }
  EXPECT_EQ(written.Get(), (Summaries{{2, 2}}));

  Written none;
  {
    RecordLimiter unbounded(1, {.burst = 0, .interval = 1h}, none.Callback());
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(unbounded.Admit(0));
  }
  EXPECT_TRUE(none.Get().empty());
}

}  // namespace
}  // namespace filedock::mq
