#include "filedock/mq/intake.h"

#include <string>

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

void Intake::Append(norv::base::ByteView data, std::string_view transaction_id) const {
  // An instruction without a usable id gets one of its own, kept in its
  // record, so that it is recorded once however often it is read.
  std::string made;
  if (transaction_id.empty() || transaction_id.size() > model::kMaxTransactionIdBytes) {
    if (auto id = norv::network::id::Generate()) made = kMadeIdPrefix + *id;
    transaction_id = made;
  }
  if (auto appended = spool_->Append(transaction_id, data); !appended) {
    feeder_->ReportInvalidInstruction(Failure::kNotSpooled, appended.error(), data);
    feeder_->Settle(Failure::kNotSpooled);
  }
}

void Intake::RefuseUnobserved(const norv::base::Error& error, norv::base::ByteView data,
                              std::uint8_t tag) const {
  metrics_->received.Add();
  feeder_->ReportInvalidInstruction(Failure::kUnobservedTag, error, data, tag);
  metrics_->failures(Failure::kUnobservedTag).Add();
}

}  // namespace filedock::mq
