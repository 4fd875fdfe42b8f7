// Options shared by the node endpoints (stream function, access point).
//
//   auto sfn = norv::norv_node::NewStreamFunction(
//       "fn", {norv::norv_node::WithMqAddr("127.0.0.1:9000"),
//              norv::norv_node::WithCredential("app:secret"),
//              norv::norv_node::WithObserveDataTags({0x10})});
#ifndef NORV_NORV_NODE_OPTIONS_H_
#define NORV_NORV_NODE_OPTIONS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "norv/network/client_options.h"
#include "norv/network/log/log.h"
#include "norv/network/quic/quic.h"
#include "norv/network/tls/tls.h"

namespace norv::norv_node {

// The default server address: the local machine, port 9000.
inline constexpr char kDefaultMqAddr[] = "localhost:9000";

// The access point's send buffer (see access_point.h): frames written and
// not yet acknowledged by the server, bounded by both counts.
struct SendBufferOptions {
  enum WhenFull {
    kBlock,  // a Write waits for room up to block_deadline, then fails
    kFail,   // a Write fails at once
  };
  // Carriage bytes held; a frame whose carriage is larger is refused. The
  // wire holds each frame's ids and header on top (about 60 bytes a frame).
  std::size_t max_bytes = 256 * 1024;
  std::size_t max_frames = 4096;
  WhenFull when_full = kBlock;
  std::chrono::milliseconds block_deadline{5000};
  // How long Close waits for what is held to be acknowledged (sending it
  // again on a new connection when needed) before it gives up.
  std::chrono::milliseconds close_timeout{5000};
};

struct Options {
  // "host:port" of the message-queue server.
  std::string MqAddr;
  // Not set or read by this library.
  std::string MqWorkflowConfig;
  std::string MeshConfigURL;
  // Handed to the endpoint's network client, in order.
  std::vector<network::ClientOption> ClientOptions;
  // Not set or read by this library: a value put here has no effect. The
  // endpoint's client takes its settings from ClientOptions, which
  // WithTLSConfig, WithQuicConfig and WithLogger below fill.
  std::shared_ptr<network::quic::Config> QuicConfig;
  std::shared_ptr<network::tls::Config> TLSConfig;
  std::shared_ptr<network::log::Logger> Logger;
  // Stream function: threads that run the plain handler (0: 16), and how
  // many received frames may wait for one before the reading of further
  // frames pauses (0: 10000).
  std::size_t HandlerWorkers = 0;
  std::size_t HandlerQueueLimit = 0;
  // Access point: keep frames until acknowledged, and send them again after a
  // reconnect; none: frames are written once.
  std::optional<SendBufferOptions> SendBuffer;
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
// Append network::WithTLSConfig, WithQuicConfig or WithLogger to
// ClientOptions: the endpoint's connection uses this TLS configuration
// (build one with network::tls::NewClientConfig; default: from the
// environment), these QUIC settings, and logs through this logger (the
// endpoint's own lines included).
Option WithTLSConfig(std::shared_ptr<network::tls::Config> config);
Option WithQuicConfig(std::shared_ptr<network::quic::Config> config);
Option WithLogger(std::shared_ptr<network::log::Logger> logger);
// Sets SendBuffer: the access point keeps each frame until the server has
// acknowledged it (see access_point.h).
Option WithSendBuffer(SendBufferOptions buffer = {});

}  // namespace norv::norv_node

#endif  // NORV_NORV_NODE_OPTIONS_H_
