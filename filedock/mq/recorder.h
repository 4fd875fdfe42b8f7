// Group commit of the files that DatasetRequests name.
//
//   Recorder recorder(GroupLimits{}, RetryPolicy{}, outcomes);
//   norv::base::Status st = recorder.Submit(store, request, transaction_id);  // many threads
//   ...
//   recorder.Drain(deadline);  // on stop: everything submitted gets its outcome
//
// Submit queues a request. While fewer than GroupLimits::max_in_flight
// groups are being recorded, the caller leads: it records groups until the
// queue is empty, and only then returns. Any other caller returns at once,
// its request left to a leader. So a request that arrives when nothing is
// in flight goes out at once, in a group of its own, on the thread that
// received it: nothing waits for a timer or for another thread to wake.
// Each group takes all that are waiting, oldest first, up to
// GroupLimits::max_rows rows and max_bytes bytes of values (always at least
// one), and records them with one multi-row INSERT
// (model::Store::InsertFileManagers), or, those with a transaction id, one
// transaction (model::Store::InsertFileManagersOnce). The store is any
// model::Store (model/store.h); model::Engine is the database's own.
// Their datasets come from the store's cache (model::Store::
// GetCachedDatasets; the engine keeps them model::kDatasetCacheTtl, 5 s),
// so a row's scene may follow a changed category that much late; the
// others, a miss included (never kept), are read with one look-up
// (model::Store::GetDatasetsByIds), whose failure fails only the requests
// it leaves without a dataset. Groups in flight run on separate pooled
// connections.
//
// The outcome of every request is the one it would have alone: the row as
// a single INSERT would store it, or the error it would get (an unknown
// dataset: model::kDatasetNotFound); either is told to Outcomes on the
// leading caller's thread. The recorder decides on the class of the
// store's errors alone (model::ClassOf). An INSERT that the server refuses
// (model::DbErrorClass::kRefused) is split in halves and each retried,
// down to the one row that fails, so that the other rows of its group are
// recorded.
//
// Exactly once by transaction id. A request submitted with a transaction
// id (the data frame's) is recorded at most once per id, whoever records
// it: its row is committed in one transaction together with its id in
// filedock_received (model::Store::InsertFileManagersOnce), and a request
// whose id is there already gets the outcome Recorded::kDuplicate: no row,
// no error. Two recorders, in one process or in two, on the same database
// never both record an id: the primary key decides, and the one that loses
// the race tries again at once and finds the id recorded. Ids are kept for
// as long as the service's dedup window (see service/service.h); a request
// repeated after that is recorded again. Failed requests leave no id: a
// repeated one fails again, and is reported again.
// A request without an id (empty) is recorded as before, in a statement of
// its own kind, without that promise.
//
// Lost connections are retried by the RetryPolicy, per group: a look-up
// on any connection failure (kNotRun, kMayHaveRun); a write only when it
// certainly did not take effect (kNotRun; a lost race, kLostRace, at once).
// A transaction whose COMMIT was sent and whose answer was lost
// (kMayHaveRun) is resolved by looking its ids up: all present, it
// committed (its requests count as recorded); otherwise it did not, and it
// is tried again within the RetryPolicy. Only a lost answer that the
// look-up cannot resolve (the database stays away), and a multi-row INSERT
// of requests without ids that may have run, are never repeated: their
// group gets the error.
//
// Thread-safety: every member may be called from any number of threads. A
// Recorder owns no thread and must outlive the calls into it. Its metrics
// may be read on any thread at any time.
#ifndef FILEDOCK_MQ_RECORDER_H_
#define FILEDOCK_MQ_RECORDER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "common/metrics/metrics.h"
#include "filedock/model/store.h"
#include "filedock/mq/instruction.h"
#include "norv/base/error.h"
#include "norv/base/mutex.h"
#include "norv/base/thread_annotations.h"

namespace filedock::mq {

// How lost database connections are retried.
struct RetryPolicy {
  // Attempts in all; 0 or less: no limit, until the recorder's Drain
  // deadline passes (for requests that a spool keeps meanwhile).
  int attempts = 10;
  std::chrono::milliseconds first_backoff{100};  // doubled after each attempt,
  std::chrono::milliseconds max_backoff{2000};   // up to this
};

// The bounds of group commit.
struct GroupLimits {
  std::size_t max_rows = 1000;      // rows in one INSERT
  std::size_t max_bytes = 1 << 20;  // bytes of values in one INSERT (about)
  // Groups running at once. One suits a database that shares the machine
  // with the service; one on a machine of its own may prefer more (see
  // docs/benchmarks.md).
  int max_in_flight = 1;
  // Requests queued and not yet in a group; Submit waits while this many
  // are, so that a database slower than the senders slows the reading of
  // frames instead of filling memory.
  std::size_t max_queued = 10000;
};

// What a Recorder counts. A statement's time runs from its call into the
// engine to its result (a free connection awaited, the engine's own
// reconnection included) and is taken for every attempt.
struct RecorderMetrics {
  // Look-ups: of datasets, and of the ids of a transaction whose COMMIT's
  // answer was lost.
  common::metrics::Histogram lookup_seconds{common::metrics::kLatencyBuckets};
  // INSERTs, and transactions that record ids (from their start to their
  // COMMIT's answer).
  common::metrics::Histogram insert_seconds{common::metrics::kLatencyBuckets};
  common::metrics::Counter lookup_errors;   // look-ups that failed
  common::metrics::Counter insert_errors;   // INSERTs that failed
  common::metrics::Counter lookup_retries;  // look-ups tried again by the RetryPolicy
  // INSERTs (or transactions) tried again by the RetryPolicy, or at once
  // after losing a race for the same transaction ids.
  common::metrics::Counter insert_retries;
  common::metrics::Counter rows_inserted;  // rows of the INSERTs that succeeded
  common::metrics::Histogram group_rows{common::metrics::kSizeBuckets};  // requests per group
  common::metrics::Gauge waiting;  // requests queued for the next group
};

// What became of a request that did not fail.
enum class Recorded {
  kRow,        // its row was inserted
  kDuplicate,  // its transaction id was recorded before: no row
};
using Outcome = norv::base::Result<Recorded>;

// A request that has its outcome.
struct Finished {
  const DatasetRequestPayload& req;
  std::chrono::steady_clock::time_point submitted;
  // Recorded, a duplicate, or why it cannot be recorded. An error of kind
  // norv::base::ErrorKind::kCanceled means the database could not be
  // reached before the Drain deadline passed: nothing is known to have been
  // recorded, and the request may be submitted again (after a restart).
  const Outcome& outcome;
  std::uint64_t ticket = 0;  // the caller's, from SubmitBatch
};

class Recorder {
 public:
  // What is told of each request once it has its outcome, on the thread
  // that leads its group. An interface rather than a std::function keeps
  // the stack traces of the error records it writes short.
  class Outcomes {
   public:
    virtual ~Outcomes() = default;
    virtual void OnOutcome(const Finished& done) = 0;
  };

  Recorder(GroupLimits limits, RetryPolicy retry, std::shared_ptr<Outcomes> outcomes);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Queues the file of `req` to be recorded as one file_manager row of `db`
  // (scene from the dataset's category, creator 0, both times now), once
  // per `transaction_id` when it is not empty (see above); its outcome is a
  // row, a duplicate or a report. Returns at once, or once the queue is
  // empty when the caller leads (see above). Waits while
  // GroupLimits::max_queued requests are queued. Fails, and nothing is
  // queued, once Drain has begun ("the recorder is stopping"); `req` is
  // moved from only when queued.
  norv::base::Status Submit(std::shared_ptr<model::Store> db, DatasetRequestPayload&& req,
                            std::string transaction_id = {});

  // One request of a batch: Finished::ticket tells its outcome apart.
  struct Request {
    DatasetRequestPayload req;
    std::string transaction_id;  // empty: none
    std::uint64_t ticket = 0;
  };
  // Queues every request of `batch`, in order, as Submit does each, and
  // then leads like Submit: for a single caller that reads batches from
  // elsewhere (a spool), so that a batch becomes one group instead of a
  // group per request. Waits for room for the whole batch (or for an empty
  // queue). Fails, queueing nothing, once Drain has begun.
  norv::base::Status SubmitBatch(std::shared_ptr<model::Store> db, std::vector<Request>&& batch);

  // Waits until as many requests have their outcome as had been submitted
  // when it was called (with one group in flight, exactly those), or until
  // none is queued or in a group.
  void Flush() NORV_EXCLUDES(mu_);

  // What a Drain did: the requests that got their outcome while it waited,
  // and those it gave up on when its time ran out (dropped from the queue,
  // or in a group still running).
  struct DrainResult {
    std::size_t finished = 0;
    std::size_t abandoned = 0;
  };
  // Refuses new requests and waits until every one already submitted has
  // its outcome, or until `deadline`; then drops what is still queued.
  // Retries go on until the deadline: a back-off that would end after it
  // ends at it, and its request gets a kCanceled outcome (see Finished).
  DrainResult Drain(std::chrono::steady_clock::time_point deadline) NORV_EXCLUDES(mu_);

  // Requests queued for the next group, not yet taken by one.
  std::size_t waiting() const NORV_EXCLUDES(mu_);
  // Requests queued by Submit that got their outcome (recorded or
  // reported).
  std::uint64_t done() const NORV_EXCLUDES(mu_);

  const RecorderMetrics& metrics() const { return metrics_; }

 private:
  struct Pending {
    std::shared_ptr<model::Store> db;
    DatasetRequestPayload req;
    std::string transaction_id;  // empty: none
    std::size_t bytes = 0;
    std::chrono::steady_clock::time_point submitted;
    std::uint64_t ticket = 0;
  };
  // Leads when fewer than max_in_flight callers do. Both let go of mu_
  // while a group is recorded and hold it again when they return.
  void MaybeLead() NORV_REQUIRES(mu_);
  void Lead() NORV_REQUIRES(mu_);
  // Waits `backoff`, or less when Drain's deadline comes first: false then.
  bool Pause(std::chrono::milliseconds backoff) NORV_EXCLUDES(mu_);
  // The outcome of each request of `group`, in its order.
  std::vector<Outcome> RunGroup(const std::vector<Pending>& group) NORV_EXCLUDES(mu_);

  const GroupLimits limits_;
  const RetryPolicy retry_;
  const std::shared_ptr<Outcomes> outcomes_;
  mutable norv::base::Mutex mu_;
  norv::base::CondVar has_room_;                      // the queue shrank
  norv::base::CondVar progress_;                      // a group ended
  norv::base::CondVar paused_;                        // Drain began: back-offs look at its deadline
  std::deque<Pending> queue_ NORV_GUARDED_BY(mu_);    // not yet in a group, oldest first
  std::size_t leaders_ NORV_GUARDED_BY(mu_) = 0;      // callers recording groups
  std::size_t in_groups_ NORV_GUARDED_BY(mu_) = 0;    // requests in groups still running
  std::uint64_t submitted_ NORV_GUARDED_BY(mu_) = 0;  // requests ever queued
  std::uint64_t done_ NORV_GUARDED_BY(mu_) = 0;       // requests that got their outcome
  std::size_t producers_waiting_ NORV_GUARDED_BY(mu_) = 0;
  bool draining_ NORV_GUARDED_BY(mu_) = false;  // Submit refuses
  // Drain's deadline, once draining.
  std::chrono::steady_clock::time_point stop_at_ NORV_GUARDED_BY(mu_);
  RecorderMetrics metrics_;
};

}  // namespace filedock::mq

#endif  // FILEDOCK_MQ_RECORDER_H_
