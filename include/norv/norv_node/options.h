// Options shared by the node endpoints (stream function, access point).
//
//   auto sfn = norv::norv_node::NewStreamFunction(
//       "fn", {norv::norv_node::WithMqAddr("127.0.0.1:9000"),
//              norv::norv_node::WithCredential("app:secret"),
//              norv::norv_node::WithObserveDataTags({0x10})});
#ifndef NORV_NORV_NODE_OPTIONS_H_
#define NORV_NORV_NODE_OPTIONS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "norv/network/client_options.h"
#include "norv/network/log/log.h"
#include "norv/network/quic/quic.h"
#include "norv/network/tls/tls.h"

namespace norv::norv_node {

// The default server address: the local machine, port 9000.
inline constexpr char kDefaultMqAddr[] = "localhost:9000";

struct Options {
  // "host:port" of the message-queue server.
  std::string MqAddr;
  // Not set or read by this library.
  std::string MqWorkflowConfig;
  std::string MeshConfigURL;
  // Handed to the endpoint's network client, in order.
  std::vector<network::ClientOption> ClientOptions;
  // Not set or read by this library (the client takes its own from
  // ClientOptions).
  std::shared_ptr<network::quic::Config> QuicConfig;
  std::shared_ptr<network::tls::Config> TLSConfig;
  std::shared_ptr<network::log::Logger> Logger;
  // Stream function: threads that run the plain handler (0: 16), and how
  // many received frames may wait for one before the reading of further
  // frames pauses (0: 10000).
  std::size_t HandlerWorkers = 0;
  std::size_t HandlerQueueLimit = 0;
};

using Option = std::function<void(Options&)>;

// Applies `options` in order to an empty record; an empty MqAddr then
// becomes kDefaultMqAddr.
Options NewOptions(const std::vector<Option>& options = {});

// Sets MqAddr (the last one wins).
Option WithMqAddr(std::string addr);
// Appends network::WithCredential(payload) to ClientOptions.
Option WithCredential(std::string payload);
// Appends network::WithObserveDataTags(tags) to ClientOptions.
Option WithObserveDataTags(std::vector<std::uint8_t> tags);
// Appends network::WithMaxFrameSize(bytes) to ClientOptions: the largest
// frame the endpoint takes from the server (default 64 MiB).
Option WithMaxFrameSize(std::size_t bytes);

}  // namespace norv::norv_node

#endif  // NORV_NORV_NODE_OPTIONS_H_
