/*
 * Checks VersionNumber parsing and printing. The accepted form is major.minor.patch with an
 * optional rc or b pre-release, and each part is limited to 4294967295. Leading zeros are dropped
 * on output. A rejection reports the first check that fails, and the version record's header texts
 * come from the printed versions.
 */
#include <gtest/gtest.h>

#include "kavelo/core/version_number.h"
#include "kavelo/core/versions.h"

namespace kavelo::core {
namespace {

using Kind = PreRelease::Kind;

struct Good {
  const char* text;
  VersionNumber want;
  const char* printed;
};

// A "+" between the pre-release letters and the number is accepted once and dropped when printed,
// so "1.2.3rc+1" prints as "1.2.3rc1". 4294967295 is the largest unsigned 32-bit value and still
// parses.
TEST(VersionNumber, ParsesAndPrints) {
  const Good cases[] = {
      {"1.2.3", {1, 2, 3, std::nullopt}, "1.2.3"},
      {"01.002.3", {1, 2, 3, std::nullopt}, "1.2.3"},
      {"1.2.3rc1", {1, 2, 3, PreRelease{1, Kind::ReleaseCandidate}}, "1.2.3rc1"},
      {"1.2.3b12", {1, 2, 3, PreRelease{12, Kind::Beta}}, "1.2.3b12"},
      {"1.2.3rc+1", {1, 2, 3, PreRelease{1, Kind::ReleaseCandidate}}, "1.2.3rc1"},
      {"1.2.3b007", {1, 2, 3, PreRelease{7, Kind::Beta}}, "1.2.3b7"},
      {"4294967295.0.0", {4294967295u, 0, 0, std::nullopt}, "4294967295.0.0"},
      {"0.0.4294967295rc4294967295",
       {0, 0, 4294967295u, PreRelease{4294967295u, Kind::ReleaseCandidate}},
       "0.0.4294967295rc4294967295"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = VersionNumber::parse(c.text);
    ASSERT_TRUE(v.has_value()) << v.error().to_string();
    EXPECT_EQ(*v, c.want);
    EXPECT_EQ(v->to_string(), c.printed);
  }
}

// Checks run in order: major, minor, patch, then pre-release, so "1.2b1" fails on the missing
// patch first. A value one past the 32-bit maximum fails in the part it overflows. Text after the
// patch that starts with a dot makes the patch invalid, while any other trailing text, including a
// space, is judged as a pre-release.
TEST(VersionNumber, RejectsWithTheFirstFailingCheck) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "Invalid major version number"},
      {"v1.2.3", "Invalid major version number"},
      {".1.2", "Invalid major version number"},
      {"4294967296.0.0", "Invalid major version number"},
      {"1", "Missing minor version"},
      {"1rc1", "Missing minor version"},
      {"1.x", "Invalid minor version number"},
      {"1..3", "Invalid minor version number"},
      {"1.2", "Missing patch version"},
      {"1.2b1", "Missing patch version"},
      {"1.2.", "Invalid patch version number"},
      {"1.2.3.4", "Invalid patch version number"},
      {"1.2.3.dev0", "Invalid patch version number"},
      {"1.0.0.post1", "Invalid patch version number"},
      {"1.2.4294967296", "Invalid patch version number"},
      {"1.2.3-rc1", "Invalid pre-release version"},
      {"1.2.3+local", "Invalid pre-release version"},
      {"1.2.3b", "Invalid pre-release version"},
      {"1.2.3rc", "Invalid pre-release version"},
      {"1.2.3beta1", "Invalid pre-release version"},
      {"1.2.3rc1x", "Invalid pre-release version"},
      {"1.2.3rc-1", "Invalid pre-release version"},
      {"1.2.3rc++1", "Invalid pre-release version"},
      {"1.2.3b4294967296", "Invalid pre-release version"},
      {"1.2.3 ", "Invalid pre-release version"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto v = VersionNumber::parse(text);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message, message);
    EXPECT_EQ(v.error().to_string(), std::string("Failed to parse version: ") + message);
  }
}

// The first field feeds the client version header and the second the host version header, each as
// its printed text.
TEST(VersionRecord, HeadersAreTheVersionTexts) {
  versions::Versions v{*VersionNumber::parse("0.1.0"), *VersionNumber::parse("1.20.0rc1"), {3, 11, 2}};
  auto headers = client::Versions::from(v);
  EXPECT_EQ(headers.host_version_header, "1.20.0rc1");
  EXPECT_EQ(headers.client_version_header, "0.1.0");
}

}  // namespace
}  // namespace kavelo::core
