#include "filedock/mq/handler.h"

#include <string>
#include <string_view>

#include "filedock/logging/field.h"
#include "filedock/mq/instruction.h"
#include "norv/base/format.h"

namespace filedock::mq {
namespace {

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

// Why the recorder did not record a request.
Failure FailureOf(const norv::base::Error& error) {
  if (error.code() == model::kDatasetNotFoundCode) return Failure::kUnknownDataset;
  if (model::RefusedByServer(error)) return Failure::kRefusedValue;
  return Failure::kDatabaseUnavailable;
}

// Queues the file of one DatasetRequest for recording, or reports why not:
// nothing when it was queued, else why not.
std::optional<Failure> RecordFile(const logging::Logger& log, const PendingDatabase& pending,
                                  const HandlerSettings& settings, Recorder& recorder,
                                  const nlohmann::ordered_json& payload,
                                  std::string_view transaction_id) {
  const std::string& app = settings.app_name;
  DatasetRequestPayload req;
  auto read = ReadDatasetRequest(payload, &req);
  if (!read) {
    Report(log, app, read.error(), req);
    return Failure::kBadPayload;
  }
  auto db = WaitFor(pending);
  if (!db) {
    Report(log, app, db.error(), req);
    return Failure::kDatabaseUnavailable;
  }
  // Submit moves only on success; a refused request is still whole here.
  if (auto queued = recorder.Submit(std::move(*db), std::move(req), std::string(transaction_id));
      !queued) {
    Report(log, app, queued.error(), req);
    return Failure::kDatabaseUnavailable;
  }
  return std::nullopt;
}

// The outcome of a recorded or refused request: counted, and reported when
// it failed.
class CountedOutcomes final : public Recorder::Outcomes {
 public:
  CountedOutcomes(logging::Logger log, std::string app_name,
                  std::shared_ptr<HandlerMetrics> metrics)
      : log_(std::move(log)), app_name_(std::move(app_name)), metrics_(std::move(metrics)) {}

  void OnOutcome(const Finished& done) override {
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
  }

 private:
  const logging::Logger log_;
  const std::string app_name_;
  const std::shared_ptr<HandlerMetrics> metrics_;
};

}  // namespace

std::string_view FailureName(Failure failure) {
  switch (failure) {
    case Failure::kBadJson:
      return "bad_json";
    case Failure::kBadPayload:
      return "bad_payload";
    case Failure::kUnknownCommand:
      return "unknown_command";
    case Failure::kUnknownDataset:
      return "unknown_dataset";
    case Failure::kRefusedValue:
      return "refused_value";
    case Failure::kDatabaseUnavailable:
      return "database_unavailable";
    case Failure::kUnobservedTag:
      return "unobserved_tag";
  }
  return {};
}

Handler::Handler(logging::Logger log, PendingDatabase db, HandlerSettings settings)
    : log_(std::move(log)),
      db_(std::move(db)),
      settings_(std::move(settings)),
      metrics_(std::make_shared<HandlerMetrics>()),
      recorder_(std::make_shared<Recorder>(
          settings_.group, settings_.retry,
          std::make_shared<CountedOutcomes>(log_, settings_.app_name, metrics_))),
      settled_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

std::uint64_t Handler::outcomes() const {
  return settled_->load(std::memory_order_relaxed) + recorder_->done();
}

void Handler::RefuseUnobserved(const norv::base::Error& error, norv::base::ByteView data,
                               std::uint8_t tag) const {
  metrics_->received.Add();
  ReportInvalidInstruction(error, data, tag);
  metrics_->failures(Failure::kUnobservedTag).Add();
}

void Handler::ReportInvalidInstruction(const norv::base::Error& error, norv::base::ByteView data,
                                       std::optional<std::uint8_t> tag) const {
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

std::pair<std::uint8_t, norv::base::SharedBytes> Handler::Handle(
    norv::base::ByteView data, std::string_view transaction_id) const {
  HandlerMetrics& m = *metrics_;
  m.received.Add();
  m.in_progress.Add();
  std::optional<Failure> failed;
  auto req = DecodeInstruction(data);
  if (!req) {
    if (req.error().code() == kMalformedInstruction) ReportInvalidInstruction(req.error(), data);
    failed = Failure::kBadJson;
  } else if (req->Command != kDatasetRequest) {
    failed = Failure::kUnknownCommand;
  } else {
    failed = RecordFile(log_, db_, settings_, *recorder_, req->Payload, transaction_id);
    // A queued instruction reaches its outcome in the recorder, which counts it.
    if (!failed) return {kHandlerReplyTag, norv::base::SharedBytes()};
  }
  m.failures(*failed).Add();
  m.in_progress.Sub();
  settled_->fetch_add(1, std::memory_order_relaxed);
  return {kHandlerReplyTag, norv::base::SharedBytes()};
}

}  // namespace filedock::mq
