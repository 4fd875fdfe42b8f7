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

Recorder::Recorder(GroupLimits limits, RetryPolicy retry, std::shared_ptr<Outcomes> outcomes)
    : limits_(limits), retry_(retry), outcomes_(std::move(outcomes)) {}

Recorder::~Recorder() = default;

std::size_t Recorder::waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

std::uint64_t Recorder::done() const {
  std::lock_guard lock(mu_);
  return done_;
}

norv::base::Status Recorder::Submit(std::shared_ptr<model::Engine> db,
                                    DatasetRequestPayload&& req) {
  const std::size_t bytes = ValueBytes(req);
  std::unique_lock lock(mu_);
  if (!draining_ && queue_.size() >= limits_.max_queued) {
    ++producers_waiting_;
    has_room_.wait(lock, [&] { return draining_ || queue_.size() < limits_.max_queued; });
    --producers_waiting_;
  }
  if (draining_) return norv::base::Fail("the recorder is stopping");
  queue_.push_back({std::move(db), std::move(req), bytes, std::chrono::steady_clock::now()});
  ++submitted_;
  metrics_.waiting.Add();
  if (leaders_ < static_cast<std::size_t>(std::max(limits_.max_in_flight, 1))) {
    ++leaders_;
    Lead(lock);
    --leaders_;
  }
  return {};
}

// Takes groups off the queue and records them until it is empty.
void Recorder::Lead(std::unique_lock<std::mutex>& lock) {
  while (!queue_.empty()) {
    // The oldest requests, of the engine of the oldest one.
    std::vector<Pending> group;
    std::size_t bytes = 0;
    model::Engine* engine = queue_.front().db.get();
    for (auto it = queue_.begin(); it != queue_.end() && group.size() < limits_.max_rows;) {
      if (it->db.get() != engine) {
        ++it;
        continue;
      }
      if (!group.empty() && bytes + it->bytes > limits_.max_bytes) break;
      bytes += it->bytes;
      group.push_back(std::move(*it));
      it = queue_.erase(it);
    }
    in_groups_ += group.size();
    metrics_.waiting.Sub(static_cast<std::int64_t>(group.size()));
    const bool room = producers_waiting_ > 0;
    lock.unlock();
    if (room) has_room_.notify_all();
    std::vector<norv::base::Status> outcomes = RunGroup(group);
    for (std::size_t i = 0; i < group.size(); ++i) {
      outcomes_->OnOutcome(group[i].req, group[i].submitted, outcomes[i]);
    }
    group.clear();  // the engines go before the group counts as done
    lock.lock();
    in_groups_ -= outcomes.size();
    done_ += outcomes.size();
    progress_.notify_all();
  }
}

void Recorder::Flush() {
  std::unique_lock lock(mu_);
  const std::uint64_t target = submitted_;
  progress_.wait(lock, [&] { return done_ >= target || (queue_.empty() && in_groups_ == 0); });
}

Recorder::DrainResult Recorder::Drain(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  draining_ = true;
  has_room_.notify_all();  // producers waiting for room are refused
  const std::uint64_t done_before = done_;
  const auto drained = [&] { return queue_.empty() && in_groups_ == 0; };
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    progress_.wait(lock, drained);
  } else {
    progress_.wait_until(lock, deadline, drained);
  }
  DrainResult result{static_cast<std::size_t>(done_ - done_before), queue_.size() + in_groups_};
  metrics_.waiting.Sub(static_cast<std::int64_t>(queue_.size()));
  queue_.clear();
  return result;
}

std::vector<norv::base::Status> Recorder::RunGroup(const std::vector<Pending>& group) {
  model::Engine& db = *group.front().db;
  std::vector<norv::base::Status> outcomes(group.size());
  std::vector<std::int64_t> ids;
  ids.reserve(group.size());
  for (const Pending& p : group) ids.push_back(p.req.DatasetId);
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
      const DatasetRequestPayload& req = group[i].req;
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
