// The instruction handler that every stream function of the service runs.
//
// A DatasetRequest (command 10) naming a known dataset becomes one
// file_manager row; every other command is ignored. The handler never
// answers on the wire: it returns tag 0x12 with no bytes.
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
// id (Handle(data), or a frame whose id is empty or longer than
// model::kMaxTransactionIdBytes) is recorded as it comes, without that
// promise: a copy of it delivered again is recorded again (with a spool,
// each copy gets an id of its own; see below). Handle
// returns once its instruction is reported, skipped or queued for
// recording; a call that finds no group in flight records what is queued
// itself before it returns. Flush waits for the queued ones, and Drain, on
// stop, records what was queued within a deadline.
//
// The spool (UseSpool, see spool/spool.h). With a spool, Handle appends
// the instruction, as it came, to the spool and returns: nothing else
// happens to it on the receiving thread. An instruction without a usable
// transaction id (empty, or longer than model::kMaxTransactionIdBytes) is
// appended with a random one ("spool:" and 21 characters), so that it too
// is recorded once however often the spool gives it. Feed, on a thread of
// its own, reads what the spool holds, in arrival order, and handles it as
// above, with the id of its record. A record is marked done in the spool once
// its instruction is recorded, a duplicate, or reported; an instruction
// the database could not take before the recorder's Drain deadline stays
// in the spool for the next start. With the spool, the handler's retry
// policy should set no attempt limit (RetryPolicy::attempts = 0): an
// outage is then waited out, the spool holding what arrives meanwhile.
//
// Every instruction is counted (HandlerMetrics): received, then recorded,
// skipped as a duplicate, or failed for one Failure.
//
// Lost database connections are retried first, by the handler's retry
// policy; the default one has a back-off that grows to two seconds, for
// about eleven seconds in all: long enough to ride out a restart of the
// database server. An instruction that arrives before the database is open
// waits for it.
#ifndef FILEDOCK_MQ_HANDLER_H_
#define FILEDOCK_MQ_HANDLER_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "filedock/logging/logger.h"
#include "filedock/metrics/metrics.h"
#include "filedock/model/db.h"
#include "filedock/mq/record_limiter.h"
#include "filedock/mq/recorder.h"
#include "filedock/spool/spool.h"
#include "norv/base/bytes.h"
#include "norv/base/error.h"

namespace filedock::mq {

inline constexpr std::uint8_t kHandlerReplyTag = 0x12;

// What a handler is set up with besides its logger and its database.
struct HandlerSettings {
  std::string app_name;  // the value of "应用名称" in its records
  RetryPolicy retry{};   // the default suits production; tests shorten it
  GroupLimits group{};   // the bounds of group commit
  RecordLimits records{};  // the bound on the records of instructions refused for their form
};

// Why an instruction was not recorded.
enum class Failure {
  kBadJson,              // not JSON, not an object, no integer command, malformed
  kBadPayload,           // a DatasetRequest whose payload lacks a key or has a wrong type
  kUnknownCommand,       // a command other than DatasetRequest
  kUnknownDataset,       // a datasetId with no dataset row
  kRefusedValue,         // a value the table refuses
  kDatabaseUnavailable,  // the database failed or could not be reached, retries spent
  kUnobservedTag,        // sent under a data tag the stream function does not observe
  kNotSpooled,           // the spool refused it: larger than the spool, or closed
};
inline constexpr std::size_t kFailureCount = 8;

// The failures of instructions refused for their form, whose records are
// bounded (see above).
inline constexpr Failure kSummarisedFailures[] = {Failure::kBadJson, Failure::kBadPayload,
                                                  Failure::kUnobservedTag};

// "bad_json", "bad_payload", "unknown_command", "unknown_dataset",
// "refused_value", "database_unavailable", "unobserved_tag", "not_spooled".
std::string_view FailureName(Failure failure);

// What a handler counts; copies of a handler share one.
struct HandlerMetrics {
  metrics::Counter received;   // instructions handed to the handler
  metrics::Counter recorded;   // instructions whose row was inserted
  metrics::Counter duplicate;  // instructions skipped: their transaction id was recorded before
  std::array<metrics::Counter, kFailureCount> failed;  // by Failure
  // Error records left out by the bound on records (see above), by Failure.
  std::array<metrics::Counter, kFailureCount> suppressed;
  metrics::Gauge in_progress;                          // received, neither recorded nor failed yet
  // From an instruction's arrival at the handler to its row's insert.
  metrics::Histogram record_seconds{metrics::kLatencyBuckets};

  metrics::Counter& failures(Failure f) { return failed[static_cast<std::size_t>(f)]; }
  const metrics::Counter& failures(Failure f) const { return failed[static_cast<std::size_t>(f)]; }
  const metrics::Counter& suppressions(Failure f) const {
    return suppressed[static_cast<std::size_t>(f)];
  }
};

// The database the handler records into, once it is open. A handler call
// waits until it is ready; a call that finds it abandoned (the promise
// destroyed without a value) reports its instruction and skips it.
using PendingDatabase = std::shared_future<std::shared_ptr<model::Engine>>;

// Thread-safe: Handle and ReportInvalidInstruction may run on any number of
// threads at once; the only state they change is the queue of the
// handler's Recorder and the record limiter, which copies of a handler
// share.
class Handler {
 public:
  Handler(logging::Logger log, PendingDatabase db, HandlerSettings settings);

  // Handles one instruction (the carriage of a data frame) that came with
  // `transaction_id` (the frame's): the reply's tag and bytes, always
  // kHandlerReplyTag and none. Without an id (callers that have no frame:
  // tests, benchmarks) it is recorded without the exactly-once promise; no
  // id is made up, as one that nobody sends again would promise nothing.
  std::pair<std::uint8_t, norv::base::SharedBytes> Handle(
      norv::base::ByteView data, std::string_view transaction_id = {}) const;

  // Writes the error record of an instruction refused before it is read
  // for `failure`: the error's text as message, the application's name
  // under "应用名称", the data tag it came under as "dataTag" when given,
  // and its text, abridged, as "instruction".
  void ReportInvalidInstruction(Failure failure, const norv::base::Error& error,
                                norv::base::ByteView data,
                                std::optional<std::uint8_t> tag = std::nullopt) const;

  // Waits until every instruction handled before the call is recorded or
  // reported.
  void Flush() const { recorder_->Flush(); }

  // Refuses further instructions (each is then reported as "the recorder is
  // stopping") and waits until those queued are recorded or reported, or
  // until `deadline`; see Recorder::Drain.
  Recorder::DrainResult Drain(std::chrono::steady_clock::time_point deadline) const {
    return recorder_->Drain(deadline);
  }

  // Instructions handled so far that reached their outcome: recorded,
  // reported or skipped.
  std::uint64_t outcomes() const;
  // Refuses an instruction (`data`) that arrived under a data tag its stream
  // function does not observe: reports it with `error` and counts it as
  // failed (Failure::kUnobservedTag).
  void RefuseUnobserved(const norv::base::Error& error, norv::base::ByteView data,
                        std::uint8_t tag) const;

  // Puts `spool` between Handle and the recorder (see above). Once, before
  // the handler is copied or called.
  void UseSpool(std::shared_ptr<spool::Spool> spool);
  // Whether UseSpool set a spool: Handle then appends and returns, quick
  // enough to run on the thread that receives the instruction.
  bool spooled() const;
  // With a spool: records what the spool holds, in order, until `stop` is
  // requested (then it returns once the batch it submitted is recorded, or
  // Drain's deadline passed) or the database is abandoned. On one thread.
  void Feed(std::stop_token stop) const;

  // With a spool: handles `instructions` (each a frame's carriage and
  // transaction id) as Handle would one after another, but appends those
  // with a usable id to `spool`, the one UseSpool set, with one AppendBatch
  // (see spool/spool.h); an instruction without one goes through Handle, in
  // its place. Defined in mq/handle_batch.cc.
  void HandleBatch(spool::Spool& spool, std::span<const spool::Record> instructions) const;

  // The recorder that Handle feeds.
  const Recorder& recorder() const { return *recorder_; }
  const HandlerMetrics& metrics() const { return *metrics_; }

  // Internal: the spool once UseSpool set it, shared with the recorder's
  // outcomes (defined in handler.cc).
  struct Spooled;

 private:
  // The DatasetRequest of `data`, or why it is none (reported when that
  // calls for a record).
  std::expected<DatasetRequestPayload, Failure> Read(norv::base::ByteView data) const;
  // Counts and ends an instruction that reached no recorder.
  void Settle(Failure failure) const;
  // Whether the record of an instruction that failed for `failure` is to be
  // written; when not, it is counted as suppressed.
  bool Admit(Failure failure) const;

  logging::Logger log_;
  PendingDatabase db_;
  HandlerSettings settings_;
  std::shared_ptr<HandlerMetrics> metrics_;  // before the recorder, which counts into it
  std::shared_ptr<Recorder> recorder_;
  // Handle calls whose instruction was reported or skipped, not queued.
  std::shared_ptr<std::atomic<std::uint64_t>> settled_;
  std::shared_ptr<Spooled> spooled_;  // shared with the recorder's outcomes
  std::shared_ptr<RecordLimiter> limiter_;  // by Failure
};

}  // namespace filedock::mq

#endif  // FILEDOCK_MQ_HANDLER_H_
