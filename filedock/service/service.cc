#include "filedock/service/service.h"

#include <string>
#include <utility>
#include <variant>

#include "filedock/config/logger_config.h"

namespace filedock::service {

Service::Service(config::FiledockConfig cfg, mq::RetryPolicy retry, mq::GroupLimits group)
    : cfg_(std::move(cfg)),
      logger_(config::LoadLoggerConfig(cfg_.Logging)),
      handler_(logger_, db_.get_future().share(),
               {.app_name = cfg_.Name, .retry = retry, .group = group}) {}

Service::~Service() {
  // A database never opened: the promise is broken here, so that handler
  // calls waiting for it end before the endpoints wait for those calls.
  db_ = {};
}

std::expected<void, StartError> Service::ConnectEndpoints() {
  if (auto connected = mq::NewMqClient(cfg_, handler_, logger_, &endpoints_); !connected) {
    return std::unexpected(StartError{StartError::Step::kConnectEndpoints, connected.error()});
  }
  return {};
}

norv::norv_node::StopResult Service::Stop(std::chrono::steady_clock::time_point deadline) {
  norv::norv_node::StopResult total;
  const std::uint64_t queued_before = handler_.recorder().submitted();
  for (mq::NorvMqNode& node : endpoints_) {
    auto* sfn = std::get_if<std::shared_ptr<norv::norv_node::StreamFunction>>(&node.EndPoint);
    if (sfn == nullptr || *sfn == nullptr) continue;
    const norv::norv_node::StopResult one = (*sfn)->Stop(deadline);
    total.received += one.received;
    total.finished_while_stopping += one.finished_while_stopping;
    total.dropped += one.dropped;
  }
  // A handler call that queued its instruction for recording has not yet
  // brought it to its outcome: that is counted when its group is done.
  const std::uint64_t queued_while_stopping = handler_.recorder().submitted() - queued_before;
  const mq::Recorder::DrainResult drained = handler_.Drain(deadline);
  const std::uint64_t finished = total.finished_while_stopping + drained.finished;
  total.finished_while_stopping =
      finished > queued_while_stopping ? finished - queued_while_stopping : 0;
  total.dropped += drained.abandoned;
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
  db_.set_value(std::move(*engine));
  return {};
}

}  // namespace filedock::service
