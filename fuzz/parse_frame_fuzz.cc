// A stream of any bytes through the frame reader, delivered in chunks of a
// size the input chooses. Every frame read must encode again, and that
// encoding must read back to the same bytes.
#include <cstddef>
#include <cstdint>

#include "norv/base/io.h"
#include "norv/network/frame_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = data[0] % 8;  // 0: whole reads
  norv::base::MemoryReader reader(norv::base::ByteView(data + 1, size - 1), chunk);
  norv::network::FrameStream stream(&reader);
  for (;;) {
    auto frame = stream.ReadFrame();
    if (!frame) break;
    const auto once = (*frame)->Encode();
    if (!once) __builtin_trap();
    norv::base::MemoryReader again(*once);
    auto reread = norv::network::ParseFrame(again);
    if (!reread || (*reread)->type() != (*frame)->type()) __builtin_trap();
    const auto twice = (*reread)->Encode();
    if (!twice || !(*twice == *once)) __builtin_trap();
  }
  return 0;
}
