// The conversion table of logical plan nodes: kind by kind in the description's index order.
#include "kavelo/observe/kind_rules.h"
#include "kavelo/observe/plan_convert.h"

namespace kavelo::observe {
namespace {

namespace l = plans::logical;
using rules::CutOf;
using rules::JoinOf;
using rules::NoSubtitle;
using rules::PairsOf;
using rules::Rule;
using rules::SortColumnsOf;

// Every field is carried over by name; `aggs` lists are written as "aggs", a sink's destination as its three
// keys, a Python scan's predicate as a list of one text. The fallback `Other` becomes "Invalid".
using LogicalRules = std::tuple<                                          //
    Rule<l::Cache>,                                                       // 0
    Rule<l::DataFrameScan>,                                               // 1
    Rule<l::Distinct, JoinOf<&l::Distinct::subset>>,                      // 2
    Rule<l::ExtContext>,                                                  // 3
    Rule<l::Filter, JoinOf<&l::Filter::predicate>>,                       // 4
    Rule<l::Gather>,                                                      // 5
    Rule<l::GroupBy, JoinOf<&l::GroupBy::keys>>,                          // 6
    Rule<l::HConcat>,                                                     // 7
    Rule<l::HStack>,                                                      // 8
    Rule<l::Invalid>,                                                     // 9
    Rule<l::Join, PairsOf<&l::Join::left_on, &l::Join::right_on>>,        // 10
    Rule<l::CrossJoin>,                                                   // 11
    Rule<l::MapFunction>,                                                 // 12
    Rule<l::Scan, CutOf<&l::Scan::first_source>>,                         // 13
    Rule<l::Select, JoinOf<&l::Select::exprs>>,                           // 14
    Rule<l::SimpleProjection, JoinOf<&l::SimpleProjection::columns>>,     // 15
    Rule<l::Sink>,                                                        // 16
    Rule<l::SinkMultiple>,                                                // 17
    Rule<l::Slice>,                                                       // 18
    Rule<l::Sort, SortColumnsOf<&l::Sort::sort_columns>>,                 // 19
    Rule<l::Union>,                                                       // 20
    Rule<l::AsOfJoin>,                                                    // 21
    Rule<l::IEJoin, PairsOf<&l::IEJoin::left_on, &l::IEJoin::right_on>>,  // 22
    Rule<l::DynamicGroupBy, JoinOf<&l::DynamicGroupBy::group_by>>,        // 23
    Rule<l::RollingGroupBy, JoinOf<&l::RollingGroupBy::keys>>,            // 24
    Rule<l::MergeSorted>,                                                 // 25
    Rule<l::PythonScan>,                                                  // 26
    Rule<l::UnoptimizedDispatch>,                                         // 27
    Rule<l::Other>>;                                                      // 28

using Kinds = plans::IrPropsDescription::Kinds;
// Two compile-time checks tie the table to the description's variant. The first requires exactly
// one row per kind. The second runs `rows_match` over every index from 0 to N−1 against the
// variant's alternatives. A kind added to the description without a row here therefore stops the
// build instead of silently shifting every later row onto the wrong kind.
static_assert(std::tuple_size_v<LogicalRules> == std::variant_size_v<Kinds>);
static_assert(rules::rows_match<LogicalRules, Kinds>(std::make_index_sequence<std::variant_size_v<Kinds>>{}));

// This is the type name used for the `Other` fallback.
constexpr std::string_view kFallbackName = "Invalid";

// Converts a node whose variant holds alternative I. It is reached only through `kTable` at that
// same index, so the `std::get` below always finds the held type. Properties are filled in only
// for kinds with a record schema.
template <size_t I>
IRNodeInfo convert_kind(uint64_t id, Kinds& kinds) {
  using R = std::tuple_element_t<I, LogicalRules>;
  using K = typename R::Kind;
  auto& k = std::get<I>(kinds);
  IRNodeInfo node;
  node.id = id;
  // For example, a node holding `l::Other` is reported as "Invalid"; every other kind uses its own
  // `kName`.
  node.type_id = std::is_same_v<K, l::Other> ? kFallbackName : K::kName;
  // The row's subtitle rule computes the subtitle from the kind's fields; for example, row 4 joins
  // `Filter::predicate`.
  node.subtitle = R::SubtitleRule::of(k);
  // `properties` is optional here. For kinds without a record schema it stays unset, which differs
  // from an empty object.
  if constexpr (plans::HasRecordSchema<K>) {
    Json& props = node.properties.emplace(Json::object());
    rules::put_fields<rules::Dialect::Logical, R>(props, k);
  }
  return node;
}

}  // namespace

IRNodeInfo convert_ir_node(plans::IrNodeDescription&& node) {
  using Fn = IRNodeInfo (*)(uint64_t, Kinds&);
  // An immediately invoked template lambda expands 0..N−1 into `&convert_kind<0>` through
  // `&convert_kind<N−1>` once, so dispatch is a single indexed call.
  static constexpr auto kTable = []<size_t... I>(std::index_sequence<I...>) {
    return std::array<Fn, sizeof...(I)>{&convert_kind<I>...};
  }(std::make_index_sequence<std::variant_size_v<Kinds>>{});
  // The variant index chooses the row; for example, index 10 (`Join`) calls `convert_kind<10>`,
  // which writes the `left_on`/`right_on` pairs as its subtitle.
  return kTable[node.properties.value.index()](node.id, node.properties.value);
}

}  // namespace kavelo::observe
