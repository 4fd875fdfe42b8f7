// Decoding packets held in memory.
//
// DecodeToNodePacket and DecodeToPrimitivePacket read one packet from the
// start of their input, ignore any bytes after it, and report how many bytes
// it took. A node's children are decoded at once, recursively, and kept by
// sequence id (the last child with a given id wins; a leaf and a node with
// the same id are both kept).
//
// Decoded values are views, never copies: they share the input's storage.
// When the input is an owning SharedBytes (as ReadPacket returns), the
// decoded tree keeps it alive; when it is borrowed, the caller keeps the
// input alive and unchanged while the tree is used.
//
// No input can make a decoder read outside it, allocate more than a small
// constant per child, or recurse without bound: nodes nested deeper than
// kMaxNodeDepth fail.
#ifndef NORV_MQ_CODER_PACKET_H_
#define NORV_MQ_CODER_PACKET_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "norv/base/bytes.h"
#include "norv/base/error.h"
#include "norv/base/function_ref.h"
#include "norv/mq_coder/tag.h"

namespace norv::mq_coder {

// A leaf needs at least its tag byte and one length byte.
inline constexpr std::int64_t kPrimitivePacketMinimalLength = 2;
inline constexpr int kMaxNodeDepth = 64;

// The common part of a decoded packet.
class Packet {
 public:
  // Tag byte, length field and value, as read.
  const base::SharedBytes& raw_bytes() const { return buf_; }
  const base::SharedBytes& value() const { return val_buf_; }
  std::uint8_t seq_id() const { return tag_.seq_id(); }
  Tag tag() const { return tag_; }
  std::int64_t length() const { return length_; }
  bool is_slice() const { return tag_.is_slice(); }

 private:
  friend class PacketDecoder;  // fills the fields
  Tag tag_;
  std::int64_t length_ = 0;
  base::SharedBytes val_buf_;
  base::SharedBytes buf_;
};

// A decoded leaf.
class PrimitivePacket : public Packet {
 public:
  // A copy of the value as text, unchanged (no UTF-8 validation).
  std::string ToUTF8String() const { return std::string(value().AsText()); }
  // The number forms of the codec, read back.
  base::Result<std::int64_t> ToInt64() const;
  base::Result<double> ToFloat64() const;
  base::Result<bool> ToBool() const;
};

// Children of a node keyed by sequence id. Nodes hold a handful of children,
// so flat vectors beat a tree map. Iterating yields (id, child) pairs in the
// order the ids first appeared.
template <typename T>
class SeqIdMap {
 public:
  const T* Find(std::uint8_t id) const {
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      if (keys_[i] == id) return &values_[i];
    }
    return nullptr;
  }
  bool contains(std::uint8_t id) const { return Find(id) != nullptr; }
  std::size_t size() const { return keys_.size(); }
  bool empty() const { return keys_.empty(); }
  // Stores `value` under `id`, replacing an earlier one.
  void Set(std::uint8_t id, T value) {
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      if (keys_[i] == id) {
        values_[i] = std::move(value);
        return;
      }
    }
    keys_.push_back(id);
    values_.push_back(std::move(value));
  }

  class const_iterator {
   public:
    std::pair<std::uint8_t, const T&> operator*() const {
      return {map_->keys_[i_], map_->values_[i_]};
    }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }

   private:
    friend class SeqIdMap;
    const_iterator(const SeqIdMap* map, std::size_t i) : map_(map), i_(i) {}
    const SeqIdMap* map_;
    std::size_t i_;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, keys_.size()}; }

 private:
  std::vector<std::uint8_t> keys_;
  std::vector<T> values_;  // may be of an incomplete type here
};

// A decoded node.
class NodePacket : public Packet {
 public:
  SeqIdMap<NodePacket> node_packets;
  SeqIdMap<PrimitivePacket> primitive_packets;
};

struct DecodeState {
  std::int64_t consumed_bytes = 0;     // 1 + length-field bytes + value bytes
  std::int64_t length_field_size = 0;  // bytes of the length field
};

// Low-level walking, for decoders that read a node's children without
// building a tree (the frames): no allocation, the same checks and errors.
struct ChildPacket {
  Tag tag;
  base::ByteView value;  // the child's value
  base::ByteView raw;    // the child's tag, length field and value
};
using ChildVisitor = base::FunctionRef<base::Status(const ChildPacket&)>;

// Walks the direct children of the node at the start of `buf`, in order,
// and returns the bytes the node took. Leaves are checked here; of a child
// node only the header is, and `visit` must check its contents, passing
// depth + 1 on (to WalkNode or CheckNode). The first error stops the walk.
base::Result<std::int64_t> WalkNode(base::ByteView buf, int depth, ChildVisitor visit);
// The same over a node's value (its children back to back), for a child
// node whose header a walk has already read.
base::Status WalkChildren(base::ByteView value, int depth, ChildVisitor visit);
// Checks the node at the start of `buf` and all of its descendants.
base::Status CheckNode(base::ByteView buf, int depth);

// Decodes one leaf from the start of `buf` into *p.
base::Result<DecodeState> DecodeToPrimitivePacket(const base::SharedBytes& buf, PrimitivePacket* p);
// Decodes one node and all of its descendants from the start of `buf` into
// *pct; returns the bytes consumed.
base::Result<std::int64_t> DecodeToNodePacket(const base::SharedBytes& buf, NodePacket* pct);

}  // namespace norv::mq_coder

#endif  // NORV_MQ_CODER_PACKET_H_
