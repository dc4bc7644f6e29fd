// The machinery behind the conversion tables of plan nodes: a rule per node kind names its subtitle, its warning
// and the fields that do not pass into the node unchanged; every other field is carried over by its schema.
// Internal to the conversions.
#pragma once

#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kavelo/core/type_traits.h"
#include "kavelo/observe/plan_graph.h"
#include "kavelo/observe/subtitle.h"
#include "kavelo/plans/physical_kinds.h"
#include "kavelo/plans/schema.h"
#include "kavelo/plans/values.h"

namespace kavelo::observe::rules {

// ---- subtitles ----

struct NoSubtitle {
  template <class K>
  static std::optional<std::string> of(const K&) {
    return std::nullopt;
  }
};
// `truncate_join` of a list of texts (none when an optional list is absent).
template <auto M>
struct JoinOf {
  template <class K>
  static std::optional<std::string> of(const K& k) {
    const auto& v = k.*M;
    if constexpr (requires { v.has_value(); }) {
      return v ? subtitle::truncate_join(*v) : std::nullopt;
    } else {
      return subtitle::truncate_join(v);
    }
  }
};
// `truncate_join` of the first list of a list of lists; none when there is none.
template <auto M>
struct JoinFirstOf {
  template <class K>
  static std::optional<std::string> of(const K& k) {
    const auto& v = k.*M;
    return v.empty() ? std::nullopt : subtitle::truncate_join(v.front());
  }
};
// `truncate_subtitle` of one text (none when an optional text is absent).
template <auto M>
struct CutOf {
  template <class K>
  static std::optional<std::string> of(const K& k) {
    const auto& v = k.*M;
    if constexpr (requires { v.has_value(); }) {
      return v ? subtitle::truncate_subtitle(*v) : std::nullopt;
    } else {
      return subtitle::truncate_subtitle(v);
    }
  }
};
// The text in full, also when empty.
template <auto M>
struct CopyOf {
  template <class K>
  static std::optional<std::string> of(const K& k) {
    return k.*M;
  }
};
template <auto L, auto R>
struct PairsOf {
  template <class K>
  static std::optional<std::string> of(const K& k) {
    return subtitle::join_subtitle(k.*L, k.*R);
  }
};
// The expressions of the sort columns, joined.
template <auto M>
struct SortColumnsOf {
  template <class K>
  static std::optional<std::string> of(const K& k) {
    return subtitle::truncate_elements_lazy(
        k.*M, [](const plans::SortColumnDescription& c) -> std::string_view { return c.expr; });
  }
};

// ---- fields that do not pass unchanged, matched to the schema's field by member ----

template <auto M>
struct NonZero {};  // an optional count whose 0 is written as null
template <auto M>
struct Shuffled {};  // a path whose shuffle label replaces it, with "shuffle_id" next to it
template <auto M>
struct Dropped {};  // not carried into the node

enum class Warning : uint8_t { None, InMemoryFallback, MemoryIntensive };

// One row of a conversion table.
template <class K, class Subtitle = NoSubtitle, Warning W = Warning::None, class... FieldRules>
struct Rule {
  using Kind = K;
  using SubtitleRule = Subtitle;
  static constexpr Warning warning = W;
  using Fields = std::tuple<FieldRules...>;
};

// Which plan a value belongs to: the few values whose form differs between the two graphs.
enum class Dialect { Logical, Physical };

// ---- values ----

using core::IsOptional;
using core::IsTuple;
using core::IsVector;

std::string_view inequality_name(const plans::InequalityOperatorDescription& op);
std::string file_provider_text(plans::FileProviderDescription&& p);
// "predicate: {}, has_residual: {}" for a PyArrow predicate, the text for a host-engine one, none for none.
std::optional<std::string> python_predicate_text(plans::PythonPredicateDescription&& p);

template <Dialect D, class T>
Json value(T&& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, bool> || std::is_integral_v<U>) {
    return Json(std::move(v));
  } else if constexpr (std::is_same_v<U, double>) {
    return std::isfinite(v) ? Json(v) : Json(nullptr);
  } else if constexpr (IsOptional<U>::value) {
    return v ? value<D>(std::move(*v)) : Json(nullptr);
  } else if constexpr (std::is_same_v<U, std::vector<bool>>) {
    Json out = Json::array();
    for (bool b : v) out.push_back(b);
    return out;
  } else if constexpr (IsVector<U>::value) {
    Json out = Json::array();
    auto& list = out.get_ref<Json::array_t&>();
    list.reserve(v.size());
    for (auto& e : v) list.push_back(value<D>(std::move(e)));
    return out;
  } else if constexpr (IsTuple<U>::value) {
    Json out = Json::array();
    std::apply([&](auto&... e) { (out.push_back(value<D>(std::move(e))), ...); }, v);
    return out;
  } else if constexpr (std::is_same_v<U, std::array<std::string, 2>>) {
    return Json::array({std::move(v[0]), std::move(v[1])});
  } else if constexpr (std::is_same_v<U, plans::SortColumnDescription>) {
    return Json{{"descending", v.descending}, {"expr", std::move(v.expr)}, {"nulls_last", v.nulls_last}};
  } else if constexpr (std::is_same_v<U, plans::PredicateFileSkipDescription>) {
    return Json{{"no_residual_predicate", v.no_residual_predicate}, {"original_len", v.original_len}};
  } else if constexpr (std::is_same_v<U, plans::FileProviderDescription>) {
    return file_provider_text(std::move(v));
  } else if constexpr (std::is_same_v<U, plans::InequalityOperatorDescription>) {
    return inequality_name(v);
  } else if constexpr (std::is_same_v<U, plans::PythonPredicateDescription>) {
    auto text = python_predicate_text(std::move(v));
    if (!text) return nullptr;
    if constexpr (D == Dialect::Logical) {
      return Json::array({std::move(*text)});
    } else {
      return std::move(*text);
    }
  } else {
    static_assert(sizeof(U) == 0, "no plan-graph form for this value");
  }
}

// A sink destination merged into the enclosing object as "sink_type", "file_format" and "location".
void put_sink_dest(Json& obj, plans::SinkDestDescription&& dest);
// A path and its shuffle label: "name" is the label (or the path unchanged), "shuffle_id" its number or null.
void put_shuffled(Json& obj, std::string_view name, std::optional<std::string>&& path);

// ---- fields ----

template <class F>
struct FieldMember;
template <auto M, class C, plans::Presence P>
struct FieldMember<plans::Field<M, C, P>> {
  static constexpr auto member = M;
};

// True when the row holds `Op<M>` for the field of member M.
template <auto M, template <auto> class Op, class Fields>
inline constexpr bool kHas = false;
template <auto M, template <auto> class Op, class... Rs>
inline constexpr bool kHas<M, Op, std::tuple<Rs...>> = (std::is_same_v<Rs, Op<M>> || ...);

// Puts every field of kind `k` into `obj` by its schema, applying the row's field rules; the kind is used up.
template <Dialect D, class R, class K>
void put_fields(Json& obj, K& k) {
  using Fields = typename R::Fields;
  std::apply(
      [&](const auto&... field) {
        auto put = [&](const auto& f) {
          constexpr auto M = FieldMember<std::remove_cvref_t<decltype(f)>>::member;
          auto& v = k.*M;
          using V = std::remove_cvref_t<decltype(v)>;
          if constexpr (kHas<M, Dropped, Fields>) {
            return;
          } else if constexpr (kHas<M, NonZero, Fields>) {
            obj[f.name] = v && *v != 0 ? Json(*v) : Json(nullptr);
          } else if constexpr (kHas<M, Shuffled, Fields>) {
            if constexpr (IsOptional<V>::value) {
              put_shuffled(obj, f.name, std::move(v));
            } else {
              put_shuffled(obj, f.name, std::optional<std::string>(std::move(v)));
            }
          } else if constexpr (std::is_same_v<V, plans::SinkDestDescription>) {
            put_sink_dest(obj, std::move(v));
          } else {
            obj[f.name] = value<D>(std::move(v));
          }
        };
        (put(field), ...);
      },
      plans::RecordSchema<K>::value.fields);
}

// Checks at compile time that row I of a table converts kind I of the description.
template <class Rules, class Kinds, size_t... I>
constexpr bool rows_match(std::index_sequence<I...>) {
  return (std::is_same_v<typename std::tuple_element_t<I, Rules>::Kind, std::variant_alternative_t<I, Kinds>> && ...);
}

}  // namespace kavelo::observe::rules
