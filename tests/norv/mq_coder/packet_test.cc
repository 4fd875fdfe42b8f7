/*
 * Checks the decoders that read a tag byte, a variable-length size and a value back into packets.
 * A primitive decode also reports the width of the length field and the bytes consumed. A node
 * decode walks its value, tells nodes from leaves by the 0x80 bit of each tag, stores both by
 * sequence id and descends into nested nodes. Malformed input comes back as an error result.
 */
#include "norv/mq_coder/packet.h"

#include <gtest/gtest.h>

#include "norv/mq_coder/var_codec.h"
#include "tests/support/hex.h"

namespace norv::mq_coder {
namespace {

using testing_support::HexBytes;
using testing_support::ToHex;

TEST(DecodeToPrimitivePacketTest, Table) {
  const struct {
    // The length is a signed number, so 7F reads as -1. In 01 05 61 the value starts at position 2
    // and claims 5 bytes, so it would end at 7 in an input of 3.
    const char* in;
    const char* error;  // nullptr: success
    // The failing rows leave this and the later fields zero-initialized; the loop moves on before
    // reading them.
    std::uint8_t sid;
    const char* value;
    std::int64_t consumed;
  } cases[] = {
      {"01", "invalid packet minimal size"},
      {"01 80", "buffer insufficient"},
      {"01 7F", "invalid packet, negative length"},
      {"01 05 61", "beyond the boundary, pos=2, endPos=7"},
      {"01 00", nullptr, 1, "", 2},
      {"01 03 61 62 63 FF", nullptr, 1, "61 62 63", 5},
      {"41 01 78", nullptr, 1, "78", 3},  // slice flag ignored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    PrimitivePacket p;
    auto r = DecodeToPrimitivePacket(HexBytes(c.in), &p);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    // The id is the low six bits of the tag: 0x41 & 0x3F is 1.
    EXPECT_EQ(p.seq_id(), c.sid);
    EXPECT_EQ(ToHex(p.value()), c.value);
    EXPECT_EQ(r->consumed_bytes, c.consumed);
    EXPECT_EQ(r->length_field_size, 1);
    // The raw bytes hold tag, length and value but nothing after them: with 01 03 61 62 63 FF they
    // end before FF, at 5 of 6 bytes.
    EXPECT_EQ(p.raw_bytes().size(), static_cast<std::size_t>(c.consumed));
  }
  PrimitivePacket p;
  auto r = DecodeToPrimitivePacket(HexBytes("01 80"), &p);
  EXPECT_EQ(r.error().kind(), base::ErrorKind::kBufferInsufficient);
  EXPECT_EQ(r.error().message(), "buffer insufficient");
}

TEST(DecodeToNodePacketTest, Table) {
  const struct {
    // An error inside a nested node reaches the caller unchanged: in 90 03 80 01 00 the inner
    // node's value is the single byte 00, too short for a packet.
    const char* in;
    const char* error;
    std::int64_t consumed;
  } cases[] = {
      {"", "empty buf"},
      {"80", "buffer insufficient"},
      {"80 7F", "found L of V smaller than 0"},
      {"90 01 05", "invalid packet minimal size"},
      {"90 03 80 01 00", "invalid packet minimal size"},
      // A declared value running past the input is refused, not read.
      {"90 05 01 01 61", "beyond the boundary, pos=2, endPos=7"},
      {"BA 00", nullptr, 2},
      {"90 07 01 01 61 02 02 01 02", nullptr, 9},
      {"90 06 01 01 61 01 01 62", nullptr, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    NodePacket n;
    auto r = DecodeToNodePacket(HexBytes(c.in), &n);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.consumed);
    }
  }
}

TEST(DecodeToNodePacketTest, ChildrenByIdLastWinsGrandchildrenDecoded) {
  NodePacket n;
  ASSERT_TRUE(DecodeToNodePacket(HexBytes("90 07 01 01 61 02 02 01 02"), &n));
  EXPECT_EQ(n.seq_id(), 0x10);
  ASSERT_EQ(n.primitive_packets.size(), 2u);
  EXPECT_EQ(n.primitive_packets.Find(1)->ToUTF8String(), "a");
  EXPECT_EQ(ToHex(n.primitive_packets.Find(2)->value()), "01 02");

  ASSERT_TRUE(DecodeToNodePacket(HexBytes("90 06 01 01 61 01 01 62"), &n));
  // `n` still held ids 1 and 2 from the first decode, so a size of 1 shows that decoding replaces
  // old children, besides letting the later packet of id 1 win.
  ASSERT_EQ(n.primitive_packets.size(), 1u);
  EXPECT_EQ(n.primitive_packets.Find(1)->ToUTF8String(), "b");

  // A leaf and a node under one id are both kept; grandchildren decoded now.
  ASSERT_TRUE(DecodeToNodePacket(HexBytes("A0 08 01 01 78 81 03 02 01 79"), &n));
  // 01 01 78 is a leaf and 81 03 02 01 79 a node, both with id 1. Leaves and nodes are kept in
  // separate collections, so neither replaces the other.
  ASSERT_NE(n.primitive_packets.Find(1), nullptr);
  const NodePacket* child = n.node_packets.Find(1);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(ToHex(child->raw_bytes()), "81 03 02 01 79");
  EXPECT_EQ(child->primitive_packets.Find(2)->ToUTF8String(), "y");
}

TEST(DecodeToNodePacketTest, DeepNestingFailsInsteadOfExhaustingTheStack) {
  // 200 nested nodes: 80 <len> 80 <len> ... 80 00.
  std::vector<std::uint8_t> inner = {0x80, 0x00};
  // Each pass wraps the packet so far in one more node, from the inside out. The length is encoded
  // afresh because it outgrows one byte once `inner` is longer than 63 bytes.
  for (int i = 0; i < 200; ++i) {
    std::vector<std::uint8_t> next = {0x80};
    std::int32_t len = static_cast<std::int32_t>(inner.size());
    std::vector<std::uint8_t> lenb(encoding::SizeOfPVarInt32(len));
    encoding::EncodeCursor k{0, static_cast<std::int64_t>(lenb.size())};
    ASSERT_TRUE(encoding::EncodePVarInt32(&k, lenb, len));
    next.insert(next.end(), lenb.begin(), lenb.end());
    next.insert(next.end(), inner.begin(), inner.end());
    inner = std::move(next);
  }
  NodePacket n;
  // The input decides how deep the decoder descends, so the depth needs a limit: 64 levels,
  // against some 200 here.
  auto r = DecodeToNodePacket(base::SharedBytes::Adopt(inner), &n);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "nodes nested deeper than 64");
}

TEST(PrimitivePacketTest, NumberReaders) {
  PrimitivePacket p;
  ASSERT_TRUE(DecodeToPrimitivePacket(HexBytes("05 02 FF 7F"), &p));
  // 0xFF7F is 65407, and 65407 - 65536 gives -129.
  EXPECT_EQ(p.ToInt64().value(), -129);
  ASSERT_TRUE(DecodeToPrimitivePacket(HexBytes("03 02 3F F0"), &p));
  // The six missing bytes count as zeros, which makes 3F F0 the double 1.0.
  EXPECT_EQ(p.ToFloat64().value(), 1.0);
  ASSERT_TRUE(DecodeToPrimitivePacket(HexBytes("02 01 01"), &p));
  EXPECT_TRUE(p.ToBool().value());
  // The length covers the value only, 1 byte of the 3-byte packet 02 01 01.
  EXPECT_EQ(p.length(), 1);
}

}  // namespace
}  // namespace norv::mq_coder
