// Fixture helpers for the physical kinds: valid and mistyped wire values per type word, kind bodies in both
// forms built from the hand-written kind table, and a decode that returns the error text or the kind as JSON.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "kavelo/plans/physical_plan.h"
#include "plan_json.h"
#include "plans_mp_values.h"
#include "plans_physical_kind_table.h"

namespace kavelo::plans::testing {

using json = dump::Json;

inline std::string v(size_t i) { return "v" + std::to_string(i); }

// A valid wire value for field `i` of type `t`, and its JSON rendering; values differ from field to field so
// a value landing in the wrong field shows.
inline std::pair<Val, json> valid(Ty t, size_t i) {
  const uint64_t n = 100 + i;
  const int64_t neg = -static_cast<int64_t>(n);
  const bool flag = i % 2 == 0;
  switch (t) {
    case Ty::Text:
      return {str(v(i)), v(i)};
    case Ty::Bool:
      return {boolean(flag), flag};
    case Ty::U64:
    case Ty::Usize:
      return {uint(n), n};
    case Ty::I64:
      return {sint(neg), neg};
    case Ty::F64:
      return {f64(static_cast<double>(i) + 0.5), static_cast<double>(i) + 0.5};
    case Ty::ListText:
      return {arr({str(v(i)), "w"}), json::array({v(i), "w"})};
    case Ty::ListListText:
      return {arr({arr({str(v(i))}), arr({})}), json::array({json::array({v(i)}), json::array()})};
    case Ty::ListBool:
      return {arr({boolean(flag), boolean(!flag)}), json::array({flag, !flag})};
    case Ty::PairI64U64:
    case Ty::PairI64Usize:
      return {arr({sint(neg), uint(n)}), json::array({neg, n})};
    case Ty::PairU64U64:
      return {arr({uint(n), uint(n + 1)}), json::array({n, n + 1})};
    case Ty::TwoTexts:
      return {arr({str(v(i)), "b"}), json::array({v(i), "b"})};
    case Ty::SortColumns:
      return {arr({map({{"expr", str(v(i))}, {"nulls_last", boolean(true)}})}),
              json::array({{{"expr", v(i)}, {"descending", false}, {"nulls_last", true}}})};
    case Ty::FileProvider:
      return {map({{"Hive", map({{"extension", str(v(i))}})}}), {{"Hive", {{"extension", v(i)}}}}};
    case Ty::FileSkip:
      return {arr({boolean(true), uint(n)}), {{"no_residual_predicate", true}, {"original_len", n}}};
    case Ty::PythonPredicate:
      return {map({{"Kavelo", arr({str(v(i))})}}), {{"Kavelo", {{"predicate", v(i)}}}}};
    case Ty::IneqOps:
      return {arr({"Lt", map({{fixint(3), nil()}})}), json::array({"Lt", "GtEq"})};
  }
  return {};
}

// A value of the wrong family for the type, and the error it gives.
inline std::pair<Val, std::string> mistyped(Ty t) {
  const std::string boolean_true = "invalid type: boolean `true`, expected ";
  switch (t) {
    case Ty::Text:
      return {boolean(true), boolean_true + "a string"};
    case Ty::Bool:
      return {uint(1), "invalid type: integer `1`, expected a boolean"};
    case Ty::U64:
      return {"7", "invalid type: string \"7\", expected u64"};
    case Ty::Usize:
      return {f64(1.0), "invalid type: floating point `1.0`, expected usize"};
    case Ty::I64:
      return {nil(), "invalid type: unit value, expected i64"};
    case Ty::F64:
      return {"x", "invalid type: string \"x\", expected f64"};
    case Ty::ListText:
    case Ty::ListListText:
    case Ty::ListBool:
    case Ty::SortColumns:
    case Ty::IneqOps:
      return {boolean(true), boolean_true + "a sequence"};
    case Ty::PairI64U64:
    case Ty::PairI64Usize:
    case Ty::PairU64U64:
      return {boolean(true), boolean_true + "a tuple of size 2"};
    case Ty::TwoTexts:
      return {boolean(true), boolean_true + "an array of length 2"};
    case Ty::FileProvider:
    case Ty::PythonPredicate:
      return {boolean(true), boolean_true + "string or map"};
    case Ty::FileSkip:
      return {boolean(true), boolean_true + "struct PredicateFileSkipDescription"};
  }
  return {};
}

inline std::string elements(size_t k) { return std::to_string(k) + (k == 1 ? " element" : " elements"); }

struct Decoded {
  std::string error;
  std::string name;  // the kind's tag name
  json kind;         // the kind's fields by name
};

inline Decoded decode_props(const Val& props) {
  auto r = decode_physical_plan(arr({map({{"properties", props}})}).span());
  if (!r) return {r.error().message(), "", nullptr};
  if (!r->has_value() || (*r)->size() != 1) return {"unexpected shape", "", nullptr};
  json node = dump::node_json((**r)[0]);
  return {"", node["kind"].get<std::string>(), node["properties"]};
}

// The kind's map body: every field by name (or by fixint index), field `skip` left out, field `swap` replaced,
// `extra` entries first, fields in declaration order or `reversed`.
inline Val body_map(const KindRow& row, const Val& tag, std::optional<size_t> skip = {}, bool by_index = false,
                    std::optional<std::pair<size_t, Val>> swap = {}, const Val& extra = {}, uint32_t extra_entries = 0,
                    bool reversed = false) {
  Val entries = extra;
  uint32_t n = 1 + extra_entries;
  for (size_t i = 0; i < row.fields.size(); ++i) {
    if (skip && *skip == i) continue;
    const Val value = swap && swap->first == i ? swap->second : valid(row.fields[i].type, i).first;
    const Val entry = (by_index ? uint(i) : str(row.fields[i].name)) + value;
    entries = reversed ? entry + entries : entries + entry;
    ++n;
  }
  return map_header(n) + "type" + tag + entries;
}

// The kind's array body of `count` elements (surplus ones are zeros), field `swap` replaced.
inline Val body_array(const KindRow& row, size_t count, std::optional<std::pair<size_t, Val>> swap = {}) {
  Val out = array_header(static_cast<uint32_t>(count + 1)) + str(row.name);
  for (size_t i = 0; i < count; ++i) {
    if (swap && swap->first == i) {
      out = out + swap->second;
    } else {
      out = out + (i < row.fields.size() ? valid(row.fields[i].type, i).first : uint(0));
    }
  }
  return out;
}

}  // namespace kavelo::plans::testing
