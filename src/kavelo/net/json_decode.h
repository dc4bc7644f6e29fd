// How the transport reads and writes JSON bodies: through JsonCodec<T>, by default the records' strict reader
// and compact writer. A test may specialise it for a type of its own.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "kavelo/models/decode.h"

namespace kavelo::net {

template <class T>
struct JsonCodec {
  // The reader's message with its position on failure.
  static std::expected<T, std::string> decode(std::string_view body) {
    auto value = models::from_json<T>(body);
    if (!value) return std::unexpected(value.error().to_string());
    return std::move(*value);
  }
  static std::string encode(const T& value) { return models::to_json(value); }
};

template <class T>
std::expected<T, std::string> decode_json(std::string_view body) {
  return JsonCodec<T>::decode(body);
}

template <class T>
std::string encode_json(const T& value) {
  return JsonCodec<T>::encode(value);
}

}  // namespace kavelo::net
