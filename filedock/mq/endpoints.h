// The service's message-queue endpoints: one per configured function, all
// on the server named by the configuration's node section.
//
// A function of mqType 2 becomes a stream function that observes its data
// tag and hands every frame to the instruction handler's intake
// (mq/intake.h): on the stream function's frame loop when the intake is
// spooled (Intake::spooled), the frames of each read together
// (Intake::HandleBatch), on its pool of workers otherwise; any other mqType
// becomes an access point that would write under its data tag (the service
// never writes through it). Endpoints stay connected, reconnecting by
// themselves, for as long as they live; each sends a keep-alive every
// second, so that a server that went away or was restarted is noticed
// within seconds (see norv/network/client.h).
//
// Trouble that leaves an endpoint deaf or refuses what it receives is
// logged through the service's logger as one error record each: a
// rejection or go-away sent by the server (the endpoint's name, the server's
// address and message), and a frame under a tag that its stream function
// does not observe (an invalid instruction, see mq/intake.h).
#ifndef FILEDOCK_MQ_ENDPOINTS_H_
#define FILEDOCK_MQ_ENDPOINTS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "filedock/config/config.h"
#include "filedock/logging/logger.h"
#include "filedock/mq/intake.h"
#include "norv/base/error.h"
#include "norv/norv_node/access_point.h"
#include "norv/norv_node/stream_function.h"

namespace filedock::mq {

// What an endpoint is: a stream function receives instructions; an access
// point would write them.
enum class EndpointKind { kStreamFunction, kAccessPoint };

// The kind of endpoint a function of mqType `mq_type` becomes: 2 a stream
// function, any other value an access point.
constexpr EndpointKind KindOfMqType(std::uint64_t mq_type) {
  return mq_type == 2 ? EndpointKind::kStreamFunction : EndpointKind::kAccessPoint;
}

struct NorvMqNode {
  std::uint64_t MqType = 0;  // 2: stream function; 1: access point
  std::string Topic;         // the function's name
  config::NorvNode Node;     // the server: host, port, token
  std::variant<std::shared_ptr<norv::norv_node::StreamFunction>,
               std::shared_ptr<norv::norv_node::AccessPoint>>
      EndPoint;
};

// The kind of `node`, as its endpoint says.
inline EndpointKind KindOf(const NorvMqNode& node) {
  return std::holds_alternative<std::shared_ptr<norv::norv_node::StreamFunction>>(node.EndPoint)
             ? EndpointKind::kStreamFunction
             : EndpointKind::kAccessPoint;
}

// What NewMqClient opened: the endpoints, in the order of the functions,
// and the error of the last one's connection (empty when all connected).
struct MqClientList {
  std::vector<NorvMqNode> nodes;
  norv::base::Status status;
};

// Opens one endpoint per function of `cfg.Funcs`, in order, on the server of
// `cfg.Node`. Stream functions hand every frame to `intake`, with the frame's
// transaction id, so that a frame delivered again is recorded once (and
// refuse unobserved frames through it); server rejections are recorded
// through `log` with `cfg.Name` as the application's name.
// `intake` must outlive the endpoints.
//
// Stops at the first endpoint whose connection fails: `nodes` then ends with
// that endpoint, after those opened before it, which stay open (the caller
// decides what becomes of them), and `status` holds its error.
[[nodiscard]] MqClientList NewMqClient(const config::FiledockConfig& cfg, const Intake& intake,
                                       const logging::Logger& log);

}  // namespace filedock::mq

#endif  // FILEDOCK_MQ_ENDPOINTS_H_
