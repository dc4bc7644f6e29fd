// Reading records from JSON text and writing request bodies.
//
//   auto page = models::from_json<models::Paginated<models::ComputeModel>>(body);
//   if (!page) ... page.error().to_string() is "missing field `id` at line 1 column 2" and the like.
//   std::string body = models::to_json(models::WorkSpaceArgs{...});
//
// from_json reads exactly one value with optional white space around it ("trailing characters" otherwise,
// "EOF while parsing a value" for an empty text). It exists for every record of the REST API, the page
// envelope of the five listed records, the error body, the token and node lists, and the cluster defaults
// (null reads as none). to_json exists for every request body and the cluster defaults.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "kavelo/models/json/reader.h"

namespace kavelo::models {

using json::JsonError;

template <class T>
std::expected<T, JsonError> from_json(std::string_view text);

template <class T>
std::string to_json(const T& value);

}  // namespace kavelo::models
