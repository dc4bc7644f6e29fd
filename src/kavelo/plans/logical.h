// The logical plan description: a MessagePack list of node records whose kinds are IrPropsDescription.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "kavelo/plans/schema.h"
#include "kavelo/plans/values.h"

namespace kavelo::plans {

using Strings = std::vector<std::string>;
// (offset, len): a signed followed by a size.
using SlicePair = std::tuple<int64_t, uint64_t>;
// A scan's pre-slice: a signed followed by an unsigned.
using ScanSlicePair = std::tuple<int64_t, uint64_t>;
// A sort's slice: a signed, a size and an optional string.
using SortSliceTriple = std::tuple<int64_t, uint64_t, std::optional<std::string>>;

namespace logical {

// Prefix that record() takes together with each kind's kName in the field tables below, much as
// "struct " goes with IrNodeDescription in logical.cpp.
inline constexpr std::string_view kVariant = "struct variant IrPropsDescription::";

using StringsCodec = List<Text>;
using SliceCodec = Tuple<I64, Usize>;
using ScanSliceCodec = Tuple<I64, U64>;
using SortSliceCodec = Tuple<I64, Usize, Opt<Text>>;

// Each kind's kName is the name given to record() with kVariant; Invalid and Other carry one too,
// though they have no field table.
struct Cache {
  static constexpr std::string_view kName = "Cache";
  std::string id;
};
// Both fields are required, and n_rows goes through the Usize codec.
struct DataFrameScan {
  static constexpr std::string_view kName = "DataFrameScan";
  uint64_t n_rows = 0;
  Strings schema_names;
};
// subset and slice may be absent and are bound through opt; maintain_order and keep_strategy are
// required. slice is read as a signed offset followed by a Usize length.
struct Distinct {
  static constexpr std::string_view kName = "Distinct";
  std::optional<Strings> subset;
  bool maintain_order = false;
  std::string keep_strategy;
  std::optional<SlicePair> slice;
};
// Both fields are required, and num_contexts is read as Usize.
struct ExtContext {
  static constexpr std::string_view kName = "ExtContext";
  uint64_t num_contexts = 0;
  Strings schema_names;
};
// The predicate is held as a list of texts rather than as one string.
struct Filter {
  static constexpr std::string_view kName = "Filter";
  Strings predicate;
};
// A single required boolean field.
struct Gather {
  static constexpr std::string_view kName = "Gather";
  bool null_on_oob = false;
};
// keys, aggs and maintain_order are required; only slice may be absent.
struct GroupBy {
  static constexpr std::string_view kName = "GroupBy";
  Strings keys;
  Strings aggs;
  bool maintain_order = false;
  std::optional<SlicePair> slice;
};
// All three fields are required, and num_inputs is read as Usize.
struct HConcat {
  static constexpr std::string_view kName = "HConcat";
  uint64_t num_inputs = 0;
  Strings schema_names;
  bool strict = false;
};
// exprs and should_broadcast are both required.
struct HStack {
  static constexpr std::string_view kName = "HStack";
  Strings exprs;
  bool should_broadcast = false;
};
// It has no fields and no field table, so the kind is known by its tag alone.
struct Invalid {
  static constexpr std::string_view kName = "Invalid";
};
// how, coalesce, maintain_order and validation are plain texts. Every field except suffix and
// slice is required.
struct Join {
  static constexpr std::string_view kName = "Join";
  std::string how;
  Strings left_on;
  Strings right_on;
  bool nulls_equal = false;
  std::string coalesce;
  std::string maintain_order;
  std::string validation;
  std::optional<std::string> suffix;
  std::optional<SlicePair> slice;
};
// Only maintain_order is required. It is a text here, as in Join, not a boolean as in Distinct or
// GroupBy.
struct CrossJoin {
  static constexpr std::string_view kName = "CrossJoin";
  std::string maintain_order;
  std::optional<SlicePair> slice;
  std::optional<Strings> predicate;
  std::optional<std::string> suffix;
};
// A single required text.
struct MapFunction {
  static constexpr std::string_view kName = "MapFunction";
  std::string function;
};
// Only scan_type, num_sources and has_table_statistics are required. num_sources is read as Usize
// but row_index_offset as U64, and predicate_file_skip_applied is a nested record read through
// RecordOf.
struct Scan {
  static constexpr std::string_view kName = "Scan";
  std::string scan_type;
  uint64_t num_sources = 0;
  std::optional<std::string> first_source;
  std::optional<Strings> file_columns;
  std::optional<Strings> projection;
  std::optional<std::string> row_index_name;
  std::optional<uint64_t> row_index_offset;
  std::optional<ScanSlicePair> pre_slice;
  std::optional<Strings> predicate;
  std::optional<PredicateFileSkipDescription> predicate_file_skip_applied;
  bool has_table_statistics = false;
  std::optional<std::string> include_file_paths;
  std::optional<std::string> column_mapping_type;
  std::optional<Strings> hive_columns;
};
// A single required list of expression texts.
struct Select {
  static constexpr std::string_view kName = "Select";
  Strings exprs;
};
// A single required list of column names.
struct SimpleProjection {
  static constexpr std::string_view kName = "SimpleProjection";
  Strings columns;
};
// dest is one value of SinkDestDescription, read as an enum through EnumOf rather than as a
// record.
struct Sink {
  static constexpr std::string_view kName = "Sink";
  SinkDestDescription dest;
};
// A single required count, read as Usize.
struct SinkMultiple {
  static constexpr std::string_view kName = "SinkMultiple";
  uint64_t num_inputs = 0;
};
// offset is read as I64 and len as U64, whereas the slice pairs of other kinds read their length
// as Usize.
struct Slice {
  static constexpr std::string_view kName = "Slice";
  int64_t offset = 0;
  uint64_t len = 0;
};
// sort_columns uses the SortColumns codec. slice is a triple whose third item may itself be
// absent, and limit is read as U64.
struct Sort {
  static constexpr std::string_view kName = "Sort";
  std::vector<SortColumnDescription> sort_columns;
  std::optional<SortSliceTriple> slice;
  bool maintain_order = false;
  std::optional<uint64_t> limit;
};
// num_inputs and maintain_order are required; slice is optional.
struct Union {
  static constexpr std::string_view kName = "Union";
  uint64_t num_inputs = 0;
  bool maintain_order = false;
  std::optional<SlicePair> slice;
};
// tolerance, when present, is exactly two texts read by TwoTexts into a fixed array. left_by,
// right_by, tolerance, suffix and slice may be absent, and the rest are required.
struct AsOfJoin {
  static constexpr std::string_view kName = "AsOfJoin";
  Strings left_on;
  Strings right_on;
  std::optional<Strings> left_by;
  std::optional<Strings> right_by;
  std::string strategy;
  std::optional<std::array<std::string, 2>> tolerance;
  std::optional<std::string> suffix;
  std::optional<SlicePair> slice;
  std::string coalesce;
  bool allow_eq = false;
  bool check_sortedness = false;
};
// The three lists are required; suffix and slice may be absent.
struct IEJoin {
  static constexpr std::string_view kName = "IEJoin";
  Strings left_on;
  Strings right_on;
  Strings inequality_operators;
  std::optional<std::string> suffix;
  std::optional<SlicePair> slice;
};
// Every field is required, and every, period and offset are kept as texts.
struct DynamicGroupBy {
  static constexpr std::string_view kName = "DynamicGroupBy";
  std::string index_column;
  Strings aggs;
  std::string every;
  std::string period;
  std::string offset;
  std::string label;
  bool include_boundaries = false;
  std::string closed_window;
  Strings group_by;
  std::string start_by;
};
// All fields are required except slice.
struct RollingGroupBy {
  static constexpr std::string_view kName = "RollingGroupBy";
  Strings keys;
  Strings aggs;
  std::string index_column;
  std::string period;
  std::string offset;
  std::string closed_window;
  std::optional<SlicePair> slice;
};
// keys and maintain_order are both required.
struct MergeSorted {
  static constexpr std::string_view kName = "MergeSorted";
  Strings keys;
  bool maintain_order = false;
};
// predicate is a required enum read through EnumOf; n_rows, read as Usize, and projection may be
// absent.
struct PythonScan {
  static constexpr std::string_view kName = "PythonScan";
  std::string scan_source_type;
  std::optional<uint64_t> n_rows;
  std::optional<Strings> projection;
  PythonPredicateDescription predicate;
  Strings schema_names;
  bool is_pure = false;
  bool validate_schema = false;
};
// Both fields are required, and operation is a plain text.
struct UnoptimizedDispatch {
  static constexpr std::string_view kName = "UnoptimizedDispatch";
  uint64_t num_inputs = 0;
  std::string operation;
};
// Every tag that names no other kind.
struct Other {
  // Default alternative of IrPropsDescription, and the last one in Kinds.
  static constexpr std::string_view kName = "Other";
};

}  // namespace logical

// Field tables of the kinds with fields, in declaration order (position = array index = integer key).
template <>
struct RecordSchema<logical::Cache> {
  using T = logical::Cache;
  // In each table, req binds a plain member and opt binds a std::optional one; each takes the
  // member pointer, its codec and the key name.
  static constexpr auto value = record<T>(logical::kVariant, T::kName, req<&T::id, Text>("id"));
};
template <>
struct RecordSchema<logical::DataFrameScan> {
  using T = logical::DataFrameScan;
  // Usize and U64 both fill uint64_t members, so the C++ type alone does not show which codec a
  // field uses; the table entry does.
  static constexpr auto value = record<T>(logical::kVariant, T::kName, req<&T::n_rows, Usize>("n_rows"),
                                          req<&T::schema_names, logical::StringsCodec>("schema_names"));
};
template <>
struct RecordSchema<logical::Distinct> {
  using T = logical::Distinct;
  static constexpr auto value =
      record<T>(logical::kVariant, T::kName, opt<&T::subset, logical::StringsCodec>("subset"),
                req<&T::maintain_order, Bool>("maintain_order"), req<&T::keep_strategy, Text>("keep_strategy"),
                opt<&T::slice, logical::SliceCodec>("slice"));
};
template <>
struct RecordSchema<logical::ExtContext> {
  using T = logical::ExtContext;
  static constexpr auto value = record<T>(logical::kVariant, T::kName, req<&T::num_contexts, Usize>("num_contexts"),
                                          req<&T::schema_names, logical::StringsCodec>("schema_names"));
};
template <>
struct RecordSchema<logical::Filter> {
  using T = logical::Filter;
  static constexpr auto value =
      record<T>(logical::kVariant, T::kName, req<&T::predicate, logical::StringsCodec>("predicate"));
};
template <>
struct RecordSchema<logical::Gather> {
  using T = logical::Gather;
  static constexpr auto value = record<T>(logical::kVariant, T::kName, req<&T::null_on_oob, Bool>("null_on_oob"));
};
template <>
struct RecordSchema<logical::GroupBy> {
  using T = logical::GroupBy;
  // Entries follow the struct's declaration order, and moving one changes which array position
  // fills which member.
  static constexpr auto value =
      record<T>(logical::kVariant, T::kName, req<&T::keys, logical::StringsCodec>("keys"),
                req<&T::aggs, logical::StringsCodec>("aggs"), req<&T::maintain_order, Bool>("maintain_order"),
                opt<&T::slice, logical::SliceCodec>("slice"));
};
template <>
struct RecordSchema<logical::HConcat> {
  using T = logical::HConcat;
  static constexpr auto value =
      record<T>(logical::kVariant, T::kName, req<&T::num_inputs, Usize>("num_inputs"),
                req<&T::schema_names, logical::StringsCodec>("schema_names"), req<&T::strict, Bool>("strict"));
};
template <>
struct RecordSchema<logical::HStack> {
  using T = logical::HStack;
  static constexpr auto value = record<T>(logical::kVariant, T::kName, req<&T::exprs, logical::StringsCodec>("exprs"),
                                          req<&T::should_broadcast, Bool>("should_broadcast"));
};
template <>
struct RecordSchema<logical::Join> {
  using T = logical::Join;
  // suffix and slice come last here, but optional entries may sit anywhere in a table, as in
  // Distinct and Scan.
  static constexpr auto value = record<T>(
      logical::kVariant, T::kName, req<&T::how, Text>("how"), req<&T::left_on, logical::StringsCodec>("left_on"),
      req<&T::right_on, logical::StringsCodec>("right_on"), req<&T::nulls_equal, Bool>("nulls_equal"),
      req<&T::coalesce, Text>("coalesce"), req<&T::maintain_order, Text>("maintain_order"),
      req<&T::validation, Text>("validation"), opt<&T::suffix, Text>("suffix"),
      opt<&T::slice, logical::SliceCodec>("slice"));
};
template <>
struct RecordSchema<logical::CrossJoin> {
  using T = logical::CrossJoin;
  static constexpr auto value =
      record<T>(logical::kVariant, T::kName, req<&T::maintain_order, Text>("maintain_order"),
                opt<&T::slice, logical::SliceCodec>("slice"), opt<&T::predicate, logical::StringsCodec>("predicate"),
                opt<&T::suffix, Text>("suffix"));
};
template <>
struct RecordSchema<logical::MapFunction> {
  using T = logical::MapFunction;
  static constexpr auto value = record<T>(logical::kVariant, T::kName, req<&T::function, Text>("function"));
};
template <>
struct RecordSchema<logical::Scan> {
  using T = logical::Scan;
  // has_table_statistics is the one required entry among the optional ones, and its position in
  // the table is what an array-form record relies on.
  static constexpr auto value = record<T>(
      logical::kVariant, T::kName, req<&T::scan_type, Text>("scan_type"), req<&T::num_sources, Usize>("num_sources"),
      opt<&T::first_source, Text>("first_source"), opt<&T::file_columns, logical::StringsCodec>("file_columns"),
      opt<&T::projection, logical::StringsCodec>("projection"), opt<&T::row_index_name, Text>("row_index_name"),
      opt<&T::row_index_offset, U64>("row_index_offset"), opt<&T::pre_slice, logical::ScanSliceCodec>("pre_slice"),
      opt<&T::predicate, logical::StringsCodec>("predicate"),
      opt<&T::predicate_file_skip_applied, RecordOf<PredicateFileSkipDescription>>("predicate_file_skip_applied"),
      req<&T::has_table_statistics, Bool>("has_table_statistics"),
      opt<&T::include_file_paths, Text>("include_file_paths"),
      opt<&T::column_mapping_type, Text>("column_mapping_type"),
      opt<&T::hive_columns, logical::StringsCodec>("hive_columns"));
};
template <>
struct RecordSchema<logical::Select> {
  using T = logical::Select;
  static constexpr auto value = record<T>(logical::kVariant, T::kName, req<&T::exprs, logical::StringsCodec>("exprs"));
};
template <>
struct RecordSchema<logical::SimpleProjection> {
  using T = logical::SimpleProjection;
  static constexpr auto value =
      record<T>(logical::kVariant, T::kName, req<&T::columns, logical::StringsCodec>("columns"));
};
template <>
struct RecordSchema<logical::Sink> {
  using T = logical::Sink;
  // EnumOf reads an enum type, whereas RecordOf, used in Scan, reads a nested record.
  static constexpr auto value =
      record<T>(logical::kVariant, T::kName, req<&T::dest, EnumOf<SinkDestDescription>>("dest"));
};
template <>
struct RecordSchema<logical::SinkMultiple> {
  using T = logical::SinkMultiple;
  static constexpr auto value = record<T>(logical::kVariant, T::kName, req<&T::num_inputs, Usize>("num_inputs"));
};
template <>
struct RecordSchema<logical::Slice> {
  using T = logical::Slice;
  static constexpr auto value =
      record<T>(logical::kVariant, T::kName, req<&T::offset, I64>("offset"), req<&T::len, U64>("len"));
};
template <>
struct RecordSchema<logical::Sort> {
  using T = logical::Sort;
  // maintain_order is a required entry between two optional ones.
  static constexpr auto value =
      record<T>(logical::kVariant, T::kName, req<&T::sort_columns, SortColumns>("sort_columns"),
                opt<&T::slice, logical::SortSliceCodec>("slice"), req<&T::maintain_order, Bool>("maintain_order"),
                opt<&T::limit, U64>("limit"));
};
template <>
struct RecordSchema<logical::Union> {
  using T = logical::Union;
  static constexpr auto value =
      record<T>(logical::kVariant, T::kName, req<&T::num_inputs, Usize>("num_inputs"),
                req<&T::maintain_order, Bool>("maintain_order"), opt<&T::slice, logical::SliceCodec>("slice"));
};
template <>
struct RecordSchema<logical::AsOfJoin> {
  using T = logical::AsOfJoin;
  // TwoTexts fills the two-element array only when tolerance is present.
  static constexpr auto value = record<T>(
      logical::kVariant, T::kName, req<&T::left_on, logical::StringsCodec>("left_on"),
      req<&T::right_on, logical::StringsCodec>("right_on"), opt<&T::left_by, logical::StringsCodec>("left_by"),
      opt<&T::right_by, logical::StringsCodec>("right_by"), req<&T::strategy, Text>("strategy"),
      opt<&T::tolerance, TwoTexts>("tolerance"), opt<&T::suffix, Text>("suffix"),
      opt<&T::slice, logical::SliceCodec>("slice"), req<&T::coalesce, Text>("coalesce"),
      req<&T::allow_eq, Bool>("allow_eq"), req<&T::check_sortedness, Bool>("check_sortedness"));
};
template <>
struct RecordSchema<logical::IEJoin> {
  using T = logical::IEJoin;
  static constexpr auto value =
      record<T>(logical::kVariant, T::kName, req<&T::left_on, logical::StringsCodec>("left_on"),
                req<&T::right_on, logical::StringsCodec>("right_on"),
                req<&T::inequality_operators, logical::StringsCodec>("inequality_operators"),
                opt<&T::suffix, Text>("suffix"), opt<&T::slice, logical::SliceCodec>("slice"));
};
template <>
struct RecordSchema<logical::DynamicGroupBy> {
  using T = logical::DynamicGroupBy;
  static constexpr auto value =
      record<T>(logical::kVariant, T::kName, req<&T::index_column, Text>("index_column"),
                req<&T::aggs, logical::StringsCodec>("aggs"), req<&T::every, Text>("every"),
                req<&T::period, Text>("period"), req<&T::offset, Text>("offset"), req<&T::label, Text>("label"),
                req<&T::include_boundaries, Bool>("include_boundaries"), req<&T::closed_window, Text>("closed_window"),
                req<&T::group_by, logical::StringsCodec>("group_by"), req<&T::start_by, Text>("start_by"));
};
template <>
struct RecordSchema<logical::RollingGroupBy> {
  using T = logical::RollingGroupBy;
  static constexpr auto value =
      record<T>(logical::kVariant, T::kName, req<&T::keys, logical::StringsCodec>("keys"),
                req<&T::aggs, logical::StringsCodec>("aggs"), req<&T::index_column, Text>("index_column"),
                req<&T::period, Text>("period"), req<&T::offset, Text>("offset"),
                req<&T::closed_window, Text>("closed_window"), opt<&T::slice, logical::SliceCodec>("slice"));
};
template <>
struct RecordSchema<logical::MergeSorted> {
  using T = logical::MergeSorted;
  static constexpr auto value = record<T>(logical::kVariant, T::kName, req<&T::keys, logical::StringsCodec>("keys"),
                                          req<&T::maintain_order, Bool>("maintain_order"));
};
template <>
struct RecordSchema<logical::PythonScan> {
  using T = logical::PythonScan;
  static constexpr auto value =
      record<T>(logical::kVariant, T::kName, req<&T::scan_source_type, Text>("scan_source_type"),
                opt<&T::n_rows, Usize>("n_rows"), opt<&T::projection, logical::StringsCodec>("projection"),
                req<&T::predicate, EnumOf<PythonPredicateDescription>>("predicate"),
                req<&T::schema_names, logical::StringsCodec>("schema_names"), req<&T::is_pure, Bool>("is_pure"),
                req<&T::validate_schema, Bool>("validate_schema"));
};
template <>
struct RecordSchema<logical::UnoptimizedDispatch> {
  using T = logical::UnoptimizedDispatch;
  static constexpr auto value = record<T>(logical::kVariant, T::kName, req<&T::num_inputs, Usize>("num_inputs"),
                                          req<&T::operation, Text>("operation"));
};

// The node's kind with its fields; the variant index is the tag index.
struct IrPropsDescription {
  using Kinds =
      std::variant<logical::Cache, logical::DataFrameScan, logical::Distinct, logical::ExtContext, logical::Filter,
                   logical::Gather, logical::GroupBy, logical::HConcat, logical::HStack, logical::Invalid,
                   logical::Join, logical::CrossJoin, logical::MapFunction, logical::Scan, logical::Select,
                   logical::SimpleProjection, logical::Sink, logical::SinkMultiple, logical::Slice, logical::Sort,
                   logical::Union, logical::AsOfJoin, logical::IEJoin, logical::DynamicGroupBy, logical::RollingGroupBy,
                   logical::MergeSorted, logical::PythonScan, logical::UnoptimizedDispatch, logical::Other>;
  // Also the expected text given to StreamTagged for the properties field in logical.cpp.
  static constexpr std::string_view kExpecting = "internally tagged enum IrPropsDescription";
  // Starts as Other rather than the first alternative, Cache, so a default-built node such as the
  // one decode_ir_plan appends holds a kind with no fields until it is read.
  Kinds value = logical::Other{};

  // Looks the name up in kKindNames<Kinds> by the index of the active alternative.
  std::string_view kind_name() const { return kKindNames<Kinds>[value.index()]; }
  // Reads one `properties` value at the reader's position.
  static Status deserialize(Reader& r, IrPropsDescription& out);
};

// One node of the logical plan.
struct IrNodeDescription {
  // The node's own id, which is the source of each edge that plan_convert builds.
  uint64_t id = 0;
  // Ids of this node's inputs, each of which becomes an edge target in plan_convert. Duplicates,
  // and ids that name no node, are kept as they come.
  std::vector<uint64_t> input_ids;
  IrPropsDescription properties;
};

// Decodes a whole logical plan description; bytes after the first value are ignored.
DecodeResult<std::vector<IrNodeDescription>> decode_ir_plan(Bytes input);

}  // namespace kavelo::plans
