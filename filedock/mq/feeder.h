// The feeder: the instruction handler's (mq/handler.h) way from an
// instruction to its outcome. It decodes the instruction
// (mq/instruction.h), hands its DatasetRequest to its Recorder
// (mq/recorder.h) and, once the outcome is known, counts it
// (HandlerMetrics), writes its error record when it failed and, with a
// spool, marks its spool record done.
//
// Instructions come in one of two ways. Without a spool, Record takes each
// one from the intake (mq/intake.h) on the thread that received it, and
// returns once it is reported, skipped or queued for recording (a call that
// finds no group in flight records what is queued itself first). With a
// spool (UseSpool), Feed, on a thread of its own, reads what the spool
// holds, in arrival order, and records each instruction with the
// transaction id of its record. A record is marked done once its
// instruction is recorded, a duplicate, or reported; an instruction the
// database could not take before the recorder's Drain deadline stays in
// the spool for the next start. With a spool, the retry policy should set
// no attempt limit (RetryPolicy::attempts = 0): an outage is then waited
// out, the spool holding what arrives meanwhile.
//
// Thread-safety: Record, ReportInvalidInstruction, Settle, Flush, Drain and
// the accessors may be called from any number of threads at once; Feed
// runs on one. UseSpool comes before any of them.
#ifndef FILEDOCK_MQ_FEEDER_H_
#define FILEDOCK_MQ_FEEDER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

#include "filedock/logging/logger.h"
#include "filedock/mq/handling.h"
#include "filedock/mq/instruction.h"
#include "filedock/mq/record_limiter.h"
#include "filedock/mq/recorder.h"
#include "filedock/spool/spool.h"
#include "norv/base/bytes.h"
#include "norv/base/error.h"

namespace filedock::mq {

class Feeder {
 public:
  // Counts into `metrics`, which the intake counts into as well.
  Feeder(logging::Logger log, PendingDatabase db, HandlerSettings settings,
         std::shared_ptr<HandlerMetrics> metrics);
  Feeder(const Feeder&) = delete;
  Feeder& operator=(const Feeder&) = delete;

  // Reads from `spool` (Feed) and marks its records done. Once, before any
  // other call.
  void UseSpool(std::shared_ptr<spool::Spool> spool);

  // Without a spool: decodes one instruction that came with
  // `transaction_id` and hands it to the recorder, or reports why not. The
  // intake counted it as received.
  void Record(norv::base::ByteView data, std::string_view transaction_id) const;

  // With a spool: records what the spool holds, in order, until `stop` is
  // requested (then it returns once the batch it submitted is recorded, or
  // Drain's deadline passed) or the database is abandoned.
  void Feed(std::stop_token stop) const;

  // Writes the error record of an instruction refused before it is read
  // for `failure` (bounded for the kSummarisedFailures): the error's text
  // as message, the application's name under "应用名称", the data tag it
  // came under as "dataTag" when given, and its text, abridged, as
  // "instruction".
  void ReportInvalidInstruction(Failure failure, const norv::base::Error& error,
                                norv::base::ByteView data,
                                std::optional<std::uint8_t> tag = std::nullopt) const;

  // Counts an instruction that reached no recorder as failed for `failure`
  // and as having its outcome.
  void Settle(Failure failure) const;

  // Waits until every instruction handed over before the call is recorded
  // or reported.
  void Flush() const { recorder_->Flush(); }

  // Refuses further instructions (each is then reported as "the recorder is
  // stopping") and waits until those queued are recorded or reported, or
  // until `deadline`; see Recorder::Drain.
  Recorder::DrainResult Drain(std::chrono::steady_clock::time_point deadline) const {
    return recorder_->Drain(deadline);
  }

  // Instructions handed over so far that reached their outcome: recorded,
  // reported or skipped.
  std::uint64_t outcomes() const;

  const Recorder& recorder() const { return *recorder_; }
  const HandlerMetrics& metrics() const { return *metrics_; }

  // Internal: the spool once UseSpool set it, shared with the recorder's
  // outcomes (defined in feeder.cc).
  struct Spooled;

 private:
  // The DatasetRequest of `data`, or why it is none (reported when that
  // calls for a record).
  std::expected<DatasetRequestPayload, Failure> Read(norv::base::ByteView data) const;
  // Whether the record of an instruction that failed for `failure` is to be
  // written; when not, it is counted as suppressed.
  bool Admit(Failure failure) const;

  const logging::Logger log_;
  const PendingDatabase db_;
  const HandlerSettings settings_;
  const std::shared_ptr<HandlerMetrics> metrics_;  // before the recorder, which counts into it
  const std::shared_ptr<Spooled> spooled_;         // shared with the recorder's outcomes
  std::unique_ptr<Recorder> recorder_;
  // Instructions reported or skipped, not queued.
  mutable std::atomic<std::uint64_t> settled_{0};
  std::unique_ptr<RecordLimiter> limiter_;  // by Failure
};

}  // namespace filedock::mq

#endif  // FILEDOCK_MQ_FEEDER_H_
