// The node kinds of a physical plan (one struct and one schema each) and the small enumerations they hold.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "kavelo/plans/schema.h"
#include "kavelo/plans/values.h"

namespace kavelo::plans {

// The file path provider of a partitioned sink.
struct FileProviderDescription {
  // Hive is the only one of the three providers that carries a field. Its schema below reads
  // extension as text.
  struct Hive {
    static constexpr std::string_view kName = "Hive";
    std::string extension;
    bool operator==(const Hive&) const = default;
  };
  struct Function {
    static constexpr std::string_view kName = "Function";
    bool operator==(const Function&) const = default;
  };
  struct Iceberg {
    static constexpr std::string_view kName = "Iceberg";
    bool operator==(const Iceberg&) const = default;
  };
  // Holds exactly one provider. The defaulted == compares which alternative is active and, for
  // Hive, also the extension.
  std::variant<Hive, Function, Iceberg> value;
  bool operator==(const FileProviderDescription&) const = default;

  // Defined out of line as a single call to EnumOf<FileProviderDescription>::read. PartitionSink's
  // schema uses that same codec for file_path_provider.
  static Status deserialize(const Value& v, FileProviderDescription& out);
};
template <>
struct RecordSchema<FileProviderDescription::Hive> {
  using T = FileProviderDescription::Hive;
  // Hive is spelled with the FileProviderDescription prefix and not phys::kVariant, because it is
  // an alternative of this enumeration rather than a physical kind.
  static constexpr auto value =
      record<T>("struct variant FileProviderDescription::", "Hive", req<&T::extension, Text>("extension"));
};
template <>
struct EnumSchema<FileProviderDescription> {
  static constexpr std::string_view name = "FileProviderDescription";
  // Names the alternatives of value one for one and in the same order. A new provider needs its
  // name added here and the size raised, since a fourth initializer does not compile with size 3.
  static constexpr std::array<std::string_view, 3> variants = {"Hive", "Function", "Iceberg"};
};

// A comparison of an inequality join.
struct InequalityOperatorDescription {
  struct Lt {
    bool operator==(const Lt&) const = default;
  };
  struct LtEq {
    bool operator==(const LtEq&) const = default;
  };
  struct Gt {
    bool operator==(const Gt&) const = default;
  };
  struct GtEq {
    bool operator==(const GtEq&) const = default;
  };
  // None of the four alternatives carries data, so the defaulted == only compares which comparison
  // is active.
  std::variant<Lt, LtEq, Gt, GtEq> value;
  bool operator==(const InequalityOperatorDescription&) const = default;
};
template <>
struct EnumSchema<InequalityOperatorDescription> {
  static constexpr std::string_view name = "InequalityOperatorDescription";
  // Same names in the same order as the alternatives of value. Keep the two in step when an
  // operator is added.
  static constexpr std::array<std::string_view, 4> variants = {"Lt", "LtEq", "Gt", "GtEq"};
};

using InequalityOperators = List<EnumOf<InequalityOperatorDescription>>;
// Calls InequalityOperators::read and returns its Status unchanged. InMemoryIEJoin's schema reads
// inequality_operators with that same list codec.
Status decode_inequality_operators(const Value& v, std::vector<InequalityOperatorDescription>& out);

namespace phys {

// Prefix passed to record<T> together with each physical kind's kName. For example, Filter's
// schema receives this string and "Filter". It is inline, so every translation unit shares one
// definition.
inline constexpr std::string_view kVariant = "struct variant PhysicalPropsDescription::";

using Texts = std::vector<std::string>;
using SignedSlice = std::tuple<int64_t, uint64_t>;     // offset, length
using UnsignedSlice = std::tuple<uint64_t, uint64_t>;  // kept in wire order

using TextsCodec = List<Text>;
using SignedSliceCodec = Tuple<I64, Usize>;
using PreSliceCodec = Tuple<I64, U64>;
using UnsignedSliceCodec = Tuple<U64, U64>;

// A list of booleans (std::vector<bool> hands out proxies, so List<Bool> cannot fill it).
struct BoolList {
  using type = std::vector<bool>;
  // Clears out before reading, so a reused vector keeps none of its old values. A value that is
  // not an array fails before out is touched.
  static Status read(const Value& v, type& out);
};

// Kinds without fields.
#define KAVELO_UNIT_KIND(Name)                       \
  struct Name {                                      \
    static constexpr std::string_view kName = #Name; \
  }
// Each use yields a struct whose only member is kName, spelled as written; for example, Rle gets
// "Rle". The macro is undefined right after these eleven kinds.
KAVELO_UNIT_KIND(Default);
KAVELO_UNIT_KIND(DynamicSlice);
KAVELO_UNIT_KIND(InMemorySink);
KAVELO_UNIT_KIND(Map);
KAVELO_UNIT_KIND(Multiplexer);
KAVELO_UNIT_KIND(PeakMin);
KAVELO_UNIT_KIND(PeakMax);
KAVELO_UNIT_KIND(Repeat);
KAVELO_UNIT_KIND(Rle);
KAVELO_UNIT_KIND(RleId);
KAVELO_UNIT_KIND(Other);
#undef KAVELO_UNIT_KIND

// Sources, scans and sinks.
struct CallbackSink {
  // The schemas below hand kName with kVariant to record<T>, so renaming a kName changes the name
  // its schema is built with.
  static constexpr std::string_view kName = "CallbackSink";
  bool maintain_order = false;
  // Empty optional and a present zero are different states. The schema reads the value with the
  // Usize codec.
  std::optional<uint64_t> chunk_size;
};
struct FileSink {
  static constexpr std::string_view kName = "FileSink";
  std::string target;
  std::string file_format;
  // A Bool here, as in CallbackSink, PartitionSink and MergeSorted, whereas EquiJoin,
  // InMemoryJoin, MergeJoin and CrossJoin hold maintain_order as text.
  bool maintain_order = false;
};
struct InMemorySource {
  static constexpr std::string_view kName = "InMemorySource";
  uint64_t n_rows = 0;
  Texts schema_names;
};
struct MultiScan {
  static constexpr std::string_view kName = "MultiScan";
  std::string scan_type;
  uint64_t num_sources = 0;
  std::optional<std::string> first_source;
  Texts projected_file_columns;
  std::optional<std::string> row_index_name;
  std::optional<uint64_t> row_index_offset;
  // Filled through PreSliceCodec, whose length is decoded as U64. The slice fields of the join and
  // Sort kinds fill the same SignedSlice type through SignedSliceCodec, whose length is a Usize.
  std::optional<SignedSlice> pre_slice;
  std::optional<std::string> predicate;
  // Decoded with the record codec RecordOf<PredicateFileSkipDescription>, unlike PythonScan's
  // predicate, which goes through EnumOf.
  std::optional<PredicateFileSkipDescription> predicate_file_skip_applied;
  bool has_table_statistics = false;
  std::optional<std::string> include_file_paths;
  std::optional<std::string> deletion_files_type;
  // An unset optional and a present but empty list are distinct states here.
  std::optional<Texts> hive_columns;
};
struct PartitionSink {
  static constexpr std::string_view kName = "PartitionSink";
  std::string base_path;
  // Read with EnumOf<FileProviderDescription>, the same codec that
  // FileProviderDescription::deserialize calls.
  FileProviderDescription file_path_provider;
  std::string file_format;
  std::string partition_strategy;
  std::optional<Texts> partition_key_exprs;
  std::optional<bool> include_keys;
  bool maintain_order = false;
  // Both per-file limits are read as U64. Zero is only the in-class default until decoding sets
  // them.
  uint64_t max_rows_per_file = 0;
  uint64_t approximate_bytes_per_file = 0;
};
struct SinkMultiple {
  static constexpr std::string_view kName = "SinkMultiple";
  uint64_t num_sinks = 0;
};
struct PythonScan {
  static constexpr std::string_view kName = "PythonScan";
  std::string scan_source_type;
  std::optional<uint64_t> n_rows;
  std::optional<Texts> projection;
  // Not optional, unlike the predicate fields of MultiScan and Filter-like kinds. The schema reads
  // it with EnumOf<PythonPredicateDescription>.
  PythonPredicateDescription predicate;
  Texts schema_names;
  bool is_pure = false;
  bool validate_schema = false;
};

// As-of, range and inequality joins.
struct AsOfJoin {
  static constexpr std::string_view kName = "AsOfJoin";
  // A single key column, read as Text. InMemoryAsOfJoin holds lists here instead, and
  // as_of_join_schema receives the codec that tells the two apart.
  std::string left_on;
  std::string right_on;
  std::optional<Texts> left_by;
  std::optional<Texts> right_by;
  std::string strategy;
  // Both texts are read together by TwoTexts into a fixed pair. The pair as a whole is optional,
  // not each half.
  std::optional<std::array<std::string, 2>> tolerance;
  std::optional<std::string> suffix;
  // An offset and length pair: the int64_t offset may be negative, while the uint64_t length may
  // not.
  std::optional<SignedSlice> slice;
  std::string coalesce;
  bool allow_eq = false;
  bool check_sortedness = false;
};
struct InMemoryAsOfJoin {
  static constexpr std::string_view kName = "InMemoryAsOfJoin";
  Texts left_on;
  Texts right_on;
  std::optional<Texts> left_by;
  std::optional<Texts> right_by;
  std::string strategy;
  std::optional<std::array<std::string, 2>> tolerance;
  std::optional<std::string> suffix;
  std::optional<SignedSlice> slice;
  std::string coalesce;
  bool allow_eq = false;
  bool check_sortedness = false;
};
struct RangeJoin {
  static constexpr std::string_view kName = "RangeJoin";
  Texts left_on;
  Texts right_on;
  std::optional<std::string> suffix;
  std::optional<SignedSlice> slice;
  std::string coalesce;
  bool descending = false;
};
struct InMemoryIEJoin {
  static constexpr std::string_view kName = "InMemoryIEJoin";
  Texts left_on;
  Texts right_on;
  // Read with the InequalityOperators list codec. Each entry is one of Lt, LtEq, Gt or GtEq.
  std::vector<InequalityOperatorDescription> inequality_operators;
  std::optional<std::string> suffix;
  std::optional<SignedSlice> slice;
};

// Key joins.
struct EquiJoin {
  static constexpr std::string_view kName = "EquiJoin";
  std::string how;
  Texts left_on;
  Texts right_on;
  bool nulls_equal = false;
  std::string coalesce;
  // Text rather than bool, as in InMemoryJoin, MergeJoin and CrossJoin.
  std::string maintain_order;
  std::string validation;
  std::optional<std::string> suffix;
};
struct InMemoryJoin {
  static constexpr std::string_view kName = "InMemoryJoin";
  std::string how;
  Texts left_on;
  Texts right_on;
  bool nulls_equal = false;
  std::string coalesce;
  std::string maintain_order;
  std::string validation;
  std::optional<std::string> suffix;
  // Of the key joins, only this in-memory variant carries a slice.
  std::optional<SignedSlice> slice;
};
struct MergeJoin {
  static constexpr std::string_view kName = "MergeJoin";
  std::string how;
  Texts left_on;
  Texts right_on;
  bool keys_row_encoded = false;
  bool descending = false;
  bool nulls_last = false;
  bool nulls_equal = false;
  std::string coalesce;
  std::string maintain_order;
  std::string validation;
  std::optional<std::string> suffix;
};
struct SemiAntiJoin {
  static constexpr std::string_view kName = "SemiAntiJoin";
  Texts left_on;
  Texts right_on;
  bool nulls_equal = false;
  bool output_as_bool = false;
};
struct CrossJoin {
  static constexpr std::string_view kName = "CrossJoin";
  std::string maintain_order;
  std::optional<std::string> suffix;
};

// Grouping and aggregation.
struct GroupBy {
  static constexpr std::string_view kName = "GroupBy";
  uint64_t num_inputs = 0;
  // Holds one key list and one aggregation list per input, each decoded with
  // List<phys::TextsCodec>. num_inputs is decoded as a separate field.
  std::vector<Texts> key_per_input;
  std::vector<Texts> aggs_per_input;
};
struct DynamicGroupBy {
  static constexpr std::string_view kName = "DynamicGroupBy";
  std::string index_column;
  std::string period;
  std::string every;
  std::string offset;
  std::string start_by;
  std::string label;
  bool include_boundaries = false;
  std::string closed_window;
  Texts aggs;
  // Both halves are uint64_t, read with UnsignedSliceCodec. RollingGroupBy and SortedGroupBy use
  // the same pair type.
  std::optional<UnsignedSlice> slice;
};
struct RollingGroupBy {
  static constexpr std::string_view kName = "RollingGroupBy";
  std::string index_column;
  std::string period;
  std::string offset;
  std::string closed_window;
  // Declared before aggs, and the schema also lists slice before aggs.
  std::optional<UnsignedSlice> slice;
  Texts aggs;
};
struct SortedGroupBy {
  static constexpr std::string_view kName = "SortedGroupBy";
  std::string key;
  Texts aggs;
  std::optional<UnsignedSlice> slice;
};
struct Reduce {
  static constexpr std::string_view kName = "Reduce";
  Texts exprs;
};
struct CumAgg {
  static constexpr std::string_view kName = "CumAgg";
  std::string kind;
};
struct Ewm {
  static constexpr std::string_view kName = "Ewm";
  std::string variant;
  // Read with F64. It is the only floating-point field among these kinds.
  double alpha = 0;
  bool adjust = false;
  bool bias = false;
  uint64_t min_periods = 0;
  bool ignore_nulls = false;
};

// Selections and column functions.
struct Filter {
  static constexpr std::string_view kName = "Filter";
  std::string predicate;
};
struct GatherEvery {
  static constexpr std::string_view kName = "GatherEvery";
  uint64_t n = 0;
  uint64_t offset = 0;
};
struct InMemoryMap {
  static constexpr std::string_view kName = "InMemoryMap";
  std::string format_str;
};
struct InputIndependentSelect {
  static constexpr std::string_view kName = "InputIndependentSelect";
  Texts selectors;
};
struct Select {
  static constexpr std::string_view kName = "Select";
  Texts selectors;
  bool extend_original = false;
};
struct SimpleProjection {
  static constexpr std::string_view kName = "SimpleProjection";
  Texts columns;
};
struct MergeSorted {
  static constexpr std::string_view kName = "MergeSorted";
  bool maintain_order = false;
};
struct StrptimeInfer {
  static constexpr std::string_view kName = "StrptimeInfer";
  std::optional<std::string> format;
  bool strict = false;
  bool exact = false;
};
struct Interpolate {
  static constexpr std::string_view kName = "Interpolate";
  std::string method;
};
struct Gather {
  static constexpr std::string_view kName = "Gather";
  bool null_on_oob = false;
};
struct ColumnarFunction {
  static constexpr std::string_view kName = "ColumnarFunction";
  uint64_t num_inputs = 0;
  std::optional<std::string> name;
};
struct IsSorted {
  static constexpr std::string_view kName = "IsSorted";
  // Both are optional booleans, so an unset value is distinct from false.
  std::optional<bool> descending;
  std::optional<bool> nulls_last;
  std::string output_name;
};

// Ordering, slicing, filling and combining.
struct Sort {
  static constexpr std::string_view kName = "Sort";
  // Read with the SortColumns codec, which decodes it into SortColumnDescription entries.
  std::vector<SortColumnDescription> sort_columns;
  std::optional<SignedSlice> slice;
  bool multithreaded = false;
  bool maintain_order = false;
  // An optional U64, decoded independently of slice.
  std::optional<uint64_t> limit;
};
struct TopK {
  static constexpr std::string_view kName = "TopK";
  Texts by_exprs;
  // Decoded with phys::BoolList, as is nulls_last. It replaces any earlier contents and fails on a
  // value that is not an array.
  std::vector<bool> reverse;
  std::vector<bool> nulls_last;
  std::optional<std::string> dyn_pred;
};
struct SortedUnique {
  static constexpr std::string_view kName = "SortedUnique";
  Texts keys;
};
struct IsFirstDistinct {
  static constexpr std::string_view kName = "IsFirstDistinct";
  Texts keys;
};
struct Slice {
  static constexpr std::string_view kName = "Slice";
  // Same offset and length shape as SignedSlice. slice_schema reads offset as I64 and length as
  // Usize.
  int64_t offset = 0;
  uint64_t length = 0;
};
struct NegativeSlice {
  static constexpr std::string_view kName = "NegativeSlice";
  // Field for field the same as Slice, so both share slice_schema and only kName tells them apart.
  int64_t offset = 0;
  uint64_t length = 0;
};
struct WithRowIndex {
  static constexpr std::string_view kName = "WithRowIndex";
  std::string name;
  std::optional<uint64_t> offset;
};
struct Shift {
  static constexpr std::string_view kName = "Shift";
  bool has_fill = false;
};
struct ForwardFill {
  static constexpr std::string_view kName = "ForwardFill";
  // ForwardFill and BackwardFill share fill_schema, whose only field is this optional limit read
  // as U64.
  std::optional<uint64_t> limit;
};
struct BackwardFill {
  static constexpr std::string_view kName = "BackwardFill";
  std::optional<uint64_t> limit;
};
struct OrderedUnion {
  static constexpr std::string_view kName = "OrderedUnion";
  // Shares union_schema with UnorderedUnion. Zip also has num_inputs but gets its own record
  // because of zip_behavior.
  uint64_t num_inputs = 0;
};
struct UnorderedUnion {
  static constexpr std::string_view kName = "UnorderedUnion";
  uint64_t num_inputs = 0;
};
struct Zip {
  static constexpr std::string_view kName = "Zip";
  uint64_t num_inputs = 0;
  std::string zip_behavior;
};

// Schemas shared by kinds with like bodies.
template <class T>
constexpr auto as_of_join_schema(auto key_codec) {
  using K = decltype(key_codec);
  // key_codec is taken by value only so that its type K can be named; the value itself goes
  // unused. Only left_on and right_on depend on K, and every other field is the same for both
  // as-of joins.
  return record<T>(kVariant, T::kName, req<&T::left_on, K>("left_on"), req<&T::right_on, K>("right_on"),
                   opt<&T::left_by, TextsCodec>("left_by"), opt<&T::right_by, TextsCodec>("right_by"),
                   req<&T::strategy, Text>("strategy"), opt<&T::tolerance, TwoTexts>("tolerance"),
                   opt<&T::suffix, Text>("suffix"), opt<&T::slice, SignedSliceCodec>("slice"),
                   req<&T::coalesce, Text>("coalesce"), req<&T::allow_eq, Bool>("allow_eq"),
                   req<&T::check_sortedness, Bool>("check_sortedness"));
}
template <class T>
constexpr auto keys_schema() {
  // Used by SortedUnique and IsFirstDistinct, whose only field is keys, read as a list of texts.
  return record<T>(kVariant, T::kName, req<&T::keys, TextsCodec>("keys"));
}
template <class T>
constexpr auto slice_schema() {
  // offset goes through I64, so a value such as -3 fits the int64_t member, while length goes
  // through Usize into a uint64_t.
  return record<T>(kVariant, T::kName, req<&T::offset, I64>("offset"), req<&T::length, Usize>("length"));
}
template <class T>
constexpr auto fill_schema() {
  // limit is read with opt and U64.
  return record<T>(kVariant, T::kName, opt<&T::limit, U64>("limit"));
}
template <class T>
constexpr auto union_schema() {
  // num_inputs is read with Usize.
  return record<T>(kVariant, T::kName, req<&T::num_inputs, Usize>("num_inputs"));
}

}  // namespace phys

// Specializes RecordSchema for phys::Kind, with T aliasing the kind so the arguments can name its
// members. The macro is defined after namespace phys closes because an explicit specialization
// cannot sit in phys, which does not enclose RecordSchema; hence the phys:: qualifications.
#define KAVELO_PHYS_SCHEMA(Kind, ...)          \
  template <>                                  \
  struct RecordSchema<phys::Kind> {            \
    using T = phys::Kind;                      \
    static constexpr auto value = __VA_ARGS__; \
  }
// Shorthand for plain records: it puts phys::kVariant and T::kName in front of the field list. In
// every schema below, std::optional fields go through opt and all others through req.
#define KAVELO_PHYS_RECORD(Kind, ...) KAVELO_PHYS_SCHEMA(Kind, record<T>(phys::kVariant, T::kName, __VA_ARGS__))

KAVELO_PHYS_RECORD(CallbackSink, req<&T::maintain_order, Bool>("maintain_order"),
                   opt<&T::chunk_size, Usize>("chunk_size"));
KAVELO_PHYS_RECORD(FileSink, req<&T::target, Text>("target"), req<&T::file_format, Text>("file_format"),
                   req<&T::maintain_order, Bool>("maintain_order"));
KAVELO_PHYS_RECORD(InMemorySource, req<&T::n_rows, Usize>("n_rows"),
                   req<&T::schema_names, phys::TextsCodec>("schema_names"));
// Fields are listed in the struct's member order, each paired with the codec matching its type.
KAVELO_PHYS_RECORD(
    MultiScan, req<&T::scan_type, Text>("scan_type"), req<&T::num_sources, Usize>("num_sources"),
    opt<&T::first_source, Text>("first_source"),
    req<&T::projected_file_columns, phys::TextsCodec>("projected_file_columns"),
    opt<&T::row_index_name, Text>("row_index_name"), opt<&T::row_index_offset, U64>("row_index_offset"),
    opt<&T::pre_slice, phys::PreSliceCodec>("pre_slice"), opt<&T::predicate, Text>("predicate"),
    opt<&T::predicate_file_skip_applied, RecordOf<PredicateFileSkipDescription>>("predicate_file_skip_applied"),
    req<&T::has_table_statistics, Bool>("has_table_statistics"),
    opt<&T::include_file_paths, Text>("include_file_paths"), opt<&T::deletion_files_type, Text>("deletion_files_type"),
    opt<&T::hive_columns, phys::TextsCodec>("hive_columns"));
KAVELO_PHYS_RECORD(PartitionSink, req<&T::base_path, Text>("base_path"),
                   req<&T::file_path_provider, EnumOf<FileProviderDescription>>("file_path_provider"),
                   req<&T::file_format, Text>("file_format"), req<&T::partition_strategy, Text>("partition_strategy"),
                   opt<&T::partition_key_exprs, phys::TextsCodec>("partition_key_exprs"),
                   opt<&T::include_keys, Bool>("include_keys"), req<&T::maintain_order, Bool>("maintain_order"),
                   req<&T::max_rows_per_file, U64>("max_rows_per_file"),
                   req<&T::approximate_bytes_per_file, U64>("approximate_bytes_per_file"));
KAVELO_PHYS_RECORD(SinkMultiple, req<&T::num_sinks, Usize>("num_sinks"));
KAVELO_PHYS_RECORD(PythonScan, req<&T::scan_source_type, Text>("scan_source_type"), opt<&T::n_rows, Usize>("n_rows"),
                   opt<&T::projection, phys::TextsCodec>("projection"),
                   req<&T::predicate, EnumOf<PythonPredicateDescription>>("predicate"),
                   req<&T::schema_names, phys::TextsCodec>("schema_names"), req<&T::is_pure, Bool>("is_pure"),
                   req<&T::validate_schema, Bool>("validate_schema"));

// The default-constructed codec only fixes the key type: Text for AsOfJoin's single column,
// TextsCodec for InMemoryAsOfJoin's lists.
KAVELO_PHYS_SCHEMA(AsOfJoin, phys::as_of_join_schema<T>(Text{}));
KAVELO_PHYS_SCHEMA(InMemoryAsOfJoin, phys::as_of_join_schema<T>(phys::TextsCodec{}));
KAVELO_PHYS_RECORD(RangeJoin, req<&T::left_on, phys::TextsCodec>("left_on"),
                   req<&T::right_on, phys::TextsCodec>("right_on"), opt<&T::suffix, Text>("suffix"),
                   opt<&T::slice, phys::SignedSliceCodec>("slice"), req<&T::coalesce, Text>("coalesce"),
                   req<&T::descending, Bool>("descending"));
KAVELO_PHYS_RECORD(InMemoryIEJoin, req<&T::left_on, phys::TextsCodec>("left_on"),
                   req<&T::right_on, phys::TextsCodec>("right_on"),
                   req<&T::inequality_operators, InequalityOperators>("inequality_operators"),
                   opt<&T::suffix, Text>("suffix"), opt<&T::slice, phys::SignedSliceCodec>("slice"));

KAVELO_PHYS_RECORD(EquiJoin, req<&T::how, Text>("how"), req<&T::left_on, phys::TextsCodec>("left_on"),
                   req<&T::right_on, phys::TextsCodec>("right_on"), req<&T::nulls_equal, Bool>("nulls_equal"),
                   req<&T::coalesce, Text>("coalesce"), req<&T::maintain_order, Text>("maintain_order"),
                   req<&T::validation, Text>("validation"), opt<&T::suffix, Text>("suffix"));
KAVELO_PHYS_RECORD(InMemoryJoin, req<&T::how, Text>("how"), req<&T::left_on, phys::TextsCodec>("left_on"),
                   req<&T::right_on, phys::TextsCodec>("right_on"), req<&T::nulls_equal, Bool>("nulls_equal"),
                   req<&T::coalesce, Text>("coalesce"), req<&T::maintain_order, Text>("maintain_order"),
                   req<&T::validation, Text>("validation"), opt<&T::suffix, Text>("suffix"),
                   opt<&T::slice, phys::SignedSliceCodec>("slice"));
KAVELO_PHYS_RECORD(MergeJoin, req<&T::how, Text>("how"), req<&T::left_on, phys::TextsCodec>("left_on"),
                   req<&T::right_on, phys::TextsCodec>("right_on"), req<&T::keys_row_encoded, Bool>("keys_row_encoded"),
                   req<&T::descending, Bool>("descending"), req<&T::nulls_last, Bool>("nulls_last"),
                   req<&T::nulls_equal, Bool>("nulls_equal"), req<&T::coalesce, Text>("coalesce"),
                   req<&T::maintain_order, Text>("maintain_order"), req<&T::validation, Text>("validation"),
                   opt<&T::suffix, Text>("suffix"));
KAVELO_PHYS_RECORD(SemiAntiJoin, req<&T::left_on, phys::TextsCodec>("left_on"),
                   req<&T::right_on, phys::TextsCodec>("right_on"), req<&T::nulls_equal, Bool>("nulls_equal"),
                   req<&T::output_as_bool, Bool>("output_as_bool"));
KAVELO_PHYS_RECORD(CrossJoin, req<&T::maintain_order, Text>("maintain_order"), opt<&T::suffix, Text>("suffix"));

// A nested list codec, List<phys::TextsCodec>, fills the std::vector<Texts> members.
KAVELO_PHYS_RECORD(GroupBy, req<&T::num_inputs, Usize>("num_inputs"),
                   req<&T::key_per_input, List<phys::TextsCodec>>("key_per_input"),
                   req<&T::aggs_per_input, List<phys::TextsCodec>>("aggs_per_input"));
KAVELO_PHYS_RECORD(DynamicGroupBy, req<&T::index_column, Text>("index_column"), req<&T::period, Text>("period"),
                   req<&T::every, Text>("every"), req<&T::offset, Text>("offset"), req<&T::start_by, Text>("start_by"),
                   req<&T::label, Text>("label"), req<&T::include_boundaries, Bool>("include_boundaries"),
                   req<&T::closed_window, Text>("closed_window"), req<&T::aggs, phys::TextsCodec>("aggs"),
                   opt<&T::slice, phys::UnsignedSliceCodec>("slice"));
KAVELO_PHYS_RECORD(RollingGroupBy, req<&T::index_column, Text>("index_column"), req<&T::period, Text>("period"),
                   req<&T::offset, Text>("offset"), req<&T::closed_window, Text>("closed_window"),
                   opt<&T::slice, phys::UnsignedSliceCodec>("slice"), req<&T::aggs, phys::TextsCodec>("aggs"));
KAVELO_PHYS_RECORD(SortedGroupBy, req<&T::key, Text>("key"), req<&T::aggs, phys::TextsCodec>("aggs"),
                   opt<&T::slice, phys::UnsignedSliceCodec>("slice"));
KAVELO_PHYS_RECORD(Reduce, req<&T::exprs, phys::TextsCodec>("exprs"));
KAVELO_PHYS_RECORD(CumAgg, req<&T::kind, Text>("kind"));
KAVELO_PHYS_RECORD(Ewm, req<&T::variant, Text>("variant"), req<&T::alpha, F64>("alpha"),
                   req<&T::adjust, Bool>("adjust"), req<&T::bias, Bool>("bias"),
                   req<&T::min_periods, Usize>("min_periods"), req<&T::ignore_nulls, Bool>("ignore_nulls"));

KAVELO_PHYS_RECORD(Filter, req<&T::predicate, Text>("predicate"));
KAVELO_PHYS_RECORD(GatherEvery, req<&T::n, Usize>("n"), req<&T::offset, Usize>("offset"));
KAVELO_PHYS_RECORD(InMemoryMap, req<&T::format_str, Text>("format_str"));
KAVELO_PHYS_RECORD(InputIndependentSelect, req<&T::selectors, phys::TextsCodec>("selectors"));
KAVELO_PHYS_RECORD(Select, req<&T::selectors, phys::TextsCodec>("selectors"),
                   req<&T::extend_original, Bool>("extend_original"));
KAVELO_PHYS_RECORD(SimpleProjection, req<&T::columns, phys::TextsCodec>("columns"));
KAVELO_PHYS_RECORD(MergeSorted, req<&T::maintain_order, Bool>("maintain_order"));
KAVELO_PHYS_RECORD(StrptimeInfer, opt<&T::format, Text>("format"), req<&T::strict, Bool>("strict"),
                   req<&T::exact, Bool>("exact"));
KAVELO_PHYS_RECORD(Interpolate, req<&T::method, Text>("method"));
KAVELO_PHYS_RECORD(Gather, req<&T::null_on_oob, Bool>("null_on_oob"));
KAVELO_PHYS_RECORD(ColumnarFunction, req<&T::num_inputs, Usize>("num_inputs"), opt<&T::name, Text>("name"));
KAVELO_PHYS_RECORD(IsSorted, opt<&T::descending, Bool>("descending"), opt<&T::nulls_last, Bool>("nulls_last"),
                   req<&T::output_name, Text>("output_name"));

KAVELO_PHYS_RECORD(Sort, req<&T::sort_columns, SortColumns>("sort_columns"),
                   opt<&T::slice, phys::SignedSliceCodec>("slice"), req<&T::multithreaded, Bool>("multithreaded"),
                   req<&T::maintain_order, Bool>("maintain_order"), opt<&T::limit, U64>("limit"));
// reverse and nulls_last use phys::BoolList because their members are std::vector<bool>.
KAVELO_PHYS_RECORD(TopK, req<&T::by_exprs, phys::TextsCodec>("by_exprs"), req<&T::reverse, phys::BoolList>("reverse"),
                   req<&T::nulls_last, phys::BoolList>("nulls_last"), opt<&T::dyn_pred, Text>("dyn_pred"));
// SortedUnique and IsFirstDistinct reuse keys_schema, which builds the record from T::kName.
KAVELO_PHYS_SCHEMA(SortedUnique, phys::keys_schema<T>());
KAVELO_PHYS_SCHEMA(IsFirstDistinct, phys::keys_schema<T>());
// Slice and NegativeSlice reuse slice_schema, so both decode offset and length the same way.
KAVELO_PHYS_SCHEMA(Slice, phys::slice_schema<T>());
KAVELO_PHYS_SCHEMA(NegativeSlice, phys::slice_schema<T>());
KAVELO_PHYS_RECORD(WithRowIndex, req<&T::name, Text>("name"), opt<&T::offset, U64>("offset"));
KAVELO_PHYS_RECORD(Shift, req<&T::has_fill, Bool>("has_fill"));
// ForwardFill and BackwardFill reuse fill_schema.
KAVELO_PHYS_SCHEMA(ForwardFill, phys::fill_schema<T>());
KAVELO_PHYS_SCHEMA(BackwardFill, phys::fill_schema<T>());
// OrderedUnion and UnorderedUnion reuse union_schema.
KAVELO_PHYS_SCHEMA(OrderedUnion, phys::union_schema<T>());
KAVELO_PHYS_SCHEMA(UnorderedUnion, phys::union_schema<T>());
// num_inputs is decoded as a Usize and zip_behavior as text.
KAVELO_PHYS_RECORD(Zip, req<&T::num_inputs, Usize>("num_inputs"), req<&T::zip_behavior, Text>("zip_behavior"));

#undef KAVELO_PHYS_RECORD
#undef KAVELO_PHYS_SCHEMA

}  // namespace kavelo::plans
