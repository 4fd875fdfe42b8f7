// Chan<T>: an unbuffered queue between threads (a rendezvous).
//
// Send waits until a receiver has taken the value; Recv waits for a value.
// Close wakes every waiter: blocked and later Sends fail (the value is not
// delivered), blocked and later Recvs return no value. Values still waiting
// for a receiver when the queue is closed are dropped.
//
// TrySend never waits for a receiver to arrive: it hands the value over only
// when a receiver is already committed to taking one (waiting in Recv, or
// announced with Reserve), and otherwise drops it.
//
//   norv::base::Chan<int> ch;
//   std::jthread t([&] { while (auto v = ch.Recv()) Use(*v); });
//   ch.Send(1);
//   ch.Close();
//
// All operations are safe to call from any thread; Close is idempotent.
#ifndef NORV_BASE_CHAN_H_
#define NORV_BASE_CHAN_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace norv::base {

template <typename T>
class Chan {
 public:
  Chan() = default;
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Waits until a receiver takes `value`. False when the queue is or becomes
  // closed first; the value is then not delivered.
  bool Send(T value) {
    std::unique_lock lock(mu_);
    if (closed_) return false;
    const std::uint64_t seq = pushed_++;
    pending_.push_back(std::move(value));
    cv_.notify_all();
    cv_.wait(lock, [&] { return closed_ || taken_ > seq; });
    return taken_ > seq;
  }

  // Hands `value` over when a receiver is committed to take it; otherwise
  // (or when closed) drops it and returns false. Never waits for a receiver.
  bool TrySend(T value) {
    std::lock_guard lock(mu_);
    if (closed_ || receivers_ <= pending_.size()) return false;
    ++pushed_;
    pending_.push_back(std::move(value));
    cv_.notify_all();
    return true;
  }

  // The next value, or no value once the queue is closed.
  std::optional<T> Recv() {
    std::unique_lock lock(mu_);
    ++receivers_;
    return RecvLocked(lock);
  }

  // Announces one future Recv so that TrySend delivers to it even before it
  // starts waiting. Each Reserve must be followed by exactly one
  // ReservedRecv.
  void Reserve() {
    std::lock_guard lock(mu_);
    ++receivers_;
  }
  std::optional<T> ReservedRecv() {
    std::unique_lock lock(mu_);
    return RecvLocked(lock);
  }
  // Withdraws one Reserve whose ReservedRecv will not happen (the task that
  // was to receive could not be started). A value handed over to it in the
  // meantime waits for the next receiver.
  void Unreserve() {
    std::lock_guard lock(mu_);
    if (receivers_ > 0) --receivers_;
  }

  // Closes the queue and wakes every waiter. True for the call that closed
  // it, false when it was closed already.
  bool Close() {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    closed_ = true;
    pending_.clear();
    cv_.notify_all();
    return true;
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Waits until the queue is closed, `stop` is requested or `deadline`
  // passes; true when closed.
  template <typename Clock, typename Duration>
  bool WaitClosedUntil(std::stop_token stop, std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, stop, deadline, [&] { return closed_; });
    return closed_;
  }

 private:
  std::optional<T> RecvLocked(std::unique_lock<std::mutex>& lock) {
    cv_.wait(lock, [&] { return closed_ || !pending_.empty(); });
    --receivers_;
    if (pending_.empty()) return std::nullopt;  // closed
    T value = std::move(pending_.front());
    pending_.pop_front();
    ++taken_;
    cv_.notify_all();
    return value;
  }

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> pending_;      // values waiting for a receiver, oldest first
  std::uint64_t pushed_ = 0;   // values ever queued
  std::uint64_t taken_ = 0;    // values ever received (in queue order)
  std::size_t receivers_ = 0;  // receivers waiting or reserved
  bool closed_ = false;
};

}  // namespace norv::base

#endif  // NORV_BASE_CHAN_H_
