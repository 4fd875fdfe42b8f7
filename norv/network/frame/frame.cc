/*
 * Supports readable output of frames: names for type codes, a size limit taken from the
 * environment, and a cut of a byte view to a limit given by the caller.
 */
#include "norv/network/frame/frame.h"

#include <charconv>
#include <cstdlib>

namespace norv::network::frame {

std::string_view Type::String() const {
  switch (code_) {
    case 0x3F:
      return "DataFrame";
    case 0x3E:
      return "TokenFrame";
    case 0x3D:
      return "HandshakeFrame";
    case 0x3C:
      return "PingFrame";
    case 0x3B:
      return "PongFrame";
    case 0x3A:
      return "AcceptedFrame";
    case 0x39:
      return "RejectedFrame";
    case 0x30:
      return "GoawayFrame";
    case 0x2F:
      return "MetaFrame";
    case 0x2E:
      return "PayloadFrame";
    case 0x2D:
      return "BackFlowFrame";
    case 0x01:
      return "HandshakeName";
    case 0x02:
      return "HandshakeType";
    default:
      return "UnknownFrame";
  }
}

std::optional<std::int64_t> ParseDebugFrameSize(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view digits = text;
  if (digits.front() == '+') {  // from_chars takes a '-' sign only
    digits.remove_prefix(1);
    // Rejects a lone "+" and also "+-5", which from_chars would otherwise read as -5 once the plus
    // is gone.
    if (digits.empty() || digits.front() == '-') return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole text must be consumed, so "16k" fails, as does a number too large for 64 bits.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::int64_t DebugFrameSize() {
  // Read once, on the first call; later changes to the variable have no effect. Unset or
  // unparsable text gives 16.
  static const std::int64_t kSize = [] {
    const char* env = std::getenv("DEBUG_FRAME_SIZE");
    return ParseDebugFrameSize(env ? env : "").value_or(16);
  }();
  return kSize;
}

base::ByteView Shortly(base::ByteView data, std::int64_t limit) {
  // Must come before the unsigned cast below, where -1 would turn into a huge limit and let all
  // the data through.
  if (limit < 0) return {};
  if (data.size() <= static_cast<std::uint64_t>(limit)) return data;
  return data.first(static_cast<std::size_t>(limit));
}

}  // namespace norv::network::frame
