/*
 * Encodes values into tag-length-value packets. A primitive encoder turns a value into bytes, a
 * node encoder joins the packets of its children, and both put a tag byte and a length field in
 * front when encoded. A child is encoded and copied when it is added, so its value must be set by
 * then. The first successful encoding is kept and returned by later calls, so changes made after
 * it do not show. The views returned point into the encoder and last no longer than it does.
 */
#include "norv/mq_coder/encoder.h"

#include <fmt/format.h>

#include <cassert>
#include <cstring>

#include "norv/mq_coder/tag.h"
#include "norv/mq_coder/var_codec.h"

namespace norv::mq_coder {
namespace {

using encoding::EncodeCursor;

// Writes a number of `size` bytes into `out` through a fresh cursor. With a
// buffer of exactly the size the number takes, the encoders cannot fail.
template <typename Fn>
void WriteExact(std::vector<std::uint8_t>& out, std::int64_t size, Fn encode) {
  out.assign(static_cast<std::size_t>(size), 0);
  EncodeCursor cursor{0, size};
  // The status is read only by the assert, which vanishes under NDEBUG.
  [[maybe_unused]] base::Status status = encode(&cursor, std::span<std::uint8_t>(out));
  assert(status);
}

// The PVarInt size of a non-negative 32-bit length: 7 bits per byte, with
// bit 6 of the first byte clear.
inline std::size_t LengthFieldSize(std::size_t n) {
  // A one-byte length stops at 63, not 127: 64 would set bit 6, the sign bit, and read back as
  // -64. So 63 takes one byte, 64 and 8191 take two, and 8192 takes three.
  return n < (1u << 6) ? 1 : n < (1u << 13) ? 2 : n < (1u << 20) ? 3 : n < (1u << 27) ? 4 : 5;
}

}  // namespace

// Returns as errors what WritePacketHeader only asserts, so it must run before that function.
base::Status CheckPacketHeader(std::uint8_t sid, std::size_t value_size) {
  if (sid > kMaxSeqId) {
    return base::Fail(std::string(kErrSidRange), base::ErrorKind::kInvalidArgument);
  }
  if (value_size > kMaxPacketValueSize) {
    return base::Fail(fmt::format("value of {} bytes is too large for a packet", value_size),
                      base::ErrorKind::kInvalidArgument);
  }
  return {};
}

// Tag byte, length field and value: 200 value bytes take 1 + 2 + 200 = 203.
std::size_t SizeOfPacket(std::size_t value_size) {
  return 1 + LengthFieldSize(value_size) + value_size;
}

// `out` must have room for the header; the result points just past it, where the value goes. A
// leaf with sid 0x10 and 200 value bytes gets 0x10 0x81 0x48: 200 >> 7 is 1, marked with 0x80
// because more follows, and the low seven bits are 0x48.
std::uint8_t* WritePacketHeader(std::uint8_t* out, std::uint8_t sid, bool is_node,
                                std::size_t value_size) {
  assert(CheckPacketHeader(sid, value_size));
  *out++ = is_node ? static_cast<std::uint8_t>(sid | kNodeFlag) : sid;
  // Most significant 7-bit group first; bit 7 marks every byte but the last.
  for (std::size_t i = LengthFieldSize(value_size) - 1; i > 0; --i) {
    *out++ = static_cast<std::uint8_t>(((value_size >> (i * 7)) & 0x7F) | 0x80);
  }
  *out++ = static_cast<std::uint8_t>(value_size & 0x7F);
  return out;
}

namespace {

// Writes the packet `sid` with `value` into `out` once it has been checked.
base::Status WritePacket(std::vector<std::uint8_t>& out, std::uint8_t sid, bool is_node,
                         base::ByteView value) {
  // Checked before the resize, so a refused packet leaves `out` untouched.
  if (auto s = CheckPacketHeader(sid, value.size()); !s) return s;
  out.resize(SizeOfPacket(value.size()));
  std::uint8_t* p = WritePacketHeader(out.data(), sid, is_node, value.size());
  if (!value.empty()) std::memcpy(p, value.data(), value.size());
  return {};
}

}  // namespace

void PrimitivePacketEncoder::SetInt32Value(std::int32_t v) {
  is_borrowed_ = false;
  WriteExact(valbuf_, encoding::SizeOfNVarInt32(v),
             [v](EncodeCursor* c, std::span<std::uint8_t> b) {
               return encoding::EncodeNVarInt32(c, b, v);
             });
}
void PrimitivePacketEncoder::SetUInt32Value(std::uint32_t v) {
  is_borrowed_ = false;
  WriteExact(valbuf_, encoding::SizeOfNVarUInt32(v),
             [v](EncodeCursor* c, std::span<std::uint8_t> b) {
               return encoding::EncodeNVarUInt32(c, b, v);
             });
}
void PrimitivePacketEncoder::SetInt64Value(std::int64_t v) {
  is_borrowed_ = false;
  WriteExact(valbuf_, encoding::SizeOfNVarInt64(v),
             [v](EncodeCursor* c, std::span<std::uint8_t> b) {
               return encoding::EncodeNVarInt64(c, b, v);
             });
}
void PrimitivePacketEncoder::SetUInt64Value(std::uint64_t v) {
  is_borrowed_ = false;
  WriteExact(valbuf_, encoding::SizeOfNVarUInt64(v),
             [v](EncodeCursor* c, std::span<std::uint8_t> b) {
               return encoding::EncodeNVarUInt64(c, b, v);
             });
}
void PrimitivePacketEncoder::SetFloat32Value(float v) {
  is_borrowed_ = false;
  WriteExact(valbuf_, encoding::SizeOfVarFloat32(v),
             [v](EncodeCursor* c, std::span<std::uint8_t> b) {
               return encoding::EncodeVarFloat32(c, b, v);
             });
}
void PrimitivePacketEncoder::SetFloat64Value(double v) {
  is_borrowed_ = false;
  WriteExact(valbuf_, encoding::SizeOfVarFloat64(v),
             [v](EncodeCursor* c, std::span<std::uint8_t> b) {
               return encoding::EncodeVarFloat64(c, b, v);
             });
}
void PrimitivePacketEncoder::SetBoolValue(bool v) {
  is_borrowed_ = false;
  WriteExact(valbuf_, encoding::SizeOfPVarUInt32(1),
             [v](EncodeCursor* c, std::span<std::uint8_t> b) {
               return encoding::EncodePVarBool(c, b, v);
             });
}

void PrimitivePacketEncoder::SetStringValue(std::string_view text) {
  is_borrowed_ = false;
  valbuf_.assign(text.begin(), text.end());
}

// Keeps only a view: the bytes must stay alive and unchanged until Encode or AddBytes has copied
// them.
void PrimitivePacketEncoder::SetBytesValue(base::ByteView bytes) {
  valbuf_.clear();
  borrowed_ = bytes;
  is_borrowed_ = true;
}

// Copies a borrowed value into valbuf_ so that it can be extended; an owned value is left alone.
void PrimitivePacketEncoder::Own() {
  if (!is_borrowed_) return;
  valbuf_.assign(borrowed_.begin(), borrowed_.end());
  is_borrowed_ = false;
}

void PrimitivePacketEncoder::AddBytes(base::ByteView bytes) {
  // Without this the added bytes would go into valbuf_ while value() still returned the borrowed
  // view.
  Own();
  valbuf_.insert(valbuf_.end(), bytes.begin(), bytes.end());
}

base::ByteView PrimitivePacketEncoder::value() const {
  return is_borrowed_ ? borrowed_ : base::ByteView(valbuf_);
}

base::Result<base::ByteView> PrimitivePacketEncoder::Encode() {
  if (!complete_) {
    if (auto s = WritePacket(buf_, sid_, /*is_node=*/false, value()); !s) {
      return std::unexpected(s.error());
    }
    // Set only on success, so a failed call is tried afresh next time.
    complete_ = true;
  }
  return base::ByteView(buf_);
}

base::Status NodePacketEncoder::AddPrimitivePacket(PrimitivePacketEncoder& child) {
  // A child that cannot be encoded adds nothing to the node, and its error is passed on.
  auto bytes = child.Encode();
  if (!bytes) return std::unexpected(bytes.error());
  AddBytes(*bytes);
  return {};
}

// The bytes are appended as they stand, so they must be whole encoded packets for the node to
// decode.
void NodePacketEncoder::AddBytes(base::ByteView bytes) {
  valbuf_.insert(valbuf_.end(), bytes.begin(), bytes.end());
}

base::Result<base::ByteView> NodePacketEncoder::Encode() {
  if (!complete_) {
    if (auto s = WritePacket(buf_, sid_, /*is_node=*/true, valbuf_); !s) {
      return std::unexpected(s.error());
    }
    complete_ = true;
  }
  return base::ByteView(buf_);
}

}  // namespace norv::mq_coder
