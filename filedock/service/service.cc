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
  // Counted by outcome, not by handler call: a call may have queued its
  // instruction for a group, or be leading the groups of others.
  const std::uint64_t outcomes_before = handler_.outcomes();
  std::uint64_t received = 0;
  for (mq::NorvMqNode& node : endpoints_) {
    auto* sfn = std::get_if<std::shared_ptr<norv::norv_node::StreamFunction>>(&node.EndPoint);
    if (sfn == nullptr || *sfn == nullptr) continue;
    received += (*sfn)->Stop(deadline).received;
  }
  (void)handler_.Drain(deadline);
  const std::uint64_t outcomes = handler_.outcomes();
  norv::norv_node::StopResult total;
  total.received = received;
  total.finished_while_stopping = outcomes - outcomes_before;
  // Every frame received went to one handler call; what has no outcome by
  // now is given up.
  total.dropped = received > outcomes ? received - outcomes : 0;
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
