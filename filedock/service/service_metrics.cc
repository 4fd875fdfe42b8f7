/*
 * Registers the service's Prometheus series and works out how many instructions are waiting. The
 * handler's and the recorder's metric objects are passed to the registry as they are; the other
 * series registered here are callbacks that compute a value when called. Some callbacks hold plain
 * references to the service and its health object, so both must be alive whenever the registry is
 * rendered. The callbacks cache nothing, so two series of one rendering can come from slightly
 * different moments.
 */
#include "filedock/service/internal/service_metrics.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <variant>

#include "common/metrics/process.h"
#include "filedock/logging/logger.h"
#include "norv/network/client_state.h"

namespace filedock::service {
namespace internal {
namespace {

using norv::network::ClientState;

// AddEndpointMetrics registers one series per entry. The compiler does not check the list against
// the enum: while an endpoint is in a state left out here, all its state series read 0.
constexpr ClientState kAllStates[] = {
    ClientState::kReady,     ClientState::kConnecting,   ClientState::kAuthenticating,
    ClientState::kConnected, ClientState::kAccepted,     ClientState::kTransportData,
    ClientState::kBackFlow,  ClientState::kDisconnected, ClientState::kRejected,
    ClientState::kGoaway,    ClientState::kAborted,      ClientState::kClosed,
};

}  // namespace

// The callbacks capture `svc` and `health` by reference. Service declares http_ last, so the
// server that renders the registry is destroyed before the health object and the counters it
// reads.
void AddServiceMetrics(common::metrics::Registry& r, const Service& svc, const Health& health) {
  const mq::HandlerMetrics& h = svc.handler().metrics();
  r.Add("filedock_instructions_received_total", "Instructions handed to the handler.", {},
        h.received);
  r.Add("filedock_instructions_recorded_total", "Instructions whose file_manager row was inserted.",
        {}, h.recorded);
  r.Add("filedock_instructions_duplicate_total",
        "Instructions skipped because their frame's transaction id was recorded before.", {},
        h.duplicate);
  // The cast relies on the Failure values running from 0 to kFailureCount - 1 without gaps.
  // Registering every reason up front makes its series visible before the first such failure.
  for (std::size_t i = 0; i < mq::kFailureCount; ++i) {
    const auto reason = static_cast<mq::Failure>(i);
    r.Add("filedock_instructions_failed_total", "Instructions not recorded, by reason.",
          {{"reason", std::string(mq::FailureName(reason))}}, h.failures(reason));
  }
  for (const mq::Failure reason : mq::kSummarisedFailures) {
    r.Add("filedock_error_records_suppressed_total",
          "Error records of instructions refused for their form left out by the bound per kind "
          "and interval, by reason.",
          {{"reason", std::string(mq::FailureName(reason))}}, h.suppressions(reason));
  }
  r.Add("filedock_instructions_in_progress",
        "Instructions received and neither recorded nor failed yet.", {}, h.in_progress);
  r.Add("filedock_record_duration_seconds",
        "Time from an instruction's arrival at the handler to its row's insert.", {},
        h.record_seconds);

  // Wider than filedock_instructions_in_progress: it adds the frames that the endpoints have
  // counted but the handler has not yet seen.
  r.AddGauge("filedock_instructions_waiting",
             "Instructions received from the message-queue server and neither recorded nor "
             "failed yet: waiting for a handler thread, or in the handler.",
             {}, [&svc] { return static_cast<double>(svc.Waiting()); });
  const mq::RecorderMetrics& m = svc.handler().feeder().recorder().metrics();
  r.Add("filedock_group_queue_length", "Instructions queued for the next group commit.", {},
        m.waiting);
  r.Add("filedock_group_rows", "Instructions per group commit (one look-up, one INSERT).", {},
        m.group_rows);
  r.Add("filedock_rows_inserted_total", "file_manager rows inserted.", {}, m.rows_inserted);
  // The series of one metric name differ only in their labels and share a single help text in the
  // exposition format, hence one constant for both statements.
  const char* const kStatementHelp = "Time of a database statement, each attempt.";
  r.Add("filedock_db_statement_duration_seconds", kStatementHelp, {{"statement", "lookup"}},
        m.lookup_seconds);
  r.Add("filedock_db_statement_duration_seconds", kStatementHelp, {{"statement", "insert"}},
        m.insert_seconds);
  const char* const kErrorsHelp = "Database statements that failed, each attempt.";
  r.Add("filedock_db_statement_errors_total", kErrorsHelp, {{"statement", "lookup"}},
        m.lookup_errors);
  r.Add("filedock_db_statement_errors_total", kErrorsHelp, {{"statement", "insert"}},
        m.insert_errors);
  const char* const kRetriesHelp =
      "Statements tried again after a lost connection, or at once after losing a race for the "
      "same transaction ids.";
  r.Add("filedock_handler_retries_total", kRetriesHelp, {{"statement", "lookup"}},
        m.lookup_retries);
  r.Add("filedock_handler_retries_total", kRetriesHelp, {{"statement", "insert"}},
        m.insert_retries);

  r.AddGauge("filedock_database_up",
             "1 while the database answered its latest ping, within the last 5 s.", {},
             [&health] { return health.DatabaseUp() ? 1.0 : 0.0; });
  // Calls the same Ready() that decides the probe's answer, so the gauge and /ready follow one
  // rule; the JSON text it also builds is dropped.
  r.AddGauge("filedock_ready", "1 while /ready answers 200.", {},
             [&svc] { return svc.Ready().ready ? 1.0 : 0.0; });
  r.AddGauge("filedock_received_ids",
             "Transaction ids kept in filedock_received, as the server estimates its rows "
             "(read once a minute; NaN before the first read).",
             {}, [&svc] {
               // A negative count means that nothing was read yet. NaN keeps that apart from a
               // table that is really empty, which gives 0.
               const std::int64_t n = svc.received_ids();
               return n < 0 ? std::numeric_limits<double>::quiet_NaN() : static_cast<double>(n);
             });
  r.AddGauge("filedock_dedup_window_seconds",
             "How long the transaction ids of recorded instructions are kept (--dedup-window).",
             {}, [&svc] { return static_cast<double>(svc.dedup_window().count()); });

  // Each callback below takes its own copy of the logger, because a reference to this local would
  // dangle once the function returns.
  const logging::Logger log = svc.logger();
  for (logging::Level level :
       {logging::kErrorLevel, logging::kWarnLevel, logging::kInfoLevel, logging::kDebugLevel}) {
    r.AddCounter("filedock_log_records_total", "Records written to the application log, by level.",
                 {{"level", std::string(logging::LevelName(level))}},
                 [log, level] { return static_cast<double>(log.Entries(level)); });
  }
  common::metrics::AddProcessMetrics(r);
}

void AddSpoolMetrics(common::metrics::Registry& r, std::shared_ptr<const spool::Spool> spool) {
  // Turns a pointer to a Stats field into a callback that takes a fresh stats() and reads that
  // field; a true flag becomes 1. Each callback copies the shared_ptr, so the spool object lives
  // at least as long as the callbacks do.
  const auto stat = [spool = std::move(spool)](auto field) {
    return [spool, field] { return static_cast<double>(spool->stats().*field); };
  };
  r.AddGauge("filedock_spool_backlog_records",
             "Instructions in the spool not yet recorded or reported.", {},
             stat(&spool::Stats::backlog));
  r.AddGauge("filedock_spool_disk_bytes", "Bytes of the spool's segment files.", {},
             stat(&spool::Stats::disk_bytes));
  r.AddGauge("filedock_spool_full", "1 while an append waits for room in the spool.", {},
             stat(&spool::Stats::full));
  r.AddGauge("filedock_spool_disk_failing",
             "1 while the disk refuses the spool's latest write or sync; appends wait and retry.",
             {}, stat(&spool::Stats::disk_failing));
  r.AddCounter("filedock_spool_disk_errors_total",
               "Writes and syncs of the spool that the disk refused.", {},
               stat(&spool::Stats::disk_errors));
  r.AddCounter("filedock_spool_appended_total", "Instructions appended to the spool.", {},
               stat(&spool::Stats::appended));
  r.AddCounter("filedock_spool_written_bytes_total", "Bytes written to the spool.", {},
               stat(&spool::Stats::bytes_written));
  r.AddCounter("filedock_spool_syncs_total",
               "fdatasync calls that made the spool's appends durable.", {},
               stat(&spool::Stats::syncs));
}

// Only the Topic label tells the series of two endpoints apart.
void AddEndpointMetrics(common::metrics::Registry& r,
                        const std::vector<mq::NorvMqNode>& endpoints) {
  for (const mq::NorvMqNode& node : endpoints) {
    const common::metrics::Labels endpoint = {{"endpoint", node.Topic}};
    // Copies the endpoint's variant, so the callbacks do not depend on where the vector keeps its
    // elements. The visit calls Stats() on whichever kind of endpoint it holds.
    auto stats = [ep = node.EndPoint] {
      return std::visit([](const auto& e) { return e->Stats(); }, ep);
    };
    r.AddGauge("filedock_endpoint_connected",
               "1 while the endpoint's handshake is accepted by the message-queue server.",
               endpoint, [stats] { return Up(stats().state) ? 1.0 : 0.0; });
    // At most one of these comparisons holds for a given state, but each callback reads the state
    // anew. If it changes from kConnecting to kReady after the kReady series was read as 0, the
    // kConnecting series reads 0 too, and that rendering shows no state at all.
    for (ClientState state : kAllStates) {
      common::metrics::Labels labels = endpoint;
      labels.emplace_back("state", std::string(norv::network::StateText(state)));
      r.AddGauge("filedock_endpoint_state", "1 for the endpoint's connection state, else 0.",
                 std::move(labels), [stats, state] { return stats().state == state ? 1.0 : 0.0; });
    }
    r.AddCounter("filedock_endpoint_frames_received_total",
                 "Frames read from the message-queue server.", endpoint,
                 [stats] { return static_cast<double>(stats().frames_received); });
    r.AddCounter("filedock_endpoint_received_bytes_total",
                 "Bytes read from the message-queue server.", endpoint,
                 [stats] { return static_cast<double>(stats().bytes_received); });
    r.AddCounter("filedock_endpoint_reconnects_total", "Connection attempts after the first one.",
                 endpoint, [stats] { return static_cast<double>(stats().redials); });
    r.AddCounter("filedock_endpoint_frames_written_total",
                 "Frames written to the message-queue server, handshakes included.", endpoint,
                 [stats] { return static_cast<double>(stats().frames_written); });
    r.AddCounter("filedock_endpoint_written_bytes_total",
                 "Bytes written to the message-queue server.", endpoint,
                 [stats] { return static_cast<double>(stats().bytes_written); });
    r.AddCounter("filedock_endpoint_acknowledged_bytes_total",
                 "Bytes written that the message-queue server's transport acknowledged.", endpoint,
                 [stats] { return static_cast<double>(stats().bytes_acknowledged); });
    // A gauge, since the value falls again when the server acknowledges bytes.
    r.AddGauge("filedock_endpoint_unacknowledged_bytes",
               "Bytes written on the latest connection not yet acknowledged by the server.",
               endpoint, [stats] { return static_cast<double>(stats().bytes_unacknowledged); });
    r.AddCounter("filedock_endpoint_cut_offs_total",
                 "Connections the message-queue server cut off because the endpoint fell behind.",
                 endpoint, [stats] { return static_cast<double>(stats().cut_offs); });
    r.AddGauge("filedock_endpoint_handler_queue_depth",
               "Frames waiting for a handler worker of the endpoint.", endpoint,
               [stats] { return static_cast<double>(stats().handler_queue_depth); });
  }
}

}  // namespace internal

// Adds the frames still queued at the endpoints to the instructions in the handler. With 10 frames
// counted, 7 handed to the handler and 2 of those in progress, the result is (10 - 7) + 2 = 5. The
// counters are read one after another without a lock, so under load the sum is an estimate.
std::uint64_t Service::Waiting() const {
  const mq::HandlerMetrics& h = handler_.metrics();
  // The handler's count first: a frame is counted by its endpoint before
  // the handler sees it.
  const std::int64_t in_progress = h.in_progress.value();
  const std::uint64_t handled = h.received.value();
  // Until ConnectEndpoints has returned it may still be adding to endpoints_, and walking the
  // vector from another thread would be a data race. The handler's own count is all that can be
  // given so far.
  if (!endpoints_done_.load(std::memory_order_acquire)) return in_progress;
  std::uint64_t frames = 0;
  for (const mq::NorvMqNode& node : endpoints_) {
    // Instructions arrive through stream functions only, so other endpoints' frames must not be
    // counted as queued.
    if (mq::KindOf(node) == mq::EndpointKind::kStreamFunction) {
      frames += internal::StatsOf(node).data_frames;
    }
  }
  // Both counts are unsigned: with 5 frames and 6 handled, a plain subtraction would wrap to a
  // huge number, so the comparison yields 0 instead.
  const std::int64_t queued = frames > handled ? static_cast<std::int64_t>(frames - handled) : 0;
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, queued + in_progress));
}

}  // namespace filedock::service
