/*
 * Checks three variable-length number codecs in both directions. PVar writes base-128 digits,
 * highest first, with a continuation bit; NVar writes the shortest big-endian two's complement
 * bytes; VarFloat leaves out trailing zero bytes. Encoding takes two steps: a SizeOf function
 * gives the length, which the caller stores in the cursor as `remaining`, and the Encode function
 * then writes and advances the cursor. The cursor also lets a call that ran out of buffer be
 * repeated with a larger one and carry on from there.
 */
#include "norv/mq_coder/var_codec.h"

#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <limits>
#include <vector>

#include "tests/support/hex.h"

namespace norv::mq_coder::encoding {
namespace {

using testing_support::Hex;
using testing_support::ToHex;

// Sizes a number, encodes it into a buffer of exactly that size, and checks
// the cursor ends where the contract says.
std::string EncodeExact(std::int64_t size,
                        const std::function<base::Status(EncodeCursor*, WriteBuffer)>& encode) {
  // The buffer has no spare byte, so the result also shows that SizeOf and Encode agree on the
  // length.
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(size));
  // `remaining` has to be set before encoding; an encoder given 0 there answers "nothing to
  // encode".
  EncodeCursor cursor{0, size};
  base::Status s = encode(&cursor, buf);
  EXPECT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(cursor.pos, size);
  EXPECT_EQ(cursor.remaining, 0);
  return ToHex(buf);
}

TEST(PVarIntTest, EncodesSizesAndDecodesTheTable) {
  // Each byte carries seven bits, its high bit says that more follow, and bit 0x40 of the first
  // byte is the sign. 63 fits as 3F, but 64 alone would be 40, which reads as -64, so it gets a
  // leading group: 80 40. Likewise -65 needs two bytes, FF 3F. 300 is 2 * 128 + 44, hence 82 2C.
  const struct {
    std::int32_t value;
    const char* hex;
  } cases[] = {
      {0, "00"},
      {3, "03"},
      {63, "3F"},
      {64, "80 40"},
      {127, "80 7F"},
      {128, "81 00"},
      {300, "82 2C"},
      {8191, "BF 7F"},
      {8192, "80 C0 00"},
      {1048576, "80 C0 80 00"},
      {134217728, "80 C0 80 80 00"},
      {2147483647, "87 FF FF FF 7F"},
      {-1, "7F"},
      {-64, "40"},
      {-65, "FF 3F"},
      {std::numeric_limits<std::int32_t>::min(), "F8 80 80 80 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const std::int64_t size = SizeOfPVarInt32(c.value);
    // The unsigned size goes by the same 32-bit pattern, so -1 cast to 0xFFFFFFFF still takes one
    // byte.
    EXPECT_EQ(SizeOfPVarUInt32(static_cast<std::uint32_t>(c.value)), size);
    EXPECT_EQ(EncodeExact(size, [&](EncodeCursor* k,
                                    WriteBuffer b) { return EncodePVarInt32(k, b, c.value); }),
              c.hex);
    const auto bytes = Hex(c.hex);
    DecodeCursor cursor;
    // This value occurs in no row, so a decoder that left `out` untouched would be noticed.
    std::int32_t out = 12345;
    ASSERT_TRUE(DecodePVarInt32(&cursor, bytes, &out).has_value());
    EXPECT_EQ(out, c.value);
    EXPECT_EQ(cursor.pos, static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(cursor.consumed, static_cast<std::int64_t>(bytes.size()));
  }
}

TEST(PVarIntTest, BoolsAndDecodeFailures) {
  // Bools use the same form as the numbers 0 and 1, which is why one byte is the size given to
  // both encodes below.
  EXPECT_EQ(SizeOfPVarUInt32(1), 1);
  EXPECT_EQ(
      EncodeExact(1, [](EncodeCursor* k, WriteBuffer b) { return EncodePVarBool(k, b, true); }),
      "01");
  EXPECT_EQ(
      EncodeExact(1, [](EncodeCursor* k, WriteBuffer b) { return EncodePVarBool(k, b, false); }),
      "00");

  // A number cut off by the end of the buffer: one byte consumed, an error
  // of its own kind.
  const auto cut = Hex("80");
  DecodeCursor cursor;
  std::int32_t v = 0;
  // The high bit of 80 announces another byte, and the buffer has none.
  base::Status s = DecodePVarInt32(&cursor, cut, &v);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), base::ErrorKind::kBufferInsufficient);
  EXPECT_EQ(s.error().message(), "buffer insufficient");
  EXPECT_EQ(cursor.pos, 1);
  EXPECT_EQ(cursor.consumed, 1);

  DecodeCursor fresh;
  // An empty buffer gives the same kind of error as a cut number, but the cursor stays where it
  // was.
  s = DecodePVarInt32(&fresh, {}, &v);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), base::ErrorKind::kBufferInsufficient);
  EXPECT_EQ(fresh.pos, 0);

  // A null cursor, or an encode cursor with nothing remaining, is reported through the returned
  // status, with one message for decoding and another for encoding.
  EXPECT_EQ(DecodePVarInt32(nullptr, cut, &v).error().message(), "nothing to decode");
  std::uint8_t out[4];
  EncodeCursor empty{0, 0};
  EXPECT_EQ(EncodePVarInt32(&empty, out, 1).error().message(), "nothing to encode");
  EXPECT_EQ(EncodeNVarInt32(nullptr, out, 1).error().message(), "nothing to encode");
  EXPECT_EQ(EncodeVarFloat64(&empty, out, 1.0).error().message(), "nothing to encode");
}

TEST(PVarIntTest, EncodingAndDecodingResumeAcrossBuffers) {
  // 8192 is 80 C0 00: write it through a one-byte window, then the rest.
  std::vector<std::uint8_t> out(3);
  EncodeCursor cursor{0, SizeOfPVarInt32(8192)};
  // The window has room for the 80 only. The cursor keeps that progress, so the next call must get
  // the same cursor and the same value.
  base::Status s = EncodePVarInt32(&cursor, WriteBuffer(out).first(1), 8192);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), base::ErrorKind::kBufferInsufficient);
  // The whole buffer is passed, not its tail: the cursor's position is an index into it, so C0 00
  // lands behind the 80 already written.
  ASSERT_TRUE(EncodePVarInt32(&cursor, out, 8192));
  EXPECT_EQ(ToHex(out), "80 C0 00");

  const auto bytes = Hex("80 C0 00");
  DecodeCursor dec;
  std::int32_t v = 0;
  // Both 80 and C0 have the high bit set, so two bytes cannot finish the number. The second call
  // gets the same cursor and the same `v` along with the full buffer.
  ASSERT_FALSE(DecodePVarInt32(&dec, ReadBuffer(bytes).first(2), &v));
  ASSERT_TRUE(DecodePVarInt32(&dec, bytes, &v));
  EXPECT_EQ(v, 8192);
  // The total is 3 and not 5: the two bytes taken by the first call are not counted again.
  EXPECT_EQ(dec.consumed, 3);
}

TEST(NVarIntTest, EncodesTheTable) {
  using Enc = std::function<base::Status(EncodeCursor*, WriteBuffer)>;
  // Each of the macros I32, U32, I64 and U64 below expands to two initializers, the size and the
  // encode function, so both come from the same number.
  const struct {
    const char* name;
    std::int64_t size;
    Enc encode;
    // 127 is 7F, but 128 is 80, whose top bit would read as negative, so a 00 goes in front.
    // Unsigned numbers go by their bit pattern: 0xFFFFFFFF shrinks to FF, the same byte as -1, so
    // the bytes alone do not tell the two apart.
    const char* hex;
  } cases[] = {
#define I32(v) \
  SizeOfNVarInt32(v), [](EncodeCursor* k, WriteBuffer b) { return EncodeNVarInt32(k, b, v); }
#define U32(v) \
  SizeOfNVarUInt32(v), [](EncodeCursor* k, WriteBuffer b) { return EncodeNVarUInt32(k, b, v); }
#define I64(v) \
  SizeOfNVarInt64(v), [](EncodeCursor* k, WriteBuffer b) { return EncodeNVarInt64(k, b, v); }
#define U64(v) \
  SizeOfNVarUInt64(v), [](EncodeCursor* k, WriteBuffer b) { return EncodeNVarUInt64(k, b, v); }
      {"i32 0", I32(0), "00"},
      {"i32 127", I32(127), "7F"},
      {"i32 128", I32(128), "00 80"},
      {"i32 256", I32(256), "01 00"},
      {"i32 -1", I32(-1), "FF"},
      {"i32 -128", I32(-128), "80"},
      {"i32 -129", I32(-129), "FF 7F"},
      {"i32 32768", I32(32768), "00 80 00"},
      {"i32 max", I32(2147483647), "7F FF FF FF"},
      {"u32 0xFFFFFFFF", U32(0xFFFFFFFFu), "FF"},
      {"u32 0x80000000", U32(0x80000000u), "80 00 00 00"},
      {"i64 2^31", I64(2147483648LL), "00 80 00 00 00"},
      {"i64 min", I64(std::numeric_limits<std::int64_t>::min()), "80 00 00 00 00 00 00 00"},
      {"u64 max", U64(0xFFFFFFFFFFFFFFFFull), "FF"},
#undef I32
#undef U32
#undef I64
#undef U64
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string hex = EncodeExact(c.size, c.encode);
    EXPECT_EQ(hex, c.hex);
  }
  // The reader inverts the form.
  for (std::int64_t v : {0LL, 127LL, 128LL, -129LL, 2147483648LL, -9223372036854775807LL - 1}) {
    std::vector<std::uint8_t> buf(SizeOfNVarInt64(v));
    EncodeCursor k{0, static_cast<std::int64_t>(buf.size())};
    ASSERT_TRUE(EncodeNVarInt64(&k, buf, v));
    // The reader takes no cursor: the number fills the whole buffer, and the top bit of the first
    // byte gives the sign, as in FF 7F for -129.
    EXPECT_EQ(DecodeNVarInt64(buf).value(), v);
  }
}

TEST(VarFloatTest, EncodesTheTableAndReadsItBack) {
  const struct {
    bool single;
    double value;
    // 0.5f is 3F 00 00 00 and keeps only 3F. Leading zeros have to stay, so the smallest denormal
    // needs all four bytes, and zero itself keeps one.
    const char* hex;
  } cases[] = {
      {true, 0.0, "00"},           {true, 0.5, "3F"},
      {true, 1.0, "3F 80"},        {true, -2.5, "C0 20"},
      {true, 3.14, "40 48 F5 C3"}, {true, std::bit_cast<float>(1u), "00 00 00 01"},
      {false, 0.0, "00"},          {false, 1.0, "3F F0"},
      {false, 100.0, "40 59"},     {false, 3.14, "40 09 1E B8 51 EB 85 1F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    if (c.single) {
      // The table stores doubles, so 3.14 is rounded to float here, which gives 40 48 F5 C3; the
      // other single rows convert exactly.
      const auto f = static_cast<float>(c.value);
      EXPECT_EQ(
          EncodeExact(SizeOfVarFloat32(f),
                      [&](EncodeCursor* k, WriteBuffer b) { return EncodeVarFloat32(k, b, f); }),
          c.hex);
      EXPECT_EQ(DecodeVarFloat32(Hex(c.hex)).value(), f);
    } else {
      EXPECT_EQ(EncodeExact(SizeOfVarFloat64(c.value),
                            [&](EncodeCursor* k, WriteBuffer b) {
                              return EncodeVarFloat64(k, b, c.value);
                            }),
                c.hex);
      // Exact comparison is right here, since the bytes left out are zeros and the reader puts
      // them back.
      EXPECT_EQ(DecodeVarFloat64(Hex(c.hex)).value(), c.value);
    }
  }
}

TEST(VarFloatTest, ResumesWithTheRecordedGap) {
  // 1.0 as a double is 3F F0: the six zero bytes are the gap.
  std::vector<std::uint8_t> out(2);
  EncodeCursor cursor{0, SizeOfVarFloat64(1.0)};
  base::Status s = EncodeVarFloat64(&cursor, WriteBuffer(out).first(1), 1.0);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), base::ErrorKind::kBufferInsufficient);
  // One byte remains now, and 8 - 1 would suggest a gap of 7 where the value has 6. The gap
  // therefore cannot come from `remaining` alone on a resumed call.
  ASSERT_TRUE(EncodeVarFloat64(&cursor, out, 1.0));
  EXPECT_EQ(ToHex(out), "3F F0");
  EXPECT_EQ(cursor.remaining, 0);
}

}  // namespace
}  // namespace norv::mq_coder::encoding
