// The instruction decoder on hostile text: deep nesting and bytes that are
// not UTF-8.
#include "filedock/mq/instruction.h"

#include <gtest/gtest.h>

#include <string>

namespace filedock::mq {
namespace {

// A DatasetRequest with a sibling value of `levels` nested arrays (or
// objects) before its payload; `levels` counts the instruction's own object.
std::string Nested(int levels, bool objects) {
  std::string open, close;
  for (int i = 1; i < levels; ++i) {
    open += objects ? "{\"k\":" : "[";
    close += objects ? "}" : "]";
  }
  // The innermost value closes the nesting; a scalar adds no level.
  return R"({"command":10,"x":)" + open + "0" + close + R"(,"payload":{}})";
}

norv::base::Result<InstructionReq> Decode(const std::string& text) {
  return DecodeInstruction(norv::base::AsBytes(text));
}

TEST(InstructionTest, NestingBeyondTheLimitIsRefusedAsMalformed) {
  const struct {
    const char* name;
    std::string text;
    bool decodes;
  } cases[] = {
      {"arrays at the limit", Nested(kMaxInstructionDepth, false), true},
      {"objects at the limit", Nested(kMaxInstructionDepth, true), true},
      {"arrays one level deeper", Nested(kMaxInstructionDepth + 1, false), false},
      {"objects one level deeper", Nested(kMaxInstructionDepth + 1, true), false},
      {"arrays 100000 levels deep", Nested(100000, false), false},
      {"objects 100000 levels deep", Nested(100000, true), false},
      {"deep inside the payload",
       R"({"command":10,"payload":{"x":)" + std::string(100000, '[') + std::string(100000, ']') +
           "}}",
       false},
      {"deep and never closed", std::string(4096, '['), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = Decode(c.text);
    if (c.decodes) {
      ASSERT_TRUE(req) << req.error().message();
      EXPECT_EQ(req->Command, kDatasetRequest);
      EXPECT_TRUE(req->Payload.is_object());
    } else {
      ASSERT_FALSE(req);
      EXPECT_TRUE(IsMalformedInstruction(req.error()));
      EXPECT_EQ(req.error().message(), "instruction nests deeper than 256 levels");
    }
  }
}

TEST(InstructionTest, TextThatIsNotUtf8IsRefusedAsMalformed) {
  const struct {
    const char* name;
    std::string text;
    bool malformed;  // refused for its form, or else text that is no instruction
    const char* error;
  } cases[] = {
      {"0xFF in a file name",
       "{\"command\":10,\"payload\":{\"datasetId\":1,\"fileName\":\"a\xff\",\"fileSize\":1,"
       "\"fileMd5\":\"m\"}}",
       true, "instruction is not valid UTF-8"},
      {"overlong slash in a key", "{\"command\":10,\"\xc0\xaf\":1}", true,
       "instruction is not valid UTF-8"},
      {"surrogate in a value", "{\"command\":10,\"payload\":\"\xed\xa0\x80\"}", true,
       "instruction is not valid UTF-8"},
      {"cut sequence at the end", "{\"command\":10}\xe6\x96", true,
       "instruction is not valid UTF-8"},
      // The parser stops at a NUL byte as at the end of the text.
      {"0xFF after a NUL byte", std::string("{\"command\":10}\0\xff", 16), true,
       "instruction is not valid UTF-8"},
      {"UTF-8 but not JSON", "{command: 10, \xe6\x96\x87}", false, "instruction is not valid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = Decode(c.text);
    ASSERT_FALSE(req);
    EXPECT_EQ(IsMalformedInstruction(req.error()), c.malformed);
    EXPECT_EQ(req.error().message(), c.error);
  }
  // Well-formed characters of every length decode.
  auto req = Decode(
      "{\"command\":10,\"payload\":{\"fileName\":\"\xc3\xa9\xe6\x96\x87\xf0\x9f\x98\x80\"}}");
  ASSERT_TRUE(req) << req.error().message();
  EXPECT_EQ(req->Payload["fileName"], "\xc3\xa9\xe6\x96\x87\xf0\x9f\x98\x80");
}

}  // namespace
}  // namespace filedock::mq
