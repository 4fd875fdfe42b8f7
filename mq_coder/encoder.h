// Packet encoders.
//
// A packet is a tag byte, the value length as a PVarInt of a signed 32-bit
// number, and the value. A leaf (primitive) packet's value is opaque bytes;
// a node packet's value is its child packets back to back, in the order they
// were added. Example: a node 0x10 holding leaf 1 = "a" and leaf 2 = 01 02
// encodes as 90 07 01 01 61 02 02 01 02.
//
// An encoder is built (setters, AddBytes, AddPrimitivePacket), then encoded
// once: Encode() writes the packet on its first call and returns the same
// bytes on every later one, so changes made after it do not reach the
// output. Encoders are used by one thread at a time.
//
// Programming errors: a sequence id above 63 (checked by Encode, not by the
// constructor) and a value of 2^31 bytes or more throw EncodeError. These
// are the only exceptions the codec raises.
#ifndef MQ_CODER_ENCODER_H_
#define MQ_CODER_ENCODER_H_

#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace mq_coder {

class EncodeError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// The text of the sequence-id programming error.
inline constexpr std::string_view kErrSidRange = "sid should be in [0..0x3F]";

// Low-level writing, shared by the encoders below and by callers that know
// a packet's shape before writing it (the frames), so that a packet is
// written in one pass into a buffer of its exact size.
//
// The bytes a packet with a value of `value_size` bytes takes in all.
// Throws EncodeError for value_size >= 2^31.
std::size_t SizeOfPacket(std::size_t value_size);
// The longest header: a tag byte and a 5-byte length field.
inline constexpr std::size_t kMaxPacketHeaderSize = 6;
// Writes the tag byte (sid, OR 0x80 for a node) and the length field at
// `out`, which has room for them; returns the end of what was written.
// Throws EncodeError for sid > 63 or value_size >= 2^31.
std::uint8_t* WritePacketHeader(std::uint8_t* out, std::uint8_t sid, bool is_node,
                                std::size_t value_size);
// The same, appended to `out`.
void AppendPacketHeader(std::vector<std::uint8_t>& out, std::uint8_t sid, bool is_node,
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
  const std::vector<std::uint8_t>& Encode();
  base::ByteView GetValBuf() const;
  bool IsEmpty() const { return GetValBuf().empty(); }
  std::uint8_t SeqId() const { return sid_; }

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

  // Encodes `child` now and appends its bytes; a nested node is added with
  // AddBytes(child.Encode()).
  void AddPrimitivePacket(PrimitivePacketEncoder& child);
  void AddBytes(base::ByteView bytes);
  const std::vector<std::uint8_t>& Encode();
  base::ByteView GetValBuf() const { return valbuf_; }
  bool IsEmpty() const { return valbuf_.empty(); }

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

}  // namespace mq_coder

#endif  // MQ_CODER_ENCODER_H_
