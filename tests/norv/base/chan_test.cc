/*
 * Exercises a channel whose Send blocks until a receiver takes the value, whose Close releases
 * blocked callers, and whose TrySend succeeds only against a reservation made beforehand.
 */
#include "norv/base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace norv::base {
namespace {

using namespace std::chrono_literals;

TEST(ChanTest, SendWaitsForTheReceiver) {
  Chan<int> ch;
  std::atomic<bool> sent = false;
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(7));
    sent = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent);  // nobody has taken it yet
  EXPECT_EQ(ch.Recv(), 7);
  sender.join();
  EXPECT_TRUE(sent);
}

TEST(ChanTest, CloseWakesEveryWaiter) {
  Chan<int> ch;
  std::thread sender([&] { EXPECT_FALSE(ch.Send(1)); });
  std::thread receiver_after([&] {
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ch.Recv(), std::nullopt);
  });
  // The pause lets the sender block before Close. The receiver sleeps 50 ms, past these 20 ms, so
  // its Recv normally meets a channel that is already closed.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(ch.Close());
  EXPECT_FALSE(ch.Close());
  sender.join();
  receiver_after.join();
  EXPECT_FALSE(ch.Send(2));
  EXPECT_TRUE(ch.WaitClosedUntil({}, std::chrono::steady_clock::now()));
}

TEST(ChanTest, TrySendDeliversOnlyToACommittedReceiver) {
  Chan<int> ch;
  EXPECT_FALSE(ch.TrySend(1));  // no receiver: dropped at once
  ch.Reserve();
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));  // the one receiver is already served
  EXPECT_EQ(ch.ReservedRecv(), 2);
  // This second reservation is left unserved, so Close has to end its ReservedRecv with nullopt.
  ch.Reserve();
  ch.Close();
  EXPECT_EQ(ch.ReservedRecv(), std::nullopt);
}

}  // namespace
}  // namespace norv::base
