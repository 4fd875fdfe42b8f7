#include "filedock/mq/intake.h"

#include <string>
#include <vector>

#include "filedock/model/store.h"
#include "norv/network/id.h"

namespace filedock::mq {
namespace {

// Before the random part of an id that the intake makes for the spool.
constexpr char kMadeIdPrefix[] = "spool:";

}  // namespace

Intake::Intake(std::shared_ptr<const Feeder> feeder, std::shared_ptr<HandlerMetrics> metrics,
               std::shared_ptr<spool::Spool> spool)
    : feeder_(std::move(feeder)), metrics_(std::move(metrics)), spool_(std::move(spool)) {}

std::pair<std::uint8_t, norv::base::SharedBytes> Intake::Handle(
    norv::base::ByteView data, std::string_view transaction_id) const {
  metrics_->received.Add();
  metrics_->in_progress.Add();
  if (spool_ != nullptr) {
    Append(data, transaction_id);
  } else {
    feeder_->Record(data, transaction_id);
  }
  return {kHandlerReplyTag, {}};
}

std::string_view Intake::UsableId(std::string_view transaction_id, std::string* made) {
  // An instruction without a usable id gets one of its own, kept in its
  // record, so that it is recorded once however often it is read.
  if (!transaction_id.empty() && transaction_id.size() <= model::kMaxTransactionIdBytes) {
    return transaction_id;
  }
  if (auto id = norv::network::id::Generate()) *made = kMadeIdPrefix + *id;
  return *made;
}

void Intake::Append(norv::base::ByteView data, std::string_view transaction_id) const {
  std::string made;
  if (auto appended = spool_->Append(UsableId(transaction_id, &made), data); !appended) {
    feeder_->ReportInvalidInstruction(Failure::kNotSpooled, appended.error(), data);
    feeder_->Settle(Failure::kNotSpooled);
  }
}

void Intake::HandleBatch(std::span<const spool::Record> instructions) const {
  if (spool_ == nullptr) {
    for (const spool::Record& r : instructions) (void)Handle(r.data, r.transaction_id);
    return;
  }
  metrics_->received.Add(instructions.size());
  metrics_->in_progress.Add(static_cast<std::int64_t>(instructions.size()));
  std::vector<std::string> made(instructions.size());  // ids made for the batch
  std::vector<spool::Record> batch;
  batch.reserve(instructions.size());
  for (std::size_t i = 0; i < instructions.size(); ++i) {
    batch.push_back({UsableId(instructions[i].transaction_id, &made[i]), instructions[i].data});
  }
  auto appended = spool_->AppendBatch(batch);
  // What was not appended (the batch holds one the spool refuses, or the
  // spool closed meanwhile) goes one at a time, each to its own outcome.
  for (std::size_t i = appended ? appended->size() : 0; i < batch.size(); ++i) {
    if (auto one = spool_->Append(batch[i].transaction_id, batch[i].data); !one) {
      feeder_->ReportInvalidInstruction(Failure::kNotSpooled, one.error(), batch[i].data);
      feeder_->Settle(Failure::kNotSpooled);
    }
  }
}

void Intake::RefuseUnobserved(const norv::base::Error& error, norv::base::ByteView data,
                              std::uint8_t tag) const {
  metrics_->received.Add();
  feeder_->ReportInvalidInstruction(Failure::kUnobservedTag, error, data, tag);
  metrics_->failures(Failure::kUnobservedTag).Add();
}

}  // namespace filedock::mq
