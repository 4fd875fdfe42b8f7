// Reading whole protocol frames off a byte stream.
#ifndef NORV_NETWORK_FRAME_STREAM_H_
#define NORV_NETWORK_FRAME_STREAM_H_

#include <cstddef>
#include <memory>
#include <mutex>

#include "norv/base/error.h"
#include "norv/base/io.h"
#include "norv/network/frame/frame.h"

namespace norv::network {

// The largest frame a reader takes unless told otherwise: far above any
// real instruction (16 MiB ones are common), far below what a length field
// can declare (2 GiB).
inline constexpr std::size_t kDefaultMaxFrameSize = std::size_t{64} << 20;

// Reads one whole packet from `stream` and decodes it by its first byte:
//
//   0xAD BackFlowFrame   0xB0 GoawayFrame     0xB9 RejectedFrame
//   0xBA AcceptedFrame   0xBD HandshakeFrame  0xBF DataFrame
//
// Blocks until a whole packet has arrived. Errors pass through unchanged:
// the stream's own (end of stream, idle timeout, closed connection), the
// packet reader's, and the chosen decoder's. Any other first byte fails with
// "unknown frame type, buf[0]=0x.."; that packet has been consumed and the
// stream stays at the next one. The frame returned keeps the bytes it was
// read into alive, so its carriage is never copied.
//
// A frame longer than `max_frame_size` bytes (tag and length field
// included) is refused as soon as its length field has been read, before
// anything is allocated for it: "coder.ReadPacket: packet of N bytes exceeds
// the limit of M bytes". The stream is then no longer at a frame boundary.
base::Result<std::unique_ptr<frame::Frame>> ParseFrame(
    base::ByteReader& stream, std::size_t max_frame_size = kDefaultMaxFrameSize);

// A frame reader over one connection's stream. It refers to the stream and
// never closes it; one task reads, while writes go elsewhere.
class FrameStream {
 public:
  // `stream` may be null; then every ReadFrame fails at once. Frames above
  // `max_frame_size` bytes are refused (see ParseFrame).
  explicit FrameStream(base::ByteReader* stream, std::size_t max_frame_size = kDefaultMaxFrameSize)
      : stream_(stream), max_frame_size_(max_frame_size) {}

  // One whole frame, or the error: "network.ReadStream: stream can not be
  // nil" without a stream, otherwise ParseFrame's.
  base::Result<std::unique_ptr<frame::Frame>> ReadFrame();

 private:
  base::ByteReader* stream_;
  std::size_t max_frame_size_;
  std::mutex mu_;  // part of the record; reads take no lock
};

inline std::unique_ptr<FrameStream> NewFrameStream(base::ByteReader* stream) {
  return std::make_unique<FrameStream>(stream);
}

}  // namespace norv::network

#endif  // NORV_NETWORK_FRAME_STREAM_H_
