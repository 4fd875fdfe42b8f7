/*
 * Pins the exact bytes that the packet encoders emit, compared as spaced uppercase hex. A table
 * runs single-value packets through a fresh encoder per row, and later tests nest packets inside
 * nodes. The last two fix when Encode does its work: its first result is kept, and an out-of-range
 * id surfaces there and not in the constructor.
 */
#include "mq_coder/encoder.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/support/hex.h"

namespace mq_coder {
namespace {

using testing_support::ToHex;

TEST(PrimitivePacketEncoderTest, EncodesTheTable) {
  // These sizes force two-byte lengths. 300 is written 82 2C, which is 2 * 128 + 44; 64 becomes 80
  // 40 although it would fit in seven bits.
  const std::vector<std::uint8_t> v64(64, 0xAB), v300(300, 0xCD);
  const struct {
    std::uint8_t sid;
    std::function<void(PrimitivePacketEncoder&)> set;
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
      {1, [](auto& e) { e.SetStringValue("long text"); e.SetInt32Value(7); }, "01 01 07"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex.substr(0, 20));
    PrimitivePacketEncoder e = NewPrimitivePacketEncoder(c.sid);
    c.set(e);
    EXPECT_EQ(ToHex(e.Encode()), c.hex);
  }
}

TEST(NodePacketEncoderTest, WorkedExampleAndEmptyNode) {
  NodePacketEncoder node = NewNodePacketEncoder(0x10);
  PrimitivePacketEncoder a(1), b(2);
  a.SetStringValue("a");
  const std::uint8_t bytes[] = {1, 2};
  b.SetBytesValue(bytes);
  node.AddPrimitivePacket(a);
  node.AddPrimitivePacket(b);
  // The node header is 0x10 with bit 0x80 set, giving 90. Its length 07 is the sum of the two
  // children, 3 bytes for a and 4 for b.
  EXPECT_EQ(ToHex(node.Encode()), "90 07 01 01 61 02 02 01 02");

  NodePacketEncoder empty(0);
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_EQ(ToHex(empty.Encode()), "80 00");

  // A nested node goes in through AddBytes.
  NodePacketEncoder outer(0x20);
  outer.AddBytes(node.Encode());
  EXPECT_EQ(ToHex(outer.Encode()), "A0 09 90 07 01 01 61 02 02 01 02");
}

TEST(EncoderTest, EncodeIsWrittenOnce) {
  PrimitivePacketEncoder e(1);
  e.SetStringValue("ab");
  const std::vector<std::uint8_t> first = e.Encode();
  // This reaches the value buffer, yet the second Encode below still repeats the bytes of the
  // first.
  e.AddBytes(std::vector<std::uint8_t>{'c'});
  EXPECT_EQ(ToHex(e.GetValBuf()), "61 62 63");
  EXPECT_EQ(e.Encode(), first);
  EXPECT_EQ(ToHex(first), "01 02 61 62");
}

TEST(EncoderTest, SequenceIdAbove63FailsAtEncodeOnly) {
  PrimitivePacketEncoder leaf(64);  // construction is fine
  leaf.SetStringValue("x");
  try {
    leaf.Encode();
    FAIL() << "no exception";
  } catch (const EncodeError& e) {
    EXPECT_STREQ(e.what(), "sid should be in [0..0x3F]");
  }
  // 0x40 is one past the limit, and even a node with no children is rejected.
  NodePacketEncoder node(0x40);
  EXPECT_THROW(node.Encode(), EncodeError);
}

}  // namespace
}  // namespace mq_coder
