/*
 * Tests reading a token's expiry and comparing it with a fixed clock. The malformed cases show
 * which message each kind of damage gives: no dot at all, payload text that is not unpadded
 * base64url, or a payload without exactly one exp holding a non-negative integer that fits 64 bits
 * in a single well-formed JSON object. Each message also comes back from
 * is_token_expired_with_buffer behind the prefix "The access token is invalid: ". The edge cases
 * fix how a buffer moves the expiry point, and a clock that returns nothing gives its own error.
 */
#include <gtest/gtest.h>

#include "auth_tokens_util.h"
#include "kavelo/auth/expiry.h"
#include "kavelo/auth/jwt.h"

namespace kavelo::auth {
namespace {

using kavelo::testing::base64url;
using kavelo::testing::jwt_with_payload;
using namespace std::chrono_literals;

constexpr uint64_t kNow = 1'800'000'000;
// An injected clock, so every comparison is against the same second.
std::optional<uint64_t> fixed_clock() { return kNow; }
// A clock that cannot tell the time, as one before the epoch would, returning nothing.
std::optional<uint64_t> before_epoch() { return std::nullopt; }

std::string exp_token(uint64_t exp) { return jwt_with_payload("{\"exp\":" + std::to_string(exp) + "}"); }

TEST(TokenExpiry, MalformedTokensGiveTheirMessages) {
  struct Case {
    std::string token;
    const char* message;
  };
  const Case cases[] = {
      {"no-dot-at-all", "No payload in token."},
      {"", "No payload in token."},
      {"header.", "Expiration missing from token."},  // empty payload decodes to nothing
      {"h." + base64url("{\"exp\":5}") + "=", "Invalid token payload."},
      {"h.eyJleHAiOjV9=.s", "Invalid token payload."},
      {"h.ab+c.s", "Invalid token payload."},
      {"h.ab/c.s", "Invalid token payload."},
      {"h.abcde.s", "Invalid token payload."},  // 4n+1 characters
      {"h.QR.s", "Invalid token payload."},     // stray bits in the last character
      {"h.ab c.s", "Invalid token payload."},
      {jwt_with_payload("{\"exp\":1.5}"), "Expiration missing from token."},
      {jwt_with_payload("{\"exp\":\"1800000000\"}"), "Expiration missing from token."},
      {jwt_with_payload("{\"exp\":-1}"), "Expiration missing from token."},
      {jwt_with_payload("{\"exp\":1e9}"), "Expiration missing from token."},
      {jwt_with_payload("{\"exp\":18446744073709551616}"), "Expiration missing from token."},
      {jwt_with_payload("{\"exp\":1,\"exp\":2}"), "Expiration missing from token."},
      {jwt_with_payload("{\"sub\":\"x\"}"), "Expiration missing from token."},
      {jwt_with_payload("[1800000000]"), "Expiration missing from token."},
      {jwt_with_payload("{\"exp\":5} x"), "Expiration missing from token."},
      {jwt_with_payload("{\"exp\":5,}"), "Expiration missing from token."},
      {jwt_with_payload("{\"exp\":5,\"a\":\"\xff\"}"), "Expiration missing from token."},
      {jwt_with_payload("not json"), "Expiration missing from token."},
  };
  for (const auto& c : cases) {
    auto r = is_token_expired(c.token, std::nullopt, fixed_clock);
    ASSERT_FALSE(r.has_value()) << c.token;
    EXPECT_EQ(r.error(), c.message) << c.token;
    auto wrapped = is_token_expired_with_buffer(c.token, fixed_clock);
    ASSERT_FALSE(wrapped.has_value());
    // The buffered form wraps the same message in an error type whose display adds the prefix.
    EXPECT_EQ(wrapped.error().display(), std::string("The access token is invalid: ") + c.message);
  }
}

TEST(TokenExpiry, ReadsPayloadsThatAreValid) {
  struct Case {
    std::string token;
    uint64_t exp;
  };
  const Case cases[] = {
      {"h.eyJleHAiOjcsImEiOiJ-fn4_In0.s", 7},  // base64url text holding "-" and "_"
      {jwt_with_payload(" {\"iat\":1,\"sub\":{\"n\":[1,2.5e3,null,true]},\"exp\":42}\n"), 42},
      {jwt_with_payload("{\"\\u0065xp\":9}"), 9},
      {jwt_with_payload("{\"exp\":18446744073709551615}"), UINT64_MAX},
      {jwt_with_payload("{\"exp\":0}"), 0},
      {exp_token(kNow) + ".extra.segments", kNow},
      {"h." + base64url("{\"exp\":3}") + ".%%% not a signature %%%", 3},
  };
  for (const auto& c : cases) {
    auto r = read_jwt_expiry(c.token);
    EXPECT_EQ(r.error, JwtError::kNone) << c.token;
    EXPECT_EQ(r.exp, c.exp) << c.token;
  }
  std::string decoded;
  EXPECT_TRUE(decode_base64url("-_8", decoded));
  // Both - and _ decode as base64url digits, and three characters give two bytes.
  EXPECT_EQ(decoded, "\xfb\xff");
}

TEST(TokenExpiry, BufferEdges) {
  struct Case {
    uint64_t exp;
    std::optional<std::chrono::nanoseconds> buffer;
    bool expired;
  };
  const Case cases[] = {
      {kNow, std::nullopt, false}, {kNow - 1, std::nullopt, true}, {kNow, 0s, false},         {kNow + 10, 10s, false},
      {kNow + 9, 10s, true},       {kNow, 900ms, false},           {kNow + 1, 1999ms, false}, {kNow, -5s, false},
      {kNow + 1, 2s, true},
  };
  for (const auto& c : cases) {
    auto r = is_token_expired(exp_token(c.exp), c.buffer, fixed_clock);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.expired) << c.exp - kNow;
  }
  // Without a buffer argument, 10 seconds ahead is not expired and 9 is, matching the 10s case
  // above.
  EXPECT_EQ(*is_token_expired_with_buffer(exp_token(kNow + 10), fixed_clock), false);
  EXPECT_EQ(*is_token_expired_with_buffer(exp_token(kNow + 9), fixed_clock), true);
  auto clock_error = is_token_expired(exp_token(kNow), std::nullopt, before_epoch);
  EXPECT_EQ(clock_error.error(), "Could not get current system time.");
}

}  // namespace
}  // namespace kavelo::auth
