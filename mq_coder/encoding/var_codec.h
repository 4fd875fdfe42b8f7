// Variable-length number forms of the codec.
//
//   PVarInt   7 value bits per byte, most significant group first, bit 7 set
//             on every byte but the last; two's complement. Packet lengths
//             and booleans use it.
//   NVarInt   the fewest big-endian bytes of the two's-complement value.
//   VarFloat  the big-endian IEEE-754 bit pattern, trailing zero bytes
//             dropped.
//
// Every call works through a VarCodec cursor owned by the caller. To encode,
// size the number with the matching SizeOf... function, give a buffer of
// exactly that many bytes and a codec {Ptr = 0, Size = count}; on success
// Ptr == count and Size == 0. To decode, start from {0, 0}; on success Ptr
// and Size both equal the bytes the number took.
//
// All encoders and the PVarInt decoder are resumable: when the buffer runs
// out they return ErrBufferInsufficient() and leave the cursor (and a
// partially decoded value) where they stopped. 32-bit entry points widen
// their argument to 64 bits by sign extension, the unsigned ones included.
#ifndef MQ_CODER_ENCODING_VAR_CODEC_H_
#define MQ_CODER_ENCODING_VAR_CODEC_H_

#include <cstdint>
#include <span>

#include "base/error.h"

namespace mq_coder::encoding {

struct VarCodec {
  std::int64_t Ptr = 0;   // index of the next byte to write or read
  std::int64_t Size = 0;  // encode: bytes still to write; decode: bytes read
};

// "buffer insufficient": one shared value, comparable by identity.
const base::Error& ErrBufferInsufficient();

using WriteBuffer = std::span<std::uint8_t>;
using ReadBuffer = std::span<const std::uint8_t>;

// PVarInt. A null codec fails with "nothing to encode" / "nothing to decode".
std::int64_t SizeOfPVarInt32(std::int32_t value);
std::int64_t SizeOfPVarUInt32(std::uint32_t value);
base::Status EncodePVarInt32(VarCodec* codec, WriteBuffer buffer, std::int32_t value);
base::Status EncodePVarBool(VarCodec* codec, WriteBuffer buffer, bool value);
// Stores the low 32 bits of the (partial) result in *value, on failure too.
base::Status DecodePVarInt32(VarCodec* codec, ReadBuffer buffer, std::int32_t* value);
// The 64-bit forms the 32-bit ones are built on.
std::int64_t SizeOfPVarInt64(std::int64_t value);
base::Status EncodePVarInt64(VarCodec* codec, WriteBuffer buffer, std::int64_t value);
base::Status DecodePVarInt64(VarCodec* codec, ReadBuffer buffer, std::int64_t* value);

// NVarInt.
std::int64_t SizeOfNVarInt32(std::int32_t value);
std::int64_t SizeOfNVarUInt32(std::uint32_t value);
std::int64_t SizeOfNVarInt64(std::int64_t value);
std::int64_t SizeOfNVarUInt64(std::uint64_t value);
base::Status EncodeNVarInt32(VarCodec* codec, WriteBuffer buffer, std::int32_t value);
base::Status EncodeNVarUInt32(VarCodec* codec, WriteBuffer buffer, std::uint32_t value);
base::Status EncodeNVarInt64(VarCodec* codec, WriteBuffer buffer, std::int64_t value);
base::Status EncodeNVarUInt64(VarCodec* codec, WriteBuffer buffer, std::uint64_t value);

// VarFloat.
std::int64_t SizeOfVarFloat32(float value);
std::int64_t SizeOfVarFloat64(double value);
base::Status EncodeVarFloat32(VarCodec* codec, WriteBuffer buffer, float value);
base::Status EncodeVarFloat64(VarCodec* codec, WriteBuffer buffer, double value);

// Whole-value readers of the forms no frame uses: they invert the encoders
// for a value that occupies all of `bytes` (1 to 8 bytes; more fails).
base::Result<std::int64_t> DecodeNVarInt64(ReadBuffer bytes);
base::Result<double> DecodeVarFloat64(ReadBuffer bytes);   // 1-8 bytes
base::Result<float> DecodeVarFloat32(ReadBuffer bytes);    // 1-4 bytes
base::Result<bool> DecodePVarBool(ReadBuffer bytes);

}  // namespace mq_coder::encoding

#endif  // MQ_CODER_ENCODING_VAR_CODEC_H_
