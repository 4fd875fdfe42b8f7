// What the two parts of the instruction handler (mq/handler.h), the intake
// and the feeder, share: their settings, the failures an instruction can
// end in, what they count, and the database they wait for.
#ifndef FILEDOCK_MQ_HANDLING_H_
#define FILEDOCK_MQ_HANDLING_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "common/metrics/metrics.h"
#include "filedock/model/db.h"
#include "filedock/mq/record_limiter.h"
#include "filedock/mq/recorder.h"

namespace filedock::mq {

inline constexpr std::uint8_t kHandlerReplyTag = 0x12;

// What a handler is set up with besides its logger and its database.
struct HandlerSettings {
  std::string app_name;    // the value of "应用名称" in its records
  RetryPolicy retry{};     // the default suits production; tests shorten it
  GroupLimits group{};     // the bounds of group commit
  RecordLimits records{};  // the bound on the records of instructions refused for their form
};

// Why an instruction was not recorded: its outcome, and the label of its
// count in the metrics (FailureName). The step that refuses an instruction
// names the failure of its form (kBadJson, kBadPayload, kUnknownCommand,
// kUnobservedTag, kNotSpooled); a recorder's error becomes a Failure in
// FailureOf alone. Errors say what went wrong; a Failure says which
// instruction outcome that was.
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
// bounded (see mq/handler.h).
inline constexpr Failure kSummarisedFailures[] = {Failure::kBadJson, Failure::kBadPayload,
                                                  Failure::kUnobservedTag};

// "bad_json", "bad_payload", "unknown_command", "unknown_dataset",
// "refused_value", "database_unavailable", "unobserved_tag", "not_spooled".
std::string_view FailureName(Failure failure);

// The failure of an instruction the recorder did not record for `error`,
// by its class (model::ClassOf): kUnknownDataset, kRefusedValue, otherwise
// kDatabaseUnavailable.
Failure FailureOf(const norv::base::Error& error);

// What a handler counts, its intake and its feeder alike.
struct HandlerMetrics {
  common::metrics::Counter received;  // instructions handed to the handler
  common::metrics::Counter recorded;  // instructions whose row was inserted
  // Instructions skipped: their transaction id was recorded before.
  common::metrics::Counter duplicate;
  std::array<common::metrics::Counter, kFailureCount> failed;  // by Failure
  // Error records left out by the bound on records (see mq/handler.h), by Failure.
  std::array<common::metrics::Counter, kFailureCount> suppressed;
  common::metrics::Gauge in_progress;  // received, neither recorded nor failed yet
  // From an instruction's arrival at the handler to its row's insert.
  common::metrics::Histogram record_seconds{common::metrics::kLatencyBuckets};

  common::metrics::Counter& failures(Failure f) { return failed[static_cast<std::size_t>(f)]; }
  const common::metrics::Counter& failures(Failure f) const {
    return failed[static_cast<std::size_t>(f)];
  }
  const common::metrics::Counter& suppressions(Failure f) const {
    return suppressed[static_cast<std::size_t>(f)];
  }
};

// The database the handler records into, once it is open. A call that
// needs it waits until it is ready; a call that finds it abandoned (the
// promise destroyed without a value) reports its instruction and skips it.
using PendingDatabase = std::shared_future<std::shared_ptr<model::Engine>>;

}  // namespace filedock::mq

#endif  // FILEDOCK_MQ_HANDLING_H_
