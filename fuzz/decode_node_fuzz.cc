// Any input to the node decoder: an error or a tree, never a crash, and
// every view inside the input.
#include <cstddef>
#include <cstdint>

#include "norv/mq_coder/packet.h"

namespace {

void CheckInside(const norv::mq_coder::NodePacket& node, norv::base::ByteView input) {
  auto inside = [&](norv::base::ByteView v) {
    if (!v.empty() && (v.data() < input.data() || v.data() + v.size() > input.data() + input.size())) {
      __builtin_trap();
    }
  };
  inside(node.raw_bytes());
  inside(node.value());
  for (const auto& [id, leaf] : node.primitive_packets) inside(leaf.raw_bytes());
  for (const auto& [id, child] : node.node_packets) CheckInside(child, input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const norv::base::SharedBytes input =
      norv::base::SharedBytes::Copy(norv::base::ByteView(data, size));
  norv::mq_coder::NodePacket node;
  auto r = norv::mq_coder::DecodeToNodePacket(input, &node);
  if (r) {
    if (*r < 0 || static_cast<std::size_t>(*r) > size) __builtin_trap();
    CheckInside(node, input);
  }
  return 0;
}
