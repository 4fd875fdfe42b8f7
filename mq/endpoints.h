// The service's message-queue endpoints: one per configured function, all
// on the server named by the configuration's node section.
//
// A function of mqType 2 becomes a stream function that observes its data
// tag and runs the instruction handler on every frame; any other mqType
// becomes an access point that would write under its data tag (the service
// never writes through it). Endpoints stay connected, reconnecting by
// themselves, for the life of the process.
//
// Trouble that leaves an endpoint deaf or refuses what it receives is
// logged through the application logger as one error record each: a
// rejection or go-away sent by the server (the endpoint's name, the server's
// address and message), and a frame under a tag that its stream function
// does not observe (an invalid instruction, see mq/handler.h).
#ifndef MQ_ENDPOINTS_H_
#define MQ_ENDPOINTS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "norv_node/access_point.h"
#include "norv_node/stream_function.h"

namespace filedock::mq {

struct NorvMqNode {
  std::uint64_t MqType = 0;  // 2: stream function; 1: access point
  std::string Topic;         // the function's name
  config::NorvNode Node;     // the server: host, port, token
  std::variant<std::shared_ptr<norv_node::StreamFunction>, std::shared_ptr<norv_node::AccessPoint>>
      EndPoint;
};

// The connected endpoints, in the order of the configured functions.
extern std::vector<NorvMqNode> MqList;

// Connects one endpoint per function, in order. A connection that fails ends
// the process through must(); the error returned is therefore always empty.
base::Result<std::vector<NorvMqNode>> NewMqClient(const std::vector<config::FuncConfig>& functions,
                                                  const config::NorvNode& node);

}  // namespace filedock::mq

#endif  // MQ_ENDPOINTS_H_
