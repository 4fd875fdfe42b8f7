#include "network/frame/control_frames.h"

#include "network/frame/internal/writer.h"

namespace network::frame {

using internal::AppendLeaf;
using internal::DecodeNode;
using internal::LeafSize;
using internal::LeafText;

std::vector<std::uint8_t> HandshakeFrame::Encode() const {
  const std::uint8_t type[1] = {ClientType};
  const std::size_t value = LeafSize(Name.size()) + LeafSize(ClientId.size()) + LeafSize(1) +
                            LeafSize(ObserveDataTags.size()) + LeafSize(authName.size()) +
                            LeafSize(authPayload.size());
  std::vector<std::uint8_t> out;
  out.reserve(mq_coder::SizeOfPacket(value));
  internal::AppendNodeHeader(out, TagOfHandshakeFrame, value);
  AppendLeaf(out, TagOfHandshakeName, Name);
  AppendLeaf(out, TagOfHandshakeId, ClientId);
  AppendLeaf(out, TagOfHandshakeType, base::ByteView(type));
  AppendLeaf(out, TagOfHandshakeObserveDataTags, ObserveDataTags.view());
  AppendLeaf(out, TagOfHandshakeAuthName, authName);
  AppendLeaf(out, TagOfHandshakeAuthPayload, authPayload);
  return out;
}

namespace {

std::vector<std::uint8_t> EncodeMessageFrame(std::uint8_t type, std::uint8_t sid,
                                             const std::string& message) {
  const std::size_t value = LeafSize(message.size());
  std::vector<std::uint8_t> out;
  out.reserve(mq_coder::SizeOfPacket(value));
  internal::AppendNodeHeader(out, type, value);
  AppendLeaf(out, sid, message);
  return out;
}

}  // namespace

std::vector<std::uint8_t> RejectedFrame::Encode() const {
  return EncodeMessageFrame(TagOfRejectedFrame, TagOfRejectedMessage, message_);
}

std::vector<std::uint8_t> GoawayFrame::Encode() const {
  return EncodeMessageFrame(TagOfGoawayFrame, TagOfGoawayMessage, message_);
}

base::Result<HandshakeFrame> DecodeToHandshakeFrame(const base::SharedBytes& buf) {
  auto node = DecodeNode(buf);
  if (!node) return std::unexpected(node.error());
  HandshakeFrame f;
  f.Name = LeafText(*node, TagOfHandshakeName);
  f.ClientId = LeafText(*node, TagOfHandshakeId);
  if (const auto* leaf = node->PrimitivePackets.Find(TagOfHandshakeType);
      leaf != nullptr && !leaf->GetValBuf().empty()) {
    f.ClientType = leaf->GetValBuf()[0];
  }
  if (const auto* leaf = node->PrimitivePackets.Find(TagOfHandshakeObserveDataTags)) {
    f.ObserveDataTags = leaf->ToBytes();
  }
  f.authName = LeafText(*node, TagOfHandshakeAuthName);
  f.authPayload = LeafText(*node, TagOfHandshakeAuthPayload);
  return f;
}

base::Result<AcceptedFrame> DecodeToAcceptedFrame(const base::SharedBytes& buf) {
  auto node = DecodeNode(buf);
  if (!node) return std::unexpected(node.error());
  return AcceptedFrame();
}

base::Result<RejectedFrame> DecodeToRejectedFrame(const base::SharedBytes& buf) {
  auto node = DecodeNode(buf);
  if (!node) return std::unexpected(node.error());
  RejectedFrame f;
  f.message_ = LeafText(*node, TagOfRejectedMessage);
  return f;
}

base::Result<GoawayFrame> DecodeToGoawayFrame(const base::SharedBytes& buf) {
  auto node = DecodeNode(buf);
  if (!node) return std::unexpected(node.error());
  GoawayFrame f;
  f.message_ = LeafText(*node, TagOfGoawayMessage);
  return f;
}

}  // namespace network::frame
