/*
 * Builds form-encoded requests for the identity provider and decodes its JSON answers into the
 * token records. The Record specializations list the JSON keys each answer's struct is read from,
 * and read_record turns the reader's error into text. Each grant function chains post_form,
 * body_of and a reader, and maps each failing step to its own auth_fail message. A send failure is
 * described through net::describe; a body or decode failure carries the reader's text.
 */
#include "kavelo/auth/idp.h"

#include <fmt/format.h>

#include <algorithm>

#include "kavelo/models/schema.h"
#include "kavelo/net/middleware.h"

namespace kavelo::models {

template <>
struct Record<auth::Tokens> {
  using T = auth::Tokens;
  static constexpr std::string_view name = "Tokens";
  static constexpr auto fields =
      std::tuple{req("access_token", &T::access_token), req("refresh_token", &T::refresh_token)};
};
template <>
struct Record<auth::AccessToken> {
  using T = auth::AccessToken;
  static constexpr std::string_view name = "AccessToken";
  static constexpr auto fields = std::tuple{req("access_token", &T::access_token)};
};
template <>
struct Record<auth::AuthResponse> {
  using T = auth::AuthResponse;
  static constexpr std::string_view name = "AuthResponse";
  static constexpr auto fields = std::tuple{req("device_code", &T::device_code), req("user_code", &T::user_code),
                                            req("verification_uri_complete", &T::verification_uri_complete),
                                            req("expires_in", &T::expires_in), req("interval", &T::interval)};
};

}  // namespace kavelo::models

namespace kavelo::auth {
namespace {

template <class T>
std::expected<T, std::string> read_record(std::string_view body) {
  auto r = models::read_json<T>(body);
  if (!r) return std::unexpected(r.error().to_string());
  return std::move(*r);
}

// Form-encodes one name or value. ASCII letters, digits and "*-._" pass through, a space becomes
// "+", and every other byte becomes "%" with two uppercase hex digits. Example: "a b/é" in UTF-8
// gives "a+b%2F%C3%A9".
void append_form_component(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // c is an unsigned char (0–255), so the high nibble c >> 4 and the low nibble c & 0xF both
      // index within the 16 hex digits.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
}

}  // namespace

std::string encode_form(FormFields fields) {
  // Stable insertion by name: a form has a handful of fields, and std::stable_sort reaches a deprecated libstdc++
  // helper under clang.
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    // This is an insertion sort. upper_bound finds the first earlier field whose name is greater,
    // so fields with equal names keep their order, and rotate moves the current field there.
    // Example: names [c, a, b] become [a, c, b], then [a, b, c].
    auto at = std::upper_bound(fields.begin(), it, *it, [](const auto& a, const auto& b) { return a.first < b.first; });
    std::rotate(at, it, std::next(it));
  }
  std::string out;
  for (const auto& [name, value] : fields) {
    // The "&" goes only between fields, so an empty field list gives an empty body.
    if (!out.empty()) out.push_back('&');
    append_form_component(out, name);
    out.push_back('=');
    append_form_component(out, value);
  }
  return out;
}

std::expected<Tokens, std::string> read_tokens(std::string_view body) { return read_record<Tokens>(body); }
std::expected<AccessToken, std::string> read_access_token(std::string_view body) {
  return read_record<AccessToken>(body);
}
std::expected<AuthResponse, std::string> read_auth_response(std::string_view body) {
  return read_record<AuthResponse>(body);
}

asio::awaitable<net::Outcome> post_form(net::Chain& chain, std::string url, FormFields fields) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.emplace_back("content-type", "application/x-www-form-urlencoded");
  // The fields are sorted inside encode_form, so the body does not depend on the order the caller
  // listed them in.
  request.body = encode_form(std::move(fields));
  co_return co_await chain.send(std::move(request));
}

namespace {

// The body of an answer, or the reason it could not be read.
std::expected<std::string, std::string> body_of(net::HttpResponse& response) {
  // A body that failed to arrive is reported by its error description rather than parsed as an
  // empty string.
  if (response.body_error) return std::unexpected(response.body_error->error.description());
  return std::move(response.body);
}

}  // namespace

asio::awaitable<AuthResult<std::string>> get_access_token_for_service_account(net::Chain& chain, const Idp& idp,
                                                                              std::string client_id,
                                                                              std::string client_secret) {
  // The user name is the given client id joined to the service-account domain. The form's own
  // client_id is the fixed kClientId.
  FormFields form{{"username", client_id + "@" + kServiceAccountDomain},
                  {"password", std::move(client_secret)},
                  {"grant_type", "password"},
                  {"client_id", kClientId}};
  auto response = co_await post_form(chain, idp.token_url(), std::move(form));
  if (!response) co_return auth_fail(fmt::format("Error getting access token: {}", net::describe(response.error())));
  auto body = body_of(*response);
  // A failed body read and a failed decode share this message prefix, so both read as JSON parse
  // errors.
  if (!body) co_return auth_fail(fmt::format("Error parsing access token JSON: {}", body.error()));
  auto token = read_access_token(*body);
  if (!token) co_return auth_fail(fmt::format("Error parsing access token JSON: {}", token.error()));
  co_return std::move(token->access_token);
}

asio::awaitable<AuthResult<TokenPair>> use_refresh_token(net::Chain& chain, const Idp& idp, std::string refresh_token) {
  // No client secret is sent for the refresh grant, only the fixed client id and the refresh
  // token.
  FormFields form{
      {"client_id", kClientId}, {"grant_type", "refresh_token"}, {"refresh_token", std::move(refresh_token)}};
  auto response = co_await post_form(chain, idp.token_url(), std::move(form));
  if (!response) co_return auth_fail(fmt::format("Error refreshing token with: {}", net::describe(response.error())));
  auto body = body_of(*response);
  if (!body) co_return auth_fail(fmt::format("Error parsing refresh token JSON with: {}", body.error()));
  auto tokens = read_tokens(*body);
  if (!tokens) co_return auth_fail(fmt::format("Error parsing refresh token JSON with: {}", tokens.error()));
  // Both tokens come from the decoded record; the caller must store the new refresh token.
  co_return TokenPair{std::move(tokens->access_token), std::move(tokens->refresh_token)};
}

}  // namespace kavelo::auth
