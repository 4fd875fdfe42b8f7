/*
 * Checks that errors compare by identity, keep kind and code inside a Status, and that a memory
 * reader signals its end separately from its data.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/io.h"

namespace base {
namespace {

TEST(ErrorTest, ComparesByIdentityNotText) {
  Error a = Error::New("boom");
  Error copy = a;
  Error b = Error::New("boom");
  EXPECT_EQ(a, copy);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.message(), b.message());
  EXPECT_EQ(ErrEndOfStream(), ErrEndOfStream());
  EXPECT_TRUE(ErrEndOfStream().Is(ErrorKind::kEndOfStream));
}

TEST(ErrorTest, CarriesKindAndCode) {
  Error e = Error::New("closed", ErrorKind::kApplicationClose, 0xCC);
  EXPECT_TRUE(e.Is(ErrorKind::kApplicationClose));
  EXPECT_EQ(e.code(), 0xCCu);
  Status s = Fail(e);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), e);
}

TEST(MemoryReaderTest, SplitsReadsAndEndsWithEndOfStream) {
  const std::uint8_t data[] = {1, 2, 3, 4, 5};
  // Reads give at most 2 bytes, so the five arrive as 2, 2 and 1; the end is reported by the next
  // read.
  MemoryReader reader(data, 2);
  std::uint8_t buf[8];
  ReadResult r = reader.Read(buf);
  EXPECT_EQ(r.count, 2u);
  EXPECT_FALSE(r.error);
  // An empty buffer consumes nothing: the following reads still get 3 and 4, then 5.
  EXPECT_EQ(reader.Read(std::span<std::uint8_t>()).count, 0u);
  reader.Read(buf);
  r = reader.Read(buf);
  EXPECT_EQ(r.count, 1u);
  EXPECT_EQ(buf[0], 5);
  r = reader.Read(buf);
  EXPECT_EQ(r.count, 0u);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(*r.error, ErrEndOfStream());
}

}  // namespace
}  // namespace base
