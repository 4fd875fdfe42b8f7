/*
 * Encodes and decodes the handshake, accepted, rejected and go-away frames, each a node packet
 * whose leaves, if it has any, hold the fields. Encoding adds up the leaf sizes, opens a Writer
 * for a node of that total, writes the leaves and finishes into shared bytes. Decoding walks the
 * leaves and picks values by id, so their order does not matter. Errors from the writer or the
 * walk are passed on through Result.
 */
#include "norv/network/frame/control_frames.h"

#include "internal/writer.h"

namespace norv::network::frame {

using internal::LeafSize;
using internal::Text;

base::Result<base::SharedBytes> HandshakeFrame::Encode() const {
  const std::uint8_t type[1] = {client_type_};
  // This total must count the same six leaves that are written below, because the node is opened
  // with it before any leaf goes in. A new field needs a term here as well as a Leaf call.
  const std::size_t value = LeafSize(name_.size()) + LeafSize(client_id_.size()) + LeafSize(1) +
                            LeafSize(observe_data_tags_.size()) + LeafSize(auth_name_.size()) +
                            LeafSize(auth_payload_.size());
  auto w = internal::Writer::ForNode(kTagOfHandshakeFrame, value);
  if (!w) return std::unexpected(w.error());
  w->Leaf(kTagOfHandshakeName, name_);
  w->Leaf(kTagOfHandshakeId, client_id_);
  w->Leaf(kTagOfHandshakeType, base::ByteView(type));
  w->Leaf(kTagOfHandshakeObserveDataTags, observe_data_tags_.view());
  w->Leaf(kTagOfHandshakeAuthName, auth_name_);
  w->Leaf(kTagOfHandshakeAuthPayload, auth_payload_);
  return std::move(*w).Finish();
}

namespace {

// Shared by the rejected and go-away frames, which differ only in node type and in the id of their
// single message leaf.
base::Result<base::SharedBytes> EncodeMessageFrame(std::uint8_t type, std::uint8_t sid,
                                                   const std::string& message) {
  auto w = internal::Writer::ForNode(type, LeafSize(message.size()));
  if (!w) return std::unexpected(w.error());
  w->Leaf(sid, message);
  return std::move(*w).Finish();
}

}  // namespace

base::Result<base::SharedBytes> AcceptedFrame::Encode() const {
  // An accepted frame carries no fields, so its node has a value size of 0.
  auto w = internal::Writer::ForNode(kTagOfAcceptedFrame, 0);
  if (!w) return std::unexpected(w.error());
  return std::move(*w).Finish();
}

base::Result<base::SharedBytes> RejectedFrame::Encode() const {
  return EncodeMessageFrame(kTagOfRejectedFrame, kTagOfRejectedMessage, message_);
}

base::Result<base::SharedBytes> GoawayFrame::Encode() const {
  return EncodeMessageFrame(kTagOfGoawayFrame, kTagOfGoawayMessage, message_);
}

base::Result<HandshakeFrame> DecodeToHandshakeFrame(const base::SharedBytes& buf) {
  std::string name, client_id, auth_name, auth_payload;
  std::uint8_t client_type = 0;
  base::SharedBytes observe_data_tags;
  // A repeated id overwrites the earlier value and an unknown id is skipped. A field whose leaf is
  // absent keeps its initial value: empty text, no tags, or client type 0.
  auto s = internal::ForEachLeafOfNode(buf.view(), 0, [&](std::uint8_t id, base::ByteView v) {
    switch (id) {
      case kTagOfHandshakeName:
        name = Text(v);
        break;
      case kTagOfHandshakeId:
        client_id = Text(v);
        break;
      case kTagOfHandshakeType:
        // An empty leaf has no first byte to read, so it counts as type 0; bytes after the first
        // are ignored.
        client_type = v.empty() ? 0 : v[0];
        break;
      case kTagOfHandshakeObserveDataTags:
        observe_data_tags = buf.Slice(v);
        break;
      case kTagOfHandshakeAuthName:
        auth_name = Text(v);
        break;
      case kTagOfHandshakeAuthPayload:
        auth_payload = Text(v);
        break;
      default:
        break;
    }
  });
  if (!s) return std::unexpected(s.error());
  return HandshakeFrame(std::move(name), std::move(client_id), client_type,
                        std::move(observe_data_tags), std::move(auth_name),
                        std::move(auth_payload));
}

base::Result<AcceptedFrame> DecodeToAcceptedFrame(const base::SharedBytes& buf) {
  // Only the packet structure is checked; there is nothing to extract from it.
  if (auto s = mq_coder::CheckNode(buf.view(), 0); !s) return std::unexpected(s.error());
  return AcceptedFrame();
}

namespace {

// The message leaf of a rejected or go-away frame.
base::Result<std::string> DecodeMessage(const base::SharedBytes& buf, std::uint8_t sid) {
  std::string message;
  auto s = internal::ForEachLeafOfNode(buf.view(), 0, [&](std::uint8_t id, base::ByteView v) {
    // The last matching leaf wins, and a frame without one yields an empty message rather than an
    // error.
    if (id == sid) message = Text(v);
  });
  if (!s) return std::unexpected(s.error());
  return message;
}

}  // namespace

base::Result<RejectedFrame> DecodeToRejectedFrame(const base::SharedBytes& buf) {
  auto m = DecodeMessage(buf, kTagOfRejectedMessage);
  if (!m) return std::unexpected(m.error());
  return RejectedFrame(std::move(*m));
}

base::Result<GoawayFrame> DecodeToGoawayFrame(const base::SharedBytes& buf) {
  auto m = DecodeMessage(buf, kTagOfGoawayMessage);
  if (!m) return std::unexpected(m.error());
  return GoawayFrame(std::move(*m));
}

}  // namespace norv::network::frame
