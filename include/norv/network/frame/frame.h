// Protocol frames: their type codes, the Frame interface, and the debug
// shortening of frame bytes for log lines.
//
// Every frame is one top-level node packet whose sequence id is the frame
// type, so the first byte of a frame on the wire is 0x80 | type.
#ifndef NORV_NETWORK_FRAME_FRAME_H_
#define NORV_NETWORK_FRAME_FRAME_H_

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "norv/base/bytes.h"
#include "norv/base/error.h"

namespace norv::network::frame {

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

inline constexpr Type kTagOfDataFrame = 0x3F;
inline constexpr Type kTagOfTokenFrame = 0x3E;
inline constexpr Type kTagOfHandshakeFrame = 0x3D;
inline constexpr Type kTagOfPingFrame = 0x3C;
inline constexpr Type kTagOfPongFrame = 0x3B;
inline constexpr Type kTagOfAcceptedFrame = 0x3A;
inline constexpr Type kTagOfRejectedFrame = 0x39;
inline constexpr Type kTagOfGoawayFrame = 0x30;
inline constexpr Type kTagOfMetaFrame = 0x2F;
inline constexpr Type kTagOfPayloadFrame = 0x2E;
inline constexpr Type kTagOfBackFlowFrame = 0x2D;
inline constexpr Type kTagOfHandshakeName = 0x01;
inline constexpr Type kTagOfHandshakeType = 0x02;

// Sequence ids of the leaves inside frames.
inline constexpr std::uint8_t kTagOfHandshakeId = 0x03;
inline constexpr std::uint8_t kTagOfHandshakeAuthName = 0x04;
inline constexpr std::uint8_t kTagOfHandshakeAuthPayload = 0x05;
inline constexpr std::uint8_t kTagOfHandshakeObserveDataTags = 0x06;
inline constexpr std::uint8_t kTagOfRejectedMessage = 0x02;
inline constexpr std::uint8_t kTagOfGoawayMessage = 0x02;
inline constexpr std::uint8_t kTagOfGoawayCode = 0x01;  // declared; never written or read
inline constexpr std::uint8_t kTagOfTransactionId = 0x01;
inline constexpr std::uint8_t kTagOfSourceId = 0x02;
inline constexpr std::uint8_t kTagOfMetadata = 0x03;

// Every top-level frame.
class Frame {
 public:
  virtual ~Frame() = default;
  // The frame's bytes, in new storage of exactly their size. Fails, with an
  // error of kind base::ErrorKind::kInvalidArgument, for a frame the wire
  // cannot carry: a data tag above 63 ("sid should be in [0..0x3F]") or a
  // part of 2^31 bytes or more.
  virtual base::Result<base::SharedBytes> Encode() const = 0;
  virtual frame::Type type() const = 0;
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

}  // namespace norv::network::frame

#endif  // NORV_NETWORK_FRAME_FRAME_H_
