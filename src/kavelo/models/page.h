// The page envelope of list endpoints and the error body of failed calls.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kavelo::models {

struct PaginationInfo {
  int64_t page = 0;
  int64_t limit = 0;
  uint64_t amount = 0;
  int64_t total_pages = 0;
  int64_t total_count = 0;
};

// One page of a listing; `result` in the order received.
template <class T>
struct Paginated {
  PaginationInfo pagination;
  std::vector<T> result;
};

struct ErrorResponse {
  std::string message;
  std::map<std::string, std::vector<std::string>> errors;
};

// The error body as indented JSON (two spaces per level, `message` then `errors`), as failed calls show it.
std::string to_indented_json(const ErrorResponse& e);

}  // namespace kavelo::models
