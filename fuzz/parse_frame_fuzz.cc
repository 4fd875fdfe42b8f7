// A stream of any bytes through the frame reader, delivered in chunks of a
// size the input chooses. Every frame read must encode again, and that
// encoding must read back to the same bytes.
#include <cstddef>
#include <cstdint>

#include "base/io.h"
#include "network/frame_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = data[0] % 8;  // 0: whole reads
  base::MemoryReader reader(base::ByteView(data + 1, size - 1), chunk);
  network::FrameStream stream(&reader);
  for (;;) {
    auto frame = stream.ReadFrame();
    if (!frame) break;
    const base::SharedBytes once = (*frame)->Encode();
    base::MemoryReader again(once);
    auto reread = network::ParseFrame(again);
    if (!reread || (*reread)->Type() != (*frame)->Type()) __builtin_trap();
    if (!((*reread)->Encode() == once)) __builtin_trap();
  }
  return 0;
}
