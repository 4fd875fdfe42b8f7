#include "norv/base/error.h"

#include <gtest/gtest.h>

#include "norv/base/io.h"

namespace norv::base {
namespace {

TEST(ErrorTest, ToldApartByKindAndCode) {
  Error a = Error::New("boom");
  Error copy = a;
  EXPECT_EQ(copy.message(), "boom");
  EXPECT_EQ(copy.kind(), ErrorKind::kOther);
  // The same text under another kind or code is another error.
  Error eof = Error::New("boom", ErrorKind::kEndOfStream);
  EXPECT_NE(eof.kind(), a.kind());
  EXPECT_NE(Error::New("boom", ErrorKind::kOther, 1).code(), a.code());
  // Every end-of-stream error is one by its kind, however it was made.
  EXPECT_TRUE(EndOfStreamError().Is(ErrorKind::kEndOfStream));
  EXPECT_EQ(EndOfStreamError().message(), "EOF");
}

TEST(ErrorTest, CarriesKindAndCode) {
  Error e = Error::New("closed", ErrorKind::kApplicationClose, 0xCC);
  EXPECT_TRUE(e.Is(ErrorKind::kApplicationClose));
  EXPECT_EQ(e.code(), 0xCCu);
  Status s = Fail(e);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "closed");
  EXPECT_EQ(s.error().kind(), ErrorKind::kApplicationClose);
  EXPECT_EQ(s.error().code(), 0xCCu);
}

TEST(ResultTest, ConvertsToAndFromExpected) {
  std::expected<int, Error> plain = 7;
  Result<int> r = plain;
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value(), 7);
  Result<int> failed = Fail("no", ErrorKind::kInvalidArgument);
  std::expected<int, Error> back = failed;
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().kind(), ErrorKind::kInvalidArgument);
  Status ok = std::expected<void, Error>();
  EXPECT_TRUE(ok);
}

TEST(MemoryReaderTest, SplitsReadsAndEndsWithEndOfStream) {
  const std::uint8_t data[] = {1, 2, 3, 4, 5};
  MemoryReader reader(data, 2);
  std::uint8_t buf[8];
  ReadResult r = reader.Read(buf);
  EXPECT_EQ(r.count, 2u);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(reader.Read(std::span<std::uint8_t>()).count, 0u);
  reader.Read(buf);
  r = reader.Read(buf);
  EXPECT_EQ(r.count, 1u);
  EXPECT_EQ(buf[0], 5);
  r = reader.Read(buf);
  EXPECT_EQ(r.count, 0u);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->kind(), ErrorKind::kEndOfStream);
}

}  // namespace
}  // namespace norv::base
