// Log arguments of the client and the endpoint roles, turned into text only
// when the line is written, so debug lines cost nothing at higher levels.
#ifndef NORV_NETWORK_LOG_ARGS_H_
#define NORV_NETWORK_LOG_ARGS_H_

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "norv/base/bytes.h"
#include "norv/base/format.h"
#include "norv/network/frame/frame.h"

namespace norv::network {

// Bytes as "0x7f 0x80" ("%# x").
struct Hex {
  base::ByteView bytes;
};

// The frame's bytes, encoded again and cut by frame::Shortly, as Hex. A
// frame that cannot be encoded prints "<unencodable>".
struct FrameHex {
  const frame::Frame* frame;
};

}  // namespace norv::network

template <>
struct fmt::formatter<norv::network::Hex> : fmt::formatter<std::string_view> {
  auto format(const norv::network::Hex& h, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(norv::base::HexSpaced(h.bytes), ctx);
  }
};

template <>
struct fmt::formatter<norv::network::FrameHex> : fmt::formatter<std::string_view> {
  auto format(const norv::network::FrameHex& h, fmt::format_context& ctx) const {
    norv::base::Result<norv::base::SharedBytes> bytes = h.frame->Encode();
    const std::string text = bytes ? norv::base::HexSpaced(norv::network::frame::Shortly(*bytes))
                                   : std::string("<unencodable>");
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};

#endif  // NORV_NETWORK_LOG_ARGS_H_
