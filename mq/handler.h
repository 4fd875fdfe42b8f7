// The instruction handler that every stream function of the service runs.
//
// A DatasetRequest (command 10) naming a known dataset becomes one
// file_manager row; every other command is ignored. The handler never
// answers on the wire: it returns tag 0x12 with no bytes.
//
// A remote instruction never ends the service. An instruction that cannot
// be recorded (a payload of the wrong shape, an unknown dataset, a value the
// table refuses, a database that stays unreachable) is logged as one error
// record through the application logger (the error's text as message, the
// application's name under "应用名称", the instruction's "datasetId" and
// "fileName") and skipped. An instruction refused for its form (not UTF-8,
// nested too deep; see mq/instruction.h) is logged likewise, with its text
// under "instruction"; text that is no instruction at all (not JSON, not an
// object) and commands other than DatasetRequest are skipped silently.
// Values taken from the instruction are abridged in the records (at most
// base::kShownValueLimit bytes of each, see base/format.h).
//
// Lost database connections are retried first, with a back-off that grows
// to two seconds, for about eleven seconds in all: long enough to ride out a
// restart of the database server. An instruction that arrives before the
// database is open waits for it.
#ifndef MQ_HANDLER_H_
#define MQ_HANDLER_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/bytes.h"
#include "base/error.h"

namespace filedock::mq {

inline constexpr std::uint8_t kHandlerReplyTag = 0x12;

// How the handler retries a database that cannot be reached.
struct RetryPolicy {
  int attempts = 10;
  std::chrono::milliseconds first_backoff{100};  // doubled after each attempt,
  std::chrono::milliseconds max_backoff{2000};   // up to this
};

// Handles one instruction (the carriage of a data frame) with the
// process-wide configuration, logger and database.
std::pair<std::uint8_t, base::SharedBytes> handler(base::ByteView data);

// Writes the error record of an instruction refused before it is read: the
// error's text as message, the application's name under "应用名称", the data
// tag it came under as "dataTag" when given, and its text, abridged, as
// "instruction".
void ReportInvalidInstruction(const base::Error& error, base::ByteView data,
                              std::optional<std::uint8_t> tag = std::nullopt);

// Sets the retry policy (for tests; the default suits production).
void SetRetryPolicy(RetryPolicy policy);

}  // namespace filedock::mq

#endif  // MQ_HANDLER_H_
