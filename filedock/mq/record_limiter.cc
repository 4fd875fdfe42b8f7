/*
 * Admit and a thread started on demand share the per-kind counters under mu_. Whichever first
 * finds an interval over swaps left_out to zero under the lock, so a count reaches one summary
 * only, and calls summary_ after unlocking. The destructor joins the thread, then writes what
 * remains.
 */
#include "filedock/mq/record_limiter.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace filedock::mq {

RecordLimiter::RecordLimiter(std::size_t kinds, RecordLimits limits, Summary summary)
    : limits_(limits), summary_(std::move(summary)), kinds_(kinds) {}

RecordLimiter::~RecordLimiter() {
  // The waits in Run take the stop token, so the request ends them; after the join, kinds_ is read
  // without mu_.
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  for (std::size_t k = 0; k < kinds_.size(); ++k) {
    if (kinds_[k].left_out != 0) summary_(k, kinds_[k].left_out);
  }
}

bool RecordLimiter::Admit(std::size_t kind) {
  if (limits_.burst == 0 || kind >= kinds_.size()) return true;
  std::uint64_t due = 0;  // the summary of the interval that ended
  {
    std::lock_guard lock(mu_);
    Kind& k = kinds_[kind];
    const Clock::time_point now = Clock::now();
    if (k.written == 0 || now - k.start >= limits_.interval) {
      due = std::exchange(k.left_out, 0);
      k.start = now;
      k.written = 0;
    }
    if (k.written < limits_.burst) {
      ++k.written;
    } else {
      // With a burst of 10, the 11th record of an interval wakes the thread; the 12th only raises
      // the count.
      if (k.left_out++ == 0) {
        if (!thread_.joinable()) {
          try {
            thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
          } catch (const std::system_error&) {
            // No thread: the next Admit of the kind or the destructor writes it.
          }
        }
        ++wakes_;
        wake_.notify_one();
      }
      return false;
    }
  }
  if (due != 0) summary_(kind, due);
  return true;
}

void RecordLimiter::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    // The earliest end of an interval that left records out.
    Clock::time_point next = Clock::time_point::max();
    for (const Kind& k : kinds_) {
      if (k.left_out != 0) next = std::min(next, k.start + limits_.interval);
    }
    if (Clock::now() < next) {
      // A changed wakes_ makes the loop recompute next, as another kind's interval may end sooner.
      const std::uint64_t seen = wakes_;
      const auto woken = [&] { return wakes_ != seen; };
      if (next == Clock::time_point::max()) {
        wake_.wait(lock, stop, woken);
      } else {
        wake_.wait_until(lock, stop, next, woken);
      }
      continue;
    }
    std::vector<std::pair<std::size_t, std::uint64_t>> due;
    const Clock::time_point now = Clock::now();
    for (std::size_t i = 0; i < kinds_.size(); ++i) {
      if (kinds_[i].left_out != 0 && now - kinds_[i].start >= limits_.interval) {
        due.emplace_back(i, std::exchange(kinds_[i].left_out, 0));
      }
    }
    // Admit can keep counting during the callbacks; the next pass rescans kinds_ and finds those
    // records.
    lock.unlock();
    for (const auto& [kind, left_out] : due) summary_(kind, left_out);
    lock.lock();
  }
}

}  // namespace filedock::mq
