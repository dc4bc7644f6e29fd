/*
 * Checks how settings derive the API address, auth domain and config directory from the
 * environment. The Environment is built from a fixed map of variables and a fixed user-database
 * home, so no real process environment or account is read.
 */
#include <gtest/gtest.h>

#include <map>

#include "kavelo/core/settings.h"

namespace kavelo::core {
namespace {

using Vars = std::map<std::string, std::string>;

// The lookup returns nullopt for names missing from the map, which is how a row expresses an unset
// variable as opposed to one set to an empty string. Both lambdas capture their data by copy, so
// the Environment does not depend on the arguments staying alive.
Environment fake(Vars vars, std::optional<std::string> db_home = std::nullopt) {
  return {[vars](const char* name) -> std::optional<std::string> {
            auto it = vars.find(name);
            if (it == vars.end()) return std::nullopt;
            return it->second;
          },
          [db_home] { return db_home; }};
}

// Byte 0xFF never occurs in valid UTF-8, so this value exercises the rule that non-UTF-8 variables
// count as unset.
const std::string kBadUtf8 = "ex\xff.com";

TEST(Settings, AddressAndAuthDomain) {
  struct Case {
    const char* name;
    Vars vars;
    std::string api_addr;
    std::string auth_domain;
  };
  const Case cases[] = {
      {"defaults", {}, "https://api.kavelo.cloud:443", "auth.kavelo.cloud"},
      {"domain", {{"KAVELO_CLOUD_DOMAIN", "ex.com"}}, "https://api.ex.com:443", "auth.ex.com"},
      {"prefix", {{"KAVELO_CLOUD_API_DOMAIN_PREFIX", "cp"}}, "https://cp.kavelo.cloud:443", "auth.kavelo.cloud"},
      {"address overrides domain and prefix",
       {{"KAVELO_CLOUD_API_ADDR", "http://127.0.0.1:8080"},
        {"KAVELO_CLOUD_DOMAIN", "ex.com"},
        {"KAVELO_CLOUD_API_DOMAIN_PREFIX", "cp"}},
       "http://127.0.0.1:8080",
       "auth.ex.com"},
      {"non-UTF-8 domain is unset",
       {{"KAVELO_CLOUD_DOMAIN", kBadUtf8}},
       "https://api.kavelo.cloud:443",
       "auth.kavelo.cloud"},
      {"non-UTF-8 address is unset",
       {{"KAVELO_CLOUD_API_ADDR", kBadUtf8}},
       "https://api.kavelo.cloud:443",
       "auth.kavelo.cloud"},
      {"empty address", {{"KAVELO_CLOUD_API_ADDR", ""}}, "", "auth.kavelo.cloud"},
      {"empty prefix", {{"KAVELO_CLOUD_API_DOMAIN_PREFIX", ""}}, "https://.kavelo.cloud:443", "auth.kavelo.cloud"},
      {"empty domain", {{"KAVELO_CLOUD_DOMAIN", ""}}, "https://api.:443", "auth."},
      {"values are not trimmed", {{"KAVELO_CLOUD_DOMAIN", " ex.com "}}, "https://api. ex.com :443", "auth. ex.com "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = fake(c.vars);
    EXPECT_EQ(compute_api_addr(env), c.api_addr);
    EXPECT_EQ(compute_auth_domain(env), c.auth_domain);
  }
}

TEST(Settings, ConfigDir) {
  struct Case {
    const char* name;
    Vars vars;
    std::optional<std::string> db_home;
    std::optional<std::string> want;  // nullopt: the error
  };
  // KAVELO_CLOUD_CONFIG_DIR is used verbatim when set. Otherwise the home is HOME, or the user
  // database when HOME is empty or unset. Then XDG_CONFIG_HOME is used if it is absolute, else
  // home/.config, and kavelo_cloud is appended. Without any home the result is an error, even with
  // an absolute XDG_CONFIG_HOME. HOME bytes are kept without a UTF-8 check.
  const Case cases[] = {
      {"override wins with no home at all", {{"KAVELO_CLOUD_CONFIG_DIR", "/tmp/kc"}}, std::nullopt, "/tmp/kc"},
      {"override used verbatim",
       {{"KAVELO_CLOUD_CONFIG_DIR", "rel/dir/"}, {"HOME", "/home/u"}},
       std::nullopt,
       "rel/dir/"},
      {"non-UTF-8 override is unset",
       {{"KAVELO_CLOUD_CONFIG_DIR", kBadUtf8}, {"HOME", "/home/u"}},
       std::nullopt,
       "/home/u/.config/kavelo_cloud"},
      {"home", {{"HOME", "/home/u"}}, "/db", "/home/u/.config/kavelo_cloud"},
      {"absolute xdg", {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/cfg"}}, std::nullopt, "/cfg/kavelo_cloud"},
      {"relative xdg ignored",
       {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "cfg"}},
       std::nullopt,
       "/home/u/.config/kavelo_cloud"},
      {"empty xdg ignored",
       {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", ""}},
       std::nullopt,
       "/home/u/.config/kavelo_cloud"},
      {"raw bytes home", {{"HOME", "/home/\xff"}}, std::nullopt, "/home/\xff/.config/kavelo_cloud"},
      {"empty home falls back to the user database", {{"HOME", ""}}, "/db/u", "/db/u/.config/kavelo_cloud"},
      {"unset home falls back to the user database", {}, "/db/u", "/db/u/.config/kavelo_cloud"},
      {"xdg with database home", {{"XDG_CONFIG_HOME", "/cfg"}}, "/db/u", "/cfg/kavelo_cloud"},
      {"no home anywhere", {{"XDG_CONFIG_HOME", "/cfg"}}, std::nullopt, std::nullopt},
      {"empty database home", {{"HOME", ""}}, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = compute_config_dir(fake(c.vars, c.db_home));
    // On an unexpected error, its message is printed with the failed assertion.
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(got->string(), *c.want);
    } else {
      // Every failing row expects the same single error text.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), "Unable to determine user's config directory");
    }
  }
}

}  // namespace
}  // namespace kavelo::core
