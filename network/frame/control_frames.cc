/*
 * Encodes and decodes the handshake, accepted, rejected and go-away frames, each a single node.
 * Encoders add up the leaf sizes first, because the node's header states its value size and the
 * Writer is given the full packet size up front. Decoders pick leaves by id and skip ids they do
 * not know, so a missing leaf leaves its field at the default.
 */
#include "network/frame/control_frames.h"

#include "network/frame/internal/writer.h"

namespace network::frame {

using internal::LeafSize;
using internal::Text;

base::SharedBytes HandshakeFrame::Encode() const {
  const std::uint8_t type[1] = {ClientType};
  // Must count exactly the leaves written below, or the node's length field will not match its
  // contents. All six are written even when empty.
  const std::size_t value = LeafSize(Name.size()) + LeafSize(ClientId.size()) + LeafSize(1) +
                            LeafSize(ObserveDataTags.size()) + LeafSize(authName.size()) +
                            LeafSize(authPayload.size());
  internal::Writer w(mq_coder::SizeOfPacket(value));
  w.Node(TagOfHandshakeFrame, value);
  w.Leaf(TagOfHandshakeName, Name);
  w.Leaf(TagOfHandshakeId, ClientId);
  w.Leaf(TagOfHandshakeType, base::ByteView(type));
  w.Leaf(TagOfHandshakeObserveDataTags, ObserveDataTags.view());
  w.Leaf(TagOfHandshakeAuthName, authName);
  w.Leaf(TagOfHandshakeAuthPayload, authPayload);
  return std::move(w).Finish();
}

namespace {

// Shared by the rejected and go-away frames, which differ only in their tags. For the message "no"
// the leaf takes 4 bytes, tag, length and text, and the whole frame 6.
base::SharedBytes EncodeMessageFrame(std::uint8_t type, std::uint8_t sid,
                                             const std::string& message) {
  const std::size_t value = LeafSize(message.size());
  internal::Writer w(mq_coder::SizeOfPacket(value));
  w.Node(type, value);
  w.Leaf(sid, message);
  return std::move(w).Finish();
}

}  // namespace

base::SharedBytes AcceptedFrame::Encode() const {
  // An empty node is its tag byte and a single zero length byte, hence 2.
  internal::Writer w(2);
  w.Node(TagOfAcceptedFrame, 0);
  return std::move(w).Finish();
}

base::SharedBytes RejectedFrame::Encode() const {
  return EncodeMessageFrame(TagOfRejectedFrame, TagOfRejectedMessage, message_);
}

base::SharedBytes GoawayFrame::Encode() const {
  return EncodeMessageFrame(TagOfGoawayFrame, TagOfGoawayMessage, message_);
}

base::Result<HandshakeFrame> DecodeToHandshakeFrame(const base::SharedBytes& buf) {
  HandshakeFrame f;
  auto s = internal::ForEachLeafOfNode(buf.view(), 0, [&](std::uint8_t id, base::ByteView v) {
    switch (id) {
      case TagOfHandshakeName: f.Name = Text(v); break;
      case TagOfHandshakeId: f.ClientId = Text(v); break;
      // An empty leaf must not be indexed, so it reads as type 0; bytes after the first are
      // ignored.
      case TagOfHandshakeType: f.ClientType = v.empty() ? 0 : v[0]; break;
      case TagOfHandshakeObserveDataTags: f.ObserveDataTags = buf.Slice(v); break;
      case TagOfHandshakeAuthName: f.authName = Text(v); break;
      case TagOfHandshakeAuthPayload: f.authPayload = Text(v); break;
      default: break;
    }
  });
  if (!s) return std::unexpected(s.error());
  return f;
}

base::Result<AcceptedFrame> DecodeToAcceptedFrame(const base::SharedBytes& buf) {
  // The frame carries no data, so only the node's check matters and its contents are dropped.
  if (auto s = mq_coder::CheckNode(buf.view(), 0); !s) return std::unexpected(s.error());
  return AcceptedFrame();
}

namespace {

// The message leaf of a rejected or go-away frame.
base::Result<std::string> DecodeMessage(const base::SharedBytes& buf, std::uint8_t sid) {
  // Stays empty when no leaf has this id, so a frame without a message still decodes. If the id
  // repeats, the last one wins.
  std::string message;
  auto s = internal::ForEachLeafOfNode(buf.view(), 0, [&](std::uint8_t id, base::ByteView v) {
    if (id == sid) message = Text(v);
  });
  if (!s) return std::unexpected(s.error());
  return message;
}

}  // namespace

base::Result<RejectedFrame> DecodeToRejectedFrame(const base::SharedBytes& buf) {
  auto m = DecodeMessage(buf, TagOfRejectedMessage);
  if (!m) return std::unexpected(m.error());
  return RejectedFrame(std::move(*m));
}

base::Result<GoawayFrame> DecodeToGoawayFrame(const base::SharedBytes& buf) {
  auto m = DecodeMessage(buf, TagOfGoawayMessage);
  if (!m) return std::unexpected(m.error());
  return GoawayFrame(std::move(*m));
}

}  // namespace network::frame
