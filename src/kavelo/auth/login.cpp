/*
 * Runs the device-authorization login. login_new requests a device code, prints the verification
 * page and tries to open it through the injected LoginIo. It then polls the token endpoint on a
 * steady timer until tokens arrive, the provider refuses, or the code's lifetime runs out.
 * Provider durations are scaled by LoginIo::second and clamped so large values cannot overflow the
 * clock. Failures become ApiError kinds: middleware for unsent requests, HTTP for unreadable or
 * undecodable bodies, and auth-load for time-outs and refusals.
 */
#include "kavelo/auth/login.h"

#include <fmt/format.h>
#include <unistd.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>

#include "kavelo/auth/browser.h"
#include "kavelo/models/json/reader.h"
#include "kavelo/net/middleware.h"
#include "kavelo/net/trace.h"

namespace kavelo::auth {
namespace {

using Clock = std::chrono::steady_clock;

void write_stdout(std::string_view text) {
  while (!text.empty()) {
    // Writes to file descriptor 1 and resumes after partial writes. It retries on EINTR and gives
    // up silently on any other error or a zero-length write.
    ssize_t n = ::write(1, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

core::ApiError decode_error(const std::string& url, std::string message) {
  core::HttpClientError e;
  e.kind = core::HttpClientError::Kind::Decode;
  e.url = url;
  e.cause = std::move(message);
  return core::ApiError::http(std::move(e));
}

core::ApiError not_sent(const net::ChainError& e) { return core::ApiError::middleware(net::to_core(e)); }

// The "error" member of an RFC 8628 error answer, when the body is a JSON object holding a string there.
std::optional<std::string> error_code(std::string_view body) {
  // Any parse failure is thrown as Failure and ends as nullopt, so the poll loop treats an
  // unreadable error body as still pending.
  models::json::Reader r(body);
  try {
    r.begin_map("an error object");
    std::optional<std::string> code;
    bool first = true;
    std::string_view key;
    while (r.next_key(key, first)) {
      r.colon();
      // An "error" member that is not a string is skipped. A later string-valued one overwrites an
      // earlier code.
      if (key == "error" && r.peek_ws() == '"')
        code = std::string(r.read_string("a string"));
      else
        r.skip_value();
    }
    r.end_map();
    r.end();
    return code;
  } catch (const models::json::Failure&) {
    return std::nullopt;
  }
}

Clock::time_point add_saturating(Clock::time_point t, Clock::duration d) {
  // Compares against the remaining room before adding, returning the largest time point instead of
  // overflowing.
  if (d > Clock::time_point::max() - t) return Clock::time_point::max();
  return t + d;
}

Clock::duration scaled(uint64_t count, std::chrono::nanoseconds unit) {
  // Periods beyond a century are as good as forever.
  constexpr uint64_t kMax = 100ull * 365 * 24 * 3600;
  auto n = static_cast<int64_t>(std::min(count, kMax));
  return std::chrono::duration_cast<Clock::duration>(unit * n);
}

void warn_browser(const std::string& error) {
  trace::event(kLoginTarget, trace::Level::Warn, "Could not open browser", {{"error", error}});
}

}  // namespace

LoginIo LoginIo::process() {
  LoginIo io;
  io.print = write_stdout;
  io.open_browser = [](std::string url) { return auth::open_browser(std::move(url)); };
  return io;
}

asio::awaitable<core::Result<Tokens>> login_new(net::Chain& chain, const Idp& idp, const LoginIo& io) {
  auto device_url = idp.device_url();
  FormFields device_form{{"client_id", kClientId}, {"audience", "account"}};
  auto started = co_await post_form(chain, device_url, std::move(device_form));
  if (!started) co_return std::unexpected(not_sent(started.error()));
  if (started->body_error) co_return std::unexpected(core::ApiError::http(started->body_error->error));
  auto device = read_auth_response(started->body);
  if (!device) co_return std::unexpected(decode_error(device_url, std::move(device.error())));

  io.print(fmt::format(
      "Please complete the login process in your browser.\nIf your browser did not open automatically, please go "
      "to the following URL:\n{}\n",
      device->verification_uri_complete));
  io.print(fmt::format("Your login code is: {}\n", device->user_code));
  // Failing to open a browser is not fatal: the URL and code are already printed, so only advice
  // is added.
  if (auto opened = co_await io.open_browser(device->verification_uri_complete); !opened) {
    warn_browser(opened.error());
    io.print(
        "No browser could be opened. You can visit the URL manually or consider using another authentication "
        "method.\n");
    io.print(fmt::format("See {} for more information.\n", kServiceAccountDocsUrl));
  }

  auto token_url = idp.token_url();
  FormFields poll{{"client_id", kClientId},
                  {"device_code", device->device_code},
                  {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}};
  auto now = Clock::now();
  // The code expires expires_in provider seconds from now, clamped by scaled and add_saturating.
  auto deadline = add_saturating(now, scaled(device->expires_in, io.second));
  // A zero period would poll without pause; one of the provider's seconds is the least we wait.
  auto period = scaled(std::max<uint64_t>(device->interval, 1), io.second);
  auto next_tick = add_saturating(now, period);  // the first tick is due at once and taken here
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // The deadline is checked before each wait, not after it.
    if (Clock::now() >= deadline) co_return std::unexpected(core::ApiError::auth_load(kLoginTimedOut));
    timer.expires_at(next_tick);
    co_await timer.async_wait(asio::use_awaitable);
    // Ticks advance from the previous tick, not from now. When a request takes longer than a
    // period, the next wait ends at once.
    next_tick = add_saturating(next_tick, period);

    auto answer = co_await post_form(chain, token_url, poll);
    if (!answer) co_return std::unexpected(not_sent(answer.error()));
    if (answer->status < 200 || answer->status > 299) {
      // A body that failed to arrive yields no code and is handled like authorization_pending.
      auto code = answer->body_error ? std::nullopt : error_code(answer->body);
      if (code == "slow_down") {
        // slow_down adds 5 provider seconds to the period for all later polls and also pushes the
        // already scheduled tick. Example with one-second units and interval 5: the period becomes
        // 10 s, and the next poll comes 10 s after the previous tick.
        period = add_saturating(Clock::time_point{}, period + scaled(5, io.second)).time_since_epoch();
        next_tick = add_saturating(next_tick, scaled(5, io.second));
      } else if (code == "access_denied") {
        co_return std::unexpected(core::ApiError::auth_load(kLoginDenied));
      } else if (code == "expired_token") {
        co_return std::unexpected(core::ApiError::auth_load(kLoginTimedOut));
      }
      continue;  // authorization_pending, or an answer we cannot read
    }
    // A success status whose body failed to arrive ends the login with that HTTP error rather than
    // polling again.
    if (answer->body_error) co_return std::unexpected(core::ApiError::http(answer->body_error->error));
    auto tokens = read_tokens(answer->body);
    if (!tokens) co_return std::unexpected(decode_error(token_url, std::move(tokens.error())));
    co_return std::move(*tokens);
  }
}

}  // namespace kavelo::auth
