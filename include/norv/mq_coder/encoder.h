// Packet encoders.
//
// A packet is a tag byte, the value length as a PVarInt of a signed 32-bit
// number, and the value. A leaf (primitive) packet's value is opaque bytes;
// a node packet's value is its child packets back to back, in the order they
// were added. Example: a node 0x10 holding leaf 1 = "a" and leaf 2 = 01 02
// encodes as 90 07 01 01 61 02 02 01 02.
//
// An encoder is built (setters, AddBytes, AddPrimitivePacket), then encoded
// once: Encode() writes the packet on its first successful call and returns
// the same bytes on every later one, so changes made after it do not reach
// the output. Encoders are used by one thread at a time.
//
// Two packets cannot be written, and Encode refuses them with an error of
// kind norv::base::ErrorKind::kInvalidArgument: a sequence id above 63 ("sid
// should be in [0..0x3F]"; checked by Encode, not by the constructor) and a
// value of 2^31 bytes or more. The codec throws nothing.
#ifndef NORV_MQ_CODER_ENCODER_H_
#define NORV_MQ_CODER_ENCODER_H_

#include <cstdint>
#include <string_view>
#include <vector>

#include "norv/base/bytes.h"
#include "norv/base/error.h"

namespace norv::mq_coder {

// The text of the sequence-id error.
inline constexpr std::string_view kErrSidRange = "sid should be in [0..0x3F]";

// The largest value a packet can carry: its length is a signed 32-bit number.
inline constexpr std::size_t kMaxPacketValueSize = 0x7FFFFFFF;

// Low-level writing, shared by the encoders below and by callers that know
// a packet's shape before writing it (the frames), so that a packet is
// checked first and then written in one pass into a buffer of its exact
// size.
//
// Whether a packet with sequence id `sid` and a value of `value_size` bytes
// can be written: the two refusals above, kind kInvalidArgument.
base::Status CheckPacketHeader(std::uint8_t sid, std::size_t value_size);
// The bytes a packet with a value of `value_size` bytes takes in all; exact
// for the sizes CheckPacketHeader accepts.
std::size_t SizeOfPacket(std::size_t value_size);
// The longest header: a tag byte and a 5-byte length field.
inline constexpr std::size_t kMaxPacketHeaderSize = 6;
// Writes the tag byte (sid, OR 0x80 for a node) and the length field at
// `out`, which has room for them; returns the end of what was written. The
// caller has checked the header with CheckPacketHeader (a packet inside an
// accepted one always fits; its sid is the caller's to check).
std::uint8_t* WritePacketHeader(std::uint8_t* out, std::uint8_t sid, bool is_node,
                                std::size_t value_size);

class PrimitivePacketEncoder {
 public:
  explicit PrimitivePacketEncoder(std::uint8_t sid) : sid_(sid) {}

  // Each setter replaces the whole value. Numbers take the codec's NVarInt,
  // VarFloat and PVarBool forms.
  void SetInt32Value(std::int32_t v);
  void SetUInt32Value(std::uint32_t v);
  void SetInt64Value(std::int64_t v);
  void SetUInt64Value(std::uint64_t v);
  void SetFloat32Value(float v);
  void SetFloat64Value(double v);
  void SetBoolValue(bool v);
  void SetStringValue(std::string_view text);
  // Refers to `bytes` without copying: the caller keeps them alive and
  // unchanged until Encode().
  void SetBytesValue(base::ByteView bytes);

  void AddBytes(base::ByteView bytes);
  // The packet's bytes, which stay valid while the encoder lives.
  base::Result<base::ByteView> Encode();
  // The value built so far.
  base::ByteView value() const;
  bool empty() const { return value().empty(); }
  std::uint8_t seq_id() const { return sid_; }

 private:
  void Own();  // turns a borrowed value into an owned copy

  std::uint8_t sid_;
  std::vector<std::uint8_t> valbuf_;
  base::ByteView borrowed_;
  bool is_borrowed_ = false;
  std::vector<std::uint8_t> buf_;
  bool complete_ = false;
};

class NodePacketEncoder {
 public:
  explicit NodePacketEncoder(std::uint8_t sid) : sid_(sid) {}

  // Encodes `child` now and appends its bytes; fails, adding nothing, when
  // the child cannot be encoded. A nested node is added with
  // AddBytes(*child.Encode()).
  base::Status AddPrimitivePacket(PrimitivePacketEncoder& child);
  void AddBytes(base::ByteView bytes);
  // The packet's bytes, which stay valid while the encoder lives.
  base::Result<base::ByteView> Encode();
  // The value built so far.
  base::ByteView value() const { return valbuf_; }
  bool empty() const { return valbuf_.empty(); }
  std::uint8_t seq_id() const { return sid_; }

 private:
  std::uint8_t sid_;
  std::vector<std::uint8_t> valbuf_;
  std::vector<std::uint8_t> buf_;
  bool complete_ = false;
};

inline PrimitivePacketEncoder NewPrimitivePacketEncoder(std::uint8_t sid) {
  return PrimitivePacketEncoder(sid);
}
inline NodePacketEncoder NewNodePacketEncoder(std::uint8_t sid) { return NodePacketEncoder(sid); }

}  // namespace norv::mq_coder

#endif  // NORV_MQ_CODER_ENCODER_H_
