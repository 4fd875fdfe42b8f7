#include "filedock/mq/recorder.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

namespace filedock::mq {
namespace {

// Client-side errors of MariaDB Connector/C (2000-2999): the server could
// not be reached or the connection broke. A read can always be tried again;
// a write only when the model says it was not carried out, so that a row is
// never inserted twice.
bool ConnectionTrouble(const norv::base::Error& e) { return e.code() >= 2000 && e.code() < 3000; }
bool NotCarriedOut(const norv::base::Error& e) { return e.Is(norv::base::ErrorKind::kUnavailable); }

// Runs `op` until it succeeds, fails for a reason `retriable` refuses, or
// the attempts of `policy` are used up; counts each new attempt in
// `retries`.
template <typename Op>
auto WithRetries(const RetryPolicy& policy, bool (*retriable)(const norv::base::Error&),
                 metrics::Counter& retries, Op op) -> decltype(op()) {
  auto backoff = policy.first_backoff;
  for (int attempt = 1;; ++attempt) {
    auto result = op();
    if (result || attempt >= policy.attempts || !retriable(result.error())) return result;
    retries.Add();
    std::this_thread::sleep_for(backoff);
    backoff = std::min(backoff * 2, policy.max_backoff);
  }
}

// Runs the statement `op`, its time into `seconds` and its failure into
// `errors`.
template <typename Op>
auto Timed(metrics::Histogram& seconds, metrics::Counter& errors, Op op) -> decltype(op()) {
  const auto start = std::chrono::steady_clock::now();
  auto result = op();
  seconds.Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  if (!result) errors.Add();
  return result;
}

// The bytes a request adds to an INSERT: its texts, and about as much again
// for its numbers and the scene.
std::size_t ValueBytes(const DatasetRequestPayload& req) {
  return req.FileName.size() + req.FileMd5.size() + 64;
}

// Inserts `rows` and stores each row's outcome in the same place of
// `outcomes`; a statement the server refuses is split in halves.
void InsertSplitting(model::Engine& db, const RetryPolicy& retry, RecorderMetrics& m,
                     std::span<model::FileManager> rows, std::span<norv::base::Status> outcomes) {
  auto inserted = WithRetries(retry, NotCarriedOut, m.insert_retries, [&] {
    return Timed(m.insert_seconds, m.insert_errors, [&] { return db.InsertFileManagers(rows); });
  });
  if (inserted) m.rows_inserted.Add(rows.size());
  if (inserted || rows.size() == 1 || !model::RefusedByServer(inserted.error())) {
    std::fill(outcomes.begin(), outcomes.end(), inserted);
    return;
  }
  const std::size_t half = rows.size() / 2;
  InsertSplitting(db, retry, m, rows.first(half), outcomes.first(half));
  InsertSplitting(db, retry, m, rows.subspan(half), outcomes.subspan(half));
}

}  // namespace

struct Recorder::Waiter {
  model::Engine* db;
  const DatasetRequestPayload* req;
  std::size_t bytes;
  // Guarded by mu_: the outcome once recorded; whether this waiter was
  // handed the lead of the next group (and its place among those in flight).
  std::optional<norv::base::Status> outcome;
  bool lead = false;
  std::condition_variable wake;  // on either
};

Recorder::Recorder(GroupLimits limits, RetryPolicy retry) : limits_(limits), retry_(retry) {}

std::size_t Recorder::waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

// Only the waiters of a finished group and the one handed the lead are
// woken: with many callers on few cores, waking all of them after each
// group costs more than the group.
norv::base::Status Recorder::Record(model::Engine& db, const DatasetRequestPayload& req) {
  Waiter me{&db, &req, ValueBytes(req)};
  std::unique_lock lock(mu_);
  queue_.push_back(&me);
  metrics_.waiting.Add();
  bool lead = in_flight_ < limits_.max_in_flight;
  if (lead) ++in_flight_;
  for (;;) {
    if (!lead) {
      me.wake.wait(lock, [&] { return me.outcome.has_value() || me.lead; });
      if (me.outcome) return *me.outcome;
      me.lead = false;
    }
    // Lead the next group: the oldest requests, this one among them unless
    // requests of another engine came first.
    std::vector<Waiter*> group;
    std::size_t bytes = 0;
    model::Engine* engine = queue_.front()->db;
    for (auto it = queue_.begin(); it != queue_.end() && group.size() < limits_.max_rows;) {
      Waiter* w = *it;
      if (w->db != engine) {
        ++it;
        continue;
      }
      if (!group.empty() && bytes + w->bytes > limits_.max_bytes) break;
      bytes += w->bytes;
      group.push_back(w);
      it = queue_.erase(it);
    }
    metrics_.waiting.Sub(static_cast<std::int64_t>(group.size()));
    lock.unlock();
    std::vector<norv::base::Status> outcomes = RunGroup(group);
    lock.lock();
    for (std::size_t i = 0; i < group.size(); ++i) {
      group[i]->outcome = std::move(outcomes[i]);
      if (group[i] != &me) group[i]->wake.notify_one();
    }
    if (!me.outcome) {  // still queued: lead again, in the same place in flight
      lead = true;
      continue;
    }
    if (queue_.empty()) {
      --in_flight_;
    } else {  // the place in flight passes to the oldest waiter
      queue_.front()->lead = true;
      queue_.front()->wake.notify_one();
    }
    return *me.outcome;
  }
}

std::vector<norv::base::Status> Recorder::RunGroup(const std::vector<Waiter*>& group) {
  model::Engine& db = *group.front()->db;
  std::vector<norv::base::Status> outcomes(group.size());
  std::vector<std::int64_t> ids;
  ids.reserve(group.size());
  for (const Waiter* w : group) ids.push_back(w->req->DatasetId);
  metrics_.group_rows.Observe(static_cast<double>(group.size()));
  auto datasets = WithRetries(retry_, ConnectionTrouble, metrics_.lookup_retries, [&] {
    return Timed(metrics_.lookup_seconds, metrics_.lookup_errors,
                 [&] { return db.GetDatasetsByIds(ids); });
  });

  std::vector<model::FileManager> rows;
  std::vector<std::size_t> row_of;  // the place in `group` of each row
  if (!datasets) {
    std::fill(outcomes.begin(), outcomes.end(), norv::base::Fail(datasets.error()));
  } else {
    for (std::size_t i = 0; i < group.size(); ++i) {
      const DatasetRequestPayload& req = *group[i]->req;
      auto found = datasets->find(req.DatasetId);
      if (found == datasets->end()) {
        outcomes[i] = norv::base::Fail(model::kDatasetNotFound, norv::base::ErrorKind::kOther,
                                       model::kDatasetNotFoundCode);
        continue;
      }
      model::FileManager row;
      row.FileName = req.FileName;
      row.Scene = fmt::format("{}", found->second.CategoryId);
      row.DatasetId = found->second.DatasetId;
      row.FileSize = req.FileSize;
      row.FileMd5 = req.FileMd5;
      row.Creator = 0;
      rows.push_back(std::move(row));
      row_of.push_back(i);
    }
  }
  if (!rows.empty()) {
    std::vector<norv::base::Status> inserted(rows.size());
    InsertSplitting(db, retry_, metrics_, rows, inserted);
    for (std::size_t r = 0; r < rows.size(); ++r) outcomes[row_of[r]] = std::move(inserted[r]);
  }
  return outcomes;
}

}  // namespace filedock::mq
