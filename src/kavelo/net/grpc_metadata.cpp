/*
 * Checks gRPC metadata keys and values and HTTP header names before grpc++ sees them, decodes
 * "%XX" escapes, and implements the carriers a propagator uses over a request's header multimap.
 * The injector lowercases each name and keeps a single value under it, while the extractor matches
 * names in any case and takes the first value in map order. The process-wide propagator is one
 * static no-op object, so injecting through it leaves the headers unchanged.
 */
#include "kavelo/net/grpc_metadata.h"

#include <algorithm>

namespace kavelo::net {
namespace {

// Letters, digits and the listed punctuation are the token characters; valid_header_name requires
// every byte of a name to be one.
bool token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// ASCII-only folding: bytes outside 'A'..'Z', including every byte from 0x80 up, pass through
// unchanged whatever the locale.
std::string lowercase(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return out;
}

// Tab and 0x20..0x7E only; an empty value passes.
bool visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c < 0x7F); });
}

}  // namespace

bool valid_metadata_key(std::string_view key) {
  // The loop rejects uppercase letters, so a key must already be lowercase.
  if (key.empty() || key.starts_with("grpc-")) return false;
  return std::all_of(key.begin(), key.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
  });
}

bool valid_metadata_value(std::string_view key, std::string_view value) {
  // Binary keys take any bytes; a text value here may not contain tab, unlike the header checks
  // below.
  if (key.ends_with("-bin")) return true;
  return std::all_of(value.begin(), value.end(), [](unsigned char c) { return c >= 0x20 && c < 0x7F; });
}

std::string percent_decode(std::string_view s) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    // Setting bit 0x20 folds 'A'..'F' onto 'a'..'f', so either case of hex digit decodes.
    c = static_cast<char>(c | 0x20);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Two characters must follow the '%', and both must be hex, or the '%' is copied as is. For
    // example, "%%41" keeps the first '%' because hex('%') is -1, then decodes "%41", giving "%A".
    int hi = s[i] == '%' && i + 2 < s.size() ? hex(s[i + 1]) : -1;
    int lo = hi >= 0 ? hex(s[i + 2]) : -1;
    if (lo >= 0) {
      // High digit times 16 plus low digit, e.g. "%7E" gives 7*16+14 = 126.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool valid_header_name(std::string_view name) {
  return !name.empty() && name.size() <= 65535 &&
         std::all_of(name.begin(), name.end(), [](unsigned char c) { return token_char(c); });
}

void HeaderInjector::set(std::string_view key, std::string value) {
  if (!valid_header_name(key)) return;
  // Control bytes other than tab, and 0x7F, drop the whole value silently; bytes from 0x80 up are
  // kept.
  if (std::any_of(value.begin(), value.end(), [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }))
    return;
  auto name = lowercase(key);
  // Erasing every entry under the lowercased name first makes set a replace rather than an append.
  headers_.erase(name);
  headers_.emplace(std::move(name), std::move(value));
}

std::optional<std::string> HeaderExtractor::get(std::string_view key) const {
  if (!valid_header_name(key)) return std::nullopt;
  auto name = lowercase(key);
  // Names may have been stored in any case by other writers; the first match in map order counts.
  for (const auto& [k, v] : headers_) {
    if (lowercase(k) != name) continue;
    // A first match with a non-visible byte yields nullopt; later values of the same name are not
    // tried.
    if (!visible_ascii(v)) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

std::vector<std::string> HeaderExtractor::keys() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers_) {
    auto name = lowercase(k);
    // Linear search keeps the first-seen order and lists each lowercased name once.
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  }
  return out;
}

std::optional<std::vector<std::string>> HeaderExtractor::get_all(std::string_view key) const {
  auto value = get(key);
  if (!value) return std::nullopt;
  // Only the first value is returned, in a one-element vector.
  return std::vector<std::string>{std::move(*value)};
}

const TextMapPropagator& global_propagator() {
  // A function-local static is built once, on first call, with thread-safe initialisation.
  static const TextMapPropagator noop;
  return noop;
}

}  // namespace kavelo::net
