// JSON form of decoded plan descriptions for the dump tool: records by their field names, driven by the
// same schemas that read them.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "kavelo/core/type_traits.h"
#include "kavelo/plans/schema.h"

namespace kavelo::plans::dump {

using Json = nlohmann::ordered_json;

template <class T>
Json to_json(const T& v);

template <class T>
concept TaggedEnum = requires(const T& t) {
  EnumSchema<T>::variants;
  t.value;
};

using core::IsOptional;
using core::IsVector;
// Tuples and fixed-size arrays are written as JSON arrays.
template <class T>
struct IsTupleLike : core::IsTuple<T> {};
template <class T, size_t N>
struct IsTupleLike<std::array<T, N>> : std::true_type {};

// The fields of a record as an object, in declaration order.
template <HasRecordSchema T>
Json record_json(const T& rec) {
  Json obj = Json::object();
  for_each_field(rec, [&](std::string_view name, const auto& value) { obj[std::string(name)] = to_json(value); });
  return obj;
}

// A kind of a node-kind variant: its fields by name ({} for a kind without fields).
template <class Kind>
Json kind_json(const Kind& k) {
  if constexpr (HasRecordSchema<Kind>) {
    return record_json(k);
  } else {
    (void)k;
    return Json::object();
  }
}

template <class T>
Json to_json(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool> || std::is_integral_v<T> || std::is_floating_point_v<T>) {
    return v;
  } else if constexpr (IsOptional<T>::value) {
    return v ? to_json(*v) : Json(nullptr);
  } else if constexpr (IsVector<T>::value) {
    Json arr = Json::array();
    for (const auto& e : v) arr.push_back(to_json(e));
    return arr;
  } else if constexpr (IsTupleLike<T>::value) {
    Json arr = Json::array();
    std::apply([&](const auto&... e) { (arr.push_back(to_json(e)), ...); }, v);
    return arr;
  } else if constexpr (HasRecordSchema<T>) {
    return record_json(v);
  } else if constexpr (TaggedEnum<T>) {
    // A variant without fields as its name, one with fields as {name: {fields}}.
    return std::visit(
        [&](const auto& alt) -> Json {
          using Alt = std::remove_cvref_t<decltype(alt)>;
          const std::string name(EnumSchema<T>::variants[v.value.index()]);
          if constexpr (HasRecordSchema<Alt>) {
            Json obj = Json::object();
            obj[name] = record_json(alt);
            return obj;
          } else {
            return name;
          }
        },
        v.value);
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
}

// The fields of a stream record (a metrics row) as an object, in declaration order.
template <class T>
Json stream_record_json(const T& rec) {
  Json obj = Json::object();
  std::apply([&](const auto&... field) { ((obj[std::string(field.name)] = to_json(field.get(rec))), ...); },
             StreamSchema<T>::value.fields);
  return obj;
}

// One node: id, input ids, kind name and the kind's fields.
template <class Node>
Json node_json(const Node& n) {
  Json obj = Json::object();
  obj["id"] = n.id;
  obj["input_ids"] = to_json(n.input_ids);
  obj["kind"] = std::string(n.properties.kind_name());
  obj["properties"] = std::visit([](const auto& k) { return kind_json(k); }, n.properties.value);
  return obj;
}

}  // namespace kavelo::plans::dump
