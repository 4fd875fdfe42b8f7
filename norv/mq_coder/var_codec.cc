/*
 * Packs integers, booleans and floats into as few bytes as their value allows, most significant
 * byte first, and unpacks them. Integers come in two shapes: PVar, with seven bits per byte and a
 * flag for more to follow, and NVar, with plain bytes whose number the reader must know. Before
 * encoding, the caller sets the cursor's remaining count to the matching SizeOf result. The cursor
 * then holds the progress, so a call that ran out of buffer can be continued.
 */
#include "norv/mq_coder/var_codec.h"

#include <bit>
#include <cstring>

namespace norv::mq_coder::encoding {
namespace {

// Arithmetic right shift of the 64-bit working value; counts of 64 or more
// act as 63.
std::int64_t Sar(std::int64_t v, std::int64_t n) { return v >> (n >= 64 ? 63 : n); }

std::unexpected<base::Error> NothingToEncode() { return base::Fail("nothing to encode"); }
std::unexpected<base::Error> NothingToDecode() { return base::Fail("nothing to decode"); }
std::unexpected<base::Error> BufferInsufficient() {
  return std::unexpected(BufferInsufficientError());
}

// The top bit of the first 7-bit group serves as the sign when decoding, so it must agree with
// `lead`. 63 fits one byte, but 64 needs two, because 64 >> 6 is 1 while lead is 0; -64 fits one
// again. The longest results are 5 bytes for width 32 and 10 for width 64.
std::int64_t sizeOfPVarInt(std::int64_t value, int width) {
  const std::int64_t lead = Sar(value, width - 1);
  for (std::int64_t size = width / 7; size > 0; --size) {
    if (Sar(value, size * 7 - 1) != lead) return size + 1;
  }
  return 1;
}

// Bit 7 is set on each byte but the last. For 200 with remaining = 2 the bytes are 0x81 (200 >> 7,
// flagged) and 0x48 (the low seven bits).
base::Status encodePVarInt(EncodeCursor* cur, WriteBuffer buffer, std::int64_t value) {
  if (cur == nullptr || cur->remaining == 0) return NothingToEncode();
  const auto len = static_cast<std::int64_t>(buffer.size());
  if (cur->pos >= len) return BufferInsufficient();
  for (;;) {
    if (cur->remaining > 1) {
      --cur->remaining;
      buffer[cur->pos++] = static_cast<std::uint8_t>(Sar(value, cur->remaining * 7) | 0x80);
      // More bytes are due here. Cursor position and count already include the byte just stored,
      // so a further call with room goes on with the next group.
      if (cur->pos >= len) return BufferInsufficient();
    } else {
      cur->remaining = 0;
      buffer[cur->pos++] = static_cast<std::uint8_t>(value & 0x7F);
      return {};
    }
  }
}

base::Status decodePVarInt(DecodeCursor* cur, ReadBuffer buffer, std::int64_t* value) {
  if (cur == nullptr) return NothingToDecode();
  const auto len = static_cast<std::int64_t>(buffer.size());
  if (cur->pos < 0 || cur->pos >= len) return BufferInsufficient();
  // Bit 6 of the first byte is the sign; starting from -1 or 0 fills the high bits that were not
  // sent. A continued call has consumed > 0 and must keep the partial value. 0x7F thus gives -1,
  // and 0x81 0x48 gives 1, then 1 * 128 + 72 = 200.
  if (cur->consumed == 0) *value = (buffer[cur->pos] & 0x40) ? -1 : 0;
  for (;;) {
    const std::uint8_t a = buffer[cur->pos++];
    ++cur->consumed;
    *value = static_cast<std::int64_t>((static_cast<std::uint64_t>(*value) << 7) | (a & 0x7F));
    if ((a & 0x80) == 0) return {};
    if (cur->pos >= len) return BufferInsufficient();
  }
}

// The same sign rule with full bytes: 127 takes one byte, 128 takes two (0x00 0x80), since 0x80
// alone would read back as -128.
std::int64_t sizeOfNVarInt(std::int64_t value, int width) {
  const std::int64_t lead = Sar(value, width - 1);
  for (std::int64_t size = width / 8 - 1; size > 0; --size) {
    if (Sar(value, size * 8 - 1) != lead) return size + 1;
  }
  return 1;
}

base::Status encodeNVarInt(EncodeCursor* cur, WriteBuffer buffer, std::int64_t value) {
  if (cur == nullptr || cur->remaining == 0) return NothingToEncode();
  const auto len = static_cast<std::int64_t>(buffer.size());
  while (cur->remaining > 0) {
    if (cur->pos < 0 || cur->pos >= len) return BufferInsufficient();
    --cur->remaining;
    buffer[cur->pos++] = static_cast<std::uint8_t>(Sar(value, cur->remaining * 8));
  }
  return {};
}

// Low-order zero bytes need not be sent. 1.0f is 0x3F800000, whose two lowest bytes are zero, so 2
// is returned; 0.0 still takes one byte.
std::int64_t sizeOfVarFloat(std::uint64_t bits, int width) {
  int s = 0;
  while (width > 1) {
    if (bits & (std::uint64_t{0xFF} << s)) return width;
    --width;
    s += 8;
  }
  return 1;
}

constexpr std::int64_t kGapMask = (std::int64_t{1} << 56) - 1;

// Records the number of dropped low-order bytes in the cursor's remaining
// count on the first call (bit 63 marks it, bits 56-62 hold it), so that an
// interrupted encoding resumes with the same gap.
std::int64_t sizeOfGap(EncodeCursor* cur, int width) {
  // A positive count is one not yet marked. Bit 63 then makes it negative, which sends resumed
  // calls to the last line, where 0x7F strips the mark and the sign bits the shift brings in. For
  // 1.0f, width 4 and remaining 2 give a gap of 2.
  if (cur->remaining > 0) {
    const std::int64_t gap = cur->remaining < width ? width - cur->remaining : 0;
    const auto marked = (std::uint64_t{1} << 63) | (static_cast<std::uint64_t>(gap) << 56) |
                        static_cast<std::uint64_t>(cur->remaining & kGapMask);
    cur->remaining = static_cast<std::int64_t>(marked);
    return gap;
  }
  return (cur->remaining >> 56) & 0x7F;
}

base::Status encodeVarFloat(EncodeCursor* cur, WriteBuffer buffer, std::uint64_t bits, int width) {
  if (cur == nullptr || cur->remaining == 0) return NothingToEncode();
  const std::int64_t gap = sizeOfGap(cur, width);
  const auto len = static_cast<std::int64_t>(buffer.size());
  while ((cur->remaining & kGapMask) > 0) {
    if (cur->pos < 0 || cur->pos >= len) return BufferInsufficient();
    // The loop condition keeps the low 56 bits above zero, so this never borrows from the gap.
    // With 1.0f and gap 2 the shifts are 24 and 16, giving 0x3F and 0x80.
    --cur->remaining;
    const std::int64_t shift = (gap + (cur->remaining & kGapMask)) * 8;
    buffer[cur->pos++] = shift >= 64 ? 0 : static_cast<std::uint8_t>((bits >> shift) & 0xFF);
  }
  // Drops the mark, so that the cursor reads as finished.
  cur->remaining = 0;
  return {};
}

}  // namespace

base::Error BufferInsufficientError() {
  return base::Error::New("buffer insufficient", base::ErrorKind::kBufferInsufficient);
}

std::int64_t SizeOfPVarInt32(std::int32_t value) { return sizeOfPVarInt(value, 32); }
// Sized as the signed value with the same bits: 0xFFFFFFFF counts as -1 and takes one byte.
std::int64_t SizeOfPVarUInt32(std::uint32_t value) {
  return sizeOfPVarInt(static_cast<std::int32_t>(value), 32);
}
std::int64_t SizeOfPVarInt64(std::int64_t value) { return sizeOfPVarInt(value, 64); }

base::Status EncodePVarInt32(EncodeCursor* cursor, WriteBuffer buffer, std::int32_t value) {
  return encodePVarInt(cursor, buffer, value);
}
base::Status EncodePVarInt64(EncodeCursor* cursor, WriteBuffer buffer, std::int64_t value) {
  return encodePVarInt(cursor, buffer, value);
}
base::Status EncodePVarBool(EncodeCursor* cursor, WriteBuffer buffer, bool value) {
  return encodePVarInt(cursor, buffer, value ? 1 : 0);
}

base::Status DecodePVarInt32(DecodeCursor* cursor, ReadBuffer buffer, std::int32_t* value) {
  // The caller's value goes in as well as out, because a continued decoding builds on the partial
  // result of the call before.
  std::int64_t wide = *value;
  base::Status status = decodePVarInt(cursor, buffer, &wide);
  *value = static_cast<std::int32_t>(static_cast<std::uint32_t>(wide));
  return status;
}
base::Status DecodePVarInt64(DecodeCursor* cursor, ReadBuffer buffer, std::int64_t* value) {
  return decodePVarInt(cursor, buffer, value);
}

std::int64_t SizeOfNVarInt32(std::int32_t value) { return sizeOfNVarInt(value, 32); }
std::int64_t SizeOfNVarUInt32(std::uint32_t value) {
  return sizeOfNVarInt(static_cast<std::int32_t>(value), 32);
}
std::int64_t SizeOfNVarInt64(std::int64_t value) { return sizeOfNVarInt(value, 64); }
std::int64_t SizeOfNVarUInt64(std::uint64_t value) {
  return sizeOfNVarInt(static_cast<std::int64_t>(value), 64);
}

base::Status EncodeNVarInt32(EncodeCursor* cursor, WriteBuffer buffer, std::int32_t value) {
  return encodeNVarInt(cursor, buffer, value);
}
// The signed cast must match SizeOfNVarUInt32; without it the size of 1 for 0xFFFFFFFF would
// belong to another number.
base::Status EncodeNVarUInt32(EncodeCursor* cursor, WriteBuffer buffer, std::uint32_t value) {
  return encodeNVarInt(cursor, buffer, static_cast<std::int32_t>(value));
}
base::Status EncodeNVarInt64(EncodeCursor* cursor, WriteBuffer buffer, std::int64_t value) {
  return encodeNVarInt(cursor, buffer, value);
}
base::Status EncodeNVarUInt64(EncodeCursor* cursor, WriteBuffer buffer, std::uint64_t value) {
  return encodeNVarInt(cursor, buffer, static_cast<std::int64_t>(value));
}

std::int64_t SizeOfVarFloat32(float value) {
  return sizeOfVarFloat(std::bit_cast<std::uint32_t>(value), 4);
}
std::int64_t SizeOfVarFloat64(double value) {
  return sizeOfVarFloat(std::bit_cast<std::uint64_t>(value), 8);
}
base::Status EncodeVarFloat32(EncodeCursor* cursor, WriteBuffer buffer, float value) {
  return encodeVarFloat(cursor, buffer, std::bit_cast<std::uint32_t>(value), 4);
}
base::Status EncodeVarFloat64(EncodeCursor* cursor, WriteBuffer buffer, double value) {
  return encodeVarFloat(cursor, buffer, std::bit_cast<std::uint64_t>(value), 8);
}

base::Result<std::int64_t> DecodeNVarInt64(ReadBuffer bytes) {
  if (bytes.empty()) return NothingToDecode();
  if (bytes.size() > 8) return base::Fail("nvarint longer than 8 bytes");
  // The signed first byte extends the sign: 0x80 alone gives -128, while 0x00 0x80 gives 128.
  std::int64_t value = static_cast<std::int8_t>(bytes[0]);
  for (std::size_t i = 1; i < bytes.size(); ++i) {
    value = static_cast<std::int64_t>((static_cast<std::uint64_t>(value) << 8) | bytes[i]);
  }
  return value;
}

namespace {
// Puts back the dropped low-order bytes as zeros: 0x3F 0x80 with width 4 becomes 0x3F800000, which
// is 1.0f.
base::Result<std::uint64_t> FloatBits(ReadBuffer bytes, std::size_t width) {
  if (bytes.empty()) return NothingToDecode();
  if (bytes.size() > width) return base::Fail("varfloat longer than its width");
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < width; ++i) bits = (bits << 8) | (i < bytes.size() ? bytes[i] : 0);
  return bits;
}
}  // namespace

base::Result<double> DecodeVarFloat64(ReadBuffer bytes) {
  auto bits = FloatBits(bytes, 8);
  if (!bits) return std::unexpected(bits.error());
  return std::bit_cast<double>(*bits);
}
base::Result<float> DecodeVarFloat32(ReadBuffer bytes) {
  auto bits = FloatBits(bytes, 4);
  if (!bits) return std::unexpected(bits.error());
  return std::bit_cast<float>(static_cast<std::uint32_t>(*bits));
}

// A nonzero number of whatever size counts as true. Empty or cut-off input fails as an
// insufficient buffer.
base::Result<bool> DecodePVarBool(ReadBuffer bytes) {
  DecodeCursor cursor;
  std::int64_t value = 0;
  if (auto s = decodePVarInt(&cursor, bytes, &value); !s) return std::unexpected(s.error());
  return value != 0;
}

}  // namespace norv::mq_coder::encoding
