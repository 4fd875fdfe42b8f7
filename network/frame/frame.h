// Protocol frames: their type codes, the Frame interface, and the debug
// shortening of frame bytes for log lines.
//
// Every frame is one top-level node packet whose sequence id is the frame
// type, so the first byte of a frame on the wire is 0x80 | type.
#ifndef NETWORK_FRAME_FRAME_H_
#define NETWORK_FRAME_FRAME_H_

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace network::frame {

// An 8-bit frame type code (also used for the handshake's sub-tags).
class Type {
 public:
  constexpr Type() = default;
  constexpr Type(std::uint8_t code) : code_(code) {}  // NOLINT: a code is a type
  constexpr operator std::uint8_t() const { return code_; }
  // "DataFrame", "HandshakeType", ..., "UnknownFrame" for codes without a name.
  std::string_view String() const;

 private:
  std::uint8_t code_ = 0;
};

inline constexpr Type TagOfDataFrame = 0x3F;
inline constexpr Type TagOfTokenFrame = 0x3E;
inline constexpr Type TagOfHandshakeFrame = 0x3D;
inline constexpr Type TagOfPingFrame = 0x3C;
inline constexpr Type TagOfPongFrame = 0x3B;
inline constexpr Type TagOfAcceptedFrame = 0x3A;
inline constexpr Type TagOfRejectedFrame = 0x39;
inline constexpr Type TagOfGoawayFrame = 0x30;
inline constexpr Type TagOfMetaFrame = 0x2F;
inline constexpr Type TagOfPayloadFrame = 0x2E;
inline constexpr Type TagOfBackFlowFrame = 0x2D;
inline constexpr Type TagOfHandshakeName = 0x01;
inline constexpr Type TagOfHandshakeType = 0x02;

// Sequence ids of the leaves inside frames.
inline constexpr std::uint8_t TagOfHandshakeId = 0x03;
inline constexpr std::uint8_t TagOfHandshakeAuthName = 0x04;
inline constexpr std::uint8_t TagOfHandshakeAuthPayload = 0x05;
inline constexpr std::uint8_t TagOfHandshakeObserveDataTags = 0x06;
inline constexpr std::uint8_t TagOfRejectedMessage = 0x02;
inline constexpr std::uint8_t TagOfGoawayMessage = 0x02;
inline constexpr std::uint8_t TagOfGoawayCode = 0x01;  // declared; never written or read
inline constexpr std::uint8_t TagOfTransactionId = 0x01;
inline constexpr std::uint8_t TagOfSourceId = 0x02;
inline constexpr std::uint8_t TagOfMetadata = 0x03;

// Every top-level frame.
class Frame {
 public:
  virtual ~Frame() = default;
  // The frame's bytes, in new storage of exactly their size. Throws
  // mq_coder::EncodeError only for a data tag above 63, the codec's one
  // programming error.
  virtual base::SharedBytes Encode() const = 0;
  virtual frame::Type Type() const = 0;
};

// The process-wide debug size: 16, or the value of DEBUG_FRAME_SIZE when the
// variable holds a decimal integer (optional sign, digits only, 64-bit
// range) at start-up. Read once, on first use.
std::int64_t DebugFrameSize();
// DEBUG_FRAME_SIZE's rule: the value of `text`, or nothing when it is empty
// or not such an integer.
std::optional<std::int64_t> ParseDebugFrameSize(std::string_view text);

// `data` itself when it is at most `limit` bytes long, otherwise its first
// `limit` bytes; a negative limit gives no bytes. Keeps log lines short.
base::ByteView Shortly(base::ByteView data, std::int64_t limit);
inline base::ByteView Shortly(base::ByteView data) { return Shortly(data, DebugFrameSize()); }

}  // namespace network::frame

#endif  // NETWORK_FRAME_FRAME_H_
