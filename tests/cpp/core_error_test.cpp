/*
 * Checks how ApiError renders itself for each way an error is built: the display() text, gRPC code
 * descriptions, HTTP reason phrases, the JSON fallback for status bodies, the debug() and source()
 * strings, and the Kind each factory reports. Most checks are table driven. A row names the input
 * error and the exact text expected, and the loop names the failing row through SCOPED_TRACE.
 */
#include <gtest/gtest.h>

#include "kavelo/core/error.h"
#include "kavelo/core/status_body.h"

namespace kavelo::core {
namespace {

using HK = HttpClientError::Kind;

// One table row: a label shown when the row fails, the error under test and the exact display()
// text it must produce.
struct Case {
  const char* name;
  ApiError error;
  std::string display;
};

TEST(ApiError, DisplayTexts) {
  const std::string url = "http://127.0.0.1:9/v1/orgs";
  // HTTP errors read as the REST prefix plus a phrase for the kind. A status adds "client error"
  // for 4xx or "server error" for 5xx with the reason phrase. A URL adds " for url (...)" and then
  // the URL again on its own line, and a cause adds one more line. Status errors render as JSON
  // instead. gRPC code 3 with colon-bearing UTF-8 details shows only those details, and other()
  // shows only its outermost message.
  const Case cases[] = {
      {"refused connection", ApiError::http({HK::Request, std::nullopt, url, "Connection refused"}),
       "Error calling REST endpoint: error sending request for url (" + url + ")\n" + url + "\nConnection refused"},
      {"http error without url or cause", ApiError::http({HK::Decode, std::nullopt, std::nullopt, std::nullopt}),
       "Error calling REST endpoint: error decoding response body"},
      {"client status", ApiError::http({HK::Status, 404, url, std::nullopt}),
       "Error calling REST endpoint: HTTP status client error (404 Not Found) for url (" + url + ")\n" + url},
      {"server status", ApiError::http({HK::Status, 503, std::nullopt, std::nullopt}),
       "Error calling REST endpoint: HTTP status server error (503 Service Unavailable)"},
      {"unregistered status", ApiError::http({HK::Status, 599, std::nullopt, std::nullopt}),
       "Error calling REST endpoint: HTTP status server error (599 <unknown status code>)"},
      {"each http kind", ApiError::http({HK::Builder, std::nullopt, std::nullopt, "bad header"}),
       "Error calling REST endpoint: builder error\nbad header"},
      {"redirect", ApiError::http({HK::Redirect, std::nullopt, std::nullopt, std::nullopt}),
       "Error calling REST endpoint: error following redirect"},
      {"body", ApiError::http({HK::Body, std::nullopt, std::nullopt, std::nullopt}),
       "Error calling REST endpoint: request or response body error"},
      {"upgrade", ApiError::http({HK::Upgrade, std::nullopt, std::nullopt, std::nullopt}),
       "Error calling REST endpoint: error upgrading connection"},
      {"middleware own error",
       ApiError::middleware(
           MiddlewareOwnError{"Request object is not cloneable. Are you passing a streaming body?", {"inner"}}),
       "Error calling REST endpoint: unknown middleware error: Request object is not cloneable. Are you passing a "
       "streaming body?"},
      {"middleware http error", ApiError::middleware(HttpClientError{HK::Request, std::nullopt, url, "timed out"}),
       "Error calling REST endpoint: error sending request for url (" + url + ")\n" + url + "\ntimed out"},
      {"status 404 empty body", ApiError::status({404, url, ""}),
       "{\n  \"message\": \"Status 404 Not Found with body: \",\n  \"errors\": {}\n}"},
      {"status 500 plain text", ApiError::status({500, url, "boom \"x\"\n"}),
       "{\n  \"message\": \"Status 500 Internal Server Error with body: boom \\\"x\\\"\\n\",\n  \"errors\": {}\n}"},
      {"python exception", ApiError::py_err({"KeyboardInterrupt: ", nullptr}), "KeyboardInterrupt: "},
      {"auth load", ApiError::auth_load("no token found"),
       "no token found\n\tLog in with `kc login` or set the environment variables.\n\tSee "
       "https://docs.kavelo.cloud/cloud/authentication for more details."},
      {"compute misspecified", ApiError::compute_misspecified("cpus must be positive"), "cpus must be positive"},
      {"grpc transport", ApiError::grpc_transport({GrpcTransportError::Kind::Transport, std::nullopt}),
       "Error setting up gRPC connection, transport error\nHint: you may need to restart the query if this error "
       "persists"},
      {"grpc transport with cause", ApiError::grpc_transport({GrpcTransportError::Kind::InvalidUri, "bad uri"}),
       "Error setting up gRPC connection, invalid URI\nbad uri\nHint: you may need to restart the query if this "
       "error persists"},
      {"grpc unavailable", ApiError::grpc({14, "connection reset", "", {}, std::nullopt}),
       "Error calling gRPC endpoint, The service is currently unavailable, connection reset"},
      {"grpc with cause", ApiError::grpc({4, "slow", "", {}, "deadline"}),
       "Error calling gRPC endpoint, Deadline expired before operation could complete, slow\ndeadline"},
      {"grpc encoded error", ApiError::grpc({3, "msg", "ComputeError: bad plan", {}, std::nullopt}),
       "ComputeError: bad plan"},
      {"grpc invalid argument without colon", ApiError::grpc({3, "msg", "bad plan", {}, std::nullopt}),
       "Error calling gRPC endpoint, Client specified an invalid argument, msg"},
      {"grpc invalid argument non-UTF-8", ApiError::grpc({3, "msg", "a:\xff", {}, std::nullopt}),
       "Error calling gRPC endpoint, Client specified an invalid argument, msg"},
      {"grpc colon with another code", ApiError::grpc({13, "msg", "a:b", {}, std::nullopt}),
       "Error calling gRPC endpoint, Internal error, msg"},
      {"grpc unknown code", ApiError::grpc({99, "msg", "", {}, std::nullopt}),
       "Error calling gRPC endpoint, Unknown error, msg"},
      {"uuid", ApiError::uuid("invalid group count: expected 5, found 4"), "invalid group count: expected 5, found 4"},
      {"other keeps the outermost message", ApiError::other("outer", {"inner", "innermost"}), "outer"},
  };
  // SCOPED_TRACE attaches the row label to any failure inside the loop, and EXPECT_EQ keeps going
  // after a mismatch, so one bad row does not hide the rest.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.display(), c.display);
  }
}

// Descriptions not already reached through display() above; codes 3, 4, 13, 14 and 99 are checked
// in that table.
TEST(ApiError, GrpcCodeDescriptionsCoverEveryCode) {
  const std::pair<int, const char*> cases[] = {
      {0, "The operation completed successfully"},
      {1, "The operation was cancelled"},
      {5, "Some requested entity was not found"},
      {6, "Some entity that we attempted to create already exists"},
      {7, "The caller does not have permission to execute the specified operation"},
      {8, "Some resource has been exhausted"},
      {9, "The system is not in a state required for the operation's execution"},
      {10, "The operation was aborted"},
      {11, "Operation was attempted past the valid range"},
      {12, "Operation is not implemented or not supported"},
      {15, "Unrecoverable data loss or corruption"},
      {16, "The request does not have valid authentication credentials"},
  };
  // Streaming the code into the failure message identifies which entry mismatched.
  for (const auto& [code, text] : cases) EXPECT_EQ(grpc_code_description(code), text) << code;
}

// Registered codes get their reason phrase. 299 has none, so it falls back to "<unknown status
// code>", as 599 does in the display table.
TEST(ApiError, HttpStatusTexts) {
  EXPECT_EQ(http_status_text(401), "401 Unauthorized");
  EXPECT_EQ(http_status_text(429), "429 Too Many Requests");
  EXPECT_EQ(http_status_text(299), "299 <unknown status code>");
}

TEST(ApiError, StatusBodyFallbackEscapesControlCharacters) {
  EXPECT_EQ(render_status_body(502, "a\tb\x01\\"),
            "{\n  \"message\": \"Status 502 Bad Gateway with body: a\\tb\\u0001\\\\\",\n  \"errors\": {}\n}");
}

// debug() gives a structural form with quoted fields. source() is empty for status, auth and gRPC
// errors, is the outer message for other(), and for HTTP and transport errors is the kind phrase
// with the URL but without the cause line.
TEST(ApiError, DebugAndSource) {
  auto status = ApiError::status({404, "http://h/x", "nope"});
  EXPECT_EQ(status.debug(), "StatusError { status: 404, url: \"http://h/x\", body: \"nope\" }");
  EXPECT_EQ(status.source(), std::nullopt);
  EXPECT_EQ(ApiError::other("outer", {"inner"}).debug(), "Other({ message: \"outer\", causes: [\"inner\"] })");
  EXPECT_EQ(ApiError::other("outer", {"inner"}).source(), "outer");
  EXPECT_EQ(ApiError::auth_load("x").source(), std::nullopt);
  EXPECT_EQ(ApiError::http({HK::Request, std::nullopt, "u", "c"}).source(), "error sending request for url (u)");
  EXPECT_EQ(ApiError::grpc({14, "m", "", {}, std::nullopt}).source(), std::nullopt);
  EXPECT_EQ(ApiError::grpc_transport({GrpcTransportError::Kind::UserAgent, std::nullopt}).source(),
            "user agent is not a valid header value");
}

// Arguments are left empty or default-built because only the reported kind is compared.
TEST(ApiError, KindsFollowTheDeclaredOrder) {
  EXPECT_EQ(ApiError::http({}).kind(), ApiError::Kind::HttpError);
  EXPECT_EQ(ApiError::auth_load("").kind(), ApiError::Kind::AuthLoadError);
  EXPECT_EQ(ApiError::compute_misspecified("").kind(), ApiError::Kind::ComputeClusterMisspecified);
  EXPECT_EQ(ApiError::uuid("").kind(), ApiError::Kind::UuidParsingError);
  EXPECT_EQ(ApiError::other("").kind(), ApiError::Kind::Other);
}

}  // namespace
}  // namespace kavelo::core
