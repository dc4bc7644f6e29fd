/*
 * Keeps a control-plane client's credentials usable and attaches them to REST and gRPC calls.
 * usable_token returns the held token while its access token is not expiring, renews it through
 * renew_held, or, when nothing is held, searches token_from_sources, whose last source is the
 * token files read by pair_from_disk. Renewals are serialized within the process by RenewalLock
 * and across processes by the token directory's lock. commit_renewal compares a Snapshot with the
 * current state to decide whether a result is written to the files and held in memory. held_ is
 * guarded by token_mutex_ and the login count by files_mutex_; where both are taken, files_mutex_
 * comes first.
 */
#include "kavelo/control/client.h"

#include <fmt/format.h>

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <mutex>

#include "kavelo/auth/expiry.h"
#include "kavelo/control/control_grpc.h"
#include "kavelo/core/runtime.h"
#include "kavelo/core/versions.h"
#include "kavelo/net/trace.h"

namespace kavelo::control {
namespace fs = std::filesystem;
using auth::AuthResult;
using auth::AuthToken;

// Trace target of this file's warning and debug events.
constexpr const char* kClientTarget = "client_core::client_control_plane";

// One renewal at a time per client: a one-slot channel used as an asynchronous mutex.
struct AutoRefreshApiControlPlaneClient::RenewalLock {
  // acquire sends into this one-slot channel: the send completes at once when the slot is empty,
  // and otherwise waits until a Guard's destructor takes the value back out.
  asio::experimental::concurrent_channel<void(asio::error_code, int)> slot{core::executor(), 1};

  // Releases the lock by emptying the slot, so it must be constructed only after acquire has
  // completed; otherwise its destructor would empty a slot that another caller holds.
  class Guard {
   public:
    explicit Guard(RenewalLock* lock) : lock_(lock) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      lock_->slot.try_receive([](asio::error_code, int) {});
    }

   private:
    RenewalLock* lock_;
  };

  asio::awaitable<void> acquire() { co_await slot.async_send(asio::error_code{}, 0, asio::use_awaitable); }
};

// The gRPC channel uses the REST base address, and version headers go to both transports only when
// a version record exists.
ClientSettings ClientSettings::from_process() {
  ClientSettings s;
  s.api.base_url = core::api_addr();
  s.grpc_address = s.api.base_url;
  if (const auto* record = core::try_version_record()) {
    s.api.with_versions(record->headers.client_version_header, record->headers.host_version_header);
    s.version_headers = {{record->headers.client_version_header, record->headers.host_version_header}};
  }
  s.idp = auth::Idp::from_auth_domain(core::auth_domain());
  s.config_dir = [] { return core::config_dir(); };
  s.env = core::Environment::process();
  s.login_io = auth::LoginIo::process();
  return s;
}

// api_ is built from settings_.api, which works only because settings_ is declared before api_ and
// is therefore moved in first.
AutoRefreshApiControlPlaneClient::AutoRefreshApiControlPlaneClient(ClientSettings settings)
    : settings_(std::move(settings)),
      api_(settings_.api),
      grpc_(std::make_unique<ControlPlaneGrpc>(settings_.grpc_address, settings_.version_headers)),
      renewal_(std::make_unique<RenewalLock>()) {}

AutoRefreshApiControlPlaneClient::~AutoRefreshApiControlPlaneClient() = default;

void AutoRefreshApiControlPlaneClient::set_token_override(std::optional<std::string> token) {
  std::unique_lock lock(override_mutex_);
  token_override_.swap(token);
}

void AutoRefreshApiControlPlaneClient::set_token_path_override(std::optional<fs::path> path) {
  std::unique_lock lock(path_mutex_);
  token_path_override_.swap(path);
}

std::optional<auth::AuthMethod> AutoRefreshApiControlPlaneClient::get_auth_method() const {
  auto h = held();
  if (!h.token) return std::nullopt;
  // The enum value is the index of the token's variant alternative, so auth::AuthMethod must list
  // its methods in the order of AuthToken's alternatives.
  return static_cast<auth::AuthMethod>(h.token->index());
}

// Returns a copy, so callers read token, generation and in_files as one consistent state after the
// shared lock is released.
AutoRefreshApiControlPlaneClient::Held AutoRefreshApiControlPlaneClient::held() const {
  std::shared_lock lock(token_mutex_);
  return held_;
}

// Takes files_mutex_ before held() takes token_mutex_, the same order as commit_renewal and login,
// so no login can count or store between the two reads.
AutoRefreshApiControlPlaneClient::Snapshot AutoRefreshApiControlPlaneClient::snapshot() const {
  std::lock_guard files(files_mutex_);
  return Snapshot{held(), logins_};
}

// Bumping the generation makes any renewal that started before this store drop its result in
// commit_renewal instead of overwriting these credentials.
void AutoRefreshApiControlPlaneClient::store(AuthToken token, bool in_files) {
  std::unique_lock lock(token_mutex_);
  held_.token = std::move(token);
  held_.in_files = in_files;
  ++held_.generation;
}

// The generation bump also keeps in-flight renewals from putting the old credentials back.
void AutoRefreshApiControlPlaneClient::clear_authentication() {
  std::unique_lock lock(token_mutex_);
  held_.token.reset();
  held_.in_files = false;
  ++held_.generation;
}

std::optional<std::string> AutoRefreshApiControlPlaneClient::env_var(const char* name) const {
  return core::setting_var(settings_.env, name);
}

core::ApiError AutoRefreshApiControlPlaneClient::map_error(backend::ApiError error) const {
  return core::from_with_auth_method(std::move(error), get_auth_method());
}

// Returns nullopt while the access token is outside the expiry buffer. Otherwise it renews by
// kind: a service account gets a new access token from its id and secret, and a pair is renewed
// with its refresh token unless that one is expiring too. The other kinds fail. Nothing is stored
// here.
asio::awaitable<AuthResult<std::optional<AuthToken>>> AutoRefreshApiControlPlaneClient::check_and_refresh(
    const AuthToken& token) {
  using Out = AuthResult<std::optional<AuthToken>>;
  auto expiring = auth::is_token_expired_with_buffer(auth::access_token_of(token));
  if (!expiring) co_return std::unexpected(expiring.error());
  if (!*expiring) co_return Out(std::nullopt);
  if (std::holds_alternative<auth::AccessTokenOnly>(token))
    co_return auth::auth_fail("Access token without refresh is expired.");
  if (std::holds_alternative<auth::EnvironmentToken>(token))
    co_return auth::auth_fail("Token provided in environment variable is expired.");
  if (const auto* sa = std::get_if<auth::ServiceAccount>(&token)) {
    auto access = co_await auth::get_access_token_for_service_account(api_.chain(), settings_.idp, sa->client_id,
                                                                      sa->client_secret);
    if (!access) co_return std::unexpected(access.error());
    co_return Out(AuthToken(auth::ServiceAccount{sa->client_id, sa->client_secret, std::move(*access)}));
  }
  // std::get throws if token holds none of the alternatives checked above, so a new AuthToken kind
  // needs its own branch before this line.
  const auto& pair = std::get<auth::TokenPair>(token);
  auto refresh_expiring = auth::is_token_expired_with_buffer(pair.refresh_token);
  if (!refresh_expiring) co_return std::unexpected(refresh_expiring.error());
  if (*refresh_expiring) co_return auth::auth_fail("The refresh token has expired.");
  auto renewed = co_await auth::use_refresh_token(api_.chain(), settings_.idp, pair.refresh_token);
  if (!renewed) co_return std::unexpected(renewed.error());
  co_return Out(AuthToken(std::move(*renewed)));
}

void AutoRefreshApiControlPlaneClient::commit_renewal(const AuthToken& renewed, const Snapshot& start,
                                                      const TokenDir& pair_dir, bool stored) {
  std::lock_guard files(files_mutex_);
  // in_files stays `stored` unless this call writes a pair, so a renewed service-account token, or
  // a pair superseded by a newer login, is not marked as held in the files.
  bool unsaved = false;
  bool in_files = stored;
  // A login since `start` has written its own pair: the renewed one is older.
  if (const auto* pair = std::get_if<auth::TokenPair>(&renewed); pair && !stored && logins_ == start.logins) {
    std::string failure;  // why the pair is not in the files, in one sentence
    if (!pair_dir)
      failure = fmt::format("the renewed tokens could not be saved: {}", pair_dir.error());
    else if (auto written = auth::write_tokens(*pair_dir, pair->access_token, pair->refresh_token); !written)
      failure =
          fmt::format("the renewed tokens could not be saved to {}: {}", pair_dir->string(), written.error().cause);
    // Example: a pair_dir error, or a failed write, leaves failure non-empty, so unsaved is true
    // and in_files false; a successful write leaves failure empty and in_files true.
    unsaved = !failure.empty();
    in_files = !unsaved;
    if (unsaved) {
      trace::event(kClientTarget, trace::Level::Warn, "Could not save the renewed tokens",
                   {{"directory", pair_dir ? pair_dir->string() : pair_dir.error()}});
      // The old refresh token is spent: without the new pair in the files, later processes cannot renew.
      if (settings_.warn) settings_.warn(failure);
    }
  }
  // Taken while files_mutex_ is still held, so a login cannot store its pair between the write
  // above and the generation check.
  std::unique_lock lock(token_mutex_);
  if (held_.generation != start.held.generation) return;  // replaced or cleared meanwhile
  // A renewal of the files' pair is held only when nothing was held at start and its write failed;
  // after a successful write memory stays empty, and later calls read the renewed pair from the
  // files. Example: pair_from_disk renews with nothing held and the write fails, so the pair is
  // held with in_files false and is renewed in memory from then on.
  if (start.renews_held || (!start.held.token && unsaved)) {
    held_.token = renewed;
    held_.in_files = in_files;
  }
}

// The lock object is returned in the TimedOut and Unavailable states as well, and callers keep it
// alive without checking which state it is in.
asio::awaitable<AuthResult<auth::TokenDirLock>> AutoRefreshApiControlPlaneClient::lock_token_files(fs::path dir) {
  auto lock = co_await auth::TokenDirLock::acquire(dir, settings_.api.total_timeout);
  switch (lock.state()) {
    case auth::TokenDirLock::State::Locked:
      break;
    case auth::TokenDirLock::State::Cancelled:
      co_return auth::auth_fail("cancelled");
    case auth::TokenDirLock::State::TimedOut:
      trace::event(kClientTarget, trace::Level::Warn, "Renewing the tokens without the token directory's lock",
                   {{"directory", dir.string()}, {"reason", "another process held it for the whole wait"}});
      break;
    case auth::TokenDirLock::State::Unavailable:
      trace::event(kClientTarget, trace::Level::Debug, "Renewing the tokens without the token directory's lock",
                   {{"directory", dir.string()}, {"reason", std::generic_category().message(lock.error())}});
      break;
  }
  co_return std::move(lock);
}

asio::awaitable<AuthResult<AuthToken>> AutoRefreshApiControlPlaneClient::renew_held() {
  {
    // The Guard is constructed only after acquire completes and lives to the end of the inner
    // block, covering every co_return inside it.
    co_await renewal_->acquire();
    RenewalLock::Guard guard(renewal_.get());
    // Another call may have renewed (or replaced, or cleared) the credentials while this one waited.
    auto start = snapshot();
    if (start.held.token) {
      start.renews_held = true;
      auto dir = config_dir();
      // A held pair that the token files hold too is renewed under their lock, from what they hold by then:
      // another process may have renewed it (spending its refresh token) or replaced it meanwhile.
      std::optional<auth::TokenDirLock> files;
      std::optional<AuthToken> stored;
      const auto* held_pair = std::get_if<auth::TokenPair>(&*start.held.token);
      // Only an expiring held pair that this client wrote to the files goes through them.
      // value_or(false) means an error while reading its expiry skips this path, and
      // check_and_refresh below reports that error.
      if (held_pair && start.held.in_files && dir &&
          auth::is_token_expired_with_buffer(held_pair->access_token).value_or(false)) {
        auto locked = co_await lock_token_files(*dir);
        if (!locked) co_return std::unexpected(locked.error());
        // files keeps the directory lock until renew_held returns, so commit_renewal writes the
        // renewed pair while the lock is still held.
        files.emplace(std::move(*locked));
        auto pair = auth::read_tokens_from_disk(*dir);
        // A pair that cannot be read, or that equals the held one, is ignored, and the held pair
        // is renewed instead.
        if (pair && (pair->access_token != held_pair->access_token || pair->refresh_token != held_pair->refresh_token))
          stored.emplace(std::move(*pair));
      }
      const AuthToken& token = stored ? *stored : *start.held.token;
      auto outcome = co_await check_and_refresh(token);
      if (!outcome) co_return std::unexpected(outcome.error());
      // Nothing to renew: another caller, or another process through the files, renewed the
      // credentials while this one waited. A pair that came from the files is committed with
      // stored set, so it is held without being written again.
      if (!*outcome) {
        if (stored) commit_renewal(token, start, dir, true);
        co_return token;
      }
      commit_renewal(**outcome, start, dir);
      co_return std::move(**outcome);
    }
  }
  // Cleared meanwhile: the sources are searched with the renewal lock released, since renewing the pair in the
  // token files takes it again.
  co_return co_await token_from_sources();
}

// Returns the files' pair directly while its access token is outside the expiry buffer. Only an
// expiring pair takes the renewal lock and then the directory lock, in the same order as
// renew_held.
asio::awaitable<AuthResult<AuthToken>> AutoRefreshApiControlPlaneClient::pair_from_disk(fs::path dir) {
  auto pair = auth::read_tokens_from_disk(dir);
  if (!pair) co_return std::unexpected(pair.error());
  auto expiring = auth::is_token_expired_with_buffer(pair->access_token);
  if (!expiring) co_return std::unexpected(expiring.error());
  if (!*expiring) co_return AuthToken(std::move(*pair));
  co_await renewal_->acquire();
  RenewalLock::Guard guard(renewal_.get());
  auto files = co_await lock_token_files(dir);
  if (!files) co_return std::unexpected(files.error());
  // Taken before the files are read again, so that a login writing them after this point wins.
  auto start = snapshot();
  // Read again: a renewal that held either lock before us (in this process or another) may have rewritten the
  // files, spending the refresh token read above.
  pair = auth::read_tokens_from_disk(dir);
  if (!pair) co_return std::unexpected(pair.error());
  AuthToken token(std::move(*pair));
  auto outcome = co_await check_and_refresh(token);
  if (!outcome) co_return std::unexpected(outcome.error());
  // Unchanged after the second read means another renewal already rewrote the files; that pair is
  // returned as it is and is not held.
  if (!*outcome) co_return token;
  // start.renews_held is false here, so commit_renewal writes the pair to dir and holds it only
  // when the write fails while nothing is held.
  commit_renewal(**outcome, start, dir);
  co_return std::move(**outcome);
}

// Copies both overrides under their own shared locks before any await, so no lock is held across a
// suspension. Sources are tried in order: token override, access-token variable, both
// service-account variables (one alone is ignored), then the token directory. Apart from a renewal
// that commit_renewal keeps, nothing found here is stored, so every call with nothing held
// searches again.
asio::awaitable<AuthResult<AuthToken>> AutoRefreshApiControlPlaneClient::token_from_sources() {
  std::optional<std::string> override_token;
  {
    std::shared_lock lock(override_mutex_);
    override_token = token_override_;
  }
  std::optional<fs::path> path_override;
  {
    std::shared_lock lock(path_mutex_);
    path_override = token_path_override_;
  }
  // An override wins over every other source, even a set environment variable.
  if (override_token) co_return auth::new_with_token(std::move(*override_token));
  if (auto env_token = env_var(auth::kAccessTokenEnv)) {
    auto token = auth::token_from_environment(std::move(*env_token));
    if (!token) co_return std::unexpected(token.error());
    co_return AuthToken(auth::EnvironmentToken{std::move(*token)});
  }
  auto client_id = env_var("KAVELO_CLOUD_CLIENT_ID");
  auto client_secret = env_var("KAVELO_CLOUD_CLIENT_SECRET");
  if (client_id && client_secret) {
    auto access =
        co_await auth::get_access_token_for_service_account(api_.chain(), settings_.idp, *client_id, *client_secret);
    if (!access) co_return std::unexpected(access.error());
    co_return AuthToken(auth::ServiceAccount{std::move(*client_id), std::move(*client_secret), std::move(*access)});
  }
  fs::path dir;
  // The directory chosen here is also the one locked and written back to when pair_from_disk
  // renews its pair.
  if (path_override) {
    dir = std::move(*path_override);
  } else {
    auto d = config_dir();
    // A missing config directory is reported as not found, not with the directory's own error
    // text.
    if (!d) co_return std::unexpected(auth::AuthError::not_found());
    dir = std::move(*d);
  }
  co_return co_await pair_from_disk(std::move(dir));
}

// The expiry check runs outside the renewal lock so the common path never waits on it; renew_held
// checks again once it holds the lock.
asio::awaitable<AuthResult<AuthToken>> AutoRefreshApiControlPlaneClient::usable_token() {
  auto h = held();
  if (!h.token) co_return co_await token_from_sources();
  auto expiring = auth::is_token_expired_with_buffer(auth::access_token_of(*h.token));
  if (!expiring) co_return std::unexpected(expiring.error());
  if (!*expiring) co_return std::move(*h.token);
  co_return co_await renew_held();
}

// Any failure to get a token becomes an auth-load error carrying its display text.
core::Task<void> AutoRefreshApiControlPlaneClient::set_or_refresh_auth() {
  auto token = co_await usable_token();
  if (!token) co_return core::fail(core::ApiError::auth_load(token.error().display()));
  api_.set_auth_header("Bearer " + auth::access_token_of(*token));
  co_return core::ok();
}

// Reads back the cell that set_or_refresh_auth has just written, which holds "Bearer " followed by
// the access token.
core::Task<std::string> AutoRefreshApiControlPlaneClient::get_auth_header() {
  if (auto ok = co_await set_or_refresh_auth(); !ok) co_return std::unexpected(std::move(ok.error()));
  co_return api_.auth_cell()->get();
}

core::Task<void> AutoRefreshApiControlPlaneClient::login() {
  auto tokens = co_await auth::login_new(api_.chain(), settings_.idp, settings_.login_io);
  if (!tokens) co_return std::unexpected(std::move(tokens.error()));
  std::optional<std::string> unsaved;  // where the pair could not be written
  std::string failure;                 // why, in one line
  {
    std::lock_guard files(files_mutex_);
    auto dir = config_dir();
    if (!dir) {
      unsaved = dir.error();
      failure = fmt::format("The login tokens could not be saved: {}", dir.error());
    } else if (auto written = auth::write_tokens(*dir, tokens->access_token, tokens->refresh_token); !written) {
      unsaved = dir->string();
      failure = fmt::format("The login tokens could not be saved to {}: {}", dir->string(), written.error().cause);
    }
    // The login is counted even when the write failed, so a renewal whose snapshot is older skips
    // writing its pair in commit_renewal; store's generation bump also keeps that renewal from
    // replacing the held pair.
    ++logins_;
    // When token files are required and the write failed, nothing is stored, so the earlier
    // credentials stay held and the error below is returned.
    if (!unsaved || !settings_.login_needs_token_files)
      store(auth::TokenPair{std::move(tokens->access_token), std::move(tokens->refresh_token)}, !unsaved);
  }
  // The trace event and the notice are issued after files_mutex_ has been released.
  if (unsaved) {
    trace::event(auth::kLoginTarget, trace::Level::Warn, "Could not save the login tokens",
                 {{"directory", *unsaved}, {"error", failure}});
    if (settings_.login_needs_token_files) co_return core::fail(core::ApiError::other(std::move(failure)));
    settings_.login_io.print(
        fmt::format("The login tokens could not be saved to {}; this login lasts until the process ends.\n", *unsaved));
  }
  co_return core::ok();
}

core::Task<void> AutoRefreshApiControlPlaneClient::authenticate(std::optional<std::string> client_id,
                                                                std::optional<std::string> client_secret,
                                                                bool interactive) {
  // Example: only client_id set gives true != false, so the ValueError is returned before any
  // request is sent.
  if (client_id.has_value() != client_secret.has_value()) {
    co_return core::fail(
        core::ApiError::py_err({"ValueError: Client Id and Secret must either both be set or none at all.", nullptr}));
  }
  bool passed = client_id.has_value();
  if (passed) {
    auto access =
        co_await auth::get_access_token_for_service_account(api_.chain(), settings_.idp, *client_id, *client_secret);
    if (!access) co_return core::fail(core::ApiError::auth_load(access.error().display()));
    store(auth::ServiceAccount{std::move(*client_id), std::move(*client_secret), std::move(*access)});
  }
  // Passed credentials are stored before the check and stay held even when it fails; an
  // interactive login is tried only when no credentials were passed.
  auto checked = co_await get_logged_in_user();
  if (checked) co_return core::ok();
  if (interactive && !passed) co_return co_await login();
  co_return std::unexpected(std::move(checked.error()));
}

// The authorization is refreshed before every call, and the header handed to the channel is read
// from the same cell.
core::Task<std::string> AutoRefreshApiControlPlaneClient::grpc_call(std::string method, std::string request) {
  if (auto ok = co_await set_or_refresh_auth(); !ok) co_return std::unexpected(std::move(ok.error()));
  co_return co_await grpc_->call(std::move(method), std::move(request), api_.auth_cell()->get());
}

// Construction runs once even with concurrent first callers, as for any function-local static.
const std::shared_ptr<AutoRefreshApiControlPlaneClient>& global_client() {
  // Leaked on purpose, like the runtime: its connections must not be torn down during interpreter exit.
  static auto* client =
      new std::shared_ptr<AutoRefreshApiControlPlaneClient>(std::make_shared<AutoRefreshApiControlPlaneClient>());
  return *client;
}

}  // namespace kavelo::control
