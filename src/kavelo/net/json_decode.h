// How the transport reads and writes JSON bodies: through JsonCodec<T>, which the records' reader and writer
// provide, so the transport does not depend on any record.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kavelo::net {

// static std::expected<T, std::string> decode(std::string_view body);  the reader's message on failure
// static std::string encode(const T& value);                           compact JSON
template <class T>
struct JsonCodec;

template <class T>
std::expected<T, std::string> decode_json(std::string_view body) {
  return JsonCodec<T>::decode(body);
}

template <class T>
std::string encode_json(const T& value) {
  return JsonCodec<T>::encode(value);
}

}  // namespace kavelo::net
