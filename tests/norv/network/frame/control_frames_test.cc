/*
 * Pins the exact wire bytes of the accepted, rejected, goaway and handshake frames, then decodes
 * such bytes and checks the error text for broken input. A frame opens with 0x80 plus its type
 * code (0x3A gives BA), then a length, then its leaves as tag, length and value. Further tests
 * cover the names of type codes and the limit on how many frame bytes a debug dump shows.
 */
#include "norv/network/frame/control_frames.h"

#include <gtest/gtest.h>

#include "norv/mq_coder/encoder.h"
#include "norv/network/frame/frame.h"
#include "tests/support/hex.h"

namespace norv::network::frame {
namespace {

using testing_support::Hex;
using testing_support::HexBytes;
using testing_support::ToHex;

// The handshake writes its leaves in the fixed order 01, 03, 02, 06, 04, 05, not by number. Empty
// values still get a leaf, so an empty handshake has 13 content bytes (0D): five leaves of two
// bytes and three bytes for the client type.
TEST(ControlFramesTest, Encodings) {
  const std::uint8_t tags[] = {0x10, 0x11};
  const struct {
    std::string name;
    base::SharedBytes bytes;
    std::string hex;
  } cases[] = {
      {"accepted", AcceptedFrame().Encode().value(), "BA 00"},
      {"rejected", RejectedFrame("bad").Encode().value(), "B9 05 02 03 62 61 64"},
      {"goaway", GoawayFrame("bye").Encode().value(), "B0 05 02 03 62 79 65"},
      {"rejected, empty", RejectedFrame().Encode().value(), "B9 02 02 00"},
      {"handshake, empty", HandshakeFrame().Encode().value(),
       "BD 0D 01 00 03 00 02 01 00 06 00 04 00 05 00"},
      {"handshake, worked example",
       NewHandshakeFrame("fn", "id1", 0x5D, base::SharedBytes::Borrow(tags), "", "")
           .Encode()
           .value(),
       "BD 14 01 02 66 6E 03 03 69 64 31 02 01 5D 06 02 10 11 04 00 05 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToHex(c.bytes), c.hex);
  }
}

TEST(ControlFramesTest, DecodeHandshakeRoundTripAndMissingLeaves) {
  const std::uint8_t tags[] = {0x10, 0x11};
  HandshakeFrame sent("fn", "id1", 0x5F, base::SharedBytes::Borrow(tags), "user", "secret");
  auto got = DecodeToHandshakeFrame(sent.Encode().value());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name(), "fn");
  EXPECT_EQ(got->client_id(), "id1");
  EXPECT_EQ(got->client_type(), 0x5F);
  EXPECT_EQ(ToHex(got->observe_data_tags()), "10 11");
  EXPECT_EQ(got->auth_name(), "user");
  EXPECT_EQ(got->auth_payload(), "secret");
  EXPECT_EQ(got->type(), kTagOfHandshakeFrame);

  // No leaf 6, and a client-type leaf that is present but empty.
  got = DecodeToHandshakeFrame(HexBytes("BD 06 01 02 66 6E 02 00"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->name(), "fn");
  EXPECT_TRUE(got->observe_data_tags().empty());
  EXPECT_EQ(got->client_type(), 0);
}

TEST(ControlFramesTest, DecodeMessagesAndErrors) {
  auto rejected = DecodeToRejectedFrame(HexBytes("B9 05 02 03 62 61 64"));
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->message(), "bad");
  // A frame without a message leaf is valid input and reads as an empty message.
  rejected = DecodeToRejectedFrame(HexBytes("B9 00"));
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->message(), "");
  auto goaway = DecodeToGoawayFrame(HexBytes("B0 05 02 03 62 79 65"));
  ASSERT_TRUE(goaway);
  EXPECT_EQ(goaway->message(), "bye");
  EXPECT_TRUE(DecodeToAcceptedFrame(HexBytes("BA 00")));

  // These fail in turn on no bytes at all, on a length byte 80 whose high bit promises a byte that
  // never comes, on 7F, which is -1 as a seven-bit signed number, and on one byte of content, too
  // short for a leaf's tag and length.
  EXPECT_EQ(DecodeToAcceptedFrame(HexBytes("")).error().message(), "empty buf");
  EXPECT_EQ(DecodeToRejectedFrame(HexBytes("B9 80")).error().message(), "buffer insufficient");
  EXPECT_EQ(DecodeToGoawayFrame(HexBytes("B0 7F")).error().message(),
            "found L of V smaller than 0");
  EXPECT_EQ(DecodeToHandshakeFrame(HexBytes("BD 01 05")).error().message(),
            "invalid packet minimal size");
}

// Codes are given without the 0x80 bit of the wire. 0x03 and 0x06 stay unknown although the
// handshake uses them as leaf tags.
TEST(FrameTypeTest, Names) {
  const struct {
    std::uint8_t code;
    const char* name;
  } cases[] = {
      {0x3F, "DataFrame"},     {0x3E, "TokenFrame"},    {0x3D, "HandshakeFrame"},
      {0x3C, "PingFrame"},     {0x3B, "PongFrame"},     {0x3A, "AcceptedFrame"},
      {0x39, "RejectedFrame"}, {0x30, "GoawayFrame"},   {0x2F, "MetaFrame"},
      {0x2E, "PayloadFrame"},  {0x2D, "BackFlowFrame"}, {0x01, "HandshakeName"},
      {0x02, "HandshakeType"}, {0x03, "UnknownFrame"},  {0x06, "UnknownFrame"},
      {0x00, "UnknownFrame"},  {0xFF, "UnknownFrame"},
  };
  for (const auto& c : cases) EXPECT_EQ(Type(c.code).String(), c.name) << int(c.code);
}

// The result holds the smaller of the input size and the limit, and a negative limit counts as 0.
TEST(ShortlyTest, CutsToTheDebugSize) {
  const std::vector<std::uint8_t> twenty(20, 1), sixteen(16, 1);
  EXPECT_EQ(Shortly(twenty, 16).size(), 16u);
  EXPECT_EQ(Shortly(sixteen, 16).size(), 16u);
  EXPECT_EQ(Shortly(twenty, 4).size(), 4u);
  EXPECT_EQ(Shortly(twenty, 0).size(), 0u);
  EXPECT_EQ(Shortly(twenty, -3).size(), 0u);
  EXPECT_EQ(Shortly(twenty).size(),
            static_cast<std::size_t>(std::min<std::int64_t>(20, DebugFrameSize())));

  const struct {
    const char* text;
    std::optional<std::int64_t> want;
  } parses[] = {
      {"4", 4},
      {"+4", 4},
      {"-4", -4},
      {"0", 0},
      {"", {}},
      {"abc", {}},
      {"4x", {}},
      {" 4", {}},
      {"+-4", {}},
      {"--4", {}},
      {"+", {}},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", {}},
  };
  // The whole text must be one optional sign and digits that fit 64 bits. One past INT64_MAX gives
  // no value instead of being clamped.
  for (const auto& p : parses) EXPECT_EQ(ParseDebugFrameSize(p.text), p.want) << p.text;
}

}  // namespace
}  // namespace norv::network::frame
