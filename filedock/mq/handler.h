// The instruction handler that every stream function of the service runs:
// an intake (mq/intake.h), which takes frames in, and a feeder
// (mq/feeder.h), which decodes their instructions, records them and
// reports what cannot be recorded. An instruction goes one way: through
// the intake, then the spool when there is one (UseSpool), then the feeder.
//
// A DatasetRequest (command 10) naming a known dataset becomes one
// file_manager row; every other command is ignored. The handler never
// answers on the wire: the intake returns tag 0x12 with no bytes.
//
// A remote instruction never ends the service. An instruction that cannot
// be recorded (a payload of the wrong shape, an unknown dataset, a value the
// table refuses, a database that stays unreachable) is logged as one error
// record through the handler's logger (the error's text as message, the
// application's name under "应用名称", the instruction's "datasetId" and
// "fileName") and skipped. An instruction refused for its form (not UTF-8,
// nested too deep; see mq/instruction.h) is logged likewise, with its text
// under "instruction"; text that is no instruction at all (not JSON, not an
// object) and commands other than DatasetRequest are skipped silently.
// Values taken from the instruction are abridged in the records (at most
// norv::base::kShownValueLimit bytes of each, see base/format.h).
//
// The records of instructions refused for their form (the failures in
// kSummarisedFailures) are bounded, as a flood of them would otherwise
// fill the disk: of each kind, the first HandlerSettings::records.burst
// records in an interval of HandlerSettings::records.interval are written
// in full, the rest are counted (HandlerMetrics::suppressed), and one error
// record "同类错误记录已省略" per kind and interval (fields "应用名称",
// "kind" (the FailureName), "suppressed" (how many) and "intervalSeconds")
// says how many were left out; see mq/record_limiter.h. Every instruction
// that was well formed but could not be recorded keeps a record of its own.
//
// Files are recorded by group commit (see mq/recorder.h): instructions
// waiting at the same time share one dataset look-up and one INSERT, and
// each keeps the outcome, row or error record, it would have alone.
//
// Exactly once: an instruction handled with the transaction id of its data
// frame is recorded at most once per id, by this service or any other
// instance of it on the same database, within the dedup window (see
// mq/recorder.h). One whose id was recorded before is skipped: no row, no
// error record, counted as a duplicate. An instruction handled without an
// id (a frame whose id is empty or longer than model::kMaxTransactionIdBytes)
// is recorded as it comes, without that promise, unless a spool gives it
// one (see mq/intake.h).
//
// Every instruction is counted (HandlerMetrics): received, then recorded,
// skipped as a duplicate, or failed for one Failure.
//
// Lost database connections are retried first, by the handler's retry
// policy; the default one has a back-off that grows to two seconds, for
// about eleven seconds in all: long enough to ride out a restart of the
// database server. An instruction that arrives before the database is open
// waits for it.
//
// Thread-safety: see the parts. Copies of a handler share its intake,
// feeder and counts.
#ifndef FILEDOCK_MQ_HANDLER_H_
#define FILEDOCK_MQ_HANDLER_H_

#include <memory>

#include "filedock/logging/logger.h"
#include "filedock/mq/feeder.h"
#include "filedock/mq/handling.h"
#include "filedock/mq/intake.h"
#include "filedock/spool/spool.h"

namespace filedock::mq {

class Handler {
 public:
  Handler(logging::Logger log, PendingDatabase db, HandlerSettings settings);

  // Puts `spool` between the intake and the feeder. Once, before the
  // handler is copied or called.
  void UseSpool(std::shared_ptr<spool::Spool> spool);

  const Intake& intake() const { return intake_; }
  const Feeder& feeder() const { return *feeder_; }
  const HandlerMetrics& metrics() const { return *metrics_; }

 private:
  std::shared_ptr<HandlerMetrics> metrics_;
  std::shared_ptr<Feeder> feeder_;
  Intake intake_;
};

}  // namespace filedock::mq

#endif  // FILEDOCK_MQ_HANDLER_H_
