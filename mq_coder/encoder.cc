/*
 * Builds packets made of a tag byte, a variable-length size and the value bytes. A primitive
 * encoder holds one value, owned or borrowed; a node encoder collects encoded children as its
 * value and sets MSB in its tag. Encode builds the packet on its first call and returns the same
 * buffer once complete, so values have to be set before it.
 */
#include "mq_coder/encoder.h"

#include <fmt/format.h>

#include <limits>

#include "mq_coder/encoding/var_codec.h"
#include "mq_coder/tag.h"

namespace mq_coder {
namespace {

using encoding::VarCodec;

// Writes a number of `size` bytes into `out` through a fresh codec; with an
// exactly sized buffer the encoders cannot fail.
template <typename Fn>
void WriteExact(std::vector<std::uint8_t>& out, std::int64_t size, Fn encode) {
  // Discards any earlier value and gives the encoder exactly the space it was sized for.
  out.assign(static_cast<std::size_t>(size), 0);
  VarCodec codec{0, size};
  base::Status status = encode(&codec, std::span<std::uint8_t>(out));
  if (!status) throw EncodeError(status.error().message());
}

void CheckValueSize(std::size_t value_size) {
  // Keeps lengths within 31 bits, which the five-byte size field can hold.
  if (value_size > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw EncodeError(fmt::format("value of {} bytes is too large for a packet", value_size));
  }
}

// The PVarInt size of a non-negative 32-bit length: 7 bits per byte, with
// bit 6 of the first byte clear.
inline std::size_t LengthFieldSize(std::size_t n) {
  // Because of the clear bit, k bytes carry 7k - 1 bits: 63 fits in one byte, 64 needs two and
  // 8192 needs three.
  return n < (1u << 6) ? 1 : n < (1u << 13) ? 2 : n < (1u << 20) ? 3 : n < (1u << 27) ? 4 : 5;
}

}  // namespace

// A value of 300 bytes takes 1 + 2 + 300 = 303.
std::size_t SizeOfPacket(std::size_t value_size) {
  CheckValueSize(value_size);
  return 1 + LengthFieldSize(value_size) + value_size;
}

std::uint8_t* WritePacketHeader(std::uint8_t* out, std::uint8_t sid, bool is_node,
                                std::size_t value_size) {
  // Both checks come before the first byte is written, so a throw leaves the output untouched. For
  // a size of 300 the length bytes are 0x82 0x2C, as 300 = 2 * 128 + 44.
  if (sid > kMaxSeqId) throw EncodeError(std::string(kErrSidRange));
  CheckValueSize(value_size);
  *out++ = is_node ? static_cast<std::uint8_t>(sid | MSB) : sid;
  // Most significant 7-bit group first; bit 7 marks every byte but the last.
  for (std::size_t i = LengthFieldSize(value_size) - 1; i > 0; --i) {
    *out++ = static_cast<std::uint8_t>(((value_size >> (i * 7)) & 0x7F) | 0x80);
  }
  *out++ = static_cast<std::uint8_t>(value_size & 0x7F);
  return out;
}

void AppendPacketHeader(std::vector<std::uint8_t>& out, std::uint8_t sid, bool is_node,
                        std::size_t value_size) {
  // Built on the stack first, so a refused sid or size leaves the vector unchanged.
  std::uint8_t header[kMaxPacketHeaderSize];
  const std::uint8_t* end = WritePacketHeader(header, sid, is_node, value_size);
  out.insert(out.end(), static_cast<const std::uint8_t*>(header), end);
}

void PrimitivePacketEncoder::SetInt32Value(std::int32_t v) {
  // Every owning setter clears this flag; otherwise GetValBuf would still return the bytes
  // borrowed earlier.
  is_borrowed_ = false;
  WriteExact(valbuf_, encoding::SizeOfNVarInt32(v),
             [v](VarCodec* c, std::span<std::uint8_t> b) { return encoding::EncodeNVarInt32(c, b, v); });
}
void PrimitivePacketEncoder::SetUInt32Value(std::uint32_t v) {
  is_borrowed_ = false;
  WriteExact(valbuf_, encoding::SizeOfNVarUInt32(v),
             [v](VarCodec* c, std::span<std::uint8_t> b) { return encoding::EncodeNVarUInt32(c, b, v); });
}
void PrimitivePacketEncoder::SetInt64Value(std::int64_t v) {
  is_borrowed_ = false;
  WriteExact(valbuf_, encoding::SizeOfNVarInt64(v),
             [v](VarCodec* c, std::span<std::uint8_t> b) { return encoding::EncodeNVarInt64(c, b, v); });
}
void PrimitivePacketEncoder::SetUInt64Value(std::uint64_t v) {
  is_borrowed_ = false;
  WriteExact(valbuf_, encoding::SizeOfNVarUInt64(v),
             [v](VarCodec* c, std::span<std::uint8_t> b) { return encoding::EncodeNVarUInt64(c, b, v); });
}
void PrimitivePacketEncoder::SetFloat32Value(float v) {
  is_borrowed_ = false;
  WriteExact(valbuf_, encoding::SizeOfVarFloat32(v),
             [v](VarCodec* c, std::span<std::uint8_t> b) { return encoding::EncodeVarFloat32(c, b, v); });
}
void PrimitivePacketEncoder::SetFloat64Value(double v) {
  is_borrowed_ = false;
  WriteExact(valbuf_, encoding::SizeOfVarFloat64(v),
             [v](VarCodec* c, std::span<std::uint8_t> b) { return encoding::EncodeVarFloat64(c, b, v); });
}
void PrimitivePacketEncoder::SetBoolValue(bool v) {
  is_borrowed_ = false;
  // Sized for 1 whatever v is, so false and true take the same space.
  WriteExact(valbuf_, encoding::SizeOfPVarUInt32(1),
             [v](VarCodec* c, std::span<std::uint8_t> b) { return encoding::EncodePVarBool(c, b, v); });
}

// Copies the text without a terminator; an empty text gives a value of length zero.
void PrimitivePacketEncoder::SetStringValue(std::string_view text) {
  is_borrowed_ = false;
  valbuf_.assign(text.begin(), text.end());
}

// Nothing is copied: the caller must keep the bytes alive and unchanged until Encode or AddBytes
// has copied them.
void PrimitivePacketEncoder::SetBytesValue(base::ByteView bytes) {
  valbuf_.clear();
  borrowed_ = bytes;
  is_borrowed_ = true;
}

void PrimitivePacketEncoder::Own() {
  if (!is_borrowed_) return;
  valbuf_.assign(borrowed_.begin(), borrowed_.end());
  is_borrowed_ = false;
}

void PrimitivePacketEncoder::AddBytes(base::ByteView bytes) {
  // A borrowed value must become a copy before anything can be appended to it. The new bytes must
  // not point into valbuf_, which may move as it grows.
  Own();
  valbuf_.insert(valbuf_.end(), bytes.begin(), bytes.end());
}

base::ByteView PrimitivePacketEncoder::GetValBuf() const {
  return is_borrowed_ ? borrowed_ : base::ByteView(valbuf_);
}

const std::vector<std::uint8_t>& PrimitivePacketEncoder::Encode() {
  if (!complete_) {
    base::ByteView value = GetValBuf();
    // If the size or sid is refused, buf_ is still empty and complete_ still false, so a later
    // call starts afresh.
    buf_.reserve(SizeOfPacket(value.size()));
    AppendPacketHeader(buf_, sid_, /*is_node=*/false, value.size());
    buf_.insert(buf_.end(), value.begin(), value.end());
    complete_ = true;
  }
  return buf_;
}

void NodePacketEncoder::AddPrimitivePacket(PrimitivePacketEncoder& child) {
  // Encoding fixes the child as it stands now and copies it in; children keep the order in which
  // they are added.
  AddBytes(child.Encode());
}

void NodePacketEncoder::AddBytes(base::ByteView bytes) {
  valbuf_.insert(valbuf_.end(), bytes.begin(), bytes.end());
}

const std::vector<std::uint8_t>& NodePacketEncoder::Encode() {
  if (!complete_) {
    // Children of 3 and 5 bytes make a value of 8, and with tag and size byte a packet of 10.
    buf_.reserve(SizeOfPacket(valbuf_.size()));
    AppendPacketHeader(buf_, sid_, /*is_node=*/true, valbuf_.size());
    buf_.insert(buf_.end(), valbuf_.begin(), valbuf_.end());
    complete_ = true;
  }
  return buf_;
}

}  // namespace mq_coder
