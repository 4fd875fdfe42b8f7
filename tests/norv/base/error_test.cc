/*
 * Checks that an error carries a message, a kind and optionally a domain with a numeric code, and
 * that these survive copying, rewrapping and conversion through Result, Status and std::expected.
 * A code can be read only through the domain object it was made with. The last test drives a
 * reader over memory, whose end of input arrives as an error of the end-of-stream kind.
 */
#include "norv/base/error.h"

#include <optional>

#include <gtest/gtest.h>

#include "norv/base/io.h"

namespace norv::base {
namespace {

// Two domains that number their codes alike, as the libraries' own do.
constexpr ErrorDomain kFirstDomain{"first"};
constexpr ErrorDomain kSecondDomain{"second"};
// Shares its name with kFirstDomain but is a separate object, so the table can show that lookup
// goes by object and not by name.
constexpr ErrorDomain kSameNameDomain{"first"};

TEST(ErrorTest, ToldApartByKind) {
  Error a = Error::New("boom");
  Error copy = a;
  EXPECT_EQ(copy.message(), "boom");
  EXPECT_EQ(copy.kind(), ErrorKind::kOther);
  EXPECT_EQ(copy.domain(), nullptr);
  // The same text under another kind is another error.
  Error eof = Error::New("boom", ErrorKind::kEndOfStream);
  EXPECT_NE(eof.kind(), a.kind());
  // Every end-of-stream error is one by its kind, however it was made.
  EXPECT_TRUE(EndOfStreamError().Is(ErrorKind::kEndOfStream));
  EXPECT_EQ(EndOfStreamError().message(), "EOF");
}

TEST(ErrorTest, CodeIsReadOnlyWithItsDomain) {
  const Error first = Error::New("in use", ErrorKind::kOther, kFirstDomain, 1);
  const Error second = Error::New("malformed", ErrorKind::kMalformed, kSecondDomain, 1);
  const Error none = Error::New("plain");
  struct {
    const char* name;
    const Error& error;
    const ErrorDomain& domain;
    std::optional<std::uint64_t> code;  // CodeIn(domain)
  } cases[] = {
      {"own domain", first, kFirstDomain, 1},
      {"same number, other domain", first, kSecondDomain, std::nullopt},
      {"the other domain's own", second, kSecondDomain, 1},
      {"other domain of the same name", first, kSameNameDomain, std::nullopt},
      {"no code at all", none, kFirstDomain, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.CodeIn(c.domain), c.code);
    // Comparing an empty optional with 1u gives false, so the expected code also settles Is: true
    // in the rows that hold 1, false in the nullopt rows.
    EXPECT_EQ(c.error.Is(c.domain, 1), c.code == 1u);
    // None of the errors was made with code 2, so Is must refuse it even in the right domain.
    EXPECT_FALSE(c.error.Is(c.domain, 2));
  }
  EXPECT_EQ(first.domain(), &kFirstDomain);
  EXPECT_EQ(first.domain()->name(), "first");
}

TEST(ErrorTest, RewrappingKeepsDomainAndCode) {
  const Error e = Error::New("closed", ErrorKind::kClosed, kFirstDomain, 0xCC);
  Status s = Fail(e);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "closed");
  EXPECT_TRUE(s.error().Is(ErrorKind::kClosed));
  EXPECT_TRUE(s.error().Is(kFirstDomain, 0xCC));

  const Error canceled = e.WithKind(ErrorKind::kCanceled);
  EXPECT_TRUE(canceled.Is(ErrorKind::kCanceled));
  EXPECT_EQ(canceled.message(), "closed");
  EXPECT_TRUE(canceled.Is(kFirstDomain, 0xCC));
  EXPECT_TRUE(e.Is(ErrorKind::kClosed));  // the original is unchanged

  const Error told = e.WithMessage("record 1 of 2: closed");
  EXPECT_EQ(told.message(), "record 1 of 2: closed");
  EXPECT_TRUE(told.Is(ErrorKind::kClosed));
  EXPECT_EQ(told.CodeIn(kFirstDomain), 0xCCu);

  Result<int> failed = Fail("no", ErrorKind::kInvalidArgument, kSecondDomain, 7);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().CodeIn(kSecondDomain), 7u);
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
  // A default-constructed std::expected<void, Error> holds success, so the Status made from it is
  // true.
  Status ok = std::expected<void, Error>();
  EXPECT_TRUE(ok);
}

TEST(MemoryReaderTest, SplitsReadsAndEndsWithEndOfStream) {
  const std::uint8_t data[] = {1, 2, 3, 4, 5};
  // The limit of 2 splits the five bytes into reads of 2, 2 and 1, although buf has room for 8.
  MemoryReader reader(data, 2);
  std::uint8_t buf[8];
  ReadResult r = reader.Read(buf);
  EXPECT_EQ(r.count, 2u);
  EXPECT_FALSE(r.error);
  // A read into an empty span must not advance the reader; if it did, the reads below would no
  // longer end on the single byte 5.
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
