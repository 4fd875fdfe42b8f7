// Log arguments that are turned into text only when the line is written, so
// debug lines cost nothing at higher levels.
#ifndef NETWORK_INTERNAL_LOG_ARGS_H_
#define NETWORK_INTERNAL_LOG_ARGS_H_

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/format.h"
#include "network/frame/frame.h"

namespace network::internal {

// Bytes as "0x7f 0x80" ("%# x").
struct Hex {
  base::ByteView bytes;
};

// The frame's bytes, encoded again and cut by frame::Shortly, as Hex. A
// frame that cannot be encoded prints "<unencodable>".
struct FrameHex {
  const frame::Frame* frame;
};

}  // namespace network::internal

template <>
struct fmt::formatter<network::internal::Hex> : fmt::formatter<std::string_view> {
  auto format(const network::internal::Hex& h, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(base::HexSpaced(h.bytes), ctx);
  }
};

template <>
struct fmt::formatter<network::internal::FrameHex> : fmt::formatter<std::string_view> {
  auto format(const network::internal::FrameHex& h, fmt::format_context& ctx) const {
    base::Result<base::SharedBytes> bytes = h.frame->Encode();
    const std::string text =
        bytes ? base::HexSpaced(network::frame::Shortly(*bytes)) : std::string("<unencodable>");
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};

#endif  // NETWORK_INTERNAL_LOG_ARGS_H_
