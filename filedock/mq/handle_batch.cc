// Handler::HandleBatch: the data frames of one read into the spool with one
// append.
#include <vector>

#include "filedock/model/db.h"
#include "filedock/mq/handler.h"

namespace filedock::mq {

void Handler::HandleBatch(spool::Spool& spool, std::span<const spool::Record> instructions) const {
  std::vector<spool::Record> batch;
  batch.reserve(instructions.size());
  const auto append = [&] {
    if (batch.empty()) return;
    metrics_->received.Add(batch.size());
    metrics_->in_progress.Add(static_cast<std::int64_t>(batch.size()));
    auto appended = spool.AppendBatch(batch);
    // Those not appended (the batch holds one the spool refuses, or the spool
    // was closed) go one at a time, each to its own outcome, as in Handle.
    for (std::size_t i = appended ? appended->size() : 0; i < batch.size(); ++i) {
      if (auto one = spool.Append(batch[i].transaction_id, batch[i].data); !one) {
        ReportInvalidInstruction(Failure::kNotSpooled, one.error(), batch[i].data);
        Settle(Failure::kNotSpooled);
      }
    }
    batch.clear();
  };
  for (const spool::Record& instruction : instructions) {
    const std::size_t id_size = instruction.transaction_id.size();
    if (id_size == 0 || id_size > model::kMaxTransactionIdBytes) {
      // Those before it go first; Handle gives it an id of its own.
      append();
      (void)Handle(instruction.data, instruction.transaction_id);
      continue;
    }
    batch.push_back(instruction);
  }
  append();
}

}  // namespace filedock::mq
