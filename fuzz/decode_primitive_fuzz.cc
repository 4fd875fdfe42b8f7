// Any input to the leaf decoder: an error or a leaf inside the input.
#include <cstddef>
#include <cstdint>

#include "norv/mq_coder/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const norv::base::SharedBytes input =
      norv::base::SharedBytes::Copy(norv::base::ByteView(data, size));
  norv::mq_coder::PrimitivePacket leaf;
  auto r = norv::mq_coder::DecodeToPrimitivePacket(input, &leaf);
  if (r) {
    if (r->consumed_bytes < 2 || static_cast<std::size_t>(r->consumed_bytes) > size)
      __builtin_trap();
    if (leaf.value().size() != static_cast<std::size_t>(leaf.length())) __builtin_trap();
    (void)leaf.ToInt64();
    (void)leaf.ToFloat64();
    (void)leaf.ToBool();
  }
  return 0;
}
