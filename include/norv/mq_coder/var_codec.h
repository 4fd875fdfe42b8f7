// Variable-length number forms of the codec.
//
//   PVarInt   7 value bits per byte, most significant group first, bit 7 set
//             on every byte but the last; two's complement. Packet lengths
//             and booleans use it.
//   NVarInt   the fewest big-endian bytes of the two's-complement value.
//   VarFloat  the big-endian IEEE-754 bit pattern, trailing zero bytes
//             dropped.
//
// Every call works through a cursor owned by the caller. To encode, size the
// number with the matching SizeOf... function, give a buffer of exactly that
// many bytes and an EncodeCursor {pos = 0, remaining = count}; on success
// pos == count and remaining == 0. To decode, start from a DecodeCursor
// {0, 0}; on success pos and consumed both equal the bytes the number took.
//
// All encoders and the PVarInt decoder are resumable: when the buffer runs
// out they fail with an error of kind norv::base::ErrorKind::kBufferInsufficient
// ("buffer insufficient") and leave the cursor (and a partially decoded
// value) where they stopped. 32-bit entry points widen their argument to 64
// bits by sign extension, the unsigned ones included.
#ifndef NORV_MQ_CODER_VAR_CODEC_H_
#define NORV_MQ_CODER_VAR_CODEC_H_

#include <cstdint>
#include <span>

#include "norv/base/error.h"

namespace norv::mq_coder::encoding {

// The cursor of one number being written.
struct EncodeCursor {
  std::int64_t pos = 0;  // index in the buffer of the next byte to write
  // Bytes of the number still to write. VarFloat keeps a mark and the count
  // of dropped low-order bytes in the high bits once it has started.
  std::int64_t remaining = 0;
};

// The cursor of one number being read.
struct DecodeCursor {
  std::int64_t pos = 0;       // index in the buffer of the next byte to read
  std::int64_t consumed = 0;  // bytes of the number read so far; 0: a new
                              // number starts at pos
};

// "buffer insufficient", of kind base::ErrorKind::kBufferInsufficient: a
// new error value, for the codec's readers that run out of input.
base::Error BufferInsufficientError();

using WriteBuffer = std::span<std::uint8_t>;
using ReadBuffer = std::span<const std::uint8_t>;

// PVarInt. A null cursor fails with "nothing to encode" / "nothing to
// decode", an encode cursor with nothing remaining with "nothing to encode".
std::int64_t SizeOfPVarInt32(std::int32_t value);
std::int64_t SizeOfPVarUInt32(std::uint32_t value);
base::Status EncodePVarInt32(EncodeCursor* cursor, WriteBuffer buffer, std::int32_t value);
base::Status EncodePVarBool(EncodeCursor* cursor, WriteBuffer buffer, bool value);
// Stores the low 32 bits of the (partial) result in *value, on failure too.
base::Status DecodePVarInt32(DecodeCursor* cursor, ReadBuffer buffer, std::int32_t* value);
// The 64-bit forms the 32-bit ones are built on.
std::int64_t SizeOfPVarInt64(std::int64_t value);
base::Status EncodePVarInt64(EncodeCursor* cursor, WriteBuffer buffer, std::int64_t value);
base::Status DecodePVarInt64(DecodeCursor* cursor, ReadBuffer buffer, std::int64_t* value);

// NVarInt.
std::int64_t SizeOfNVarInt32(std::int32_t value);
std::int64_t SizeOfNVarUInt32(std::uint32_t value);
std::int64_t SizeOfNVarInt64(std::int64_t value);
std::int64_t SizeOfNVarUInt64(std::uint64_t value);
base::Status EncodeNVarInt32(EncodeCursor* cursor, WriteBuffer buffer, std::int32_t value);
base::Status EncodeNVarUInt32(EncodeCursor* cursor, WriteBuffer buffer, std::uint32_t value);
base::Status EncodeNVarInt64(EncodeCursor* cursor, WriteBuffer buffer, std::int64_t value);
base::Status EncodeNVarUInt64(EncodeCursor* cursor, WriteBuffer buffer, std::uint64_t value);

// VarFloat.
std::int64_t SizeOfVarFloat32(float value);
std::int64_t SizeOfVarFloat64(double value);
base::Status EncodeVarFloat32(EncodeCursor* cursor, WriteBuffer buffer, float value);
base::Status EncodeVarFloat64(EncodeCursor* cursor, WriteBuffer buffer, double value);

// Whole-value readers of the forms no frame uses: they invert the encoders
// for a value that occupies all of `bytes` (1 to 8 bytes; more fails).
base::Result<std::int64_t> DecodeNVarInt64(ReadBuffer bytes);
base::Result<double> DecodeVarFloat64(ReadBuffer bytes);  // 1-8 bytes
base::Result<float> DecodeVarFloat32(ReadBuffer bytes);   // 1-4 bytes
base::Result<bool> DecodePVarBool(ReadBuffer bytes);

}  // namespace norv::mq_coder::encoding

#endif  // NORV_MQ_CODER_VAR_CODEC_H_
