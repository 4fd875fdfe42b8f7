/*
 * Checks how byte sequences are printed, empty ones included, and that shared byte views keep
 * their data alive.
 */
#include "base/format.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(FormatTest, HexSpacedAndByteList) {
  const std::uint8_t bytes[] = {0x7f, 0x80, 0x00, 0xab};
  EXPECT_EQ(HexSpaced(bytes), "0x7f 0x80 0x00 0xab");
  EXPECT_EQ(HexSpaced({}), "");
  const std::uint8_t small[] = {1, 2, 3};
  EXPECT_EQ(ByteList(small), "[1 2 3]");
  EXPECT_EQ(ByteList({}), "[]");
}

TEST(SharedBytesTest, OwningViewsOutliveTheirSource) {
  SharedBytes sub;
  {
    std::vector<std::uint8_t> v = {1, 2, 3, 4};
    SharedBytes all = SharedBytes::Adopt(std::move(v));
    // Offset 1, length 2: bytes 2 and 3, read below after `v` and `all` are gone.
    sub = all.Sub(1, 2);
  }
  ASSERT_EQ(sub.size(), 2u);
  EXPECT_EQ(sub[0], 2);
  EXPECT_EQ(sub[1], 3);
  EXPECT_EQ(SharedBytes::Copy(std::string_view("hi")).AsText(), "hi");
}

}  // namespace
}  // namespace base
