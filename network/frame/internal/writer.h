// Building and reading frames in one pass. Internal to network/frame.
#ifndef NETWORK_FRAME_INTERNAL_WRITER_H_
#define NETWORK_FRAME_INTERNAL_WRITER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "mq_coder/encoder.h"
#include "mq_coder/packet.h"

namespace network::frame::internal {

// The bytes a leaf with `value_size` value bytes takes.
inline std::size_t LeafSize(std::size_t value_size) { return mq_coder::SizeOfPacket(value_size); }

// Appends a leaf packet.
inline void AppendLeaf(std::vector<std::uint8_t>& out, std::uint8_t sid, base::ByteView value) {
  mq_coder::AppendPacketHeader(out, sid, /*is_node=*/false, value.size());
  out.insert(out.end(), value.begin(), value.end());
}
inline void AppendLeaf(std::vector<std::uint8_t>& out, std::uint8_t sid, std::string_view text) {
  AppendLeaf(out, sid, base::AsBytes(text));
}
// Appends a node header for `value_size` bytes of children, which the
// caller appends next.
inline void AppendNodeHeader(std::vector<std::uint8_t>& out, std::uint8_t sid,
                             std::size_t value_size) {
  mq_coder::AppendPacketHeader(out, sid, /*is_node=*/true, value_size);
}

// The text of leaf `sid`, or "" when the node has none.
inline std::string LeafText(const mq_coder::NodePacket& node, std::uint8_t sid) {
  const mq_coder::PrimitivePacket* leaf = node.PrimitivePackets.Find(sid);
  return leaf ? std::string(leaf->GetValBuf().AsText()) : std::string();
}

// Decodes one whole frame (or part) as a node.
inline base::Result<mq_coder::NodePacket> DecodeNode(const base::SharedBytes& buf) {
  mq_coder::NodePacket node;
  if (auto r = mq_coder::DecodeToNodePacket(buf, &node); !r) return std::unexpected(r.error());
  return node;
}

}  // namespace network::frame::internal

#endif  // NETWORK_FRAME_INTERNAL_WRITER_H_
