// Bounds the error records of each kind, as log shippers do: within an
// interval that starts with a kind's first record, the first `burst` records
// of that kind are written in full and the rest are only counted; one
// summary per kind and interval then says how many were left out. The first
// record of each kind in each interval is never left out.
//
//   RecordLimiter limiter(kinds, {.burst = 10, .interval = 1s},
//                         [&](std::size_t kind, std::uint64_t left_out) { ... });
//   if (limiter.Admit(kind)) log.Error(...);   // else counted for the summary
//
// A summary is due once its interval has ended: it is written by the next
// Admit of its kind, before that record, or else by a thread of the
// limiter's own within about an interval (started with the first record it
// leaves out; should it fail to start, only the next Admit of the kind or
// the destructor writes it). The destructor writes every summary still
// pending.
//
// Thread-safe: Admit may run on any number of threads at once. The summary
// callback runs without the limiter's lock held, on a thread calling Admit,
// the limiter's thread or the destroying one; it must be thread-safe.
#ifndef FILEDOCK_MQ_RECORD_LIMITER_H_
#define FILEDOCK_MQ_RECORD_LIMITER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace filedock::mq {

struct RecordLimits {
  std::size_t burst = 10;  // records of a kind written in full per interval; 0: no bound
  std::chrono::steady_clock::duration interval = std::chrono::seconds(1);
};

class RecordLimiter {
 public:
  // Called with a kind and how many of its records were left out.
  using Summary = std::function<void(std::size_t kind, std::uint64_t left_out)>;

  // Kinds are 0 to `kinds` - 1.
  RecordLimiter(std::size_t kinds, RecordLimits limits, Summary summary);
  ~RecordLimiter();  // writes the pending summaries
  RecordLimiter(const RecordLimiter&) = delete;
  RecordLimiter& operator=(const RecordLimiter&) = delete;

  // Whether a record of `kind` is to be written now; when not, it is
  // counted for its interval's summary.
  bool Admit(std::size_t kind);

  const RecordLimits& limits() const { return limits_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Kind {
    Clock::time_point start{};  // of its current interval
    std::size_t written = 0;    // in full, in the current interval
    std::uint64_t left_out = 0;
  };

  void Run(std::stop_token stop);

  const RecordLimits limits_;
  const Summary summary_;
  std::mutex mu_;
  std::condition_variable_any wake_;  // a kind left its first record out
  std::vector<Kind> kinds_;           // guarded by mu_
  std::uint64_t wakes_ = 0;           // guarded by mu_; counts the notices on wake_
  std::jthread thread_;               // started with the first record left out
};

}  // namespace filedock::mq

#endif  // FILEDOCK_MQ_RECORD_LIMITER_H_
