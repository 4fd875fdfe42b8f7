#include "filedock/service/service.h"

#include <algorithm>
#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/metrics/process.h"
#include "filedock/config/logger_config.h"
#include "filedock/logging/field.h"
#include "norv/base/format.h"
#include "norv/network/client_state.h"

namespace filedock::service {
namespace {

using Clock = std::chrono::steady_clock;
using norv::network::ClientState;

constexpr auto kPingPeriod = std::chrono::seconds(2);
// A ping answered longer ago than this no longer counts.
constexpr auto kPingFresh = std::chrono::seconds(5);
// Old transaction ids are deleted this often, at most kPruneBatch per
// statement: short statements that never hold the table for long.
constexpr auto kPrunePeriod = std::chrono::minutes(1);
constexpr std::uint64_t kPruneBatch = 5000;

constexpr ClientState kAllStates[] = {
    ClientState::kReady,     ClientState::kConnecting,   ClientState::kAuthenticating,
    ClientState::kConnected, ClientState::kAccepted,     ClientState::kTransportData,
    ClientState::kBackFlow,  ClientState::kDisconnected, ClientState::kRejected,
    ClientState::kGoaway,    ClientState::kAborted,      ClientState::kClosed,
};

// Whether the server has accepted the client's handshake on its current
// connection.
bool Up(ClientState state) {
  return state == ClientState::kAccepted || state == ClientState::kTransportData ||
         state == ClientState::kBackFlow;
}

norv::network::ClientStats StatsOf(const mq::NorvMqNode& node) {
  return std::visit([](const auto& endpoint) { return endpoint->Stats(); }, node.EndPoint);
}

std::int64_t Now() { return Clock::now().time_since_epoch().count(); }

}  // namespace

Service::Service(config::FiledockConfig cfg, mq::RetryPolicy retry, mq::GroupLimits group,
                 std::chrono::seconds dedup_window)
    : cfg_(std::move(cfg)),
      logger_(config::LoadLoggerConfig(cfg_.Logging)),
      dedup_window_(dedup_window),
      handler_(logger_, db_.get_future().share(),
               {.app_name = cfg_.Name, .retry = retry, .group = group}) {
  AddMetrics();
}

Service::~Service() {
  http_.reset();  // no probe reads what goes below
  for (std::jthread* t : {&pinger_, &pruner_}) {
    if (!t->joinable()) continue;
    t->request_stop();
    t->join();
  }
  // A database never opened: the promise is broken here, so that handler
  // calls waiting for it end before the endpoints wait for those calls.
  db_ = {};
  if (feeder_.joinable()) {
    feeder_.request_stop();
    (void)handler_.feeder().Drain(Clock::now());  // what is not recorded stays spooled
    feeder_.join();
  }
}

std::expected<void, StartError> Service::OpenSpool(spool::Options options) {
  const std::string dir = options.dir.string();
  options.on_pause = [log = logger_, dir, cap = options.max_bytes, last = spool::Pause::kNone](
                         spool::Pause pause, const norv::base::Error* error) mutable {
    switch (pause) {
      case spool::Pause::kFull:
        log.Warn("落地缓存已满，暂停读取消息", logging::String("dir", dir),
                 logging::Uint("maxBytes", cap));
        break;
      case spool::Pause::kDiskError:
        log.Warn("落地缓存写入失败，暂停读取消息", logging::String("dir", dir),
                 logging::String("error", error ? error->message() : ""));
        break;
      case spool::Pause::kNone:
        if (last == spool::Pause::kDiskError) {
          log.Info("落地缓存写入恢复，恢复读取消息", logging::String("dir", dir));
        } else {
          log.Info("落地缓存已有空间，恢复读取消息", logging::String("dir", dir));
        }
        break;
    }
    last = pause;  // calls never overlap
  };
  auto opened = spool::Spool::Open(std::move(options));
  if (!opened) return std::unexpected(StartError{StartError::Step::kOpenSpool, opened.error()});
  spool_ = std::move(*opened);
  const spool::Recovery& found = spool_->recovery();
  for (const spool::Damage& d : found.damages) {
    const auto segment = logging::String("segment", d.segment);
    if (d.torn_tail) {
      logger_.Warn("落地缓存末尾的残缺记录已截去", segment, logging::Uint("offset", d.offset),
                   logging::Uint("bytes", d.bytes));
    } else {
      logger_.Error("落地缓存中的损坏记录已跳过", segment, logging::Uint("offset", d.offset),
                    logging::Uint("bytes", d.bytes));
    }
  }
  if (const std::optional<spool::BadMark>& mark = found.bad_mark) {
    logger_.Error("落地缓存的完成标记无效，重新读取全部记录", logging::String("file", mark->file),
                  logging::String("value", mark->value), logging::String("why", mark->why));
  }
  logger_.Info("落地缓存已打开", logging::String("dir", dir), logging::String("id", spool_->id()),
               logging::Uint("pending", found.records), logging::Uint("segments", found.segments),
               logging::Uint("damaged", found.damages.size()));
  handler_.UseSpool(spool_);
  AddSpoolMetrics();
  return {};
}

std::expected<void, StartError> Service::ConnectEndpoints() {
  auto connected = mq::NewMqClient(cfg_, handler_.intake(), logger_, &endpoints_);
  AddEndpointMetrics();
  endpoints_done_.store(true, std::memory_order_release);
  if (!connected) {
    return std::unexpected(StartError{StartError::Step::kConnectEndpoints, connected.error()});
  }
  return {};
}

norv::norv_node::StopResult Service::Stop(std::chrono::steady_clock::time_point deadline) {
  // Counted by outcome, not by handler call: a call may have queued its
  // instruction for a group, or be leading the groups of others.
  const std::uint64_t outcomes_before = handler_.feeder().outcomes();
  std::uint64_t received = 0;
  std::uint64_t unhandled = 0;
  norv::norv_node::StopResult total{.delivered = true};
  // Each stream function drains: it pauses reading (what its transport has
  // not taken in stays with norv-mq), hands on what it has taken in,
  // finishes its handler calls and sends their answers before its
  // connection closes.
  for (mq::NorvMqNode& node : endpoints_) {
    auto* sfn = std::get_if<std::shared_ptr<norv::norv_node::StreamFunction>>(&node.EndPoint);
    if (sfn == nullptr || *sfn == nullptr) continue;
    const norv::norv_node::StopResult stopped = (*sfn)->Stop(deadline);
    received += stopped.received;
    unhandled += stopped.dropped;
    total.abandoned += stopped.abandoned;
    total.answers_sent += stopped.answers_sent;
    total.answers_failed += stopped.answers_failed;
    total.delivered = total.delivered && stopped.delivered;
    total.bytes_unread += stopped.bytes_unread;
  }
  feeder_.request_stop();
  const mq::Recorder::DrainResult drained = handler_.feeder().Drain(deadline);
  // A group still running when the time ran out holds the feeder in a
  // statement; the process ends without waiting for it, and the spool
  // keeps that group's records.
  if (feeder_.joinable() && drained.abandoned == 0) feeder_.join();
  if (spool_) spool_->Close();
  const std::uint64_t outcomes = handler_.feeder().outcomes();
  total.received = received;
  total.finished_while_stopping = outcomes - outcomes_before;
  if (spool_) {
    // What the spool holds is kept; only frames never appended are lost.
    total.dropped = unhandled;
  } else {
    // Every frame received went to one handler call; what has no outcome
    // by now is given up.
    total.dropped = received > outcomes ? received - outcomes : 0;
  }
  return total;
}

std::expected<void, StartError> Service::OpenDatabase() {
  auto engine = model::NewDbConnection(cfg_.Db.DriveName, cfg_.Db.Conn);
  if (!engine) return std::unexpected(StartError{StartError::Step::kCreateEngine, engine.error()});
  (*engine)->ShowSql(cfg_.Mode == "dev");
  (*engine)->SetWarningSink([log = logger_](const std::string& text) { log.Warn(text); });
  if (auto synced = (*engine)->Sync(); !synced) {
    return std::unexpected(StartError{StartError::Step::kSyncSchema, synced.error()});
  }
  // The schema was just synchronised: the server answered.
  ping_ok_at_.store(Now(), std::memory_order_relaxed);
  pinger_ = std::jthread([this, db = *engine](std::stop_token stop) { PingLoop(stop, db); });
  pruner_ = std::jthread([this, db = *engine](std::stop_token stop) { PruneLoop(stop, db); });
  db_.set_value(std::move(*engine));
  if (spool_)
    feeder_ = std::jthread([this](std::stop_token stop) { handler_.feeder().Feed(stop); });
  return {};
}

void Service::ReportEndpointErrors() {
  if (!endpoints_done_.load(std::memory_order_acquire)) return;
  if (endpoint_errors_.size() != endpoints_.size()) endpoint_errors_.resize(endpoints_.size());
  for (std::size_t i = 0; i < endpoints_.size(); ++i) {
    std::string error = StatsOf(endpoints_[i]).last_error;
    if (error == endpoint_errors_[i]) continue;
    if (!error.empty()) {
      logger_.Error("消息队列连接失败", logging::String("应用名称", cfg_.Name),
                    logging::String("endpoint", endpoints_[i].Topic),
                    logging::String("error", norv::base::Abridged(error)));
    }
    endpoint_errors_[i] = std::move(error);
  }
}

void Service::PingLoop(std::stop_token stop, std::shared_ptr<model::Engine> db) {
  std::unique_lock lock(ping_mu_);
  for (;;) {
    ping_wake_.wait_for(lock, stop, kPingPeriod, [] { return false; });
    if (stop.stop_requested()) return;
    ReportEndpointErrors();
    lock.unlock();
    norv::base::Status answered = db->Ping();
    lock.lock();
    if (answered) {
      ping_ok_at_.store(Now(), std::memory_order_relaxed);
      ping_error_.clear();
    } else {
      ping_error_ = norv::base::Abridged(answered.error().message());
    }
    ping_failed_.store(!answered, std::memory_order_relaxed);
  }
}

void Service::PruneLoop(std::stop_token stop, std::shared_ptr<model::Engine> db) {
  std::unique_lock lock(prune_mu_);
  for (;;) {
    prune_wake_.wait_for(lock, stop, kPrunePeriod, [] { return false; });
    if (stop.stop_requested()) return;
    lock.unlock();
    for (;;) {
      auto pruned = db->PruneReceived(dedup_window_, kPruneBatch);
      if (!pruned) {
        // The next round tries again; the ids kept meanwhile only take room.
        logger_.Warn("清理过期的事务编号失败", logging::Error(pruned.error()));
        break;
      }
      if (*pruned < kPruneBatch || stop.stop_requested()) break;
    }
    lock.lock();
  }
}

std::expected<void, StartError> Service::ServeHttp(std::string_view addr) {
  common::metrics::HttpRoutes routes;
  routes.emplace_back("/ping", [] {
    return common::metrics::HttpResponse{200, "text/plain", "ok\n"};
  });
  routes.emplace_back("/ready", [this] {
    Readiness r = Ready();
    return common::metrics::HttpResponse{r.ready ? 200 : 503, "application/json",
                                         std::move(r.json)};
  });
  routes.emplace_back("/metrics", [this] {
    return common::metrics::HttpResponse{200, common::metrics::kTextContentType, Metrics()};
  });
  auto server = common::metrics::HttpServer::Start(addr, std::move(routes));
  if (!server) return std::unexpected(StartError{StartError::Step::kServeHttp, server.error()});
  http_ = std::move(*server);
  logger_.Info("监控接口已开启", logging::String("addr", http_->Addr()));
  return {};
}

std::uint64_t Service::Waiting() const {
  const mq::HandlerMetrics& h = handler_.metrics();
  // The handler's count first: a frame is counted by its endpoint before
  // the handler sees it.
  const std::int64_t in_progress = h.in_progress.value();
  const std::uint64_t handled = h.received.value();
  if (!endpoints_done_.load(std::memory_order_acquire)) return in_progress;
  std::uint64_t frames = 0;
  for (const mq::NorvMqNode& node : endpoints_) {
    if (node.MqType == 2) frames += StatsOf(node).data_frames;
  }
  const std::int64_t queued = frames > handled ? static_cast<std::int64_t>(frames - handled) : 0;
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, queued + in_progress));
}

std::string Service::http_addr() const { return http_ ? http_->Addr() : std::string(); }

Service::Readiness Service::Ready() const {
  nlohmann::ordered_json body;
  bool ready = true;
  std::vector<std::string> why;
  nlohmann::ordered_json endpoints = nlohmann::ordered_json::array();
  if (!endpoints_done_.load(std::memory_order_acquire)) {
    ready = false;
    why.push_back("the endpoints are being connected");
  } else {
    for (const mq::NorvMqNode& node : endpoints_) {
      const norv::network::ClientStats stats = StatsOf(node);
      const bool up = Up(stats.state);
      nlohmann::ordered_json endpoint{
          {"name", node.Topic},
          {"kind", node.MqType == 2 ? "stream_function" : "access_point"},
          {"state", norv::network::StateText(stats.state)},
          {"connected", up}};
      if (!stats.last_error.empty()) endpoint["lastError"] = norv::base::Abridged(stats.last_error);
      endpoints.push_back(std::move(endpoint));
      if (!up) {
        ready = false;
        std::string text =
            fmt::format("endpoint {} is {}", node.Topic, norv::network::StateText(stats.state));
        if (!stats.last_error.empty()) {
          text += ": " + norv::base::Abridged(stats.last_error);
        }
        why.push_back(std::move(text));
      }
    }
  }

  nlohmann::ordered_json database;
  const std::int64_t ok_at = ping_ok_at_.load(std::memory_order_relaxed);
  if (ok_at == 0) {
    ready = false;
    database["state"] = "not open";
    why.push_back("the database is not open yet");
  } else {
    const auto age = Clock::duration(Now() - ok_at);
    const bool failed = ping_failed_.load(std::memory_order_relaxed);
    const bool up = !failed && age <= kPingFresh;
    database["state"] = up ? "up" : "down";
    database["lastAnsweredSecondsAgo"] = std::chrono::duration<double>(age).count();
    if (!up) {
      ready = false;
      std::string error;
      {
        std::lock_guard lock(ping_mu_);
        error = ping_error_;
      }
      if (error.empty()) error = "no answer to the latest ping";
      database["error"] = error;
      why.push_back("the database does not answer: " + error);
    }
  }
  body["ready"] = ready;
  body["endpoints"] = std::move(endpoints);
  body["database"] = std::move(database);
  body["why"] = why;
  return {ready, body.dump() + "\n"};
}

void Service::AddMetrics() {
  common::metrics::Registry& r = registry_;
  const mq::HandlerMetrics& h = handler_.metrics();
  r.Add("filedock_instructions_received_total", "Instructions handed to the handler.", {},
        h.received);
  r.Add("filedock_instructions_recorded_total", "Instructions whose file_manager row was inserted.",
        {}, h.recorded);
  r.Add("filedock_instructions_duplicate_total",
        "Instructions skipped because their frame's transaction id was recorded before.", {},
        h.duplicate);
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

  r.AddGauge("filedock_instructions_waiting",
             "Instructions received from the message-queue server and neither recorded nor "
             "failed yet: waiting for a handler thread, or in the handler.",
             {}, [this] { return static_cast<double>(Waiting()); });
  const mq::RecorderMetrics& m = handler_.feeder().recorder().metrics();
  r.Add("filedock_group_queue_length", "Instructions queued for the next group commit.", {},
        m.waiting);
  r.Add("filedock_group_rows", "Instructions per group commit (one look-up, one INSERT).", {},
        m.group_rows);
  r.Add("filedock_rows_inserted_total", "file_manager rows inserted.", {}, m.rows_inserted);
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
             "1 while the database answered its latest ping, within the last 5 s.", {}, [this] {
               const std::int64_t ok_at = ping_ok_at_.load(std::memory_order_relaxed);
               return ok_at != 0 && !ping_failed_.load(std::memory_order_relaxed) &&
                              Clock::duration(Now() - ok_at) <= kPingFresh
                          ? 1.0
                          : 0.0;
             });
  r.AddGauge("filedock_ready", "1 while /ready answers 200.", {},
             [this] { return Ready().ready ? 1.0 : 0.0; });

  const logging::Logger log = logger_;
  for (logging::Level level :
       {logging::kErrorLevel, logging::kWarnLevel, logging::kInfoLevel, logging::kDebugLevel}) {
    r.AddCounter("filedock_log_records_total", "Records written to the application log, by level.",
                 {{"level", std::string(logging::LevelName(level))}},
                 [log, level] { return static_cast<double>(log.Entries(level)); });
  }
  common::metrics::AddProcessMetrics(r);
}

void Service::AddSpoolMetrics() {
  common::metrics::Registry& r = registry_;
  const auto stat = [spool = spool_](auto field) {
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

void Service::AddEndpointMetrics() {
  common::metrics::Registry& r = registry_;
  for (const mq::NorvMqNode& node : endpoints_) {
    const common::metrics::Labels endpoint = {{"endpoint", node.Topic}};
    auto stats = [ep = node.EndPoint] {
      return std::visit([](const auto& e) { return e->Stats(); }, ep);
    };
    r.AddGauge("filedock_endpoint_connected",
               "1 while the endpoint's handshake is accepted by the message-queue server.",
               endpoint, [stats] { return Up(stats().state) ? 1.0 : 0.0; });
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

}  // namespace filedock::service
