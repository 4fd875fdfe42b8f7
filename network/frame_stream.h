// Reading whole protocol frames off a byte stream.
#ifndef NETWORK_FRAME_STREAM_H_
#define NETWORK_FRAME_STREAM_H_

#include <memory>
#include <mutex>

#include "base/error.h"
#include "base/io.h"
#include "network/frame/frame.h"

namespace network {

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
base::Result<std::unique_ptr<frame::Frame>> ParseFrame(base::ByteReader& stream);

// A frame reader over one connection's stream. It refers to the stream and
// never closes it; one task reads, while writes go elsewhere.
class FrameStream {
 public:
  // `stream` may be null; then every ReadFrame fails at once.
  explicit FrameStream(base::ByteReader* stream) : stream_(stream) {}

  // One whole frame, or the error: "network.ReadStream: stream can not be
  // nil" without a stream, otherwise ParseFrame's.
  base::Result<std::unique_ptr<frame::Frame>> ReadFrame();

 private:
  base::ByteReader* stream_;
  std::mutex mu_;  // part of the record; reads take no lock
};

inline std::unique_ptr<FrameStream> NewFrameStream(base::ByteReader* stream) {
  return std::make_unique<FrameStream>(stream);
}

}  // namespace network

#endif  // NETWORK_FRAME_STREAM_H_
