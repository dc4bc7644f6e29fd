// What one control-plane request is, as data, and how it goes onto the REST transport.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kavelo::control {

enum class Method { Get, Post, Put, Patch, Delete };

// A query key and its value as text; the transport percent-encodes it.
using Param = std::pair<std::string, std::string>;

struct WireRequest {
  Method method = Method::Get;
  std::string path;  // from "/api/v1/"
  std::vector<Param> query;
  std::optional<std::string> body;  // compact JSON, sent as application/json
};

// One page request of a listing: the paging keys "page", "limit" and "offset" go between `before` and `after`.
struct PageQuery {
  std::string path;
  std::vector<Param> before;
  std::vector<Param> after;

  WireRequest page(int64_t number, int64_t limit) const;
};

}  // namespace kavelo::control
