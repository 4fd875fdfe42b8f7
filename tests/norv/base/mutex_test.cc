#include "norv/base/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace norv::base {
namespace {

using namespace std::chrono_literals;

// Whether another thread finds `mu` free.
bool FreeElsewhere(Mutex& mu) {
  return std::async(std::launch::async,
                    [&mu] {
                      if (!mu.TryLock()) return false;
                      mu.Unlock();
                      return true;
                    })
      .get();
}

// Every wait returns with the mutex held again, whether woken, timed out or
// given a predicate that already holds, and lets go of it while it sleeps.
TEST(CondVarTest, WaitsHoldTheMutexAgainWhenTheyReturn) {
  Mutex mu;
  CondVar cv;
  bool ready = false;
  std::thread waker([&] {
    std::this_thread::sleep_for(10ms);
    MutexLock lock(mu);  // taken while the waiter sleeps
    ready = true;
    cv.SignalAll();
  });
  {
    MutexLock lock(mu);
    cv.Wait(mu, [&] { return ready; });
    EXPECT_FALSE(FreeElsewhere(mu));
    EXPECT_FALSE(cv.WaitFor(mu, 1ms));  // times out
    EXPECT_FALSE(FreeElsewhere(mu));
    EXPECT_TRUE(cv.WaitFor(mu, 1ms, [&] { return ready; }));
    EXPECT_FALSE(FreeElsewhere(mu));
  }
  waker.join();
  EXPECT_TRUE(FreeElsewhere(mu));
}

// At the deadline a predicate wait says what the predicate says then; a
// wake-up that leaves it false does not end the wait early.
TEST(CondVarTest, PredicateWaitUntilTheDeadline) {
  Mutex mu;
  CondVar cv;
  int value = 0;
  std::thread waker([&] {
    for (int i = 1; i <= 3; ++i) {
      std::this_thread::sleep_for(5ms);
      MutexLock lock(mu);
      value = i;
      cv.SignalAll();
    }
  });
  MutexLock lock(mu);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(cv.WaitUntil(mu, start + 10s, [&] { return value == 3; }));
  EXPECT_EQ(value, 3);
  EXPECT_FALSE(
      cv.WaitUntil(mu, std::chrono::steady_clock::now() + 20ms, [&] { return value == 4; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  lock.Unlock();
  waker.join();
}

}  // namespace
}  // namespace norv::base
