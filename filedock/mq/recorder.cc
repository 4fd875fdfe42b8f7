#include "filedock/mq/recorder.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace filedock::mq {
namespace {

using model::ClassOf;
using model::DbErrorClass;

// The server could not be reached or the connection broke. A read can
// always be tried again; a write only when the model says it was not
// carried out, so that a row is never inserted twice.
bool ConnectionTrouble(const norv::base::Error& e) {
  const DbErrorClass c = ClassOf(e);
  return c == DbErrorClass::kNotRun || c == DbErrorClass::kMayHaveRun;
}
bool NotCarriedOut(const norv::base::Error& e) {
  const DbErrorClass c = ClassOf(e);
  return c == DbErrorClass::kNotRun || c == DbErrorClass::kLostRace;
}

// Waits `backoff` before an attempt is tried again; false when the
// recorder's stop deadline came first (see Recorder::Pause).
using PauseFn = std::function<bool(std::chrono::milliseconds backoff)>;

// Whether `attempt` attempts leave room for another under `policy`.
bool MayTryAgain(const RetryPolicy& policy, int attempt) {
  return policy.attempts <= 0 || attempt < policy.attempts;
}

// The error of an operation given up because the recorder stopped waiting
// for it: the same error, of kind kCanceled.
norv::base::Error Canceled(const norv::base::Error& e) {
  return e.WithKind(norv::base::ErrorKind::kCanceled);
}

// Runs `op` until it succeeds, fails for a reason `retriable` refuses, or
// the attempts of `policy` are used up; counts each new attempt in
// `retries`. An operation whose back-off `pause` cuts short fails with
// its error made kCanceled.
template <typename Op>
auto WithRetries(const RetryPolicy& policy, const PauseFn& pause,
                 bool (*retriable)(const norv::base::Error&), common::metrics::Counter& retries,
                 Op op) -> decltype(op()) {
  auto backoff = policy.first_backoff;
  for (int attempt = 1;; ++attempt) {
    auto result = op();
    if (result || !MayTryAgain(policy, attempt) || !retriable(result.error())) return result;
    if (!pause(backoff)) return std::unexpected(Canceled(result.error()));
    retries.Add();
    backoff = std::min(backoff * 2, policy.max_backoff);
  }
}

// Runs the statement `op`, its time into `seconds` and its failure into
// `errors`.
template <typename Op>
auto Timed(common::metrics::Histogram& seconds, common::metrics::Counter& errors, Op op)
    -> decltype(op()) {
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
void InsertSplitting(model::Store& db, const RetryPolicy& retry, const PauseFn& pause,
                     RecorderMetrics& m, std::span<model::FileManager> rows,
                     std::span<Outcome> outcomes) {
  auto inserted = WithRetries(retry, pause, NotCarriedOut, m.insert_retries, [&] {
    return Timed(m.insert_seconds, m.insert_errors, [&] { return db.InsertFileManagers(rows); });
  });
  if (inserted) m.rows_inserted.Add(rows.size());
  if (inserted || rows.size() == 1 || ClassOf(inserted.error()) != DbErrorClass::kRefused) {
    const Outcome outcome =
        inserted ? Outcome(Recorded::kRow) : Outcome(norv::base::Fail(inserted.error()));
    std::fill(outcomes.begin(), outcomes.end(), outcome);
    return;
  }
  const std::size_t half = rows.size() / 2;
  InsertSplitting(db, retry, pause, m, rows.first(half), outcomes.first(half));
  InsertSplitting(db, retry, pause, m, rows.subspan(half), outcomes.subspan(half));
}

// The outcomes of a transaction that committed `ids` (one per row) while
// its answer was lost: the first row of each id was inserted, the others
// were duplicates. Whether an id was recorded before by someone else is
// not known any more; its row then counts as inserted.
std::size_t CommittedUnanswered(std::span<const std::string> ids, std::span<Outcome> outcomes) {
  std::set<std::string_view> seen;
  std::size_t rows = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const bool first = seen.insert(ids[i]).second;
    outcomes[i] = first ? Recorded::kRow : Recorded::kDuplicate;
    rows += first;
  }
  return rows;
}

// Records `rows` once per id of `ids` (one each, none empty) and stores
// each row's outcome in the same place of `outcomes`; a transaction the
// server refuses is split in halves, one that lost a race is tried again
// at once, one that certainly did not commit is tried again by `retry`,
// and one whose COMMIT went unanswered is looked up.
void RecordOnceSplitting(model::Store& db, const RetryPolicy& retry, const PauseFn& pause,
                         RecorderMetrics& m, std::span<const std::string> ids,
                         std::span<model::FileManager> rows, std::span<Outcome> outcomes) {
  auto backoff = retry.first_backoff;
  for (int attempt = 1;; ++attempt) {
    auto recorded = Timed(m.insert_seconds, m.insert_errors,
                          [&] { return db.InsertFileManagersOnce(ids, rows); });
    if (recorded) {
      std::size_t inserted = 0;
      for (std::size_t i = 0; i < rows.size(); ++i) {
        outcomes[i] = (*recorded)[i] ? Recorded::kRow : Recorded::kDuplicate;
        inserted += (*recorded)[i];
      }
      m.rows_inserted.Add(inserted);
      return;
    }
    const norv::base::Error error = recorded.error();
    const DbErrorClass error_class = ClassOf(error);
    bool again = NotCarriedOut(error);
    if (error_class == DbErrorClass::kMayHaveRun) {
      auto present = WithRetries(retry, pause, ConnectionTrouble, m.lookup_retries, [&] {
        return Timed(m.lookup_seconds, m.lookup_errors, [&] { return db.GetReceivedIds(ids); });
      });
      if (present &&
          std::ranges::all_of(ids, [&](const std::string& id) { return present->contains(id); })) {
        m.rows_inserted.Add(CommittedUnanswered(ids, outcomes));
        return;
      }
      if (!present && present.error().Is(norv::base::ErrorKind::kCanceled)) {
        std::fill(outcomes.begin(), outcomes.end(), Outcome(norv::base::Fail(Canceled(error))));
        return;
      }
      again = present.has_value();  // it did not commit; unknown when unanswered again
    } else if (error_class == DbErrorClass::kRefused && rows.size() > 1) {
      const std::size_t half = rows.size() / 2;
      RecordOnceSplitting(db, retry, pause, m, ids.first(half), rows.first(half),
                          outcomes.first(half));
      RecordOnceSplitting(db, retry, pause, m, ids.subspan(half), rows.subspan(half),
                          outcomes.subspan(half));
      return;
    }
    if (!again || !MayTryAgain(retry, attempt)) {
      std::fill(outcomes.begin(), outcomes.end(), Outcome(norv::base::Fail(error)));
      return;
    }
    if (error_class != DbErrorClass::kLostRace) {
      if (!pause(backoff)) {
        std::fill(outcomes.begin(), outcomes.end(), Outcome(norv::base::Fail(Canceled(error))));
        return;
      }
      backoff = std::min(backoff * 2, retry.max_backoff);
    }
    m.insert_retries.Add();
  }
}

}  // namespace

Recorder::Recorder(GroupLimits limits, RetryPolicy retry, std::shared_ptr<Outcomes> outcomes)
    : limits_(limits), retry_(retry), outcomes_(std::move(outcomes)) {}

Recorder::~Recorder() = default;

std::size_t Recorder::waiting() const {
  norv::base::MutexLock lock(mu_);
  return queue_.size();
}

std::uint64_t Recorder::done() const {
  norv::base::MutexLock lock(mu_);
  return done_;
}

norv::base::Status Recorder::Submit(std::shared_ptr<model::Store> db, DatasetRequestPayload&& req,
                                    std::string transaction_id) {
  const std::size_t bytes = ValueBytes(req);
  norv::base::MutexLock lock(mu_);
  if (!draining_ && queue_.size() >= limits_.max_queued) {
    ++producers_waiting_;
    has_room_.Wait(
        mu_, [&]() NORV_REQUIRES(mu_) { return draining_ || queue_.size() < limits_.max_queued; });
    --producers_waiting_;
  }
  if (draining_) return norv::base::Fail("the recorder is stopping");
  queue_.push_back({std::move(db), std::move(req), std::move(transaction_id), bytes,
                    std::chrono::steady_clock::now()});
  ++submitted_;
  metrics_.waiting.Add();
  MaybeLead();
  return {};
}

norv::base::Status Recorder::SubmitBatch(std::shared_ptr<model::Store> db,
                                         std::vector<Request>&& batch) {
  if (batch.empty()) return {};
  norv::base::MutexLock lock(mu_);
  const auto has_room = [&]() NORV_REQUIRES(mu_) {
    return draining_ || queue_.empty() || queue_.size() + batch.size() <= limits_.max_queued;
  };
  if (!has_room()) {
    ++producers_waiting_;
    has_room_.Wait(mu_, has_room);
    --producers_waiting_;
  }
  if (draining_) return norv::base::Fail("the recorder is stopping");
  const auto now = std::chrono::steady_clock::now();
  for (Request& r : batch) {
    const std::size_t bytes = ValueBytes(r.req);
    queue_.push_back({db, std::move(r.req), std::move(r.transaction_id), bytes, now, r.ticket});
  }
  submitted_ += batch.size();
  metrics_.waiting.Add(static_cast<std::int64_t>(batch.size()));
  MaybeLead();
  return {};
}

void Recorder::MaybeLead() {
  if (leaders_ >= static_cast<std::size_t>(std::max(limits_.max_in_flight, 1))) return;
  ++leaders_;
  Lead();
  --leaders_;
}

bool Recorder::Pause(std::chrono::milliseconds backoff) {
  norv::base::MutexLock lock(mu_);
  const auto until = std::chrono::steady_clock::now() + backoff;
  for (;;) {
    // Drain may begin, with its deadline, while this waits.
    const auto end = draining_ ? std::min(until, stop_at_) : until;
    if (std::chrono::steady_clock::now() >= end) break;
    paused_.WaitUntil(mu_, end);
  }
  return !draining_ || std::chrono::steady_clock::now() < stop_at_;
}

// Takes groups off the queue and records them until it is empty.
void Recorder::Lead() {
  while (!queue_.empty()) {
    // The oldest requests, of the store of the oldest one.
    std::vector<Pending> group;
    std::size_t bytes = 0;
    model::Store* store = queue_.front().db.get();
    for (auto it = queue_.begin(); it != queue_.end() && group.size() < limits_.max_rows;) {
      if (it->db.get() != store) {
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
    mu_.Unlock();
    if (room) has_room_.SignalAll();
    std::vector<Outcome> outcomes = RunGroup(group);
    for (std::size_t i = 0; i < group.size(); ++i) {
      outcomes_->OnOutcome(
          Finished{group[i].req, group[i].submitted, outcomes[i], group[i].ticket});
    }
    group.clear();  // the stores go before the group counts as done
    mu_.Lock();
    in_groups_ -= outcomes.size();
    done_ += outcomes.size();
    progress_.SignalAll();
  }
}

void Recorder::Flush() {
  norv::base::MutexLock lock(mu_);
  const std::uint64_t target = submitted_;
  progress_.Wait(mu_, [&]() NORV_REQUIRES(mu_) {
    return done_ >= target || (queue_.empty() && in_groups_ == 0);
  });
}

Recorder::DrainResult Recorder::Drain(std::chrono::steady_clock::time_point deadline) {
  norv::base::MutexLock lock(mu_);
  draining_ = true;
  stop_at_ = deadline;
  has_room_.SignalAll();  // producers waiting for room are refused
  paused_.SignalAll();
  const std::uint64_t done_before = done_;
  const auto drained = [&]() NORV_REQUIRES(mu_) { return queue_.empty() && in_groups_ == 0; };
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    progress_.Wait(mu_, drained);
  } else {
    progress_.WaitUntil(mu_, deadline, drained);
  }
  DrainResult result{static_cast<std::size_t>(done_ - done_before), queue_.size() + in_groups_};
  metrics_.waiting.Sub(static_cast<std::int64_t>(queue_.size()));
  queue_.clear();
  return result;
}

std::vector<Outcome> Recorder::RunGroup(const std::vector<Pending>& group) {
  model::Store& db = *group.front().db;
  std::vector<Outcome> outcomes(group.size(), Outcome(Recorded::kRow));
  std::vector<std::int64_t> ids;
  ids.reserve(group.size());
  for (const Pending& p : group) ids.push_back(p.req.DatasetId);
  metrics_.group_rows.Observe(static_cast<double>(group.size()));
  const PauseFn pause = [this](std::chrono::milliseconds backoff) { return Pause(backoff); };
  // Datasets read lately come from the store's cache; the others (never a
  // miss kept) are read with one statement.
  std::map<std::int64_t, model::Dataset> datasets = db.GetCachedDatasets(ids);
  std::vector<std::int64_t> unknown;
  for (std::int64_t id : ids) {
    if (!datasets.contains(id)) unknown.push_back(id);
  }
  std::optional<norv::base::Error> lookup_error;  // for the datasets not cached
  if (!unknown.empty()) {
    auto read = WithRetries(retry_, pause, ConnectionTrouble, metrics_.lookup_retries, [&] {
      return Timed(metrics_.lookup_seconds, metrics_.lookup_errors,
                   [&] { return db.GetDatasetsByIds(unknown); });
    });
    if (read) {
      datasets.merge(*read);
    } else {
      lookup_error = read.error();
    }
  }

  // Rows without a transaction id go out in a plain INSERT, those with one
  // in a transaction that records their ids; each with the place in `group`
  // of its rows.
  struct Rows {
    std::vector<model::FileManager> rows;
    std::vector<std::string> ids;
    std::vector<std::size_t> place;
  } plain, keyed;
  for (std::size_t i = 0; i < group.size(); ++i) {
    const DatasetRequestPayload& req = group[i].req;
    auto found = datasets.find(req.DatasetId);
    if (found == datasets.end()) {
      outcomes[i] = norv::base::Fail(lookup_error ? *lookup_error : model::DatasetNotFoundError());
      continue;
    }
    model::FileManager row;
    row.FileName = req.FileName;
    row.Scene = fmt::format("{}", found->second.CategoryId);
    row.DatasetId = found->second.DatasetId;
    row.FileSize = req.FileSize;
    row.FileMd5 = req.FileMd5;
    row.Creator = 0;
    // An id too long for filedock_received is no id to it.
    const std::string& id = group[i].transaction_id;
    Rows& to = id.empty() || id.size() > model::kMaxTransactionIdBytes ? plain : keyed;
    to.rows.push_back(std::move(row));
    to.ids.push_back(group[i].transaction_id);
    to.place.push_back(i);
  }
  if (!plain.rows.empty()) {
    std::vector<Outcome> got(plain.rows.size());
    InsertSplitting(db, retry_, pause, metrics_, plain.rows, got);
    for (std::size_t r = 0; r < got.size(); ++r) outcomes[plain.place[r]] = std::move(got[r]);
  }
  if (!keyed.rows.empty()) {
    std::vector<Outcome> got(keyed.rows.size());
    RecordOnceSplitting(db, retry_, pause, metrics_, keyed.ids, keyed.rows, got);
    for (std::size_t r = 0; r < got.size(); ++r) outcomes[keyed.place[r]] = std::move(got[r]);
  }
  return outcomes;
}

}  // namespace filedock::mq
