/*
 * Judges readiness from two sources refreshed in different ways. Endpoint states are read live
 * whenever Ready runs, while the database's state is the remembered result of the latest ping, so
 * a probe sends no statement of its own. Service records the first answer through Answered and
 * then starts PingLoop, which updates that memory after each ping; until then Waiting supplies the
 * reason to show. Times and flags are atomics, and the error text beside them is guarded by
 * ping_mu_.
 */
#include "filedock/service/internal/readiness.h"

#include <chrono>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "filedock/logging/field.h"
#include "norv/base/format.h"

namespace filedock::service {
namespace internal {
namespace {

using Clock = std::chrono::steady_clock;

// Counted from the end of one ping to the start of the next. After an answer at 0 s the next ping
// starts at 2 s, so it may take about 3 s before the old answer passes kPingFresh.
constexpr auto kPingPeriod = std::chrono::seconds(2);
// A ping answered longer ago than this no longer counts.
constexpr auto kPingFresh = std::chrono::seconds(5);

std::int64_t Now() { return Clock::now().time_since_epoch().count(); }

}  // namespace

bool Up(norv::network::ClientState state) {
  using norv::network::ClientState;
  return state == ClientState::kAccepted || state == ClientState::kTransportData ||
         state == ClientState::kBackFlow;
}

norv::network::ClientStats StatsOf(const mq::NorvMqNode& node) {
  return std::visit([](const auto& endpoint) { return endpoint->Stats(); }, node.EndPoint);
}

// Both references are bound while the endpoint list is still empty; ConnectEndpoints fills it
// later, and the flag tells when it may be read.
Health::Health(logging::Logger log, std::string app_name,
               const std::vector<mq::NorvMqNode>& endpoints,
               const std::atomic<bool>& endpoints_done)
    : log_(std::move(log)),
      app_name_(std::move(app_name)),
      endpoints_(endpoints),
      endpoints_done_(endpoints_done) {}

void Health::Answered() { ping_ok_at_.store(Now(), std::memory_order_relaxed); }

// waiting_ is never reset: Ready looks at it only while ping_ok_at_ is 0, so the first answer
// overrides it.
void Health::Waiting(const norv::base::Error& why) {
  std::lock_guard lock(ping_mu_);
  ping_error_ = norv::base::Abridged(why.message());
  waiting_.store(true, std::memory_order_relaxed);
}

void Health::ReportEndpointErrors() {
  // Pairs with the release store in ConnectEndpoints: once true is seen, the list is complete and
  // can be walked without a lock.
  if (!endpoints_done_.load(std::memory_order_acquire)) return;
  if (endpoint_errors_.size() != endpoints_.size()) endpoint_errors_.resize(endpoints_.size());
  for (std::size_t i = 0; i < endpoints_.size(); ++i) {
    std::string error = StatsOf(endpoints_[i]).last_error;
    if (error == endpoint_errors_[i]) continue;
    if (!error.empty()) {
      log_.Error("消息队列连接失败", logging::String("应用名称", app_name_),
                 logging::String("endpoint", endpoints_[i].Topic),
                 logging::String("error", norv::base::Abridged(error)));
    }
    // An empty text is stored too, so an error that clears and comes back is reported again: A, A,
    // empty, A gives two records.
    endpoint_errors_[i] = std::move(error);
  }
}

void Health::PingLoop(std::stop_token stop, std::shared_ptr<model::Engine> db) {
  std::unique_lock lock(ping_mu_);
  for (;;) {
    // The predicate is always false, so only the period's end or a stop ends the wait. Waiting
    // first is fine because Answered has just run.
    ping_wake_.wait_for(lock, stop, kPingPeriod, [] { return false; });
    if (stop.stop_requested()) return;
    ReportEndpointErrors();
    // Released during the ping so that a slow server does not hold up Ready, which takes the same
    // mutex for the error text.
    lock.unlock();
    norv::base::Status answered = db->Ping();
    lock.lock();
    if (answered) {
      ping_ok_at_.store(Now(), std::memory_order_relaxed);
      ping_error_.clear();
      ping_not_ready_ = false;
    } else {
      // ping_ok_at_ keeps its old value on a failure, so the age that Ready shows goes on growing
      // from the last real answer.
      ping_error_ = norv::base::Abridged(answered.error().message());
      ping_not_ready_ = model::IsNodeNotReady(answered.error());
    }
    ping_failed_.store(!answered, std::memory_order_relaxed);
  }
}

bool Health::DatabaseUp() const {
  const std::int64_t ok_at = ping_ok_at_.load(std::memory_order_relaxed);
  // The age check covers a ping that hangs: it has not failed yet, but the last answer grows
  // stale.
  return ok_at != 0 && !ping_failed_.load(std::memory_order_relaxed) &&
         Clock::duration(Now() - ok_at) <= kPingFresh;
}

Service::Readiness Health::Ready() const {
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
          {"kind", mq::KindOf(node) == mq::EndpointKind::kStreamFunction ? "stream_function"
                                                                         : "access_point"},
          {"state", norv::network::StateText(stats.state)},
          {"connected", up}};
      // Shown for an accepted endpoint as well, where it does not affect readiness.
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
  if (ok_at == 0 && waiting_.load(std::memory_order_relaxed)) {
    ready = false;
    std::string error;
    {
      std::lock_guard lock(ping_mu_);
      error = ping_error_;
    }
    database["state"] = "waiting";
    database["error"] = error;
    why.push_back("waiting for the database: " + error);
  } else if (ok_at == 0) {
    ready = false;
    database["state"] = "not open";
    why.push_back("the database is not open yet");
  } else {
    // Age and state derive from the one ok_at loaded above, so they agree in the body: 6 s with no
    // failed ping is "down".
    const auto age = Clock::duration(Now() - ok_at);
    const bool failed = ping_failed_.load(std::memory_order_relaxed);
    const bool up = !failed && age <= kPingFresh;
    database["state"] = up ? "up" : "down";
    database["lastAnsweredSecondsAgo"] = std::chrono::duration<double>(age).count();
    if (!up) {
      ready = false;
      std::string error;
      bool not_ready;
      {
        std::lock_guard lock(ping_mu_);
        error = ping_error_;
        not_ready = ping_not_ready_;
      }
      // Empty when a ping is still unanswered after a good one, or when a success cleared the text
      // after the flag was read.
      if (error.empty()) error = "no answer to the latest ping";
      database["error"] = error;
      why.push_back(
          (not_ready ? "the database takes no statements: " : "the database does not answer: ") +
          error);
    }
  }
  body["ready"] = ready;
  body["endpoints"] = std::move(endpoints);
  body["database"] = std::move(database);
  body["why"] = why;
  return {ready, body.dump() + "\n"};
}

}  // namespace internal

Service::Readiness Service::Ready() const { return health_->Ready(); }

}  // namespace filedock::service
