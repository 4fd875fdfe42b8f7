/*
 * Reads one frame from the held stream through ParseFrame, failing when no stream is set.
 */
#include "norv/network/frame_stream.h"

namespace norv::network {

base::Result<std::unique_ptr<frame::Frame>> FrameStream::ReadFrame() {
  if (stream_ == nullptr) return base::Fail("network.ReadStream: stream can not be nil");
  return ParseFrame(*stream_, max_frame_size_);
}

}  // namespace norv::network
