/*
 * Checks how a log entry becomes text, from the time stamp, escaping and single members up to
 * complete lines. There are two output forms: a JSON line for the file, and a tab-separated
 * console line that shows its fields as a spaced JSON object. Context members are encoded in
 * advance with AppendMember and handed over as text, and the entry's own fields follow them. The
 * time is fixed, and its local form is computed at run time, so the expectations hold in any time
 * zone.
 */
#include "filedock/logging/internal/encoder.h"  // internal: the test drives the logging internals

#include <ctime>

#include <gtest/gtest.h>

namespace filedock::logging::internal {
namespace {

using std::chrono::milliseconds;

// 2024-03-05 14:07:09.045 UTC, and its text in local time.
const norv::base::TimePoint kTime =
    std::chrono::system_clock::from_time_t(1709647629) + milliseconds(45);

// The seconds must be the same as in kTime. The milliseconds are a literal part of the format,
// since strftime has no field for fractions.
std::string LocalText() {
  std::time_t secs = 1709647629;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S.045", &tm);
  return buf;
}

TEST(EncoderTest, TimeText) {
  EXPECT_EQ(norv::base::TimeText(kTime), LocalText());
  // With false the stamp is in UTC, here 14:07:09, and hyphens take the place of the colons.
  EXPECT_EQ(norv::base::BackupStamp(kTime, false), "2024-03-05T14-07-09.045");
}

TEST(EncoderTest, Escaping) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Invalid UTF-8 yields one replacement per byte, so the four bytes above U+10FFFF give four.
  // Valid multi-byte text and 0x7f pass unchanged. The literal "a\xff" is split from "b" because b
  // is a hex digit and would extend the escape.
  const Case cases[] = {
      {"plain text", "plain text"},
      {"q\"b\\s/", "q\\\"b\\\\s/"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("\x01\x1f\0", 3), "\\u0001\\u001f\\u0000"},
      {"\x7f", "\x7f"},
      {"服务退出", "服务退出"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // U+1F600
      {"a\xff"
       "b",
       "a\\ufffdb"},
      {"\xC0\xAF", "\\ufffd\\ufffd"},                        // overlong
      {"\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd"},             // surrogate
      {"\xE6\x9C", "\\ufffd\\ufffd"},                        // cut short
      {"\xF4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // above U+10FFFF
  };
  for (const Case& c : cases) {
    std::string out;
    AppendEscaped(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(EncoderTest, Members) {
  struct Case {
    Field field;
    std::string json;
    std::string spaced;
  };
  // A member begins with its comma, so members can be appended one after another. JSON has no
  // number for NaN or infinity, so these become strings. A duration is written in seconds: 1500 ms
  // gives 1.5.
  const Case cases[] = {
      {String("k", "v\""), R"(,"k":"v\"")", R"(, "k": "v\"")"},
      {Int("n", -12), R"(,"n":-12)", R"(, "n": -12)"},
      {Uint("u", 18446744073709551615u), R"(,"u":18446744073709551615)",
       R"(, "u": 18446744073709551615)"},
      {Float("f", 1.5), R"(,"f":1.5)", R"(, "f": 1.5)"},
      {Float("f", 0.0 / 0.0), R"(,"f":"NaN")", R"(, "f": "NaN")"},
      {Float("f", -1.0 / 0.0), R"(,"f":"-Inf")", R"(, "f": "-Inf")"},
      {Bool("b", true), R"(,"b":true)", R"(, "b": true)"},
      {Duration("d", std::chrono::milliseconds(1500)), R"(,"d":1.5)", R"(, "d": 1.5)"},
      {Error(norv::base::Error::New("boom")), R"(,"error":"boom")", R"(, "error": "boom")"},
      {NamedError("cause", norv::base::Error::New("x")), R"(,"cause":"x")", R"(, "cause": "x")"},
  };
  for (const Case& c : cases) {
    std::string json, spaced;
    AppendMember(json, c.field, false);
    AppendMember(spaced, c.field, true);
    EXPECT_EQ(json, c.json);
    EXPECT_EQ(spaced, c.spaced);
  }
}

// Keeps the file name and the directory directly above it. "/start.cc" has no second slash to cut
// at and stays whole.
TEST(EncoderTest, TrimmedPath) {
  EXPECT_EQ(TrimmedPath("/work/main/cmd/start.cc"), "cmd/start.cc");
  EXPECT_EQ(TrimmedPath("cmd/start.cc"), "cmd/start.cc");
  EXPECT_EQ(TrimmedPath("start.cc"), "start.cc");
  EXPECT_EQ(TrimmedPath("/start.cc"), "/start.cc");
}

TEST(EncoderTest, Lines) {
  Field name = String("name", "filedock");
  Field pid = Int("pid", 7);
  const Field* fields[] = {&name, &pid};
  std::string ctx_json, ctx_spaced;
  Field comp = String("component", "db");
  // The context is prepared once per output form, because the two differ in their spacing.
  AppendMember(ctx_json, comp, false);
  AppendMember(ctx_spaced, comp, true);
  const std::string ts = LocalText();

  struct Case {
    const char* name;
    Entry entry;
    bool with_context;
    int field_count;
    std::string file;
    std::string console;
  };
  // The file line escapes a newline in the message, while the console prints it raw, so the debug
  // case ends in two newlines there. Without context and fields the console has no object at all;
  // otherwise the first member's leading comma is dropped. A stack is the last JSON member in the
  // file, but follows on lines of its own on the console.
  const Case cases[] = {
      {"info with fields",
       {kInfoLevel, kTime, "/src/cmd/start.cc", 42, "启动", ""},
       false,
       2,
       R"({"level":"info","ts":")" + ts +
           R"(","caller":"cmd/start.cc:42","msg":"启动","name":"filedock","pid":7})" + "\n",
       "[" + ts + "]\t[INFO]\t[cmd/start.cc:42]\t启动\t{\"name\": \"filedock\", \"pid\": 7}\n"},
      {"debug without fields",
       {kDebugLevel, kTime, "/src/cmd/start.cc", 9, "a \"q\"\n", ""},
       false,
       0,
       R"({"level":"debug","ts":")" + ts + R"(","caller":"cmd/start.cc:9","msg":"a \"q\"\n"})" +
           "\n",
       "[" + ts + "]\t[DEBUG]\t[cmd/start.cc:9]\ta \"q\"\n\n"},
      {"warn with context only",
       {kWarnLevel, kTime, "m/x.cc", 1, "w", ""},
       true,
       0,
       R"({"level":"warn","ts":")" + ts + R"(","caller":"m/x.cc:1","msg":"w","component":"db"})" +
           "\n",
       "[" + ts + "]\t[WARN]\t[m/x.cc:1]\tw\t{\"component\": \"db\"}\n"},
      {"error with context, fields and stack",
       {kErrorLevel, kTime, "m/x.cc", 3, "e", "f()\n\tm/x.cc:3"},
       true,
       1,
       R"({"level":"error","ts":")" + ts +
           R"(","caller":"m/x.cc:3","msg":"e","component":"db","name":"filedock","stacktrace":"f()\n\tm/x.cc:3"})" +
           "\n",
       "[" + ts +
           "]\t[ERROR]\t[m/x.cc:3]\te\t{\"component\": \"db\", \"name\": "
           "\"filedock\"}\nf()\n\tm/x.cc:3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes the first field_count pointers: 0 gives no fields, 1 the name, 2 the name and the pid.
    std::span<const Field* const> f(fields, c.field_count);
    std::string file, console;
    EncodeFileLine(file, c.entry, c.with_context ? ctx_json : "", f);
    EncodeConsoleLine(console, c.entry, c.with_context ? ctx_spaced : "", f);
    EXPECT_EQ(file, c.file);
    EXPECT_EQ(console, c.console);
  }
}

}  // namespace
}  // namespace filedock::logging::internal
