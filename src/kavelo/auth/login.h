// Device-authorization login (RFC 8628): a device code, the page shown and opened, then polling the token
// endpoint until the identity provider hands out a pair. The client stores the pair (token files and memory).
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "kavelo/auth/idp.h"
#include "kavelo/core/error.h"

namespace kavelo::auth {

inline constexpr const char* kLoginTimedOut = "Logging in has timed out, Please try again";
inline constexpr const char* kLoginDenied = "Logging in was denied, Please try again";
inline constexpr const char* kServiceAccountDocsUrl = "https://docs.kavelo.cloud/cloud/service-accounts";
inline constexpr const char* kLoginTarget = "client_core::login";

struct LoginIo {
  // Writes text to the process's standard output.
  std::function<void(std::string_view)> print;
  // Opens the URL in a browser; the failure's reason otherwise.
  std::function<asio::awaitable<std::expected<void, std::string>>(std::string)> open_browser;
  // The length of one of the identity provider's seconds (tests shorten it).
  std::chrono::nanoseconds second = std::chrono::seconds(1);

  static LoginIo process();
};

// The flow up to the pair handed out. Errors: MiddlewareError (a request not sent), HttpError (an answer that is
// not the expected record), AuthLoadError (time-out or a refused sign-in).
asio::awaitable<core::Result<Tokens>> login_new(net::Chain& chain, const Idp& idp, const LoginIo& io);

}  // namespace kavelo::auth
