// UUID, RFC 3339 and Semantic Versioning texts.
#include <gtest/gtest.h>

#include "kavelo/models/semver.h"
#include "kavelo/models/timestamp.h"
#include "kavelo/models/uuid.h"

namespace kavelo::models {
namespace {

// Upper case, hyphen-free, braced and urn-prefixed forms all read to the same value, which prints
// as lowercase hyphenated text.
TEST(UuidText, AcceptedForms) {
  const char* forms[] = {
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e5504410b1426f9247bb680e5fe0c8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
  };
  for (const char* f : forms) {
    auto u = Uuid::parse(f);
    ASSERT_TRUE(u) << f << ": " << u.error();
    EXPECT_EQ(u->to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  }
}

// Text without hyphens is judged by its length, and text with hyphens by its group count and then
// each group's length. Character positions count from 1 over the whole input, braces included: in
// the braced case the bad `x` is the 37th character. A non-ASCII character is reported whole, as
// its two UTF-8 bytes.
TEST(UuidText, ErrorsSayWhatIsWrong) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "invalid length: found 0"},
      {"67e5504410b1426f9247bb680e5fe0c", "invalid length: found 31"},
      {"67e55044-10b1-426f-9247", "invalid group count: expected 5, found 4"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8-1", "invalid group count: expected 5, found 6"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8", "invalid group length in group 0: expected 8, found 7"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c", "invalid group length in group 4: expected 12, found 11"},
      {"67e55044-10b1-426f-9247-bb680e5fe0cg", "invalid character: found `g` at 36"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0cx}", "invalid character: found `x` at 37"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c\xc3\xa9", "invalid character: found `\xc3\xa9` at 36"},
  };
  for (const auto& [text, error] : cases) {
    auto u = Uuid::parse(text);
    ASSERT_FALSE(u) << text;
    EXPECT_EQ(u.error(), error) << text;
  }
}

// An offset is folded into UTC: 14:00 at +02:00 equals 12:00Z, and the output is written with Z.
TEST(Rfc3339, ReadsAnyOffsetAsUtc) {
  auto a = Timestamp::parse_rfc3339("2024-05-01T14:00:00+02:00");
  auto b = Timestamp::parse_rfc3339("2024-05-01T12:00:00Z");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->to_rfc3339(), "2024-05-01T12:00:00Z");
  // A lowercase t separator is accepted, and a negative offset is added back. For example,
  // 23:59:59.5 at -00:30 becomes 00:29:59.5 on the next day in UTC, which crosses the epoch.
  auto c = Timestamp::parse_rfc3339("1969-12-31t23:59:59.5-00:30");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->to_rfc3339(), "1970-01-01T00:29:59.500Z");
  // A leap second's :60 is kept through parse and print.
  auto leap = Timestamp::parse_rfc3339("2016-12-31T23:59:60.25Z");
  ASSERT_TRUE(leap);
  EXPECT_EQ(leap->to_rfc3339(), "2016-12-31T23:59:60.250Z");
  // Digits after the ninth are dropped, not rounded: .1234567891 keeps 123456789 nanoseconds.
  auto fine = Timestamp::parse_rfc3339("2024-01-01T00:00:00.1234567891Z");
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->nanos, 123456789u);
}

// Text that stops before the offset ends early. Impossible dates and hour 24 are out of range, and
// anything after the offset counts as trailing input.
TEST(Rfc3339, RejectsOtherTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {"2024-05-01", "premature end of input"},
      {"2024-05-01T12:00:00", "premature end of input"},
      {"2024-05-01X12:00:00Z", "input contains invalid characters"},
      {"2024-02-30T12:00:00Z", "input is out of range"},
      {"2024-05-01T24:00:00Z", "input is out of range"},
      {"2024-05-01T12:00:00Zx", "trailing input"},
      {"May 1 2024", "input contains invalid characters"},
  };
  for (const auto& [text, error] : cases) {
    auto t = Timestamp::parse_rfc3339(text);
    ASSERT_FALSE(t) << text;
    EXPECT_EQ(t.error(), error) << text;
  }
}

// The fraction uses the shortest of 3, 6 or 9 digits that holds the nanoseconds exactly. So
// 500000000 gives .500, 1500000 gives .001500 and 1 gives .000000001. Zero nanoseconds prints no
// fraction.
TEST(Rfc3339, WritesFractionsOfThreeSixOrNineDigits) {
  Timestamp t{1714564800, 0};
  EXPECT_EQ(t.to_rfc3339(), "2024-05-01T12:00:00Z");
  t.nanos = 500000000;
  EXPECT_EQ(t.to_rfc3339(), "2024-05-01T12:00:00.500Z");
  t.nanos = 1500000;
  EXPECT_EQ(t.to_rfc3339(), "2024-05-01T12:00:00.001500Z");
  t.nanos = 1;
  EXPECT_EQ(t.to_rfc3339(), "2024-05-01T12:00:00.000000001Z");
  // Year 0 is written as 0000, earlier years as a minus sign with four digits, and years after
  // 9999 with a leading plus.
  EXPECT_EQ((Timestamp{-62135596801, 0}.to_rfc3339()), "0000-12-31T23:59:59Z");
  EXPECT_EQ((Timestamp{-62167219201, 0}.to_rfc3339()), "-0001-12-31T23:59:59Z");
  EXPECT_EQ((Timestamp{253402300800, 0}.to_rfc3339()), "+10000-01-01T00:00:00Z");
}

TEST(SemVerText, ParsesAndPrints) {
  auto v = SemVer::parse("1.2.3-beta.1+build.5");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->pre, "beta.1");
  EXPECT_EQ(v->build, "build.5");
  EXPECT_EQ(v->to_string(), "1.2.3-beta.1+build.5");
  // Each message names the part being read when it failed. Leading zeros are refused in numeric
  // fields and in numeric pre-release identifiers, and 2^64 overflows the major number.
  const std::pair<const char*, const char*> cases[] = {
      {"", "empty string, expected a semver version"},
      {"1", "unexpected end of input while parsing major version number"},
      {"1.x.3", "unexpected character 'x' while parsing minor version number"},
      {"01.2.3", "invalid leading zero in major version number"},
      {"1.2.3-", "empty identifier segment in pre-release identifier"},
      {"1.2.3-01", "invalid leading zero in pre-release identifier"},
      {"1.2.3+", "empty identifier segment in build metadata"},
      {"1.2.3 ", "unexpected character ' ' after patch version number"},
      {"1.2.3-a..b", "empty identifier segment in pre-release identifier"},
      {"18446744073709551616.0.0", "value of major version number exceeds u64::MAX"},
  };
  for (const auto& [text, error] : cases) {
    auto r = SemVer::parse(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), error) << text;
  }
}

}  // namespace
}  // namespace kavelo::models
