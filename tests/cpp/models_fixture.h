// Builds JSON objects for record tests: a base record as (key, raw JSON value) entries, changed per case.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "kavelo/models/decode.h"

namespace kavelo::models::testing {

inline constexpr const char* kUuid = "\"67e55044-10b1-426f-9247-bb680e5fe0c8\"";
inline constexpr const char* kTime = "\"2024-05-01T12:00:00Z\"";

struct Obj {
  std::vector<std::pair<std::string, std::string>> entries;

  Obj without(const std::string& key) const {
    Obj o;
    for (const auto& e : entries)
      if (e.first != key) o.entries.push_back(e);
    return o;
  }
  // Replaces the value of `key`, or appends the entry when the key is not there.
  Obj with(const std::string& key, const std::string& value) const {
    Obj o = *this;
    for (auto& e : o.entries)
      if (e.first == key) {
        e.second = value;
        return o;
      }
    o.entries.emplace_back(key, value);
    return o;
  }
  Obj plus(const std::string& key, const std::string& value) const {
    Obj o = *this;
    o.entries.emplace_back(key, value);
    return o;
  }
  std::string str() const {
    std::string out = "{";
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i) out += ",";
      out += "\"" + entries[i].first + "\":" + entries[i].second;
    }
    return out + "}";
  }
  // The values alone, as the array form.
  std::string array() const {
    std::string out = "[";
    for (size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i].second;
    return out + "]";
  }
};

// "" when the text reads, else the error text.
template <class T>
std::string error_of(const std::string& text) {
  auto r = from_json<T>(text);
  return r ? "" : r.error().to_string();
}

// The error text without its position.
template <class T>
std::string message_of(const std::string& text) {
  auto r = from_json<T>(text);
  return r ? "" : r.error().message;
}

}  // namespace kavelo::models::testing
