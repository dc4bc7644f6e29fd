/*
 * Turns held credentials into the bearer string, checks override and environment tokens against
 * their expiry, and loads or stores the access and refresh token files of one directory. Loading
 * reads each file whole and returns not_found when either file is missing, unreadable or not
 * UTF-8. Storing works in four steps: it makes any missing directories, writes both tokens to
 * synced temporary files beside their targets, renames them into place with the refresh token
 * first, and then syncs the directory. Each system failure becomes not_found carrying its errno.
 */
#include "kavelo/auth/token.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <optional>

#include "kavelo/auth/expiry.h"
#include "kavelo/auth/jwt.h"
#include "kavelo/core/read_file.h"
#include "kavelo/core/utf8.h"

namespace kavelo::auth {
namespace fs = std::filesystem;

const std::string& access_token_of(const AuthToken& token) {
  return std::visit(
      [](const auto& t) -> const std::string& {
        using T = std::decay_t<decltype(t)>;
        // AccessTokenOnly and EnvironmentToken keep the string in `token`; ServiceAccount and
        // TokenPair keep it in `access_token`. The returned reference lives only as long as
        // `token`.
        if constexpr (std::is_same_v<T, AccessTokenOnly> || std::is_same_v<T, EnvironmentToken>)
          return t.token;
        else
          return t.access_token;
      },
      token);
}

AuthResult<AuthToken> new_with_token(std::string token) {
  auto expiring = is_token_expired_with_buffer(token);
  // A failed expiry check passes its own error through unchanged, unlike token_from_environment,
  // which wraps it in a message naming the variable.
  if (!expiring) return std::unexpected(expiring.error());
  if (*expiring) return auth_fail("Access token without refresh is expired.");
  return AccessTokenOnly{std::move(token)};
}

AuthResult<std::string> token_from_environment(std::string token) {
  // This uses is_token_expired rather than the buffered check, so a token that is close to
  // expiring is still accepted here.
  auto expired = is_token_expired(token, std::nullopt);
  if (!expired)
    return auth_fail(fmt::format("The {} environment variable authentication token is invalid with: {}.",
                                 kAccessTokenEnv, expired.error()));
  if (*expired)
    return auth_fail(fmt::format("The {} environment variable authentication token has expired.", kAccessTokenEnv));
  return token;
}

namespace {

// The whole file; empty on any failure (missing, a directory, unreadable, not UTF-8).
std::optional<std::string> read_text(const fs::path& file) {
  auto text = core::read_file(file);
  if (!text || !core::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

// Loops because write may store fewer bytes than asked. An interrupted call is retried; any other
// error returns false and leaves errno set for the caller.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A synced temporary file beside `target` holding `data`, mode 0600; the failure's errno otherwise.
std::expected<fs::path, int> write_temp(const fs::path& dir, const char* name, std::string_view data) {
  std::string pattern = (dir / (std::string(".") + name + ".XXXXXX")).string();
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);  // creates the file 0600
  if (fd < 0) return std::unexpected(errno);
  // The chain stops at the first failing step, and errno is saved before close can overwrite it.
  bool ok = ::fchmod(fd, 0600) == 0 && write_all(fd, data) && ::fsync(fd) == 0;
  int error = ok ? 0 : errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  // The partial temporary file is removed so that no dot-file is left in the directory.
  if (!ok) {
    ::unlink(pattern.c_str());
    return std::unexpected(error);
  }
  return fs::path(pattern);
}

// 0, or the errno of the directory that could not be made.
int make_private_dirs(const fs::path& dir) {
  // An empty path stands for the working directory, which already exists.
  if (dir.empty()) return 0;
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return 0;
  fs::path partial;
  // Builds the path one component at a time, so only directories made here get mode 0700 and
  // existing ones keep their mode. EEXIST is accepted because another process may have made the
  // directory meanwhile.
  for (const auto& part : dir) {
    partial /= part;
    if (fs::is_directory(partial, ec)) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  return fs::is_directory(dir, ec) ? 0 : ENOTDIR;  // something else is in its place
}

// Failures are ignored: the renames have already happened, and this only asks for them to be made
// durable.
void sync_dir(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

AuthResult<TokenPair> read_tokens_from_disk(const fs::path& dir) {
  auto access = read_text(dir / kAccessTokenFile);
  if (!access) return std::unexpected(AuthError::not_found());
  auto refresh = read_text(dir / kRefreshTokenFile);
  if (!refresh) return std::unexpected(AuthError::not_found());
  return TokenPair{std::move(*access), std::move(*refresh)};
}

AuthResult<void> write_tokens(const fs::path& dir, std::string_view access_token, std::string_view refresh_token) {
  if (int error = make_private_dirs(dir)) return std::unexpected(AuthError::not_found(error));
  // An empty `dir` puts the files in the working directory.
  fs::path base = dir.empty() ? fs::path(".") : dir;
  auto access_tmp = write_temp(base, kAccessTokenFile, access_token);
  if (!access_tmp) return std::unexpected(AuthError::not_found(access_tmp.error()));
  auto refresh_tmp = write_temp(base, kRefreshTokenFile, refresh_token);
  // Both temporary files exist before either rename, so failing to write the second one leaves the
  // stored pair untouched.
  if (!refresh_tmp) {
    ::unlink(access_tmp->c_str());
    return std::unexpected(AuthError::not_found(refresh_tmp.error()));
  }
  // A refresh token is used once: an old access token beside the new refresh token still renews, the reverse
  // would not. So the refresh token goes first.
  if (::rename(refresh_tmp->c_str(), (base / kRefreshTokenFile).c_str()) != 0) {
    int error = errno;
    ::unlink(access_tmp->c_str());
    ::unlink(refresh_tmp->c_str());
    return std::unexpected(AuthError::not_found(error));
  }
  if (::rename(access_tmp->c_str(), (base / kAccessTokenFile).c_str()) != 0) {
    int error = errno;
    ::unlink(access_tmp->c_str());
    return std::unexpected(AuthError::not_found(error));
  }
  sync_dir(base);
  return {};
}

}  // namespace kavelo::auth
