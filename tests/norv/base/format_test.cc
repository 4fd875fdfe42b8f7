/*
 * Checks the helpers that render bytes as text, test strings for valid UTF-8 and shorten long
 * values, and the ownership of shared byte views. Abridged keeps up to 256 bytes unless given
 * another limit, cuts between characters and appends the full length in bytes.
 */
#include "norv/base/format.h"

#include <gtest/gtest.h>

#include <string>

namespace norv::base {
namespace {

TEST(FormatTest, HexSpacedAndByteList) {
  const std::uint8_t bytes[] = {0x7f, 0x80, 0x00, 0xab};
  EXPECT_EQ(HexSpaced(bytes), "0x7f 0x80 0x00 0xab");
  EXPECT_EQ(HexSpaced({}), "");
  const std::uint8_t small[] = {1, 2, 3};
  EXPECT_EQ(ByteList(small), "[1 2 3]");
  EXPECT_EQ(ByteList({}), "[]");
}

TEST(FormatTest, Utf8Validity) {
  const struct {
    const char* name;
    std::string text;
    bool utf8;
  } cases[] = {
      {"empty", "", true},
      {"ASCII", "file.bin", true},
      {"two, three and four bytes", "\u00e9\u6587\U0001F600", true},
      {"lone continuation byte", "a\x80", false},
      {"truncated sequence", "\xe6\x96", false},
      {"overlong slash", "\xc0\xaf", false},
      {"overlong three bytes", "\xe0\x80\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"0xFF", "\xff", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsUtf8(c.text), c.utf8);
  }
}

TEST(FormatTest, AbridgedCutsLongValuesAtACharacterAndNotesTheLength) {
  EXPECT_EQ(Abridged("short"), "short");
  // Exactly 256 bytes still fits the default limit, so no length note is added.
  EXPECT_EQ(Abridged(std::string(256, 'a')), std::string(256, 'a'));
  EXPECT_EQ(Abridged(std::string(10485760, 'a')), std::string(256, 'a') + "\u2026(10485760 bytes)");
  EXPECT_EQ(Abridged("abcdef", 4), "abcd\u2026(6 bytes)");
  // "\u6587" is three bytes: a cut inside one keeps the whole characters
  // before it.
  const std::string wide = "\u6587\u6587\u6587";
  // Two characters take 6 bytes and a third would end at 9, past the limit of 7, so the cut falls
  // back to 6.
  EXPECT_EQ(Abridged(wide, 7), "\u6587\u6587\u2026(9 bytes)");
  EXPECT_EQ(Abridged(wide, 2), "\u2026(9 bytes)");
  // Bytes that start no character count one by one.
  EXPECT_EQ(Abridged("\xff\xff\xff", 2), "\xff\xff\u2026(3 bytes)");
  // "a" and one wide character fill 4 of the 5 bytes; the next would end at 7 and is left out
  // whole.
  EXPECT_TRUE(IsUtf8(Abridged("a" + wide + wide, 5)));
}

TEST(SharedBytesTest, OwningViewsOutliveTheirSource) {
  SharedBytes sub;
  {
    std::vector<std::uint8_t> v = {1, 2, 3, 4};
    SharedBytes all = SharedBytes::Adopt(std::move(v));
    // Offset 1 and length 2 select the bytes 2 and 3. The view has to keep the storage alive once
    // `all` and `v` are gone.
    sub = all.Sub(1, 2);
  }
  ASSERT_EQ(sub.size(), 2u);
  EXPECT_EQ(sub[0], 2);
  EXPECT_EQ(sub[1], 3);
  EXPECT_EQ(SharedBytes::Copy(std::string_view("hi")).AsText(), "hi");
}

}  // namespace
}  // namespace norv::base
