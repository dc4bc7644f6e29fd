// The conversion table of physical plan nodes: kind by kind in the description's index order.
#include "kavelo/observe/kind_rules.h"
#include "kavelo/observe/plan_convert.h"

namespace kavelo::observe {
namespace {

namespace p = plans::phys;
using rules::CopyOf;
using rules::CutOf;
using rules::Dropped;
using rules::JoinFirstOf;
using rules::JoinOf;
using rules::NonZero;
using rules::NoSubtitle;
using rules::PairsOf;
using rules::Rule;
using rules::Shuffled;
using rules::SortColumnsOf;
// These are short names for the three warning levels a row can carry. They serve as the third
// template argument of `Rule` in the table, and `convert_kind` compares `R::warning` with them in
// `if constexpr` tests. A row that gives no warning argument is compared with these too, so its
// default must be one of them for it to get no warning.
constexpr auto kFallback = rules::Warning::InMemoryFallback;
constexpr auto kIntensive = rules::Warning::MemoryIntensive;
constexpr auto kNone = rules::Warning::None;

// Every field is carried over by name; file providers, inequality operators and Python predicates are written as
// texts. The fallback `Other` becomes "Default" without fields.
using PhysicalRules = std::tuple<                                                                      //
    Rule<p::Default>,                                                                                  // 0
    Rule<p::CallbackSink, NoSubtitle, kNone, NonZero<&p::CallbackSink::chunk_size>>,                   // 1
    Rule<p::DynamicSlice>,                                                                             // 2
    Rule<p::FileSink, NoSubtitle, kNone, Shuffled<&p::FileSink::target>>,                              // 3
    Rule<p::Filter, CutOf<&p::Filter::predicate>>,                                                     // 4
    Rule<p::GatherEvery>,                                                                              // 5
    Rule<p::GroupBy, JoinFirstOf<&p::GroupBy::key_per_input>, kIntensive>,                             // 6
    Rule<p::DynamicGroupBy, CopyOf<&p::DynamicGroupBy::index_column>>,                                 // 7
    Rule<p::RollingGroupBy, CopyOf<&p::RollingGroupBy::index_column>>,                                 // 8
    Rule<p::SortedGroupBy, CopyOf<&p::SortedGroupBy::key>>,                                            // 9
    Rule<p::InMemoryMap, NoSubtitle, kFallback>,                                                       // 10
    Rule<p::InMemorySink, NoSubtitle, kIntensive>,                                                     // 11
    Rule<p::InMemorySource, NoSubtitle, kIntensive>,                                                   // 12
    Rule<p::InputIndependentSelect, JoinOf<&p::InputIndependentSelect::selectors>, kIntensive>,        // 13
    Rule<p::AsOfJoin>,                                                                                 // 14
    Rule<p::RangeJoin>,                                                                                // 15
    Rule<p::CrossJoin>,                                                                                // 16
    Rule<p::EquiJoin, PairsOf<&p::EquiJoin::left_on, &p::EquiJoin::right_on>, kIntensive>,             // 17
    Rule<p::MergeJoin, PairsOf<&p::MergeJoin::left_on, &p::MergeJoin::right_on>>,                      // 18
    Rule<p::InMemoryJoin, PairsOf<&p::InMemoryJoin::left_on, &p::InMemoryJoin::right_on>, kFallback>,  // 19
    Rule<p::InMemoryAsOfJoin, NoSubtitle, kFallback>,                                                  // 20
    Rule<p::InMemoryIEJoin, NoSubtitle, kFallback>,                                                    // 21
    Rule<p::Map>,                                                                                      // 22
    Rule<p::MultiScan, NoSubtitle, kNone, Shuffled<&p::MultiScan::first_source>,
         Dropped<&p::MultiScan::pre_slice>>,                                                            // 23
    Rule<p::Multiplexer, NoSubtitle, kIntensive>,                                                       // 24
    Rule<p::NegativeSlice, NoSubtitle, kIntensive>,                                                     // 25
    Rule<p::OrderedUnion>,                                                                              // 26
    Rule<p::UnorderedUnion>,                                                                            // 27
    Rule<p::PartitionSink, NoSubtitle, kNone, Shuffled<&p::PartitionSink::base_path>>,                  // 28
    Rule<p::PeakMin>,                                                                                   // 29
    Rule<p::PeakMax>,                                                                                   // 30
    Rule<p::Reduce, JoinOf<&p::Reduce::exprs>>,                                                         // 31
    Rule<p::Repeat>,                                                                                    // 32
    Rule<p::Rle>,                                                                                       // 33
    Rule<p::RleId>,                                                                                     // 34
    Rule<p::Select, JoinOf<&p::Select::selectors>>,                                                     // 35
    Rule<p::Shift>,                                                                                     // 36
    Rule<p::ForwardFill>,                                                                               // 37
    Rule<p::BackwardFill>,                                                                              // 38
    Rule<p::SimpleProjection, JoinOf<&p::SimpleProjection::columns>>,                                   // 39
    Rule<p::SinkMultiple>,                                                                              // 40
    Rule<p::Sort, SortColumnsOf<&p::Sort::sort_columns>, kIntensive>,                                   // 41
    Rule<p::SortedUnique>,                                                                              // 42
    Rule<p::IsFirstDistinct>,                                                                           // 43
    Rule<p::Slice>,                                                                                     // 44
    Rule<p::TopK, JoinOf<&p::TopK::by_exprs>>,                                                          // 45
    Rule<p::WithRowIndex>,                                                                              // 46
    Rule<p::Zip>,                                                                                       // 47
    Rule<p::CumAgg>,                                                                                    // 48
    Rule<p::Ewm>,                                                                                       // 49
    Rule<p::SemiAntiJoin, PairsOf<&p::SemiAntiJoin::left_on, &p::SemiAntiJoin::right_on>, kIntensive>,  // 50
    Rule<p::MergeSorted, NoSubtitle, kIntensive>,                                                       // 51
    Rule<p::PythonScan>,                                                                                // 52
    Rule<p::StrptimeInfer>,                                                                             // 53
    Rule<p::Interpolate>,                                                                               // 54
    Rule<p::Gather>,                                                                                    // 55
    Rule<p::ColumnarFunction>,                                                                          // 56
    Rule<p::IsSorted>,                                                                                  // 57
    Rule<p::Other>>;                                                                                    // 58

using Kinds = plans::PhysicalPropsDescription::Kinds;
// As with the logical table, the first check requires exactly one row per physical kind. The
// second compares each row with the variant alternative at the same index. Rows are matched by
// position, not by name, so inserting a kind in the middle of the description without inserting
// its row at the same place would break this check, not the output.
static_assert(std::tuple_size_v<PhysicalRules> == std::variant_size_v<Kinds>);
static_assert(rules::rows_match<PhysicalRules, Kinds>(std::make_index_sequence<std::variant_size_v<Kinds>>{}));

template <size_t I>
PhysNodeInfo convert_kind(uint64_t id, Kinds& kinds) {
  using R = std::tuple_element_t<I, PhysicalRules>;
  using K = typename R::Kind;
  auto& k = std::get<I>(kinds);
  PhysNodeInfo node;
  node.id = id;
  // `Other` has no name of its own and reports `Default`'s `kName`, so an unknown physical kind
  // looks like a `Default` node.
  node.type_id = std::is_same_v<K, p::Other> ? p::Default::kName : K::kName;
  // The subtitle comes from the row's rule, or from `NoSubtitle` for rows that pass it explicitly;
  // for example, row 6 `GroupBy` uses the first key list of `key_per_input`.
  node.subtitle = R::SubtitleRule::of(k);
  // These tests are `if constexpr`, so each instantiation adds at most one warning. Row 19
  // (`InMemoryJoin`) gets `InMemoryFallback`, row 17 (`EquiJoin`) gets `MemoryIntensive`, and a
  // row with `kNone`, such as row 1 `CallbackSink`, leaves the list empty.
  if constexpr (R::warning == kFallback) node.warnings.push_back(PhysNodeWarning::InMemoryFallback);
  if constexpr (R::warning == kIntensive) node.warnings.push_back(PhysNodeWarning::MemoryIntensive);
  // This is reset to an empty object before anything is written, so a kind without a record schema
  // still yields `{"type": <name>}`; for example, `Other` yields `{"type": "Default"}` with no
  // other fields.
  node.properties = Json::object();
  node.properties["type"] = node.type_id;
  // Fields are written in the physical dialect after "type". The row's extra arguments, such as
  // `NonZero`, `Shuffled` or `Dropped` for `MultiScan::pre_slice`, shape how particular members
  // are written.
  if constexpr (plans::HasRecordSchema<K>) rules::put_fields<rules::Dialect::Physical, R>(node.properties, k);
  return node;
}

}  // namespace

// Dispatches on the variant index through a table of one function pointer per kind, built at
// compile time. The node is taken as an rvalue, and its held kinds are passed on by non-const
// reference.
PhysNodeInfo convert_physical_node(plans::PhysicalNodeDescription&& node) {
  using Fn = PhysNodeInfo (*)(uint64_t, Kinds&);
  // The index pack 0..N−1 becomes `&convert_kind<0>` through `&convert_kind<N−1>`, so the array
  // has as many entries as the variant has kinds.
  static constexpr auto kTable = []<size_t... I>(std::index_sequence<I...>) {
    return std::array<Fn, sizeof...(I)>{&convert_kind<I>...};
  }(std::make_index_sequence<std::variant_size_v<Kinds>>{});
  // For example, a node holding `Sort` (index 41) calls `convert_kind<41>`: it gets the sort
  // columns as its subtitle, a `MemoryIntensive` warning, and "type" plus its fields as
  // properties.
  return kTable[node.properties.value.index()](node.id, node.properties.value);
}

}  // namespace kavelo::observe
