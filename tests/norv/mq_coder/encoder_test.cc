/*
 * Checks the encoders that write packets as a tag byte, a variable-length size and a value. A
 * primitive encoder holds one value; a node encoder gathers the encoded bytes of its children and
 * sets the 0x80 bit in its tag. The value is filled in first, and Encode then builds the packet
 * and keeps it for later calls. Encode is also where a sequence id above 63 is refused.
 */
#include "norv/mq_coder/encoder.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/support/hex.h"

namespace norv::mq_coder {
namespace {

using testing_support::ToHex;

TEST(PrimitivePacketEncoderTest, EncodesTheTable) {
  // Both sizes exceed 63, the largest length that fits in one byte, so each needs two length
  // bytes: 80 40 for 64 and 82 2C for 300.
  const std::vector<std::uint8_t> v64(64, 0xAB), v300(300, 0xCD);
  const struct {
    std::uint8_t sid;
    std::function<void(PrimitivePacketEncoder&)> set;
    // Integers drop leading bytes that only repeat the sign: -1 becomes FF and 300 becomes 01 2C.
    // Floats drop trailing zero bytes: 1.0f is 3F 80 00 00 and is written as 3F 80.
    std::string hex;
  } cases[] = {
      {1, [](auto& e) { e.SetStringValue("abc"); }, "01 03 61 62 63"},
      {4, [](auto& e) { e.SetStringValue(""); }, "04 00"},
      {0x3F, [](auto& e) { e.SetStringValue("z"); }, "3F 01 7A"},
      {5, [](auto& e) { e.SetInt32Value(-1); }, "05 01 FF"},
      {5, [](auto& e) { e.SetInt32Value(300); }, "05 02 01 2C"},
      {5, [](auto& e) { e.SetUInt32Value(0xFFFFFFFF); }, "05 01 FF"},
      {5, [](auto& e) { e.SetInt64Value(-1); }, "05 01 FF"},
      {5, [](auto& e) { e.SetUInt64Value(256); }, "05 02 01 00"},
      {2, [](auto& e) { e.SetBoolValue(true); }, "02 01 01"},
      {2, [](auto& e) { e.SetBoolValue(false); }, "02 01 00"},
      {3, [](auto& e) { e.SetFloat32Value(1.0f); }, "03 02 3F 80"},
      {3, [](auto& e) { e.SetFloat64Value(1.0); }, "03 02 3F F0"},
      {1, [&](auto& e) { e.SetBytesValue(v64); }, "01 80 40 " + ToHex(v64)},
      {1, [&](auto& e) { e.SetBytesValue(v300); }, "01 82 2C " + ToHex(v300)},
      // Setters replace the value rather than append to it.
      {1,
       [](auto& e) {
         e.SetStringValue("long text");
         e.SetInt32Value(7);
       },
       "01 01 07"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex.substr(0, 20));
    PrimitivePacketEncoder e = NewPrimitivePacketEncoder(c.sid);
    c.set(e);
    auto bytes = e.Encode();
    ASSERT_TRUE(bytes) << bytes.error().message();
    EXPECT_EQ(ToHex(*bytes), c.hex);
  }
}

TEST(NodePacketEncoderTest, WorkedExampleAndEmptyNode) {
  NodePacketEncoder node = NewNodePacketEncoder(0x10);
  PrimitivePacketEncoder a(1), b(2);
  a.SetStringValue("a");
  const std::uint8_t bytes[] = {1, 2};
  b.SetBytesValue(bytes);
  ASSERT_TRUE(node.AddPrimitivePacket(a));
  ASSERT_TRUE(node.AddPrimitivePacket(b));
  // The tag is 0x80 | 0x10 = 90. The length 07 is the sum of the children: 3 bytes for 01 01 61
  // and 4 for 02 02 01 02.
  EXPECT_EQ(ToHex(node.Encode().value()), "90 07 01 01 61 02 02 01 02");

  NodePacketEncoder empty(0);
  EXPECT_TRUE(empty.empty());
  // A node without children is still a whole packet, with the tag 0x80 | 0 and a zero length.
  EXPECT_EQ(ToHex(empty.Encode().value()), "80 00");

  // A nested node goes in through AddBytes.
  NodePacketEncoder outer(0x20);
  outer.AddBytes(node.Encode().value());
  // The length 09 covers the inner packet with its own tag and length, 2 + 7 bytes.
  EXPECT_EQ(ToHex(outer.Encode().value()), "A0 09 90 07 01 01 61 02 02 01 02");
}

TEST(EncoderTest, EncodeIsWrittenOnce) {
  PrimitivePacketEncoder e(1);
  e.SetStringValue("ab");
  const std::string first = ToHex(e.Encode().value());
  // Adding bytes after Encode changes value() but not the finished packet, so every part has to be
  // in place before the first successful Encode.
  e.AddBytes(std::vector<std::uint8_t>{'c'});
  EXPECT_EQ(ToHex(e.value()), "61 62 63");
  EXPECT_EQ(ToHex(e.Encode().value()), first);
  EXPECT_EQ(first, "01 02 61 62");
}

TEST(EncoderTest, SequenceIdAbove63FailsAtEncodeOnly) {
  PrimitivePacketEncoder leaf(64);  // construction is fine
  leaf.SetStringValue("x");
  auto bytes = leaf.Encode();
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message(), "sid should be in [0..0x3F]");
  EXPECT_EQ(bytes.error().kind(), base::ErrorKind::kInvalidArgument);
  // 0x40 is one past 0x3F, the largest id that fits in the low six bits of the tag.
  NodePacketEncoder node(0x40);
  EXPECT_EQ(node.Encode().error().kind(), base::ErrorKind::kInvalidArgument);
  // A child that cannot be encoded adds nothing to its parent.
  NodePacketEncoder parent(1);
  EXPECT_EQ(parent.AddPrimitivePacket(leaf).error().kind(), base::ErrorKind::kInvalidArgument);
  EXPECT_TRUE(parent.empty());
  // The refusal is not remembered as a finished encoding.
  EXPECT_FALSE(leaf.Encode());
}

TEST(EncoderTest, PacketHeaderChecks) {
  const struct {
    std::uint8_t sid;
    std::size_t value_size;
    bool ok;
  } cases[] = {
      {0, 0, true},     {63, kMaxPacketValueSize, true},     {64, 0, false},
      {0xFF, 1, false}, {1, kMaxPacketValueSize + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.sid) << " " << c.value_size);
    // The check takes a size and no data, so the 2 GiB limit can be tested without allocating such
    // a value.
    base::Status s = CheckPacketHeader(c.sid, c.value_size);
    EXPECT_EQ(s.has_value(), c.ok);
    if (!s) {
      EXPECT_EQ(s.error().kind(), base::ErrorKind::kInvalidArgument);
    }
  }
  EXPECT_EQ(CheckPacketHeader(1, kMaxPacketValueSize + 1).error().message(),
            "value of 2147483648 bytes is too large for a packet");
}

}  // namespace
}  // namespace norv::mq_coder
