/*
 * Checks the data, meta, payload and back-flow frames byte by byte, in both directions. A data
 * frame (BF) nests a meta part (AF) holding the transaction and source ids and a payload part
 * (AE), whose single leaf uses the data tag as its own tag and the carriage as its value. A
 * back-flow frame (AD) carries that same kind of leaf and may add a meta part with the ids it
 * answers. The tests also cover absent parts, sharing of the input's storage and the range of the
 * data tag.
 */
#include "norv/network/frame/data_frame.h"

#include <gtest/gtest.h>

#include "norv/mq_coder/encoder.h"
#include "norv/network/id.h"
#include "tests/support/hex.h"

namespace norv::network::frame {
namespace {

using testing_support::Hex;
using testing_support::HexBytes;
using testing_support::ToHex;

constexpr char kWorked[] = "BF 12 AF 0A 01 03 74 78 31 02 03 73 72 63 AE 04 10 02 68 69";

// The carriage is only borrowed, so the caller's bytes must outlive the frame. Setting the
// transaction id replaces the generated one, without which the expected bytes would differ on each
// run.
DataFrame Frame(std::string tid, std::string src, std::uint8_t tag, base::ByteView carriage) {
  DataFrame f = NewDataFrame();
  f.SetCarriage(tag, base::SharedBytes::Borrow(carriage));
  f.SetTransactionId(std::move(tid));
  f.SetSourceId(std::move(src));
  return f;
}

TEST(DataFrameTest, Encodings) {
  const std::vector<std::uint8_t> hi = {0x68, 0x69}, ok = {0x6F, 0x6B}, none;
  // One length byte holds at most 63, since its seven bits are signed, so 100 needs two. The
  // carriage length becomes 80 64, the payload's 103 bytes become 80 67, and the whole is 12 bytes
  // of meta plus 106 of payload, 118 or 80 76.
  const std::vector<std::uint8_t> hundred(100, 0xEE);
  MetaFrame empty_meta;
  MetaFrame with_metadata;
  with_metadata.SetTransactionId("tx1");
  with_metadata.SetSourceId("src");
  // Setting empty metadata differs from not setting it: the frame then writes a leaf 03 00.
  with_metadata.SetMetadata(base::SharedBytes());
  BackFlowFrame back(0x10);
  back.SetCarriage(base::SharedBytes::Borrow(ok));
  BackFlowFrame answer = back;
  answer.SetAnswered(with_metadata);  // the ids only
  PayloadFrame payload = NewPayloadFrame(0x10);
  payload.SetCarriage(base::SharedBytes::Borrow(hi));

  const struct {
    std::string name;
    base::SharedBytes bytes;
    std::string hex;
  } cases[] = {
      {"worked example", Frame("tx1", "src", 0x10, hi).Encode().value(), kWorked},
      {"100-byte carriage", Frame("tx1", "src", 0x01, hundred).Encode().value(),
       "BF 80 76 AF 0A 01 03 74 78 31 02 03 73 72 63 AE 80 67 01 80 64 " + ToHex(hundred)},
      {"empty meta", empty_meta.Encode().value(), "AF 04 01 00 02 00"},
      {"present empty metadata", with_metadata.Encode().value(),
       "AF 0C 01 03 74 78 31 02 03 73 72 63 03 00"},
      {"empty data frame", Frame("", "", 0, none).Encode().value(),
       "BF 0A AF 04 01 00 02 00 AE 02 00 00"},
      {"payload", payload.Encode().value(), "AE 04 10 02 68 69"},
      {"back-flow", back.Encode().value(), "AD 04 10 02 6F 6B"},
      {"back-flow with the answered ids", answer.Encode().value(),
       "AD 10 10 02 6F 6B AF 0A 01 03 74 78 31 02 03 73 72 63"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToHex(c.bytes), c.hex);
  }
}

// The frames' one-pass writer must agree with the general packet encoders.
TEST(DataFrameTest, MatchesTheGeneralEncoders) {
  // With 5000 bytes the carriage, the payload and the data frame all need two-byte lengths (5000
  // is A7 08), while the meta part keeps a one-byte length. A writer that works out sizes ahead
  // must get both widths right at each level of nesting.
  const std::vector<std::uint8_t> carriage(5000, 0x33);
  mq_coder::NodePacketEncoder meta(kTagOfMetaFrame);
  mq_coder::PrimitivePacketEncoder tid(kTagOfTransactionId), src(kTagOfSourceId);
  tid.SetStringValue("abcdefghijklmnopqrstu");
  src.SetStringValue("source");
  ASSERT_TRUE(meta.AddPrimitivePacket(tid));
  ASSERT_TRUE(meta.AddPrimitivePacket(src));
  mq_coder::NodePacketEncoder payload(kTagOfPayloadFrame);
  mq_coder::PrimitivePacketEncoder leaf(0x21);
  leaf.SetBytesValue(carriage);
  ASSERT_TRUE(payload.AddPrimitivePacket(leaf));
  mq_coder::NodePacketEncoder data(kTagOfDataFrame);
  data.AddBytes(meta.Encode().value());
  data.AddBytes(payload.Encode().value());

  EXPECT_EQ(ToHex(Frame("abcdefghijklmnopqrstu", "source", 0x21, carriage).Encode().value()),
            ToHex(data.Encode().value()));
}

TEST(DataFrameTest, DecodesAndKeepsCarriageAliveWithoutCopy) {
  auto input = HexBytes(kWorked);
  auto f = DecodeToDataFrame(input);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->transaction_id(), "tx1");
  EXPECT_EQ(f->source_id(), "src");
  EXPECT_FALSE(f->meta_frame()->metadata().has_value());
  EXPECT_EQ(f->tag(), 0x10);
  EXPECT_EQ(f->tag(), 0x10);
  EXPECT_EQ(f->carriage().AsText(), "hi");
  // The carriage is a view into the input's storage, which it keeps alive.
  EXPECT_GE(f->carriage().data(), input.data());
  EXPECT_LT(f->carriage().data(), input.data() + input.size());
  // Drops the test's own handle on the input. The text can still be read only because the carriage
  // shares ownership of the storage.
  input = base::SharedBytes();
  EXPECT_EQ(f->carriage().AsText(), "hi");
  EXPECT_EQ(ToHex(f->Encode().value()), kWorked);
}

TEST(DataFrameTest, PartsMayBeMissing) {
  // Only the meta child: no payload part; accessors read empty values, and
  // the frame encodes again without crashing.
  auto f = DecodeToDataFrame(HexBytes("BF 06 AF 04 01 00 02 00"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload_frame(), nullptr);
  EXPECT_EQ(f->tag(), 0);
  EXPECT_TRUE(f->carriage().empty());
  EXPECT_EQ(ToHex(f->Encode().value()), "BF 06 AF 04 01 00 02 00");

  // An absent part stays absent on encoding, so BF 00 comes back as BF 00. A new frame with empty
  // values differs: it writes both parts in full.
  f = DecodeToDataFrame(HexBytes("BF 00"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->meta_frame(), nullptr);
  EXPECT_EQ(f->transaction_id(), "");
  EXPECT_EQ(ToHex(f->Encode().value()), "BF 00");

  auto p = DecodeToPayloadFrame(HexBytes("AE 00"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->tag(), 0);
  EXPECT_TRUE(p->carriage().empty());

  auto m = DecodeToMetaFrame(HexBytes("AF 0C 01 03 74 78 31 02 03 73 72 63 03 00"));
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->metadata().has_value());  // zero-length metadata reads as absent

  auto b = DecodeToBackFlowFrame(HexBytes("AD 04 10 02 6F 6B"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->tag(), 0x10);
  EXPECT_EQ(b->carriage().AsText(), "ok");
  EXPECT_EQ(b->transaction_id(), "");
  b = DecodeToBackFlowFrame(HexBytes("AD 10 10 02 6F 6B AF 0A 01 03 74 78 31 02 03 73 72 63"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->tag(), 0x10);
  EXPECT_EQ(b->carriage().AsText(), "ok");
  EXPECT_EQ(b->transaction_id(), "tx1");
  EXPECT_EQ(b->source_id(), "src");
  // A decoder of the carriage alone skips the ids.
  auto carrier =
      DecodeToPayloadFrame(HexBytes("AD 10 10 02 6F 6B AF 0A 01 03 74 78 31 02 03 73 72 63"));
  ASSERT_TRUE(carrier);
  EXPECT_EQ(carrier->carriage().AsText(), "ok");

  // The meta part has four content bytes, 01 05 02 00. Its first leaf claims five bytes from
  // position 2, which would end at 7, past those four.
  EXPECT_EQ(DecodeToDataFrame(HexBytes("BF 06 AF 04 01 05 02 00")).error().message(),
            "beyond the boundary, pos=2, endPos=7");
}

TEST(DataFrameTest, SettersAndIds) {
  const std::vector<std::uint8_t> a = {1}, b = {2, 3};
  DataFrame f = NewDataFrame();
  f.SetCarriage(5, base::SharedBytes::Borrow(a));
  // A second call replaces both the tag and the bytes; nothing is appended to the first carriage.
  f.SetCarriage(6, base::SharedBytes::Borrow(b));
  EXPECT_EQ(f.tag(), 6);
  EXPECT_EQ(ToHex(f.carriage()), "02 03");

  // Each new meta frame gets its own id of 21 characters from the id alphabet. The strings are
  // built here because the frames themselves are temporaries that end within this declaration.
  const std::string t1(NewMetaFrame().transaction_id()), t2(NewMetaFrame().transaction_id());
  EXPECT_NE(t1, t2);
  ASSERT_EQ(t1.size(), 21u);
  for (char c : t1) EXPECT_NE(std::string_view(id::kAlphabet).find(c), std::string_view::npos);
  EXPECT_EQ(NewDataFrame().source_id(), "");
}

// The tag shares its byte with the flag bits of the wire format, which leaves six bits, 0 to 63.
// Setters and constructors accept a larger value without complaint, and the error appears only at
// Encode, even when the carriage is empty.
TEST(DataFrameTest, DataTagAbove63FailsAtEncoding) {
  DataFrame data = NewDataFrame();
  data.SetCarriage(64, base::SharedBytes());
  BackFlowFrame back(64);
  PayloadFrame payload(0xFF);
  for (auto encoded : {data.Encode(), back.Encode(), payload.Encode()}) {
    ASSERT_FALSE(encoded);
    EXPECT_EQ(encoded.error().message(), "sid should be in [0..0x3F]");
    EXPECT_EQ(encoded.error().kind(), base::ErrorKind::kInvalidArgument);
  }
  // The largest tag still goes.
  data.SetCarriage(63, base::SharedBytes());
  EXPECT_TRUE(data.Encode());
}

}  // namespace
}  // namespace norv::network::frame
