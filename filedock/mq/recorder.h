// Group commit of the files that DatasetRequests name.
//
//   Recorder recorder(GroupLimits{}, RetryPolicy{});
//   norv::base::Status st = recorder.Record(*engine, request);  // on many threads
//
// Record waits for its request's outcome. Requests that arrive while a
// group is in flight queue up; the next group takes all that are waiting,
// oldest first, up to GroupLimits::max_rows rows and max_bytes bytes of
// values (always at least one), and records them with one dataset look-up
// (model::Engine::GetDatasetsByIds) and one multi-row INSERT
// (model::Engine::InsertFileManagers). A request that arrives while fewer
// than max_in_flight groups are in flight goes out at once, in a group of
// its own: nothing waits for a timer. Groups in flight run on separate
// pooled connections.
//
// The outcome of every request is the one it would have alone: the row as
// a single INSERT would store it, or the error it would get (an unknown
// dataset: model::kDatasetNotFound). An INSERT that the server refuses
// (model::RefusedByServer) is split in halves and each retried, down to the
// one row that fails, so that the other rows of its group are recorded.
// Lost connections are retried by the RetryPolicy, per group: a look-up
// on any connection failure, an INSERT only when it certainly did not reach
// the server
// (norv::base::ErrorKind::kUnavailable); an INSERT that may have run is
// never repeated, and its group gets its error.
//
// Thread-safety: Record may run on any number of threads at once; the
// calling threads themselves run the statements (one leads each group), so
// the groups are at most as large as the number of callers. A Recorder
// must outlive the calls into it; it owns no thread. Its metrics may be
// read on any thread at any time.
#ifndef FILEDOCK_MQ_RECORDER_H_
#define FILEDOCK_MQ_RECORDER_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

#include "filedock/metrics/metrics.h"
#include "filedock/model/db.h"
#include "filedock/mq/instruction.h"
#include "norv/base/error.h"

namespace filedock::mq {

// How lost database connections are retried.
struct RetryPolicy {
  int attempts = 10;
  std::chrono::milliseconds first_backoff{100};  // doubled after each attempt,
  std::chrono::milliseconds max_backoff{2000};   // up to this
};

// The bounds of group commit.
struct GroupLimits {
  std::size_t max_rows = 1000;      // rows in one INSERT
  std::size_t max_bytes = 1 << 20;  // bytes of values in one INSERT (about)
  // Groups running at once. One is the default: the database flushes once
  // per statement and shares the cores with the service, so one large
  // group beats several small ones (bench/handler_bench.cc at 16 callers:
  // about 3x the per-row loop with one, 1.6x with two, 1.3x with four).
  int max_in_flight = 1;
};

// What a Recorder counts. A statement's time runs from its call into the
// engine to its result (a free connection awaited, the engine's own
// reconnection included) and is taken for every attempt.
struct RecorderMetrics {
  metrics::Histogram lookup_seconds{metrics::kLatencyBuckets};  // dataset look-ups
  metrics::Histogram insert_seconds{metrics::kLatencyBuckets};  // INSERTs
  metrics::Counter lookup_errors;                               // look-ups that failed
  metrics::Counter insert_errors;                               // INSERTs that failed
  metrics::Counter lookup_retries;                       // look-ups tried again by the RetryPolicy
  metrics::Counter insert_retries;                       // INSERTs tried again by the RetryPolicy
  metrics::Counter rows_inserted;                        // rows of the INSERTs that succeeded
  metrics::Histogram group_rows{metrics::kSizeBuckets};  // requests per group
  metrics::Gauge waiting;                                // requests queued for the next group
};

class Recorder {
 public:
  Recorder(GroupLimits limits, RetryPolicy retry);
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Records the file of `req` as one file_manager row of `db` (scene from
  // the dataset's category, creator 0, both times now) and returns once it
  // is recorded, or with the reason it is not. All calls on one Recorder
  // should pass the same engine; a group takes requests of one engine only.
  norv::base::Status Record(model::Engine& db, const DatasetRequestPayload& req);

  // Requests queued for the next group, not yet taken by one.
  std::size_t waiting() const;

  const RecorderMetrics& metrics() const { return metrics_; }

 private:
  struct Waiter;
  // The outcome of each request of `group`, in its order; runs the
  // statements, without the lock.
  std::vector<norv::base::Status> RunGroup(const std::vector<Waiter*>& group);

  const GroupLimits limits_;
  const RetryPolicy retry_;
  mutable std::mutex mu_;
  std::deque<Waiter*> queue_;  // guarded by mu_; not yet in a group, oldest first
  int in_flight_ = 0;          // guarded by mu_; groups running or about to
  RecorderMetrics metrics_;
};

}  // namespace filedock::mq

#endif  // FILEDOCK_MQ_RECORDER_H_
