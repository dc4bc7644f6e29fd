// gRPC request metadata: validation before grpc++ sees a value (it aborts the process on some invalid ones),
// and the trace-context carriers over a request's header map.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavelo::net {

using HeaderMap = std::multimap<std::string, std::string>;
using Metadata = std::vector<std::pair<std::string, std::string>>;

// A key grpc++ accepts from applications: lowercase letters, digits, "-", "_" and ".", not starting "grpc-".
bool valid_metadata_key(std::string_view key);
// An ASCII value: visible characters and blanks (binary "-bin" keys take any bytes).
bool valid_metadata_value(std::string_view key, std::string_view value);

// An HTTP header name: 1 to 65535 token characters of RFC 9110.
bool valid_header_name(std::string_view name);

// "%XX" with two hex digits becomes that byte, as gRPC reads grpc-message and URI authorities; any other "%" stays.
std::string percent_decode(std::string_view s);

// Lets a text-map propagator write one field into a request's headers.
class HeaderInjector {
 public:
  explicit HeaderInjector(HeaderMap& headers) : headers_(headers) {}
  // Stores the value under the lowercased name, replacing every earlier value; an invalid name or a value with a
  // control byte other than tab (or 0x7F) is skipped silently.
  void set(std::string_view key, std::string value);
  void reserve(size_t) {}

 private:
  HeaderMap& headers_;
};

// Lets a text-map propagator read a request's headers.
class HeaderExtractor {
 public:
  explicit HeaderExtractor(const HeaderMap& headers) : headers_(headers) {}
  // The first value of the name (any case), when it is made of tabs and visible ASCII only.
  std::optional<std::string> get(std::string_view key) const;
  // Every distinct name, once, lowercased, in the map's order.
  std::vector<std::string> keys() const;
  std::optional<std::vector<std::string>> get_all(std::string_view key) const;

 private:
  const HeaderMap& headers_;
};

// A trace-context propagator. The process-wide one is a no-op: it declares no field and writes nothing.
class TextMapPropagator {
 public:
  virtual ~TextMapPropagator() = default;
  virtual std::vector<std::string> fields() const { return {}; }
  virtual void inject(HeaderInjector&) const {}
};
const TextMapPropagator& global_propagator();

}  // namespace kavelo::net
