/*
 * Checks ReadPacket, which takes one tagged, length-prefixed packet at a time off a byte stream,
 * against readers whose deliveries are scripted. ScriptedReader hands out its bytes and then a
 * chosen error, and records how far it was read and how large a buffer it was offered;
 * PeakHeapReader adds a heap measurement to each read. With these the tests compare packets and
 * errors, show that bytes behind a packet stay in the stream, and bound the memory spent on a
 * declared length.
 */
#include "norv/mq_coder/stream_reader.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstring>

#include "norv/base/io.h"
#include "tests/support/hex.h"

namespace norv::mq_coder {
namespace {

using testing_support::Hex;
using testing_support::ToHex;

// Delivers its bytes, then a chosen error (end of stream by default),
// optionally together with the last bytes.
class ScriptedReader : public base::ByteReader {
 public:
  ScriptedReader(std::vector<std::uint8_t> data, base::Error end = base::EndOfStreamError(),
                 bool error_with_last_bytes = false)
      : data_(std::move(data)), end_(end), with_last_(error_with_last_bytes) {}
  // Fills as much of the buffer as the script still holds. Once the bytes are gone, each further
  // read returns 0 bytes and the same error.
  base::ReadResult Read(std::span<std::uint8_t> buf) override {
    // An empty buffer gives neither bytes nor an error, so it does not use up the script or
    // trigger its end.
    if (buf.empty()) return {};
    // Records the size asked for, not the size delivered: a 2 GiB buffer would show here even if
    // 10 bytes came back.
    max_request = std::max(max_request, buf.size());
    const std::size_t n = std::min(buf.size(), data_.size() - pos_);
    // memcpy needs valid pointers even for a length of 0, and the data of an empty vector may be
    // null.
    if (n != 0) std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    // With with_last_ set, the final bytes and the error come in one result, so the caller has to
    // use n before it acts on the error.
    if (n == 0 || (with_last_ && pos_ == data_.size())) return {n, end_};
    return {n, std::nullopt};
  }
  std::size_t pos() const { return pos_; }
  std::size_t max_request = 0;

 private:
  std::vector<std::uint8_t> data_;
  std::size_t pos_ = 0;
  base::Error end_;
  bool with_last_;
};

// The length after the tag comes in groups of 7 bits, highest first, signed by the top bit of the
// first group. So 7F is -1, 64 needs the two bytes 80 40, and F8 80 80 80 00 is -8 * 2^28 =
// -2147483648.
TEST(ReadPacketTest, Table) {
  const std::string value64 = ToHex(std::vector<std::uint8_t>(64, 0x11));
  const struct {
    std::string in;
    bool with_last;
    std::string out;    // on success
    std::string error;  // on failure ("EOF": the stream's own error)
  } cases[] = {
      {"BA 00 01 02", false, "BA 00", ""},
      {"01 80 40 " + value64, false, "01 80 40 " + value64, ""},
      {"", false, "", "EOF"},
      {"BF", false, "", "EOF"},
      {"BF 80", false, "", "EOF"},
      {"01 7F", false, "", "coder.ReadPacket() get lenBuf=(0x7f), decode len=(-1)"},
      {"01 F8 80 80 80 00", false, "",
       "coder.ReadPacket() get lenBuf=(0xf8 0x80 0x80 0x80 0x00), decode len=(-2147483648)"},
      {"01 80 80 80 80 80 01", false, "",
       "coder.ReadPacket() get lenBuf=(0x80 0x80 0x80 0x80 0x80), length field too long"},
      {"01 05 61 62", false, "", "coder.ReadPacket: malformed"},
      {"01 02 61 62", true, "01 02 61 62", ""},
      {"01 00", false, "01 00", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 30));
    ScriptedReader reader(Hex(c.in), base::EndOfStreamError(), c.with_last);
    auto r = ReadPacket(reader);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      if (c.error == "EOF") {
        EXPECT_EQ(r.error().kind(), base::ErrorKind::kEndOfStream);
      } else if (c.error == "coder.ReadPacket: malformed") {
        EXPECT_EQ(r.error().kind(), base::ErrorKind::kMalformed);
      } else {
        EXPECT_EQ(r.error().kind(), base::ErrorKind::kOther);
      }
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(ToHex(*r), c.out);
    EXPECT_EQ(reader.pos(), Hex(c.out).size());  // nothing read past the packet
  }
}

constexpr base::ErrorDomain kSourceErrors{"source"};

TEST(ReadPacketTest, OtherReadErrorsAreWrappedOnlyInsideTheValue) {
  // A kind and a code of its own, so that passing it up unchanged shows.
  const base::Error reset =
      base::Error::New("connection reset", base::ErrorKind::kClosed, kSourceErrors, 0xC1);
  // The header declares 5 value bytes and one arrives before the reset, so the error gets the
  // value prefix.
  ScriptedReader in_value(Hex("01 05 61"), reset);
  auto r = ReadPacket(in_value);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "coder parse valBuf error: connection reset");

  // Here the stream breaks after the tag, before any length byte; message, kind and code must come
  // through unchanged.
  ScriptedReader in_header(Hex("01"), reset);
  r = ReadPacket(in_header);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), reset.message());
  EXPECT_EQ(r.error().kind(), reset.kind());
  EXPECT_EQ(r.error().CodeIn(kSourceErrors), 0xC1u);
}

TEST(ReadPacketTest, SplitDeliveryYieldsWholePacketsInOrder) {
  std::vector<std::uint8_t> big(300000, 0x5A);
  // 92 A7 60 holds the groups 18, 39 and 96: 18 * 16384 + 39 * 128 + 96 = 300000.
  std::vector<std::uint8_t> stream = Hex("01 92 A7 60");  // length 300000
  stream.insert(stream.end(), big.begin(), big.end());
  const auto tail = Hex("BA 00");
  stream.insert(stream.end(), tail.begin(), tail.end());
  for (std::size_t chunk : {1u, 7u, 4096u, 0u}) {
    SCOPED_TRACE(chunk);
    base::MemoryReader reader(stream, chunk);
    auto first = ReadPacket(reader);
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_EQ(first->size(), 4 + big.size());
    EXPECT_TRUE(std::equal(big.begin(), big.end(), first->begin() + 4));
    auto second = ReadPacket(reader);
    ASSERT_TRUE(second);
    EXPECT_EQ(ToHex(*second), "BA 00");
    // The stream now ends between two packets, which is a plain end of stream and not a malformed
    // packet.
    EXPECT_EQ(ReadPacket(reader).error().kind(), base::ErrorKind::kEndOfStream);
  }
}

// Measures the heap in use (including mmapped blocks) at each read.
class PeakHeapReader : public ScriptedReader {
 public:
  using ScriptedReader::ScriptedReader;
  base::ReadResult Read(std::span<std::uint8_t> buf) override {
    // uordblks counts the bytes allocated from the arenas and hblkhd those in mmapped blocks,
    // where large buffers go; either alone could miss the value buffer.
    const struct mallinfo2 mi = mallinfo2();
    peak = std::max(peak, mi.uordblks + mi.hblkhd);
    return ScriptedReader::Read(buf);
  }
  std::size_t peak = 0;
};

TEST(ReadPacketTest, DeclaredLengthIsNotAllocatedUpFront) {
  // A value declared as 2 GiB - 1 that delivers 10 bytes and ends.
  std::vector<std::uint8_t> in = Hex("01 87 FF FF FF 7F");
  in.resize(in.size() + 10, 0x42);
  // The baseline is taken before the reader exists, so the reader's own copy of the input counts
  // towards the growth allowed below.
  const struct mallinfo2 before = mallinfo2();
  PeakHeapReader reader(in);
  auto r = ReadPacket(reader);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), base::ErrorKind::kMalformed);
  // No single read may ask for more than 1 MiB plus 4096 bytes, however much the header declares.
  EXPECT_LE(reader.max_request, (1u << 20) + 4096);
  EXPECT_LT(reader.peak - (before.uordblks + before.hblkhd), 2u << 20);
}

// The limit applies to the whole packet, header included: 84 80 80 80 00 is 4 * 2^28 = 1073741824,
// and the 6 header bytes make it 1073741830.
TEST(ReadPacketTest, PacketAboveTheLimitIsRefusedBeforeItsValue) {
  const struct {
    const char* name;
    std::string in;
    std::size_t limit;
    std::size_t header;  // tag and length field
    std::string error;   // empty: the whole input is the packet
  } cases[] = {
      {"1 GiB declared, a few bytes behind", "01 84 80 80 80 00 61 62 63", 64u << 20, 6,
       "coder.ReadPacket: packet of 1073741830 bytes exceeds the limit of 67108864 bytes"},
      {"one byte above", "01 03 61 62 63", 4, 2,
       "coder.ReadPacket: packet of 5 bytes exceeds the limit of 4 bytes"},
      {"exactly the limit", "01 03 61 62 63", 5, 2, ""},
      {"empty value above a tiny limit", "BA 00", 1, 2,
       "coder.ReadPacket: packet of 2 bytes exceeds the limit of 1 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const struct mallinfo2 before = mallinfo2();
    PeakHeapReader reader(Hex(c.in));
    auto r = ReadPacket(reader, c.limit);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(ToHex(*r), c.in);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    // Refused once the length field was read: no value byte was asked for,
    // so nothing waits for the value, and nothing was allocated for it.
    EXPECT_EQ(reader.pos(), c.header);
    EXPECT_LT(reader.peak - (before.uordblks + before.hblkhd), 64u << 10);
  }
}

}  // namespace
}  // namespace norv::mq_coder
