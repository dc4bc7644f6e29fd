// The one error type of every control-plane, scheduler and Python-facing operation.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kavelo::core {

// An error of the HTTP client: a kind, an optional URL and an optional cause.
struct HttpClientError {
  enum class Kind { Builder, Request, Redirect, Status, Body, Decode, Upgrade };
  Kind kind = Kind::Request;
  std::optional<uint16_t> status;  // only for Kind::Status
  std::optional<std::string> url;
  std::optional<std::string> cause;

  // "error sending request for url (...)" and the like.
  std::string description() const;
};

// A middleware's own error: a message and its causes, outermost first.
struct MiddlewareOwnError {
  std::string message;
  std::vector<std::string> causes;
};
using MiddlewareError = std::variant<HttpClientError, MiddlewareOwnError>;

struct StatusError {
  uint16_t status = 0;
  std::string url;
  std::string body;
};

// A Python exception carried through C++ code. `object` owns a reference to the exception
// (released with the interpreter lock taken); `text` is "QualName: str(value)", taken when it was caught.
struct PyException {
  std::string text;
  std::shared_ptr<void> object;
};

// An error with a display text only (auth load failures, misspecified compute settings, UUID errors).
struct TextError {
  std::string text;
};

struct GrpcTransportError {
  enum class Kind { Transport, InvalidUri, UserAgent, TlsUnixSocket };
  Kind kind = Kind::Transport;
  std::optional<std::string> cause;
  std::string description() const;
};

struct GrpcStatus {
  int code = 0;
  std::string message;
  std::string details;  // raw bytes
  std::vector<std::pair<std::string, std::string>> metadata;
  std::optional<std::string> cause;

  // INVALID_ARGUMENT whose details are UTF-8 text holding a ':': an encoded error of the host library, shown and
  // raised as the details text itself.
  bool is_encoded_error() const;
};

// A general error: its message and a chain of causes (outermost first).
struct OtherError {
  std::string message;
  std::vector<std::string> causes;
};

class ApiError {
 public:
  enum class Kind {
    HttpError,
    MiddlewareError,
    StatusError,
    PyErr,
    AuthLoadError,
    ComputeClusterMisspecified,
    GRPCTransportError,
    GRPCError,
    UuidParsingError,
    Other,
  };
  // Alternatives in the order of Kind.
  using Payload = std::variant<HttpClientError, MiddlewareError, StatusError, PyException, TextError, TextError,
                               GrpcTransportError, std::shared_ptr<const GrpcStatus>, TextError, OtherError>;

  static ApiError http(HttpClientError e) { return ApiError(std::in_place_index<0>, std::move(e)); }
  static ApiError middleware(MiddlewareError e) { return ApiError(std::in_place_index<1>, std::move(e)); }
  static ApiError status(StatusError e) { return ApiError(std::in_place_index<2>, std::move(e)); }
  static ApiError py_err(PyException e) { return ApiError(std::in_place_index<3>, std::move(e)); }
  static ApiError auth_load(std::string text) { return ApiError(std::in_place_index<4>, TextError{std::move(text)}); }
  static ApiError compute_misspecified(std::string text) {
    return ApiError(std::in_place_index<5>, TextError{std::move(text)});
  }
  static ApiError grpc_transport(GrpcTransportError e) { return ApiError(std::in_place_index<6>, std::move(e)); }
  static ApiError grpc(GrpcStatus s) {
    return ApiError(std::in_place_index<7>, std::make_shared<const GrpcStatus>(std::move(s)));
  }
  static ApiError uuid(std::string text) { return ApiError(std::in_place_index<8>, TextError{std::move(text)}); }
  static ApiError other(std::string message, std::vector<std::string> causes = {}) {
    return ApiError(std::in_place_index<9>, OtherError{std::move(message), std::move(causes)});
  }

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  const Payload& payload() const { return payload_; }
  template <Kind K>
  const auto& get() const {
    return std::get<static_cast<size_t>(K)>(payload_);
  }

  // The text users see: exception messages and the command line's error output.
  std::string display() const;
  // Structural form for tracing fields: the variant name and its payload.
  std::string debug() const;
  // The text of the carried cause, for the kinds that carry one (HTTP client, middleware, Python exception,
  // gRPC channel, UUID and general errors).
  std::optional<std::string> source() const;

 private:
  template <size_t I, class T>
  ApiError(std::in_place_index_t<I> i, T&& v) : payload_(i, std::forward<T>(v)) {}
  Payload payload_;
};

template <class T>
using Result = std::expected<T, ApiError>;

inline std::unexpected<ApiError> fail(ApiError e) { return std::unexpected<ApiError>(std::move(e)); }

// The HTTP client error's description, then its URL and its direct cause on lines of their own.
std::string format_http_error(const HttpClientError& e);
// format_http_error for an HTTP client error, "unknown middleware error: <message>" for a middleware's own.
std::string format_middleware_error(const MiddlewareError& e);

// Description of a gRPC code ("The service is currently unavailable", ...).
std::string_view grpc_code_description(int code);
// "404 Not Found"; "<n> <unknown status code>" for codes without a registered phrase.
std::string http_status_text(uint16_t status);

}  // namespace kavelo::core
