/*
 * Turns the next packet on a byte stream into a frame object. ParseFrame reads one whole packet,
 * picks a decoder from its first byte, and Boxed moves the decoded value to the heap behind the
 * common Frame pointer. Read and decode errors go back to the caller unchanged.
 */
#include <fmt/format.h>

#include "norv/mq_coder/stream_reader.h"
#include "norv/network/frame/control_frames.h"
#include "norv/network/frame/data_frame.h"
#include "norv/network/frame_stream.h"

namespace norv::network {
namespace {

using FramePtr = std::unique_ptr<frame::Frame>;

template <typename F>
base::Result<FramePtr> Boxed(base::Result<F> decoded) {
  if (!decoded) return std::unexpected(decoded.error());
  return std::make_unique<F>(std::move(*decoded));
}

base::Result<FramePtr> readHandshakeFrame(const base::SharedBytes& buf) {
  return Boxed(frame::DecodeToHandshakeFrame(buf));
}

base::Result<FramePtr> readDataFrame(const base::SharedBytes& buf) {
  return Boxed(frame::DecodeToDataFrame(buf));
}

}  // namespace

base::Result<FramePtr> ParseFrame(base::ByteReader& stream, std::size_t max_frame_size) {
  auto packet = mq_coder::ReadPacket(stream, max_frame_size);
  if (!packet) return std::unexpected(packet.error());
  const base::SharedBytes& buf = *packet;
  const std::uint8_t first = buf[0];
  // Each label is a frame tag with bit 0x80 set, so a tag of 0x01 would be matched as 0x81, and a
  // first byte without that bit ends in default.
  switch (first) {
    case 0x80 | frame::kTagOfBackFlowFrame:
      return Boxed(frame::DecodeToBackFlowFrame(buf));
    case 0x80 | frame::kTagOfGoawayFrame:
      return Boxed(frame::DecodeToGoawayFrame(buf));
    case 0x80 | frame::kTagOfRejectedFrame:
      return Boxed(frame::DecodeToRejectedFrame(buf));
    case 0x80 | frame::kTagOfAcceptedFrame:
      return Boxed(frame::DecodeToAcceptedFrame(buf));
    case 0x80 | frame::kTagOfHandshakeFrame:
      return readHandshakeFrame(buf);
    case 0x80 | frame::kTagOfDataFrame:
      return readDataFrame(buf);
    default:
      return base::Fail(fmt::format("unknown frame type, buf[0]={:#x}", first));
  }
}

}  // namespace norv::network
