#include "filedock/service/service.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include "filedock/config/logger_config.h"
#include "filedock/logging/field.h"
#include "filedock/service/internal/readiness.h"
#include "filedock/service/internal/service_metrics.h"

namespace filedock::service {
namespace {

using Clock = std::chrono::steady_clock;

// Old transaction ids are deleted this often, at most kPruneBatch per
// statement: short statements that never hold the table for long.
constexpr auto kPrunePeriod = std::chrono::minutes(1);
constexpr std::uint64_t kPruneBatch = 5000;

}  // namespace

Service::Service(config::FiledockConfig cfg, mq::RetryPolicy retry, mq::GroupLimits group,
                 std::chrono::seconds dedup_window)
    : cfg_(std::move(cfg)),
      logger_(config::LoadLoggerConfig(cfg_.Logging)),
      dedup_window_(dedup_window),
      handler_(logger_, db_.get_future().share(),
               {.app_name = cfg_.Name, .retry = retry, .group = group}),
      health_(std::make_unique<internal::Health>(logger_, cfg_.Name, endpoints_, endpoints_done_)) {
  internal::AddServiceMetrics(registry_, *this, *health_);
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
  internal::AddSpoolMetrics(registry_, spool_);
  return {};
}

std::expected<void, StartError> Service::ConnectEndpoints() {
  mq::MqClientList opened = mq::NewMqClient(cfg_, handler_.intake(), logger_);
  endpoints_ = std::move(opened.nodes);
  internal::AddEndpointMetrics(registry_, endpoints_);
  endpoints_done_.store(true, std::memory_order_release);
  if (!opened.status) {
    return std::unexpected(StartError{StartError::Step::kConnectEndpoints, opened.status.error()});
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

std::expected<std::shared_ptr<model::Engine>, StartError> Service::CreateEngine() {
  auto engine = model::NewDbConnection(cfg_.Db.DriveName, cfg_.Db.Conn);
  if (!engine) return std::unexpected(StartError{StartError::Step::kCreateEngine, engine.error()});
  (*engine)->ShowSql(cfg_.Mode == "dev");
  (*engine)->SetWarningSink([log = logger_](const std::string& text) { log.Warn(text); });
  return std::move(*engine);
}

std::expected<void, StartError> Service::OpenDatabase() {
  auto engine = CreateEngine();
  if (!engine) return std::unexpected(engine.error());
  if (auto synced = (*engine)->Sync(); !synced) {
    return std::unexpected(StartError{StartError::Step::kSyncSchema, synced.error()});
  }
  UseDatabase(std::move(*engine));
  return {};
}

std::expected<void, StartError> Service::OpenDatabaseWhenReachable(std::stop_token stop) {
  auto engine = CreateEngine();
  if (!engine) return std::unexpected(engine.error());
  constexpr auto kFirstBackoff = std::chrono::milliseconds(100);
  constexpr auto kMaxBackoff = std::chrono::milliseconds(2000);
  auto backoff = kFirstBackoff;
  std::string last_reason;
  std::mutex mu;
  std::condition_variable_any wake;
  for (;;) {
    norv::base::Status synced = (*engine)->Sync();
    if (synced) break;
    const model::DbErrorClass error_class = model::ClassOf(synced.error());
    if (error_class != model::DbErrorClass::kNotRun &&
        error_class != model::DbErrorClass::kMayHaveRun) {
      return std::unexpected(StartError{StartError::Step::kSyncSchema, synced.error()});
    }
    health_->Waiting(synced.error());
    if (synced.error().message() != last_reason) {
      last_reason = synced.error().message();
      logger_.Warn("等待数据库可用", logging::Error(synced.error()));
    }
    std::unique_lock lock(mu);
    wake.wait_for(lock, stop, backoff, [] { return false; });  // ends early on a stop
    if (stop.stop_requested()) {
      return std::unexpected(StartError{
          StartError::Step::kSyncSchema,
          norv::base::Error::New("stopped while waiting for the database",
                                 norv::base::ErrorKind::kCanceled)});
    }
    backoff = std::min(backoff * 2, kMaxBackoff);
  }
  if (!last_reason.empty()) logger_.Info("数据库已可用，开始记录");
  UseDatabase(std::move(*engine));
  return {};
}

void Service::UseDatabase(std::shared_ptr<model::Engine> engine) {
  // The schema was just synchronised: the server answered.
  health_->Answered();
  pinger_ = std::jthread(
      [health = health_.get(), db = engine](std::stop_token stop) { health->PingLoop(stop, db); });
  pruner_ = std::jthread([this, db = engine](std::stop_token stop) { PruneLoop(stop, db); });
  db_.set_value(std::move(engine));
  if (spool_)
    feeder_ = std::jthread([this](std::stop_token stop) { handler_.feeder().Feed(stop); });
}

void Service::PruneLoop(std::stop_token stop, std::shared_ptr<model::Engine> db) {
  std::unique_lock lock(prune_mu_);
  for (;;) {
    lock.unlock();
    if (auto ids = db->EstimateReceivedIds(); ids) {
      received_ids_.store(static_cast<std::int64_t>(*ids), std::memory_order_relaxed);
    }
    lock.lock();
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

std::string Service::http_addr() const { return http_ ? http_->Addr() : std::string(); }

}  // namespace filedock::service
