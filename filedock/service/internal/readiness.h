// The service's readiness: whether every endpoint's handshake is accepted
// and the database answered its latest ping in time, and the /ready body
// that says so (see Service::Ready). Internal to the service.
//
// Ownership. A Health reads the service's endpoints and the flag saying
// that ConnectEndpoints has returned; both belong to the service and
// outlive it.
//
// Thread-safety. Ready and DatabaseUp may be called from any thread at any
// time and never wait for the data path. Answered runs once, on the start
// command's thread, before PingLoop runs on the pinger's own.
#ifndef FILEDOCK_SERVICE_INTERNAL_READINESS_H_
#define FILEDOCK_SERVICE_INTERNAL_READINESS_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "filedock/logging/logger.h"
#include "filedock/model/db.h"
#include "filedock/mq/endpoints.h"
#include "filedock/service/service.h"
#include "norv/network/client.h"
#include "norv/network/client_state.h"

namespace filedock::service::internal {

class Health {
 public:
  // Error records name `app_name` as the application's.
  Health(logging::Logger log, std::string app_name, const std::vector<mq::NorvMqNode>& endpoints,
         const std::atomic<bool>& endpoints_done);

  Health(const Health&) = delete;
  Health& operator=(const Health&) = delete;

  // The database answered just now.
  void Answered();
  // The database is waited for (Service::OpenDatabaseWhenReachable): it
  // could not be used, for `why`.
  void Waiting(const norv::base::Error& why);
  // Pings `db` every two seconds until stopped, recording each answer, and
  // reports each endpoint's new connection error.
  void PingLoop(std::stop_token stop, std::shared_ptr<model::Engine> db);

  // Whether the database answered its latest ping, within the last five
  // seconds.
  bool DatabaseUp() const;
  // The endpoints' states, the database's, and why the service is not
  // ready, if it is not.
  Service::Readiness Ready() const;

 private:
  // Writes an error record for each endpoint whose latest connection
  // attempt failed for another reason than when last looked. On the
  // pinger's thread.
  void ReportEndpointErrors();

  const logging::Logger log_;
  const std::string app_name_;
  const std::vector<mq::NorvMqNode>& endpoints_;
  const std::atomic<bool>& endpoints_done_;

  // The database's latest ping: when it was answered (steady clock, ns
  // since its epoch; 0: never) and whether the latest one failed, with
  // why (guarded by ping_mu_).
  std::atomic<std::int64_t> ping_ok_at_{0};
  std::atomic<bool> ping_failed_{false};
  mutable std::mutex ping_mu_;
  std::string ping_error_;
  bool ping_not_ready_ = false;               // the server answered, but takes no statements
  std::atomic<bool> waiting_{false};          // not open yet, and waited for
  std::vector<std::string> endpoint_errors_;  // the pinger's own: last reported, by endpoint
  std::condition_variable_any ping_wake_;
};

// Whether the server has accepted the client's handshake on its current
// connection.
bool Up(norv::network::ClientState state);

// The statistics of the endpoint of `node`. Any thread.
norv::network::ClientStats StatsOf(const mq::NorvMqNode& node);

}  // namespace filedock::service::internal

#endif  // FILEDOCK_SERVICE_INTERNAL_READINESS_H_
