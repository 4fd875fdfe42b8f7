// The running service: its configuration, its logger, its message-queue
// endpoints and its database, built by the start command in this order:
//
//   service::Service svc(std::move(cfg));  // the logger, from cfg.Logging
//   svc.OpenSpool(options);                // received instructions go to disk first
//   svc.ConnectEndpoints();                // one endpoint per function
//   svc.OpenDatabase();                    // the engine, echo, the schema
//   ...
//
// and, when asked for, before the endpoints: svc.ServeHttp("127.0.0.1:9464")
// (probes and metrics, see below).
//   svc.Stop(deadline);                    // on a signal: finish what came in
//
// A step that fails returns a StartError naming it; the service neither
// logs that failure nor ends the process: the start command does both, in
// one place, in the form each step calls for.
//
// Ownership. The service owns all four and the instruction handler whose
// intake its stream functions run (see mq/handler.h). The handler holds a handle
// to the service's logger, its settings (the configuration's name, the
// retry policy) and the database to come; nothing is reached through
// process-wide values.
//
// Lifetime. The program never destroys its service: on a signal it stops
// it (Stop), then ends the process with the service alive. Destroying one
// closes its endpoints first, running their queued handler calls; calls
// still waiting for a database that was never opened then report their
// instruction and skip it.
//
// The spool. With OpenSpool, every received instruction is appended to the
// spool on local disk before anything else happens to it, and a thread of
// the service's own (from OpenDatabase on) records what it holds, in
// arrival order (see mq/intake.h, mq/feeder.h and spool/spool.h): a database outage
// becomes a wait, and a crash loses nothing that reached the spool. A full
// spool, or a disk that refuses its writes (no space, an I/O error), makes
// the stream functions wait, so that the message-queue server is held back
// by flow control; the log says when that begins (warn, once) and ends.
// The retry policy given to the constructor should then set no attempt
// limit (mq::RetryPolicy::attempts = 0).
//
// Exactly once. The handler records each instruction once per transaction
// id of its frame (see mq/handler.h), keeping the ids in filedock_received.
// From OpenDatabase on, a thread of the service's own deletes the ids older
// than the dedup window, a bounded batch at a time, once a minute: a frame
// delivered again after that is recorded again. Instances of the service
// that share the database prune the same table; that is harmless.
//
// Monitoring. Ready() says whether every endpoint's client has had its
// handshake accepted (naming, when not, why its latest connection attempt
// failed) and the database answered its latest ping (one every two
// seconds, on a thread of the service's own, from OpenDatabase on), within
// the last five seconds; the same thread writes an error record when an
// endpoint's connection attempts fail for a new reason; Metrics() renders the service's counters
// (see common/metrics/metrics.h) and the process_* series. ServeHttp serves both,
// and a liveness probe, over HTTP:
//
//   GET /ping     200 "ok" while the process runs
//   GET /ready    200 when ready, else 503; a JSON body saying why
//   GET /metrics  the Prometheus text exposition format
//
// Both read only atomics and counters that the data path updates without a
// lock, and never wait for a frame or a statement.
//
// Thread-safety. The constructor and the steps run on one thread, once
// each, in the order above. From ConnectEndpoints on, handler calls run on
// the endpoints' worker threads, any number at once; they read the
// configuration and the logger, which no longer change, and wait for the
// database, which OpenDatabase hands over once, after its schema is in
// shape: an instruction that arrives before waits for it. config(),
// logger() and handler() may be called from any thread; endpoints() on
// the start command's thread, or once ConnectEndpoints has returned.
#ifndef FILEDOCK_SERVICE_SERVICE_H_
#define FILEDOCK_SERVICE_SERVICE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/metrics/http_server.h"
#include "common/metrics/metrics.h"
#include "filedock/config/config.h"
#include "filedock/logging/logger.h"
#include "filedock/model/db.h"
#include "filedock/mq/endpoints.h"
#include "filedock/mq/handler.h"
#include "filedock/spool/spool.h"
#include "norv/base/error.h"

namespace filedock::service {

namespace internal {
class Health;
}  // namespace internal

// A step of the start that failed, with its error. The step is what the
// start command decides on (its log text and exit status); the error is
// the step's own, unchanged, and says what went wrong.
struct StartError {
  enum class Step {
    kConnectEndpoints,  // an endpoint could not connect
    kCreateEngine,      // the database engine could not be created
    kSyncSchema,        // the tables could not be brought in shape
    kServeHttp,         // the HTTP address is bad or cannot be listened on
    kOpenSpool,         // the spool could not be opened or recovered
  };
  Step step;
  norv::base::Error error;
};

// How long the ids of recorded instructions are kept by default.
inline constexpr std::chrono::seconds kDefaultDedupWindow = std::chrono::hours(24);

class Service {
 public:
  // The service of `cfg`, with its logger built from cfg.Logging; nothing is
  // connected or opened yet. `retry` is the handler's retry policy, `group`
  // the bounds of its group commit, `dedup_window` how long the ids of
  // recorded instructions are kept (see below).
  explicit Service(config::FiledockConfig cfg, mq::RetryPolicy retry = {},
                   mq::GroupLimits group = {},
                   std::chrono::seconds dedup_window = kDefaultDedupWindow);
  ~Service();

  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Opens (or creates) the spool of `options` and recovers what it holds:
  // each damaged record it skipped or cut off is logged, then one record
  // says what it holds. On failure (another process holds it, a spool of
  // another format, the disk refused), nothing changes. Once, before
  // ConnectEndpoints; options.on_pause is the service's.
  [[nodiscard]] std::expected<void, StartError> OpenSpool(spool::Options options);

  // Opens one endpoint per configured function, in order (see
  // mq/endpoints.h); stream functions receive instructions from here on.
  // On failure, the endpoints opened so far are kept, the failed one last.
  [[nodiscard]] std::expected<void, StartError> ConnectEndpoints();

  // Creates the database engine from the db section, with SQL echo on
  // exactly when the configuration's mode is "dev" and its warnings logged
  // through the logger, synchronises the schema, and then hands the
  // database to the handler.
  [[nodiscard]] std::expected<void, StartError> OpenDatabase();

  // OpenDatabase for a database that may not be there yet (started with
  // --wait-for-database): while the schema's sync fails because nothing
  // could run (no connection, a Galera node not ready: model::DbErrorClass
  // kNotRun) or its connection was lost (kMayHaveRun), Ready() says
  // "waiting for the database" and the sync is tried again, after 100 ms
  // doubled up to 2 s, until it succeeds, fails for another reason (that
  // step's StartError, as OpenDatabase), or `stop` is requested: then a
  // StartError of step kSyncSchema whose error has the kind kCanceled.
  // The first failure and each new reason are logged (warn), the end of
  // the wait too (info). Instructions that arrive meanwhile wait in the
  // spool, so it suits a service with one. Once, instead of OpenDatabase,
  // on a thread of the caller's; the steps before it stay on theirs.
  [[nodiscard]] std::expected<void, StartError> OpenDatabaseWhenReachable(std::stop_token stop);

  // Stops every stream function from taking frames and waits, until
  // `deadline` at the latest, for the instructions they had received to be
  // handled and then recorded or reported. The counts: frames received
  // (summed over the stream functions, see norv_node::StreamFunction::Stop),
  // instructions that reached their outcome (recorded, reported or skipped)
  // while stopping, and those without one when the time ran out, whether
  // still waiting for a handler call or for their group. Access points are
  // left as they are. With a spool, only the groups in flight are waited
  // for: what the spool holds stays there for the next start, and the
  // spool is closed; frames count as dropped only when their handler call
  // (the append) did not end. bytes_unread sums the stream functions'
  // bytes that arrived too late to be read and were lost at their close.
  // Once, on the start command's thread, after ConnectEndpoints.
  norv::norv_node::StopResult Stop(std::chrono::steady_clock::time_point deadline);

  // Serves /ping, /ready and /metrics on `addr` ("host:port"; port 0 takes
  // a free one) from now on, on threads of its own, until the service is
  // destroyed; logs the address at info level. Once.
  [[nodiscard]] std::expected<void, StartError> ServeHttp(std::string_view addr);
  // The address ServeHttp listens on, with its port; "" before.
  std::string http_addr() const;

  struct Readiness {
    bool ready = false;
    std::string json;  // each endpoint's state, the database's, and why not ready
  };
  // Any thread, at any time; never waits for the data path.
  Readiness Ready() const;
  // Instructions received by the stream functions and neither recorded nor
  // failed yet: those waiting for a handler thread and those in the
  // handler. Any thread.
  std::uint64_t Waiting() const;
  // About how many transaction ids the database keeps (see PruneLoop); -1
  // before it was read. Any thread.
  std::int64_t received_ids() const { return received_ids_.load(std::memory_order_relaxed); }
  std::chrono::seconds dedup_window() const { return dedup_window_; }
  // Every metric of the service, in the Prometheus text format. Any thread.
  std::string Metrics() const { return registry_.Render(); }

  // The spool, once OpenSpool opened it; else none.
  const spool::Spool* spool() const { return spool_.get(); }
  const config::FiledockConfig& config() const { return cfg_; }
  const logging::Logger& logger() const { return logger_; }
  const mq::Handler& handler() const { return handler_; }
  // The endpoints, in the order of the configured functions.
  const std::vector<mq::NorvMqNode>& endpoints() const { return endpoints_; }

 private:
  // The engine of the db section, with its echo and warnings set.
  std::expected<std::shared_ptr<model::Engine>, StartError> CreateEngine();
  // Starts the pinger, the pruner and (with a spool) the feeder on `engine`,
  // whose schema is in shape, and hands it to the handler.
  void UseDatabase(std::shared_ptr<model::Engine> engine);
  // Deletes the ids older than the dedup window from `db` once a minute
  // until stopped, and reads how many are left (received_ids) at once and
  // after each round.
  void PruneLoop(std::stop_token stop, std::shared_ptr<model::Engine> db);

  const config::FiledockConfig cfg_;
  const logging::Logger logger_;
  const std::chrono::seconds dedup_window_;
  std::promise<std::shared_ptr<model::Engine>> db_;  // set once, by OpenDatabase
  mq::Handler handler_;  // changed by OpenSpool only, before it is copied
  std::shared_ptr<spool::Spool> spool_;
  common::metrics::Registry registry_;
  // The database's pings and what /ready reports; reads endpoints_.
  std::unique_ptr<internal::Health> health_;

  std::jthread feeder_;  // records what the spool holds; outlives the endpoints

  // Last, so that they are closed before what their handler calls use.
  std::vector<mq::NorvMqNode> endpoints_;
  std::atomic<bool> endpoints_done_{false};  // ConnectEndpoints has returned
  std::jthread pinger_;
  std::mutex prune_mu_;
  std::condition_variable_any prune_wake_;
  std::jthread pruner_;
  // filedock_received's rows as the server estimates them, read by the
  // pruner at its start and after each round; -1 before the first read.
  std::atomic<std::int64_t> received_ids_{-1};
  std::unique_ptr<common::metrics::HttpServer> http_;  // first to go: it reads all of the above
};

}  // namespace filedock::service

#endif  // FILEDOCK_SERVICE_SERVICE_H_
