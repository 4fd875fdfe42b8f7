/*
 * Checks how frames are cut out of a byte stream and turned into typed objects. The first byte
 * selects the decoder, the length that follows says how much to read, and the caller gets either a
 * frame or an error. The tests cover frames in sequence, reads that return few bytes at a time,
 * unknown types, the end of the stream and a stream that was never given.
 */
#include "norv/network/frame_stream.h"

#include <gtest/gtest.h>

#include "norv/network/frame/control_frames.h"
#include "norv/network/frame/data_frame.h"
#include "tests/support/hex.h"

namespace norv::network {
namespace {

using testing_support::Hex;

TEST(FrameStreamTest, DecodesEachKindByFirstByte) {
  const struct {
    const char* hex;
    frame::Type type;
  } cases[] = {
      {"BA 00", frame::kTagOfAcceptedFrame},
      {"B9 05 02 03 62 61 64", frame::kTagOfRejectedFrame},
      {"B0 05 02 03 62 79 65", frame::kTagOfGoawayFrame},
      {"AD 04 10 02 6F 6B", frame::kTagOfBackFlowFrame},
      {"BD 0D 01 00 03 00 02 01 00 06 00 04 00 05 00", frame::kTagOfHandshakeFrame},
      {"BF 12 AF 0A 01 03 74 78 31 02 03 73 72 63 AE 04 10 02 68 69", frame::kTagOfDataFrame},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    const auto bytes = Hex(c.hex);
    base::MemoryReader reader(bytes);
    auto f = ParseFrame(reader);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ((*f)->type(), c.type);
    // Encoding the result again must give the same bytes, which shows that the reader handed the
    // whole packet to the decoder.
    EXPECT_EQ((*f)->Encode().value().ToVector(), bytes);
  }
  const auto bytes = Hex("B9 05 02 03 62 61 64");
  base::MemoryReader reader(bytes);
  FrameStream stream(&reader);
  auto f = stream.ReadFrame();
  ASSERT_TRUE(f);
  // The cast is unchecked and relies on first byte B9 producing a RejectedFrame, as the table
  // above verifies.
  EXPECT_EQ(static_cast<frame::RejectedFrame&>(**f).message(), "bad");
}

// BB is the pong code and AF the meta code, yet neither is accepted as a frame at the top of a
// stream; 3F is the data code without its 0x80 bit. The following BA 00 must still decode, so the
// refused packet has to be read to its end first.
TEST(FrameStreamTest, UnknownFirstBytesConsumeThePacket) {
  const struct {
    const char* hex;
    const char* error;
  } cases[] = {
      {"BB 00", "unknown frame type, buf[0]=0xbb"},
      {"3F 00", "unknown frame type, buf[0]=0x3f"},
      {"03 00", "unknown frame type, buf[0]=0x3"},
      {"AF 00", "unknown frame type, buf[0]=0xaf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    auto bytes = Hex(c.hex);
    const auto next = Hex("BA 00");
    bytes.insert(bytes.end(), next.begin(), next.end());
    base::MemoryReader reader(bytes);
    FrameStream stream(&reader);
    auto f = stream.ReadFrame();
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), c.error);
    auto accepted = stream.ReadFrame();
    ASSERT_TRUE(accepted);
    EXPECT_EQ((*accepted)->type(), frame::kTagOfAcceptedFrame);
  }
}

TEST(FrameStreamTest, BackToBackFramesSurviveAnySplit) {
  std::vector<std::uint8_t> bytes = Hex("BA 00");
  frame::DataFrame data = frame::NewDataFrame();
  // A carriage of 70000 bytes takes a three-byte length (84 A2 70). With one byte per read, even
  // that length arrives in pieces.
  const std::vector<std::uint8_t> carriage(70000, 0x77);
  data.SetCarriage(0x12, base::SharedBytes::Borrow(carriage));
  const auto encoded = data.Encode().value();
  bytes.insert(bytes.end(), encoded.begin(), encoded.end());
  for (std::size_t chunk : {1u, 3u, 1500u, 0u}) {
    SCOPED_TRACE(chunk);
    base::MemoryReader reader(bytes, chunk);
    FrameStream stream(&reader);
    auto first = stream.ReadFrame();
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)->type(), frame::kTagOfAcceptedFrame);
    auto second = stream.ReadFrame();
    ASSERT_TRUE(second) << second.error().message();
    auto& got = static_cast<frame::DataFrame&>(**second);
    EXPECT_EQ(got.transaction_id(), data.transaction_id());
    EXPECT_EQ(got.tag(), 0x12);
    EXPECT_EQ(got.carriage().ToVector(), carriage);
    // Running out between two frames is reported as end of stream, a kind of its own.
    EXPECT_EQ(stream.ReadFrame().error().kind(), base::ErrorKind::kEndOfStream);
  }
}

TEST(FrameStreamTest, NoStreamFailsAtOnce) {
  FrameStream stream(nullptr);
  // The second pass shows that the failure repeats and leaves the stream object usable.
  for (int i = 0; i < 2; ++i) {
    auto f = stream.ReadFrame();
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), "network.ReadStream: stream can not be nil");
  }
  // The outer length of 3 is satisfied, so the packet is read whole. The error comes from the
  // inner part, whose length 7F means -1, and passes through ParseFrame unchanged.
  auto decoder_error = Hex("BF 03 AF 7F 00");
  base::MemoryReader reader(decoder_error);
  EXPECT_EQ(ParseFrame(reader).error().message(), "found L of V smaller than 0");
}

}  // namespace
}  // namespace norv::network
