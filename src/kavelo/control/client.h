// The control-plane client object: REST transport, control-plane gRPC channel and authentication state. Its
// credentials come from (in order) what it holds, the token override, the access-token environment variable,
// the service-account variables and the token files; they are renewed through the identity provider.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "kavelo/auth/idp.h"
#include "kavelo/auth/login.h"
#include "kavelo/auth/token.h"
#include "kavelo/auth/token_lock.h"
#include "kavelo/control/rest_operations.h"
#include "kavelo/core/settings.h"
#include "kavelo/net/api_client.h"
#include "kavelo/net/api_error.h"

namespace kavelo::control {

class ControlPlaneGrpc;

struct ClientSettings {
  backend::ApiClientConfig api;  // REST base address, time-outs, retries, user agent, version headers
  std::string grpc_address;      // the same address as the REST base
  std::optional<std::pair<std::string, std::string>> version_headers;  // (client, host) for gRPC metadata
  auth::Idp idp;
  std::function<std::expected<std::filesystem::path, std::string>()> config_dir;
  core::Environment env;  // the credential variables are read from it on every lookup
  auth::LoginIo login_io;
  // A device login whose tokens cannot be saved fails (the command line: its process ends with the command, and the
  // login with it). Otherwise the pair is held for the rest of the process and a notice says so.
  bool login_needs_token_files = false;
  // Where a warning for the user goes besides the log (the command line: a line on standard error), called on a
  // runtime thread with one sentence; unset: the log only.
  std::function<void(std::string_view)> warn;

  // API_ADDR, AUTH_DOMAIN, CONFIG_DIR, VERSIONS and the process environment.
  static ClientSettings from_process();
};

class AutoRefreshApiControlPlaneClient : public RestOperations {
 public:
  explicit AutoRefreshApiControlPlaneClient(ClientSettings settings = ClientSettings::from_process());
  ~AutoRefreshApiControlPlaneClient() override;

  void set_token_override(std::optional<std::string> token);
  void set_token_path_override(std::optional<std::filesystem::path> path);
  std::optional<auth::AuthMethod> get_auth_method() const;

  // Makes sure usable credentials are at hand and writes "Bearer <access token>" into the authorization cell.
  core::Task<void> set_or_refresh_auth();

  core::Task<void> login() override;
  core::Task<void> authenticate(std::optional<std::string> client_id, std::optional<std::string> client_secret,
                                bool interactive) override;
  void clear_authentication() override;
  core::Task<std::string> get_auth_header() override;

  // One control-plane gRPC call with the current authorization: the method's full path, the encoded request;
  // the encoded response.
  core::Task<std::string> grpc_call(std::string method, std::string request);

  backend::ApiClient& api() { return api_; }

 protected:
  core::Task<void> authorize() override { return set_or_refresh_auth(); }
  core::ApiError map_error(backend::ApiError error) const override;
  backend::ApiClient& api_client() override { return api_; }

 private:
  struct Held {
    std::optional<auth::AuthToken> token;
    uint64_t generation = 0;  // bumped whenever credentials are stored or cleared by anyone but a renewal
    bool in_files = false;    // a pair that the token files of CONFIG_DIR hold too (this client wrote them)
  };
  // What a renewal started from: the held credentials and how many logins had written the token files.
  struct Snapshot {
    Held held;
    uint64_t logins = 0;
    bool renews_held = false;  // the renewal is of the held credentials, not of the pair in the token files
  };
  using TokenDir = std::expected<std::filesystem::path, std::string>;
  struct RenewalLock;

  Held held() const;
  Snapshot snapshot() const;
  void store(auth::AuthToken token, bool in_files = false);
  std::optional<std::string> env_var(const char* name) const;
  TokenDir config_dir() const { return settings_.config_dir(); }

  asio::awaitable<auth::AuthResult<auth::AuthToken>> usable_token();
  asio::awaitable<auth::AuthResult<auth::AuthToken>> renew_held();
  asio::awaitable<auth::AuthResult<auth::AuthToken>> token_from_sources();
  asio::awaitable<auth::AuthResult<auth::AuthToken>> pair_from_disk(std::filesystem::path dir);
  // The lock of the token directory `dir`, taken before its pair is renewed and held until the renewed pair is
  // written; a lock that cannot be had (or not within one request's time-out) leaves the renewal to go on without
  // it. Fails only when the call is cancelled while it waits.
  asio::awaitable<auth::AuthResult<auth::TokenDirLock>> lock_token_files(std::filesystem::path dir);
  // Unchanged (nullopt), renewed (not stored anywhere yet), or the error.
  asio::awaitable<auth::AuthResult<std::optional<auth::AuthToken>>> check_and_refresh(const auth::AuthToken& token);
  // Stores a renewal's token. A renewed pair goes into `pair_dir` unless a login has written the token files since
  // `start` (a WARN when it cannot be written). Memory takes the token while the held credentials are still those
  // of `start`: a renewal of the held credentials replaces them; a renewal of the files' pair is held only when
  // nothing was and the pair could not be written, so that it keeps renewing for the rest of the process.
  // `stored`: the token is the pair that another process stored in `pair_dir`; it is held, not written again.
  void commit_renewal(const auth::AuthToken& renewed, const Snapshot& start, const TokenDir& pair_dir,
                      bool stored = false);

  ClientSettings settings_;
  backend::ApiClient api_;
  std::unique_ptr<ControlPlaneGrpc> grpc_;
  std::unique_ptr<RenewalLock> renewal_;

  // Serializes writing the token files with the bookkeeping that decides who may write them; taken before
  // token_mutex_ when both are needed.
  mutable std::mutex files_mutex_;
  uint64_t logins_ = 0;  // logins that have written (or tried to write) the token files
  mutable std::shared_mutex token_mutex_;
  Held held_;
  mutable std::shared_mutex override_mutex_;
  std::optional<std::string> token_override_;
  mutable std::shared_mutex path_mutex_;
  std::optional<std::filesystem::path> token_path_override_;
};

// The process-wide client of the Python module, built on first use from the process settings and kept for the
// life of the process.
const std::shared_ptr<AutoRefreshApiControlPlaneClient>& global_client();

}  // namespace kavelo::control
