/*
 * Decodes tag-length-value packets into leaves and nested nodes whose values are slices of the
 * input buffer. A header is parsed and checked against the bytes at hand first; the walkers then
 * pass each child to a visitor, which recurses into it or stores it. Checking and decoding share
 * these walkers, so they accept the same nodes. A nested call gets exactly the child's own bytes,
 * which keeps a child inside its parent, and depth grows by one per level up to a fixed limit.
 */
#include "norv/mq_coder/packet.h"

#include <fmt/format.h>

#include "norv/mq_coder/utils.h"
#include "norv/mq_coder/var_codec.h"

namespace norv::mq_coder {
namespace {

// What can be wrong with a packet header. Parsing reports a code; the
// error value is made only when one is returned.
enum class Fault : std::uint8_t {
  kNone,
  kEmpty,         // "empty buf"
  kMinimal,       // "invalid packet minimal size"
  kInsufficient,  // the length field runs past the input
  kNegativeLeaf,  // "invalid packet, negative length"
  kNegativeNode,  // "found L of V smaller than 0"
  kBeyond,        // the value runs past the input
};

// After a fault, rely only on `fault`, and for kBeyond also on value_at and end, which the message
// prints.
struct Header {
  Tag tag;
  Fault fault = Fault::kNone;
  std::int64_t size_l = 0;    // bytes of the length field
  std::int64_t length = 0;    // value bytes
  std::int64_t value_at = 0;  // 1 + size_l
  std::int64_t end = 0;       // value_at + length: the bytes the packet takes
};

base::Error ErrorOf(const Header& h) {
  switch (h.fault) {
    case Fault::kEmpty:
      return base::Error::New("empty buf");
    case Fault::kMinimal:
      return base::Error::New("invalid packet minimal size");
    case Fault::kInsufficient:
      return encoding::BufferInsufficientError();
    case Fault::kNegativeLeaf:
      return base::Error::New("invalid packet, negative length");
    case Fault::kNegativeNode:
      return base::Error::New("found L of V smaller than 0");
    default:
      return base::Error::New(
          fmt::format("beyond the boundary, pos={}, endPos={}", h.value_at, h.end));
  }
}

// Reads the length field that follows the tag byte: a PVarInt, kept to
// its low 32 bits. The same rules as encoding::DecodePVarInt32, without the
// resumable cursor. Returns false when the input ends inside it.
inline bool ReadLength(base::ByteView buf, Header* h) {
  const std::size_t n = buf.size();
  if (n < 2) return false;
  if ((buf[1] & 0x80) == 0) {  // the common one-byte length
    h->size_l = 1;
    h->value_at = 2;
    // Bit 6 is the sign: 0x7F reads as 127 - 128 = -1.
    h->length = (buf[1] & 0x40) ? buf[1] - 128 : buf[1];
    return true;
  }
  // Starting from all ones carries a negative sign through the shifts. For 0x81 0x48, value is 1
  // after the first byte, then 1 << 7 | 0x48 = 200, with size_l 2 and value_at 3.
  std::uint64_t value = (buf[1] & 0x40) ? ~std::uint64_t{0} : 0;
  std::size_t i = 1;
  for (;;) {
    const std::uint8_t a = buf[i++];
    value = (value << 7) | (a & 0x7F);
    if ((a & 0x80) == 0) break;
    // The last byte available still promised another one.
    if (i == n) return false;
  }
  h->size_l = static_cast<std::int64_t>(i - 1);
  h->value_at = static_cast<std::int64_t>(i);
  // Taking the low 32 bits as signed caps a length at 2^31 - 1, so the 64-bit sums made from it
  // cannot overflow.
  h->length = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
  return true;
}

inline Header LeafHeader(base::ByteView buf) {
  Header h;
  if (static_cast<std::int64_t>(buf.size()) < kPrimitivePacketMinimalLength) {
    h.fault = Fault::kMinimal;
    return h;
  }
  h.tag = Tag(buf[0]);
  if (!ReadLength(buf, &h)) {
    h.fault = Fault::kInsufficient;
  } else if (h.length < 0) {
    h.fault = Fault::kNegativeLeaf;
  } else {
    h.end = h.value_at + h.length;
    // An empty leaf ends right after its length field, which ReadLength has already found inside
    // the input.
    if (h.length > 0 && h.end > static_cast<std::int64_t>(buf.size())) h.fault = Fault::kBeyond;
  }
  return h;
}

inline Header NodeHeader(base::ByteView buf) {
  Header h;
  if (buf.empty()) {
    h.fault = Fault::kEmpty;
    return h;
  }
  h.tag = Tag(buf[0]);
  if (!ReadLength(buf, &h)) {
    h.fault = Fault::kInsufficient;
  } else if (h.length < 0) {
    h.fault = Fault::kNegativeNode;
  } else {
    h.end = h.value_at + h.length;
    if (h.end > static_cast<std::int64_t>(buf.size())) h.fault = Fault::kBeyond;
  }
  return h;
}

base::Result<std::int64_t> DecodeNodeAt(const base::SharedBytes& owner, base::ByteView buf,
                                        NodePacket* pct, int depth);

}  // namespace

class PacketDecoder {
 public:
  // `h` must be free of faults and `buf` must lie inside `owner`, since both slices are cut from
  // owner's bytes.
  static void Fill(Packet* p, const base::SharedBytes& owner, base::ByteView buf, const Header& h) {
    p->tag_ = h.tag;
    p->length_ = h.length;
    p->val_buf_ = owner.Slice(buf.subspan(h.value_at, h.length));
    p->buf_ = owner.Slice(buf.first(h.end));
  }
};

base::Status WalkChildren(base::ByteView value, int depth, ChildVisitor visit) {
  if (depth > kMaxNodeDepth) {
    return base::Fail(fmt::format("nodes nested deeper than {}", kMaxNodeDepth));
  }
  while (!value.empty()) {
    const Header child = utils::IsNodePacket(value[0]) ? NodeHeader(value) : LeafHeader(value);
    if (child.fault != Fault::kNone) return base::Fail(ErrorOf(child));
    const ChildPacket c{child.tag, value.subspan(child.value_at, child.length),
                        value.first(child.end)};
    if (auto s = visit(c); !s) return s;
    // A header without a fault covers at least two bytes, so the loop always advances.
    value = value.subspan(child.end);
  }
  return {};
}

// Returns the number of bytes the node takes; anything after them in `buf` is ignored.
base::Result<std::int64_t> WalkNode(base::ByteView buf, int depth, ChildVisitor visit) {
  if (depth > kMaxNodeDepth) {
    return base::Fail(fmt::format("nodes nested deeper than {}", kMaxNodeDepth));
  }
  const Header h = NodeHeader(buf);
  if (h.fault != Fault::kNone) return base::Fail(ErrorOf(h));
  if (auto s = WalkChildren(buf.subspan(h.value_at, h.length), depth, visit); !s) {
    return std::unexpected(s.error());
  }
  return h.end;
}

base::Status CheckNode(base::ByteView buf, int depth) {
  auto r = WalkNode(buf, depth, [depth](const ChildPacket& c) -> base::Status {
    // c.raw starts at the child's own tag byte, as WalkNode expects.
    if (c.tag.is_node()) return CheckNode(c.raw, depth + 1);
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return {};
}

namespace {

base::Result<std::int64_t> DecodeNodeAt(const base::SharedBytes& owner, base::ByteView buf,
                                        NodePacket* pct, int depth) {
  *pct = NodePacket();
  // The target was reset above, so after an error it can hold the children decoded before the
  // fault.
  auto r = WalkNode(buf, depth, [&](const ChildPacket& c) -> base::Status {
    if (c.tag.is_node()) {
      NodePacket child;
      auto n = DecodeNodeAt(owner, c.raw, &child, depth + 1);
      if (!n) return std::unexpected(n.error());
      pct->node_packets.Set(c.tag.seq_id(), std::move(child));
    } else {
      PrimitivePacket child;
      // c.raw is exactly the leaf that the walk has accepted, so parsing its header again cannot
      // fail.
      PacketDecoder::Fill(&child, owner, c.raw, LeafHeader(c.raw));
      pct->primitive_packets.Set(c.tag.seq_id(), std::move(child));
    }
    return {};
  });
  if (!r) return r;
  // The walk has already validated this header, so it is read again without a check.
  PacketDecoder::Fill(pct, owner, buf, NodeHeader(buf));
  return r;
}

}  // namespace

base::Result<DecodeState> DecodeToPrimitivePacket(const base::SharedBytes& buf,
                                                  PrimitivePacket* p) {
  const Header h = LeafHeader(buf.view());
  // On an error `*p` keeps its old contents, unlike a node decode, which resets its target first.
  if (h.fault != Fault::kNone) return base::Fail(ErrorOf(h));
  *p = PrimitivePacket();
  PacketDecoder::Fill(p, buf, buf.view(), h);
  return DecodeState{h.end, h.size_l};
}

base::Result<std::int64_t> DecodeToNodePacket(const base::SharedBytes& buf, NodePacket* pct) {
  // The top node counts as depth 0, so kMaxNodeDepth further levels may lie below it.
  return DecodeNodeAt(buf, buf.view(), pct, 0);
}

// A packet does not record its value's type, so the caller must pick the reader that matches the
// setter used to encode it.
base::Result<std::int64_t> PrimitivePacket::ToInt64() const {
  return encoding::DecodeNVarInt64(value());
}
base::Result<double> PrimitivePacket::ToFloat64() const {
  return encoding::DecodeVarFloat64(value());
}
base::Result<bool> PrimitivePacket::ToBool() const { return encoding::DecodePVarBool(value()); }

}  // namespace norv::mq_coder
