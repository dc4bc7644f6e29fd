// Process-wide settings from the environment, each computed on first use and cached for the process.
// `KAVELO_CLOUD_` values that are not valid UTF-8 count as unset; set-but-empty values are used as they are.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kavelo::core {

// The environment variable that may hold an access token (read by the credential lookup itself).
inline constexpr std::string_view kAccessTokenEnv = "KAVELO_CLOUD_ACCESS_TOKEN";

inline constexpr std::string_view kConfigDirError = "Unable to determine user's config directory";

// Where the settings read from: the process environment, or an injected one in tests.
struct Environment {
  // Raw bytes of a variable; nullopt when it is not present.
  std::function<std::optional<std::string>(const char* name)> var;
  // The home directory of the process's real user in the user database; nullopt when the lookup fails.
  std::function<std::optional<std::string>()> user_db_home;

  static Environment process();
};

// A `KAVELO_CLOUD_` variable: present and valid UTF-8, else nullopt.
std::optional<std::string> setting_var(const Environment& env, const char* name);

// The token directory: KAVELO_CLOUD_CONFIG_DIR, else <XDG_CONFIG_HOME or HOME/.config>/kavelo_cloud.
// Fails with kConfigDirError when there is no override and no home directory.
std::expected<std::filesystem::path, std::string> compute_config_dir(const Environment& env);
// "auth." + (KAVELO_CLOUD_DOMAIN or the default domain).
std::string compute_auth_domain(const Environment& env);
// KAVELO_CLOUD_API_ADDR verbatim, else "https://<prefix>.<domain>:443".
std::string compute_api_addr(const Environment& env);

// Cached process-wide values. A failed config_dir() is not remembered: the next call tries again.
std::expected<std::filesystem::path, std::string> config_dir();
const std::string& auth_domain();
const std::string& api_addr();

}  // namespace kavelo::core
