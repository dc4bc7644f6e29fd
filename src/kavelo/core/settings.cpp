/*
 * Derives the client's settings from an Environment whose two callbacks read either the real
 * process or an injected test one. The compute_ functions take the environment explicitly.
 * config_dir, auth_domain and api_addr bind it to the process and keep the result. The two strings
 * are fixed at their first call, while config_dir caches only a success.
 */
#include "kavelo/core/settings.h"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "kavelo/core/constants.h"
#include "kavelo/core/utf8.h"

namespace kavelo::core {
namespace {

std::optional<std::string> process_var(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> process_user_db_home() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may report no limit (-1), so 16384 bytes is the starting size then.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // On ERANGE the buffer doubles and the lookup repeats, stopping at 1 MiB. Any other failure, or
  // no entry, leaves found null.
  while (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (!found || !found->pw_dir) return std::nullopt;
  return std::string(found->pw_dir);
}

// A raw variable that is present and not empty.
std::optional<std::string> non_empty(const Environment& env, const char* name) {
  auto v = env.var(name);
  // Unlike setting_var, an empty value counts as absent here, and no UTF-8 check is made.
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// The value of a successful computation, kept for the process; failures are not cached.
template <class T>
class Cached {
 public:
  template <class F>
  auto get(F&& compute) -> decltype(compute()) {
    std::lock_guard lock(mutex_);
    // The lock is held across compute, so concurrent first callers run it one after another, and
    // after a success none runs it again.
    if (value_) return *value_;
    auto r = compute();
    if (r) value_.emplace(*r);
    return r;
  }

 private:
  std::mutex mutex_;
  std::optional<T> value_;
};

}  // namespace

Environment Environment::process() { return {process_var, process_user_db_home}; }

std::optional<std::string> setting_var(const Environment& env, const char* name) {
  auto v = env.var(name);
  if (!v || !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

std::expected<std::filesystem::path, std::string> compute_config_dir(const Environment& env) {
  if (auto dir = setting_var(env, "KAVELO_CLOUD_CONFIG_DIR")) return std::filesystem::path(*dir);
  auto home = non_empty(env, "HOME");
  if (!home) {
    // An unset or empty HOME falls back to the user database; an empty home from there also counts
    // as none.
    home = env.user_db_home ? env.user_db_home() : std::nullopt;
    if (home && home->empty()) home.reset();
  }
  if (!home) return std::unexpected(std::string(kConfigDirError));
  std::filesystem::path base;
  // A relative XDG_CONFIG_HOME is ignored. Example: XDG_CONFIG_HOME=rel and HOME=/home/u give
  // /home/u/.config/kavelo_cloud.
  if (auto xdg = non_empty(env, "XDG_CONFIG_HOME"); xdg && xdg->front() == '/')
    base = *xdg;
  else
    base = std::filesystem::path(*home) / ".config";
  return base / "kavelo_cloud";
}

std::string compute_auth_domain(const Environment& env) {
  auto domain = setting_var(env, "KAVELO_CLOUD_DOMAIN");
  return fmt::format("auth.{}", domain ? std::string_view(*domain) : kDefaultServiceDomain);
}

std::string compute_api_addr(const Environment& env) {
  if (auto addr = setting_var(env, "KAVELO_CLOUD_API_ADDR")) return *addr;
  auto domain = setting_var(env, "KAVELO_CLOUD_DOMAIN");
  auto prefix = setting_var(env, "KAVELO_CLOUD_API_DOMAIN_PREFIX");
  return fmt::format("https://{}.{}:443", prefix ? std::string_view(*prefix) : "api",
                     domain ? std::string_view(*domain) : kDefaultServiceDomain);
}

std::expected<std::filesystem::path, std::string> config_dir() {
  static Cached<std::filesystem::path> cell;
  return cell.get([] { return compute_config_dir(Environment::process()); });
}

const std::string& auth_domain() {
  // Changes to the environment after the first call are never seen.
  static const std::string value = compute_auth_domain(Environment::process());
  return value;
}

const std::string& api_addr() {
  static const std::string value = compute_api_addr(Environment::process());
  return value;
}

}  // namespace kavelo::core
