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
#ifndef NORV_NORV_NODE_ACCESS_POINT_H_
#define NORV_NORV_NODE_ACCESS_POINT_H_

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

class AccessPoint {
 public:
  virtual ~AccessPoint() = default;

  // Closes the client (network::Client::Close): waits, bounded, until the
  // server has answered the handshake and acknowledged what was written, and
  // fails when that cannot be confirmed or the server rejected the client.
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
