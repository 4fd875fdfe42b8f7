// Building and reading frames in one pass. Internal to network/frame.
#ifndef NORV_NETWORK_FRAME_INTERNAL_WRITER_H_
#define NORV_NETWORK_FRAME_INTERNAL_WRITER_H_

#include <cassert>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "norv/base/bytes.h"
#include "norv/mq_coder/encoder.h"
#include "norv/mq_coder/packet.h"

namespace norv::network::frame::internal {

// The bytes a leaf with `value_size` value bytes takes (see
// mq_coder::SizeOfPacket).
inline std::size_t LeafSize(std::size_t value_size) { return mq_coder::SizeOfPacket(value_size); }

// Writes one frame of a size known in advance, front to back, into a buffer
// of exactly that size.
class Writer {
 public:
  // Checks the frame's outermost node (`sid` with `value_size` bytes of
  // children), allocates the whole frame and writes that node's header; the
  // children are written next. Every packet inside fits once the outermost
  // one does; a caller that writes a sequence id it was given (a data tag)
  // checks it first with mq_coder::CheckPacketHeader.
  static base::Result<Writer> ForNode(std::uint8_t sid, std::size_t value_size) {
    if (auto s = mq_coder::CheckPacketHeader(sid, value_size); !s) {
      return std::unexpected(s.error());
    }
    Writer w(mq_coder::SizeOfPacket(value_size));
    w.Node(sid, value_size);
    return w;
  }

  // A node header; its `value_size` bytes of children are written next.
  void Node(std::uint8_t sid, std::size_t value_size) {
    p_ = mq_coder::WritePacketHeader(p_, sid, /*is_node=*/true, value_size);
  }
  void Leaf(std::uint8_t sid, base::ByteView value) {
    p_ = mq_coder::WritePacketHeader(p_, sid, /*is_node=*/false, value.size());
    if (!value.empty()) std::memcpy(p_, value.data(), value.size());
    p_ += value.size();
  }
  void Leaf(std::uint8_t sid, std::string_view text) { Leaf(sid, base::AsBytes(text)); }

  base::SharedBytes Finish() && {
    assert(p_ == storage_.get() + total_);
    const base::ByteView view(storage_.get(), total_);
    return base::SharedBytes::Share(std::move(storage_), view);
  }

 private:
  explicit Writer(std::size_t total)
      : storage_(std::make_shared_for_overwrite<std::uint8_t[]>(total)),
        total_(total),
        p_(storage_.get()) {}

  std::shared_ptr<std::uint8_t[]> storage_;
  std::size_t total_;
  std::uint8_t* p_;
};

// A child visitor that hands each leaf to `leaf` and checks child nodes,
// which are otherwise ignored. Later leaves with the same id come after
// earlier ones, so a `leaf` that assigns gets "last one wins".
template <typename LeafFn>
auto LeafVisitor(int depth, LeafFn& leaf) {
  return [depth, &leaf](const mq_coder::ChildPacket& c) -> base::Status {
    if (c.tag.is_node()) return mq_coder::CheckNode(c.raw, depth + 1);
    leaf(c.tag.seq_id(), c.value);
    return {};
  };
}

// Walks the leaves of a node at depth `depth`, given its value (the
// children back to back).
template <typename LeafFn>
base::Status ForEachLeaf(base::ByteView value, int depth, LeafFn&& leaf) {
  return mq_coder::WalkChildren(value, depth, LeafVisitor(depth, leaf));
}

// The same for the whole node at the start of `buf`.
template <typename LeafFn>
base::Status ForEachLeafOfNode(base::ByteView buf, int depth, LeafFn&& leaf) {
  auto r = mq_coder::WalkNode(buf, depth, LeafVisitor(depth, leaf));
  if (!r) return std::unexpected(r.error());
  return {};
}

inline std::string Text(base::ByteView v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size());
}

}  // namespace norv::network::frame::internal

#endif  // NORV_NETWORK_FRAME_INTERNAL_WRITER_H_
