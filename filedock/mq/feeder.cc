#include "filedock/mq/feeder.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "filedock/logging/field.h"
#include "norv/base/format.h"

namespace filedock::mq {
namespace {

// How long Feed waits for the spool before it looks at its stop token.
constexpr std::chrono::milliseconds kFeedPoll{200};

// The record of an instruction that cannot be recorded: the error's text,
// the application's name and what identifies the instruction; the
// instruction is then skipped. Values from the instruction are abridged.
void Report(const logging::Logger& log, const std::string& app_name, const norv::base::Error& error,
            const DatasetRequestPayload& req) {
  log.Error(norv::base::Abridged(error.message()), logging::String("应用名称", app_name),
            logging::Int("datasetId", req.DatasetId),
            logging::String("fileName", norv::base::Abridged(req.FileName)));
}

// The database once it is open; an error when it was abandoned instead.
norv::base::Result<std::shared_ptr<model::Engine>> WaitFor(const PendingDatabase& db) {
  try {
    return db.get();
  } catch (const std::future_error&) {
    return norv::base::Fail("the database was never opened");
  }
}

}  // namespace

// The spool that Feed reads, once UseSpool set it.
struct Feeder::Spooled {
  std::shared_ptr<spool::Spool> spool;
  std::uint64_t recovered_last = 0;  // records up to this one came from before the start
};

namespace {

// The outcome of a recorded or refused request: counted, reported when it
// failed, and its spool record marked done.
class CountedOutcomes final : public Recorder::Outcomes {
 public:
  CountedOutcomes(logging::Logger log, std::string app_name,
                  std::shared_ptr<HandlerMetrics> metrics,
                  std::shared_ptr<const Feeder::Spooled> spooled)
      : log_(std::move(log)),
        app_name_(std::move(app_name)),
        metrics_(std::move(metrics)),
        spooled_(std::move(spooled)) {}

  void OnOutcome(const Finished& done) override {
    spool::Spool* spool = spooled_->spool.get();
    // Not recorded for want of the database while stopping: the spool
    // keeps it for the next start.
    if (spool != nullptr && !done.outcome &&
        done.outcome.error().Is(norv::base::ErrorKind::kCanceled)) {
      return;
    }
    if (done.outcome && *done.outcome == Recorded::kDuplicate) {
      metrics_->duplicate.Add();
    } else if (done.outcome) {
      metrics_->record_seconds.Observe(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - done.submitted).count());
      metrics_->recorded.Add();
    } else {
      Report(log_, app_name_, done.outcome.error(), done.req);
      metrics_->failures(FailureOf(done.outcome.error())).Add();
    }
    metrics_->in_progress.Sub();
    if (spool != nullptr && done.ticket != 0) spool->Done(done.ticket);
  }

 private:
  const logging::Logger log_;
  const std::string app_name_;
  const std::shared_ptr<HandlerMetrics> metrics_;
  const std::shared_ptr<const Feeder::Spooled> spooled_;
};

}  // namespace

Feeder::Feeder(logging::Logger log, PendingDatabase db, HandlerSettings settings,
               std::shared_ptr<HandlerMetrics> metrics)
    : log_(std::move(log)),
      db_(std::move(db)),
      settings_(std::move(settings)),
      metrics_(std::move(metrics)),
      spooled_(std::make_shared<Spooled>()),
      recorder_(std::make_unique<Recorder>(
          settings_.group, settings_.retry,
          std::make_shared<CountedOutcomes>(log_, settings_.app_name, metrics_, spooled_))),
      limiter_(std::make_unique<RecordLimiter>(
          kFailureCount, settings_.records,
          [log = log_, app_name = settings_.app_name, interval = settings_.records.interval](
              std::size_t kind, std::uint64_t left_out) {
            log.Error("同类错误记录已省略", logging::String("应用名称", app_name),
                      logging::String("kind", std::string(FailureName(static_cast<Failure>(kind)))),
                      logging::Uint("suppressed", left_out),
                      logging::Duration("intervalSeconds", interval));
          })) {}

void Feeder::UseSpool(std::shared_ptr<spool::Spool> spool) {
  spooled_->recovered_last = spool->stats().last_seq;
  spooled_->spool = std::move(spool);
}

std::uint64_t Feeder::outcomes() const {
  return settled_.load(std::memory_order_relaxed) + recorder_->done();
}

bool Feeder::Admit(Failure failure) const {
  if (std::ranges::find(kSummarisedFailures, failure) == std::end(kSummarisedFailures)) {
    return true;
  }
  if (limiter_->Admit(static_cast<std::size_t>(failure))) return true;
  metrics_->suppressed[static_cast<std::size_t>(failure)].Add();
  return false;
}

void Feeder::ReportInvalidInstruction(Failure failure, const norv::base::Error& error,
                                      norv::base::ByteView data,
                                      std::optional<std::uint8_t> tag) const {
  if (!Admit(failure)) return;
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  if (tag) {
    log_.Error(norv::base::Abridged(error.message()),
               logging::String("应用名称", settings_.app_name), logging::Uint("dataTag", *tag),
               logging::String("instruction", norv::base::Abridged(text)));
  } else {
    log_.Error(norv::base::Abridged(error.message()),
               logging::String("应用名称", settings_.app_name),
               logging::String("instruction", norv::base::Abridged(text)));
  }
}

std::expected<DatasetRequestPayload, Failure> Feeder::Read(norv::base::ByteView data) const {
  auto instruction = DecodeInstruction(data);
  if (!instruction) {
    if (IsMalformedInstruction(instruction.error())) {
      ReportInvalidInstruction(Failure::kBadJson, instruction.error(), data);
    }
    return std::unexpected(Failure::kBadJson);
  }
  if (instruction->Command != kDatasetRequest) return std::unexpected(Failure::kUnknownCommand);
  DatasetRequestPayload req;
  if (auto read = ReadDatasetRequest(instruction->Payload, &req); !read) {
    if (Admit(Failure::kBadPayload)) Report(log_, settings_.app_name, read.error(), req);
    return std::unexpected(Failure::kBadPayload);
  }
  return req;
}

void Feeder::Settle(Failure failure) const {
  metrics_->failures(failure).Add();
  metrics_->in_progress.Sub();
  settled_.fetch_add(1, std::memory_order_relaxed);
}

void Feeder::Record(norv::base::ByteView data, std::string_view transaction_id) const {
  auto req = Read(data);
  if (!req) {
    Settle(req.error());
    return;
  }
  auto db = WaitFor(db_);
  if (!db) {
    Report(log_, settings_.app_name, db.error(), *req);
    Settle(Failure::kDatabaseUnavailable);
    return;
  }
  // Submit moves only on success; a refused request is still whole here.
  if (auto queued = recorder_->Submit(std::move(*db), std::move(*req), std::string(transaction_id));
      !queued) {
    Report(log_, settings_.app_name, queued.error(), *req);
    Settle(Failure::kDatabaseUnavailable);
  }
  // A queued instruction reaches its outcome in the recorder, which counts it.
}

void Feeder::Feed(std::stop_token stop) const {
  spool::Spool& spool = *spooled_->spool;
  auto db = WaitFor(db_);
  if (!db) return;  // never opened: what the spool holds waits for the next start
  const GroupLimits& limits = settings_.group;
  const std::size_t batch_rows =
      std::max<std::size_t>(1, std::min(limits.max_rows, limits.max_queued));
  std::vector<Recorder::Request> batch;
  while (!stop.stop_requested()) {
    std::vector<spool::Entry> entries =
        spool.Read(batch_rows, limits.max_bytes, std::chrono::steady_clock::now() + kFeedPoll);
    for (spool::Entry& e : entries) {
      // Received before this start: counted as received then.
      if (e.seq <= spooled_->recovered_last) metrics_->in_progress.Add();
      auto req = Read(norv::base::ByteView(reinterpret_cast<const std::uint8_t*>(e.data.data()),
                                           e.data.size()));
      if (!req) {
        Settle(req.error());
        spool.Done(e.seq);
        continue;
      }
      batch.push_back({std::move(*req), std::move(e.transaction_id), e.seq});
    }
    if (batch.empty()) continue;
    // Refused only while stopping: the batch stays in the spool.
    if (!recorder_->SubmitBatch(*db, std::move(batch))) return;
    batch.clear();
  }
}

}  // namespace filedock::mq
