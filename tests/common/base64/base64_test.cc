/*
 * Runs known pairs through Base64 in both directions, then malformed text through the decoder.
 */
#include "common/base64/base64.h"

#include <string>

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(Base64Test, EncodesAndDecodesStandardPaddedText) {
  struct Case {
    std::string plain, encoded;
  } cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
               {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\xfe\0", 3), "//4A"}};
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain), c.encoded);
    EXPECT_EQ(Base64Decode(c.encoded), c.plain);
  }
  // In turn: padding too short, too long, a character outside the alphabet, padding in front, and
  // text after padding.
  for (const char* bad : {"Zg=", "Z===", "Zm9v!A==", "=Zm9", "Zg==Zg=="}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
}

}  // namespace
}  // namespace common
