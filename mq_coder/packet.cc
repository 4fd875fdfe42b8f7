/*
 * Turns a byte buffer into packet objects. The two DecodeTo functions run through PacketDecoder,
 * which parses a tag and length, checks the length against the buffer and then slices out the
 * value. For a node it goes on to walk the value child by child, recursing where bit 7 of a
 * child's tag is set. The number readers at the end interpret a leaf's value only when called.
 */
#include "mq_coder/packet.h"

#include <fmt/format.h>

#include "mq_coder/encoding/var_codec.h"
#include "mq_coder/utils/utils.h"

namespace mq_coder {

class PacketDecoder {
 public:
  static base::Result<DecodeState> Primitive(const base::SharedBytes& buf, PrimitivePacket* p);
  static base::Result<std::int64_t> Node(const base::SharedBytes& buf, NodePacket* pct,
                                         int depth);
};

namespace {

// Reads the length field that follows the tag byte.
base::Status DecodeLength(const base::SharedBytes& buf, std::int32_t* length,
                          std::int64_t* size) {
  encoding::VarCodec codec;
  *length = 0;
  // subspan(1) skips the tag, so buf must hold at least one byte; both callers check the size
  // first. The codec starts at {0, 0}, so on success Ptr is the width of the length field.
  base::Status status =
      encoding::DecodePVarInt32(&codec, buf.view().subspan(1), length);
  *size = codec.Ptr;
  return status;
}

}  // namespace

base::Result<DecodeState> PacketDecoder::Primitive(const base::SharedBytes& buf,
                                                   PrimitivePacket* p) {
  DecodeState state;
  if (static_cast<std::int64_t>(buf.size()) < primitivePacketBufferMinimalLength) {
    return base::Fail("invalid packet minimal size");
  }
  *p = PrimitivePacket();
  p->tag_ = Tag(buf[0]);
  std::int32_t length = 0;
  std::int64_t size_l = 0;
  if (auto s = DecodeLength(buf, &length, &size_l); !s) return std::unexpected(s.error());
  std::int64_t pos = 1 + size_l;
  state.ConsumedBytes = pos;
  state.SizeL = size_l;
  if (length < 0) return base::Fail("invalid packet, negative length");
  p->length_ = length;
  const std::int64_t end_pos = pos + length;
  const auto input_len = static_cast<std::int64_t>(buf.size());
  // The sums are 64-bit, so a length near 2^31 cannot wrap past this check. Example: 01 05 61
  // gives pos 2 and endPos 7 in a 3-byte buffer and fails.
  if (length > 0 && (end_pos > input_len || pos > input_len)) {
    return base::Fail(fmt::format("beyond the boundary, pos={}, endPos={}", pos, end_pos));
  }
  p->val_buf_ = buf.Sub(pos, length);
  p->buf_ = buf.Sub(0, end_pos);
  state.ConsumedBytes = end_pos;
  return state;
}

// Returns the bytes the node takes, header included. For 90 07 01 01 61 02 02 01 02, pos starts at
// 2 and end_pos is 9; the children consume 3 and 4 bytes, moving pos to 5 and then 9.
base::Result<std::int64_t> PacketDecoder::Node(const base::SharedBytes& buf, NodePacket* pct,
                                               int depth) {
  if (buf.empty()) return base::Fail("empty buf");
  // The outermost node has depth 0. The limit bounds the recursion, whose depth is otherwise set
  // by the input.
  if (depth > kMaxNodeDepth) {
    return base::Fail(fmt::format("nodes nested deeper than {}", kMaxNodeDepth));
  }
  *pct = NodePacket();
  pct->tag_ = Tag(buf[0]);
  std::int32_t length = 0;
  std::int64_t size_l = 0;
  if (auto s = DecodeLength(buf, &length, &size_l); !s) return std::unexpected(s.error());
  std::int64_t pos = 1 + size_l;
  pct->length_ = length;
  if (length == 0) {
    pct->buf_ = buf.Sub(0, pos);
    return pos;
  }
  if (length < 0) return base::Fail("found L of V smaller than 0");
  const std::int64_t end_pos = pos + length;
  if (end_pos > static_cast<std::int64_t>(buf.size())) {
    return base::Fail(fmt::format("beyond the boundary, pos={}, endPos={}", pos, end_pos));
  }
  pct->val_buf_ = buf.Sub(pos, length);
  pct->buf_ = buf.Sub(0, end_pos);
  // Cut at end_pos but still starting at buf's first byte, so pos indexes both. A child's length
  // is thereby checked against its parent's end, not against bytes that follow the parent.
  const base::SharedBytes value = buf.Sub(0, end_pos);
  while (pos < end_pos) {
    base::SharedBytes child_buf = value.Sub(pos, end_pos - pos);
    std::int64_t consumed = 0;
    const std::uint8_t child_tag = child_buf[0];
    if (utils::IsNodePacket(child_tag)) {
      NodePacket child;
      auto r = Node(child_buf, &child, depth + 1);
      if (!r) return std::unexpected(r.error());
      consumed = *r;
      // Nodes and leaves go to separate containers, so a node and a leaf with the same id do not
      // displace each other.
      pct->NodePackets.Set(child.SeqId(), std::move(child));
    } else {
      PrimitivePacket child;
      auto r = Primitive(child_buf, &child);
      if (!r) return std::unexpected(r.error());
      consumed = r->ConsumedBytes;
      pct->PrimitivePackets.Set(child.SeqId(), std::move(child));
    }
    // A decoded child takes at least two bytes, tag and length, and cannot pass end_pos, so the
    // loop ends exactly there.
    pos += consumed;
  }
  return end_pos;
}

base::Result<DecodeState> DecodeToPrimitivePacket(const base::SharedBytes& buf,
                                                  PrimitivePacket* p) {
  return PacketDecoder::Primitive(buf, p);
}

// Bytes after the node are not an error; the result tells where they start. On failure *pct may be
// partly filled.
base::Result<std::int64_t> DecodeToNodePacket(const base::SharedBytes& buf, NodePacket* pct) {
  return PacketDecoder::Node(buf, pct, 0);
}

// The packet carries no value type, so the caller must pick the reader matching the setter used:
// 01 is 1 here and true in ToBool.
base::Result<std::int64_t> PrimitivePacket::ToInt64() const {
  return encoding::DecodeNVarInt64(GetValBuf());
}
base::Result<double> PrimitivePacket::ToFloat64() const {
  return encoding::DecodeVarFloat64(GetValBuf());
}
base::Result<bool> PrimitivePacket::ToBool() const {
  return encoding::DecodePVarBool(GetValBuf());
}

}  // namespace mq_coder
