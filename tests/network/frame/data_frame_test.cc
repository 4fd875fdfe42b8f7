/*
 * Checks the wire form of the data, meta, payload and back-flow frames in both directions.
 * Encoding is compared with literal hex and with the general packet encoders, so a mistake shared
 * by the frame writer and reader cannot hide. Decoding tests cover absent children, a length that
 * overruns its parent, and a carriage that shares the input's storage.
 */
#include "network/frame/data_frame.h"

#include <gtest/gtest.h>

#include "mq_coder/encoder.h"
#include "network/id/id.h"
#include "tests/support/hex.h"

namespace network::frame {
namespace {

using testing_support::Hex;
using testing_support::HexBytes;
using testing_support::ToHex;

// BF opens the data frame with 0x12 = 18 content bytes: the meta child AF takes 2 + 10 and the
// payload child AE takes 2 + 4. Inside them, 01 carries "tx1", 02 carries "src", and tag 10
// carries "hi".
constexpr char kWorked[] = "BF 12 AF 0A 01 03 74 78 31 02 03 73 72 63 AE 04 10 02 68 69";

// Sets both ids explicitly, so the encoded bytes depend on the arguments alone.
DataFrame Frame(std::string tid, std::string src, std::uint8_t tag, base::ByteView carriage) {
  DataFrame f = NewDataFrame();
  f.SetCarriage(tag, base::SharedBytes::Borrow(carriage));
  f.SetTransactionId(std::move(tid));
  f.SetSourceId(std::move(src));
  return f;
}

TEST(DataFrameTest, Encodings) {
  const std::vector<std::uint8_t> hi = {0x68, 0x69}, ok = {0x6F, 0x6B}, none;
  // Makes every enclosing length outgrow one byte. The leaf is 3 + 100 = 103 (80 67), the payload
  // child is 3 + 103 = 106, and with the 12-byte meta child the total is 118 (80 76).
  const std::vector<std::uint8_t> hundred(100, 0xEE);
  // A default-constructed meta frame has empty ids, unlike one from NewMetaFrame, and still writes
  // both as zero-length fields.
  MetaFrame empty_meta;
  MetaFrame with_metadata;
  with_metadata.SetTransactionId("tx1");
  with_metadata.SetSourceId("src");
  // Setting metadata to empty bytes still counts as setting it, so 03 00 is written; the empty
  // meta row has no such field.
  with_metadata.SetMetadata(base::SharedBytes());
  BackFlowFrame back(0x10);
  back.SetCarriage(base::SharedBytes::Borrow(ok));
  PayloadFrame payload = NewPayloadFrame(0x10);
  payload.SetCarriage(base::SharedBytes::Borrow(hi));

  const struct {
    std::string name;
    base::SharedBytes bytes;
    std::string hex;
  } cases[] = {
      {"worked example", Frame("tx1", "src", 0x10, hi).Encode(), kWorked},
      {"100-byte carriage", Frame("tx1", "src", 0x01, hundred).Encode(),
       "BF 80 76 AF 0A 01 03 74 78 31 02 03 73 72 63 AE 80 67 01 80 64 " + ToHex(hundred)},
      {"empty meta", empty_meta.Encode(), "AF 04 01 00 02 00"},
      {"present empty metadata", with_metadata.Encode(),
       "AF 0C 01 03 74 78 31 02 03 73 72 63 03 00"},
      {"empty data frame", Frame("", "", 0, none).Encode(),
       "BF 0A AF 04 01 00 02 00 AE 02 00 00"},
      {"payload", payload.Encode(), "AE 04 10 02 68 69"},
      {"back-flow", back.Encode(), "AD 04 10 02 6F 6B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToHex(c.bytes), c.hex);
  }
}

// The frames' one-pass writer must agree with the general packet encoders.
TEST(DataFrameTest, MatchesTheGeneralEncoders) {
  // Large enough that the leaf, payload and data frame lengths all need more than one byte, where
  // a writer that computes sizes in advance could go wrong.
  const std::vector<std::uint8_t> carriage(5000, 0x33);
  mq_coder::NodePacketEncoder meta(TagOfMetaFrame);
  mq_coder::PrimitivePacketEncoder tid(TagOfTransactionId), src(TagOfSourceId);
  tid.SetStringValue("abcdefghijklmnopqrstu");
  src.SetStringValue("source");
  meta.AddPrimitivePacket(tid);
  meta.AddPrimitivePacket(src);
  mq_coder::NodePacketEncoder payload(TagOfPayloadFrame);
  mq_coder::PrimitivePacketEncoder leaf(0x21);
  leaf.SetBytesValue(carriage);
  payload.AddPrimitivePacket(leaf);
  mq_coder::NodePacketEncoder data(TagOfDataFrame);
  // Children are appended in wire order, meta before payload; swapping them would change the
  // bytes.
  data.AddBytes(meta.Encode());
  data.AddBytes(payload.Encode());

  EXPECT_EQ(Frame("abcdefghijklmnopqrstu", "source", 0x21, carriage).Encode().ToVector(),
            data.Encode());
}

TEST(DataFrameTest, DecodesAndKeepsCarriageAliveWithoutCopy) {
  auto input = HexBytes(kWorked);
  auto f = DecodeToDataFrame(input);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->TransactionId(), "tx1");
  EXPECT_EQ(f->SourceId(), "src");
  EXPECT_FALSE(f->GetMetaFrame()->Metadata().has_value());
  EXPECT_EQ(f->GetDataTag(), 0x10);
  EXPECT_EQ(f->Tag(), 0x10);
  EXPECT_EQ(f->GetCarriage().AsText(), "hi");
  // The carriage is a view into the input's storage, which it keeps alive.
  EXPECT_GE(f->GetCarriage().data(), input.data());
  EXPECT_LT(f->GetCarriage().data(), input.data() + input.size());
  // Drops the test's own handle, so the next read succeeds only if the frame holds a share of the
  // storage.
  input = base::SharedBytes();
  EXPECT_EQ(f->GetCarriage().AsText(), "hi");
  EXPECT_EQ(ToHex(f->Encode()), kWorked);
}

TEST(DataFrameTest, PartsMayBeMissing) {
  // Only the meta child: no payload part; accessors read empty values, and
  // the frame encodes again without crashing.
  auto f = DecodeToDataFrame(HexBytes("BF 06 AF 04 01 00 02 00"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->GetPayloadFrame(), nullptr);
  EXPECT_EQ(f->GetDataTag(), 0);
  EXPECT_TRUE(f->GetCarriage().empty());
  // A missing payload stays missing when encoded again; it is not turned into an empty AE child.
  EXPECT_EQ(ToHex(f->Encode()), "BF 06 AF 04 01 00 02 00");

  f = DecodeToDataFrame(HexBytes("BF 00"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->GetMetaFrame(), nullptr);
  EXPECT_EQ(f->TransactionId(), "");
  EXPECT_EQ(ToHex(f->Encode()), "BF 00");

  auto p = DecodeToPayloadFrame(HexBytes("AE 00"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Tag, 0);
  EXPECT_TRUE(p->Carriage.empty());

  // The same bytes come from the encoder row with present but empty metadata, so that distinction
  // does not survive a round trip.
  auto m = DecodeToMetaFrame(HexBytes("AF 0C 01 03 74 78 31 02 03 73 72 63 03 00"));
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->Metadata().has_value());  // zero-length metadata reads as absent

  auto b = DecodeToBackFlowFrame(HexBytes("AD 04 10 02 6F 6B"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->GetDataTag(), 0x10);
  EXPECT_EQ(b->GetCarriage().AsText(), "ok");

  // The transaction id claims 5 bytes, but the meta content has only 4 in all. Its value starts at
  // offset 2 of that content and would end at 2 + 5 = 7, which are the two positions reported.
  EXPECT_EQ(DecodeToDataFrame(HexBytes("BF 06 AF 04 01 05 02 00")).error().message(),
            "beyond the boundary, pos=2, endPos=7");
}

TEST(DataFrameTest, SettersAndIds) {
  const std::vector<std::uint8_t> a = {1}, b = {2, 3};
  DataFrame f = NewDataFrame();
  f.SetCarriage(5, base::SharedBytes::Borrow(a));
  // The second call replaces both tag and carriage; nothing of the first remains.
  f.SetCarriage(6, base::SharedBytes::Borrow(b));
  EXPECT_EQ(f.GetDataTag(), 6);
  EXPECT_EQ(ToHex(f.GetCarriage()), "02 03");

  // The ids are copied into strings because the temporary frames are gone after this statement.
  const std::string t1(NewMetaFrame().TransactionId()), t2(NewMetaFrame().TransactionId());
  EXPECT_NE(t1, t2);
  ASSERT_EQ(t1.size(), 21u);
  for (char c : t1) EXPECT_NE(std::string_view(id::kAlphabet).find(c), std::string_view::npos);
  EXPECT_EQ(NewDataFrame().SourceId(), "");
}

TEST(DataFrameTest, DataTagAbove63FailsAtEncoding) {
  DataFrame f = NewDataFrame();
  // An out-of-range tag is accepted here and reported only by Encode, as with the packet encoders.
  f.SetCarriage(64, base::SharedBytes());
  EXPECT_THROW(f.Encode(), mq_coder::EncodeError);
  BackFlowFrame back(64);
  try {
    back.Encode();
    FAIL();
  } catch (const mq_coder::EncodeError& e) {
    EXPECT_STREQ(e.what(), "sid should be in [0..0x3F]");
  }
}

}  // namespace
}  // namespace network::frame
