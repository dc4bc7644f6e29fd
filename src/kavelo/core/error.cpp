/*
 * Renders core::ApiError and the HTTP, middleware and gRPC errors it wraps as text in three forms:
 * display() for users, debug() as a dump of every field, and source() as the wrapped cause's
 * one-line description. HTTP statuses get their registered reason phrase from a table and gRPC
 * codes a fixed sentence per code. description() gives one line per transport error, the format_*
 * helpers add url and cause lines below it, and the *_debug helpers build the field dumps. A gRPC
 * status that carries a ready message in its details is shown as that text alone.
 */
#include "kavelo/core/error.h"

#include <fmt/format.h>

#include "kavelo/core/constants.h"
#include "kavelo/core/quote.h"
#include "kavelo/core/status_body.h"
#include "kavelo/core/utf8.h"

namespace kavelo::core {
namespace {

// gRPC status code 3, INVALID_ARGUMENT; only statuses with this code can be encoded errors.
constexpr int kInvalidArgument = 3;

// Registered reason phrases.
constexpr std::pair<uint16_t, std::string_view> kReasonPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// Linear search over the table; a code not in it, e.g. 299, makes http_status_text give "299
// <unknown status code>".
std::string_view reason_phrase(uint16_t status) {
  for (const auto& [code, phrase] : kReasonPhrases)
    if (code == status) return phrase;
  return "<unknown status code>";
}

std::string_view http_kind_text(const HttpClientError& e) {
  using K = HttpClientError::Kind;
  switch (e.kind) {
    case K::Builder:
      return "builder error";
    case K::Request:
      return "error sending request";
    case K::Redirect:
      return "error following redirect";
    case K::Status:
      // A missing status counts as 0 and so reads as a server error; only 400 to 499 read as a
      // client error.
      return e.status.value_or(0) >= 400 && e.status.value_or(0) <= 499 ? "HTTP status client error"
                                                                        : "HTTP status server error";
    case K::Body:
      return "request or response body error";
    case K::Decode:
      return "error decoding response body";
    case K::Upgrade:
      return "error upgrading connection";
  }
  // Reached only when kind holds a value that is none of the enumerators.
  return "error";
}

std::string optional_debug(const std::optional<std::string>& v) {
  // A set value gives Some(...) around its quoted text, an unset one gives None.
  return v ? fmt::format("Some({})", debug_quoted(*v)) : "None";
}

std::string causes_debug(const std::vector<std::string>& causes) {
  std::string out = "[";
  // Items are joined by ", " with no leading separator, so two causes give [first, second], each
  // quoted.
  for (size_t i = 0; i < causes.size(); ++i) out += (i ? ", " : "") + debug_quoted(causes[i]);
  return out + "]";
}

std::string http_debug(const HttpClientError& e) {
  // Indexed by the enumerator's integer value, so the order here must follow the declaration of
  // HttpClientError::Kind.
  static constexpr const char* kKinds[] = {"Builder", "Request", "Redirect", "Status", "Body", "Decode", "Upgrade"};
  std::string kind = kKinds[static_cast<int>(e.kind)];
  // Only the Status kind shows its code, e.g. Status(404); a missing code shows 0.
  if (e.kind == HttpClientError::Kind::Status) kind += fmt::format("({})", e.status.value_or(0));
  return fmt::format("HttpClientError {{ kind: {}, url: {}, source: {} }}", kind, optional_debug(e.url),
                     optional_debug(e.cause));
}

std::string middleware_debug(const MiddlewareError& e) {
  // A middleware error wrapping an HTTP client error is dumped as that error; its own errors show
  // message and causes.
  if (auto* http = std::get_if<HttpClientError>(&e)) return fmt::format("Reqwest({})", http_debug(*http));
  const auto& own = std::get<MiddlewareOwnError>(e);
  return fmt::format("Middleware({{ message: {}, causes: {} }})", debug_quoted(own.message), causes_debug(own.causes));
}

std::string grpc_transport_description(const GrpcTransportError& e) { return e.description(); }

}  // namespace

bool GrpcStatus::is_encoded_error() const {
  // All three must hold: code 3, details that are valid UTF-8, and a ':' in the details; display()
  // then shows the details verbatim.
  return code == kInvalidArgument && is_valid_utf8(details) && details.find(':') != std::string::npos;
}

std::string HttpClientError::description() const {
  std::string out(http_kind_text(*this));
  // E.g. kind Status with 404 and a url gives "HTTP status client error (404 Not Found) for url ("
  // followed by the url and ")".
  if (kind == Kind::Status) out += fmt::format(" ({})", http_status_text(status.value_or(0)));
  if (url) out += fmt::format(" for url ({})", *url);
  return out;
}

std::string GrpcTransportError::description() const {
  switch (kind) {
    case Kind::Transport:
      return "transport error";
    case Kind::InvalidUri:
      return "invalid URI";
    case Kind::UserAgent:
      return "user agent is not a valid header value";
    case Kind::TlsUnixSocket:
      return "cannot apply TLS config for unix domain socket";
  }
  return "transport error";
}

std::string http_status_text(uint16_t status) { return fmt::format("{} {}", status, reason_phrase(status)); }

std::string_view grpc_code_description(int code) {
  static constexpr std::string_view kDescriptions[] = {
      "The operation completed successfully",
      "The operation was cancelled",
      "Unknown error",
      "Client specified an invalid argument",
      "Deadline expired before operation could complete",
      "Some requested entity was not found",
      "Some entity that we attempted to create already exists",
      "The caller does not have permission to execute the specified operation",
      "Some resource has been exhausted",
      "The system is not in a state required for the operation's execution",
      "The operation was aborted",
      "Operation was attempted past the valid range",
      "Operation is not implemented or not supported",
      "Internal error",
      "The service is currently unavailable",
      "Unrecoverable data loss or corruption",
      "The request does not have valid authentication credentials",
  };
  // Codes outside the known range read as UNKNOWN.
  if (code < 0 || code >= static_cast<int>(std::size(kDescriptions))) return kDescriptions[2];
  return kDescriptions[code];
}

std::string format_http_error(const HttpClientError& e) {
  std::string out = e.description();
  // The url follows on its own line after the description that already names it, then the cause on
  // the next line.
  if (e.url) out += "\n" + *e.url;
  if (e.cause) out += "\n" + *e.cause;
  return out;
}

std::string format_middleware_error(const MiddlewareError& e) {
  if (auto* http = std::get_if<HttpClientError>(&e)) return format_http_error(*http);
  // A middleware error of its own shows only its message here; its causes appear only in debug().
  return "unknown middleware error: " + std::get<MiddlewareOwnError>(e).message;
}

std::string ApiError::display() const {
  switch (kind()) {
    case Kind::HttpError:
      return "Error calling REST endpoint: " + format_http_error(get<Kind::HttpError>());
    case Kind::MiddlewareError:
      return "Error calling REST endpoint: " + format_middleware_error(get<Kind::MiddlewareError>());
    case Kind::StatusError: {
      const auto& s = get<Kind::StatusError>();
      return render_status_body(s.status, s.body);
    }
    case Kind::PyErr:
      return get<Kind::PyErr>().text;
    case Kind::AuthLoadError:
      // Appends two tab-indented hint lines: the login command and the authentication guide.
      return fmt::format("{}\n\tLog in with `kc login` or set the environment variables.\n\tSee {} for more details.",
                         get<Kind::AuthLoadError>().text, kAuthGuideUrl);
    case Kind::ComputeClusterMisspecified:
      return get<Kind::ComputeClusterMisspecified>().text;
    case Kind::GRPCTransportError: {
      const auto& e = get<Kind::GRPCTransportError>();
      std::string out = "Error setting up gRPC connection, " + grpc_transport_description(e);
      if (e.cause) out += "\n" + *e.cause;
      // The cause, when set, goes between the description and the restart hint.
      return out + "\nHint: you may need to restart the query if this error persists";
    }
    case Kind::GRPCError: {
      const auto& s = *get<Kind::GRPCError>();
      // An encoded error drops code, message and cause and shows only its details.
      if (s.is_encoded_error()) return s.details;
      std::string out = fmt::format("Error calling gRPC endpoint, {}, {}", grpc_code_description(s.code), s.message);
      if (s.cause) out += "\n" + *s.cause;
      return out;
    }
    case Kind::UuidParsingError:
      return get<Kind::UuidParsingError>().text;
    case Kind::Other:
      return get<Kind::Other>().message;
  }
  return {};
}

std::string ApiError::debug() const {
  switch (kind()) {
    case Kind::HttpError:
      return fmt::format("HttpError({})", http_debug(get<Kind::HttpError>()));
    case Kind::MiddlewareError:
      return fmt::format("MiddlewareError({})", middleware_debug(get<Kind::MiddlewareError>()));
    case Kind::StatusError: {
      const auto& s = get<Kind::StatusError>();
      return fmt::format("StatusError {{ status: {}, url: {}, body: {} }}", s.status, debug_quoted(s.url),
                         debug_quoted(s.body));
    }
    case Kind::PyErr:
      return fmt::format("PyErr({})", debug_quoted(get<Kind::PyErr>().text));
    case Kind::AuthLoadError:
      return fmt::format("AuthLoadError({})", debug_quoted(get<Kind::AuthLoadError>().text));
    case Kind::ComputeClusterMisspecified:
      return fmt::format("ComputeClusterMisspecified({})", debug_quoted(get<Kind::ComputeClusterMisspecified>().text));
    case Kind::GRPCTransportError: {
      const auto& e = get<Kind::GRPCTransportError>();
      // Indexed by the enumerator's integer value, like the HTTP kind names, so its order must
      // follow GrpcTransportError's kinds.
      static constexpr const char* kKinds[] = {"Transport", "InvalidUri", "UserAgent", "TlsUnixSocket"};
      return fmt::format("GRPCTransportError(GrpcTransportError {{ kind: {}, source: {} }})",
                         kKinds[static_cast<int>(e.kind)], optional_debug(e.cause));
    }
    case Kind::GRPCError: {
      const auto& s = *get<Kind::GRPCError>();
      // Each key and value goes through debug_quoted, pairs are joined by ", " inside braces, and
      // no metadata gives "{}".
      std::string metadata = "{";
      for (size_t i = 0; i < s.metadata.size(); ++i)
        metadata += fmt::format("{}{}: {}", i ? ", " : "", debug_quoted(s.metadata[i].first),
                                debug_quoted(s.metadata[i].second));
      metadata += "}";
      // The code appears as its description sentence, not its number.
      return fmt::format("GRPCError(Status {{ code: {}, message: {}, details: {}, metadata: {}, source: {} }})",
                         grpc_code_description(s.code), debug_quoted(s.message), debug_quoted(s.details), metadata,
                         optional_debug(s.cause));
    }
    case Kind::UuidParsingError:
      return fmt::format("UuidParsingError({})", debug_quoted(get<Kind::UuidParsingError>().text));
    case Kind::Other: {
      const auto& o = get<Kind::Other>();
      return fmt::format("Other({{ message: {}, causes: {} }})", debug_quoted(o.message), causes_debug(o.causes));
    }
  }
  return {};
}

// StatusError, AuthLoadError, ComputeClusterMisspecified and GRPCError reach the default and give
// nullopt; the other kinds give their message or description.
std::optional<std::string> ApiError::source() const {
  switch (kind()) {
    case Kind::HttpError:
      return get<Kind::HttpError>().description();
    case Kind::MiddlewareError: {
      const auto& m = get<Kind::MiddlewareError>();
      if (auto* http = std::get_if<HttpClientError>(&m)) return http->description();
      return std::get<MiddlewareOwnError>(m).message;
    }
    case Kind::PyErr:
      return get<Kind::PyErr>().text;
    case Kind::GRPCTransportError:
      return get<Kind::GRPCTransportError>().description();
    case Kind::UuidParsingError:
      return get<Kind::UuidParsingError>().text;
    case Kind::Other:
      return get<Kind::Other>().message;
    default:
      return std::nullopt;
  }
}

}  // namespace kavelo::core
