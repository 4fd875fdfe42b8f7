// AccessPoint: an endpoint that sends tagged data and may receive back-flow.
//
//   auto ap = norv::norv_node::NewAccessPoint("src", {norv::norv_node::WithMqAddr(addr)});
//   if (auto s = ap->SetDataTag(0x10); !s) ...;
//   ap->SetBackFlowHandler([](std::uint8_t tag, norv::base::SharedBytes data,
//                             const norv::norv_node::BackFlowMeta& meta) {...});
//   ap->Connect();
//   auto [n, status] = ap->Write(bytes);
//
// Every frame written carries a fresh transaction id and the client's id as
// source id. The back-flow handler (SetBackFlowHandler, or
// SetReceiveHandler without the ids) runs on the client's frame loop, so a slow
// one holds back further frames. The tag and the handler are set before
// Connect; writes may come from any thread.
//
// Without a send buffer a frame is written once, on the connection of the
// moment: one written to a server that is gone, or that restarts before it
// acknowledges the frame, is lost, and Write may still have succeeded. A
// Write has no deadline then: it waits while the transport holds 1 MiB
// unsent, until a server that is gone is given up (about 3 s) or, for a live
// server that stops reading, until its flow control lets bytes go again.
//
// With a send buffer (WithSendBuffer) delivery is at least once:
//   - acknowledged means the server's QUIC stack acknowledged the frame's
//     last byte on the stream; not that the server routed it, nor that any
//     receiver got it;
//   - each frame is held until acknowledged; when its connection ends first,
//     it is written again on the next connection, in the order written, with
//     the same transaction id and source id, before any newer frame;
//   - so a frame may arrive twice: when the server got it but its
//     acknowledgement was lost with the connection. A receiver that keys on
//     the transaction id keeps one copy;
//   - still lost: frames the server acknowledged and then lost (a restart
//     with frames queued for a receiver, a receiver cut off, frames that a
//     restarted server takes while no receiver of their tag is back, which
//     it drops as unrouted once its hold is over: 5 s in norv-mq), and
//     frames held when this process ends or when Close gives up;
//   - a Write never waits past SendBufferOptions::block_deadline (kBlock) and
//     fails at once when the buffer is full (kFail); with the default bounds
//     the transport itself never holds a Write.
// Frames are written again by the next Write, Flush or Close, or by the
// access point's own task (every 10 ms while frames are held).
#ifndef NORV_NORV_NODE_ACCESS_POINT_H_
#define NORV_NORV_NODE_ACCESS_POINT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norv/base/bytes.h"
#include "norv/base/error.h"
#include "norv/network/client.h"
#include "norv/norv_node/options.h"

namespace norv::norv_node {

using ReceiveHandler = std::function<void(std::uint8_t tag, base::SharedBytes carriage)>;
// The ids of the data frame a back-flow frame answers, as the answering
// stream function sent them: the transaction id this access point gave the
// frame, and its source id (this access point's client id). Empty when the
// server did not pass them on. The views are valid for the handler's call.
struct BackFlowMeta {
  std::string_view transaction_id;
  std::string_view source_id;
};
using BackFlowHandler =
    std::function<void(std::uint8_t tag, base::SharedBytes carriage, const BackFlowMeta& meta)>;

// Frames and carriage bytes written and not yet acknowledged by the server.
struct Unacknowledged {
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;
  bool operator==(const Unacknowledged&) const = default;
};

// The send buffer's counts (all zero without one); relaxed, each current on
// its own.
struct SendBufferStats {
  std::uint64_t frames_written = 0;       // frames taken by a Write
  std::uint64_t frames_acknowledged = 0;  // of them, acknowledged by the server
  std::uint64_t frames_resent = 0;        // writes of a frame again, on a new connection
  std::uint64_t buffered_frames = 0;      // held now, not yet acknowledged
  std::uint64_t buffered_bytes = 0;       // their carriage bytes
};

class AccessPoint {
 public:
  virtual ~AccessPoint() = default;

  // Closes the client (network::Client::Close): waits, bounded, until the
  // server has answered the handshake and acknowledged what was written, and
  // fails when that cannot be confirmed or the server rejected the client.
  // With a send buffer it first waits up to SendBufferOptions::close_timeout
  // for every frame held, on every connection, to be acknowledged, and fails
  // with "close: N frames (M bytes) written were not acknowledged by the
  // server" when some are not (and succeeds when all are, even if the last
  // connection's own handshake bytes are not).
  virtual base::Status Close() = 0;
  // Installs the back-flow observer and connects the client.
  virtual base::Status Connect() = 0;
  // The tag Write uses (0 until set). A data frame carries tags 0-63 only:
  // a larger one is refused with "sid should be in [0..0x3F]" (kind
  // base::ErrorKind::kInvalidArgument) and the tag stays as it was.
  virtual base::Status SetDataTag(std::uint8_t tag) = 0;
  virtual void SetErrorHandler(network::Client::ErrorHandler handler) = 0;
  // Sets the back-flow handler; the latest one set, of either kind, runs.
  virtual void SetReceiveHandler(ReceiveHandler handler) = 0;
  virtual void SetBackFlowHandler(BackFlowHandler handler) = 0;
  // The client's event handler (network::Client::SetEventHandler), which
  // runs on the client's tasks, never two calls at once.
  virtual void SetEventHandler(network::Client::EventHandler handler) = 0;
  // WriteWithTag with the stored tag; the count is data's length whether or
  // not the write failed.
  virtual std::pair<std::size_t, base::Status> Write(base::ByteView data) = 0;
  // One data frame: fresh transaction id, the client's id as source id.
  // The client's WriteFrame error (a tag above 63 fails without writing).
  virtual base::Status WriteWithTag(std::uint8_t tag, base::ByteView data) = 0;
  // As Write / WriteWithTag, returning the frame's transaction id. With a
  // send buffer the frame is taken once it is held (a failed write on the
  // current connection is retried on the next one); errors: a tag above 63
  // or a carriage larger than max_bytes (kInvalidArgument), "send buffer
  // full" (kUnavailable: at once with kFail, after block_deadline with
  // kBlock), and a client the server rejected (never reconnected).
  virtual base::Result<std::string> Send(base::ByteView data) = 0;
  virtual base::Result<std::string> SendWithTag(std::uint8_t tag, base::ByteView data) = 0;
  // Waits until the server has acknowledged every frame held, or until
  // `deadline`, writing frames again on a new connection meanwhile, and
  // returns what is still unacknowledged, across all connections (at once
  // when the server rejected the client, which is never reconnected). Without a
  // send buffer: the bytes unacknowledged on the current connection only
  // (frames 0: not tracked).
  virtual Unacknowledged Flush(std::chrono::steady_clock::time_point deadline) = 0;
  // Any thread, without waiting.
  virtual SendBufferStats BufferStats() const = 0;
  // The client's state and counts (network::Client::stats); any thread,
  // without waiting.
  virtual network::ClientStats Stats() const = 0;
};

// An access point named `name` on a new client of kind
// network::kClientTypeProtocolGateway. Nothing is sent until Connect.
std::unique_ptr<AccessPoint> NewAccessPoint(std::string name,
                                            const std::vector<Option>& options = {});

}  // namespace norv::norv_node

#endif  // NORV_NORV_NODE_ACCESS_POINT_H_
