// The field types that have readers of their own (file path provider, file-skip summary, inequality operators,
// Python predicate, sort columns) and the pair, two-text and number rules, each inside the kind that holds it.
#include <gtest/gtest.h>

#include <string>

#include "plans_physical_fixtures.h"

namespace kavelo::plans {
namespace {

using namespace testing;  // NOLINT: the builder's short names keep the tables readable

// Searches `physical_kind_rows()` linearly for the row with this exact name. It throws rather than
// returning a placeholder, so a misspelled kind in a case table fails the test loudly instead of
// quietly testing nothing.
const KindRow& row_named(std::string_view name) {
  for (const KindRow& row : physical_kind_rows()) {
    if (row.name == name) return row;
  }
  throw std::logic_error("no such kind");
}

// Returns the field's position in the row's field list. `body_map` and `body_array` both take this
// index to place the value, and in the array body the position alone decides which field it lands
// in. An unknown field name throws.
size_t field_index(const KindRow& row, std::string_view field) {
  for (size_t i = 0; i < row.fields.size(); ++i) {
    if (row.fields[i].name == field) return i;
  }
  throw std::logic_error("no such field");
}

// A single check on a single field. `kind` and `field` choose the row and the slot. `error` is
// compared exactly with the decoder's message. `want` is compared with the field as rendered in
// `Decoded::kind`, and only for cases expected to decode.
struct Case {
  const char* kind;
  const char* field;
  // An encoded value built with the helpers (`str`, `map`, `arr`, `fixint`, ...). It is spliced
  // into the body as it is.
  Val value;
  std::string error;  // empty: decodes
  json want{};        // the field's rendering, for successes
};

// Each case puts `value` into the field of an otherwise valid map body, and again into an array body.
void run_cases(const std::vector<Case>& cases) {
  // Each case runs twice, once in the map layout and once in the array layout. Both layouts must
  // report the same error text, or the same rendering.
  for (const Case& c : cases) {
    // The label names the case and its expected outcome, so a failing check in either body shows
    // which row broke. Example: `PartitionSink.file_path_provider -> "Function"`.
    SCOPED_TRACE(std::string(c.kind) + "." + c.field + " -> " + (c.error.empty() ? c.want.dump() : c.error));
    const KindRow& row = row_named(c.kind);
    const size_t i = field_index(row, c.field);
    // The map body carries the kind's name as its tag and the value under the field's key. The
    // array body gets one slot per field of the row, with the value at index `i`. The other slots
    // in each body keep whatever the builder fills them with.
    for (const Val& body : {body_map(row, str(row.name), {}, false, std::pair{i, c.value}),
                            body_array(row, row.fields.size(), std::pair{i, c.value})}) {
      Decoded d = decode_props(body);
      // An empty expected error equals an empty actual error, so this line also checks that
      // success cases do succeed.
      EXPECT_EQ(d.error, c.error);
      if (c.error.empty() && d.error.empty()) {
        EXPECT_EQ(d.kind[c.field], c.want);
      }
    }
  }
}

// A unit variant may be given as a bare string or as a single-key map whose value is nil or an
// empty map. The variant key may be a name, name bytes, or an integer index. Here `fixint`, `u8`
// and `u64` are accepted, while `u16` and negative integers are refused. Indices map as 0→Hive,
// 1→Function, 2→Iceberg, so 3 is out of range. Hive is a struct variant needing `extension`, given
// as a map (unknown keys such as `x` are skipped) or as a one-element array.
TEST(PhysicalValues, FileProvider) {
  // This suffix is shared by every unknown-variant message. Its order matches the indices 0, 1 and
  // 2 traced in the cases below.
  const std::string one_of = ", expected one of `Hive`, `Function`, `Iceberg`";
  run_cases({
      {"PartitionSink", "file_path_provider", "Function", "", "Function"},
      {"PartitionSink", "file_path_provider", "Iceberg", "", "Iceberg"},
      {"PartitionSink", "file_path_provider", map({{"Function", nil()}}), "", "Function"},
      {"PartitionSink", "file_path_provider", map({{"Iceberg", map({})}}), "", "Iceberg"},
      {"PartitionSink", "file_path_provider", map({{fixint(1), nil()}}), "", "Function"},
      {"PartitionSink", "file_path_provider", map({{u8(2), map({})}}), "", "Iceberg"},
      {"PartitionSink", "file_path_provider", map({{u64(2), nil()}}), "", "Iceberg"},
      {"PartitionSink", "file_path_provider", map({{bin("Function"), nil()}}), "", "Function"},
      {"PartitionSink",
       "file_path_provider",
       map({{"Hive", map({{"extension", "pq"}, {"x", arr({})}})}}),
       "",
       {{"Hive", {{"extension", "pq"}}}}},
      {"PartitionSink", "file_path_provider", map({{"Hive", arr({"pq"})}}), "", {{"Hive", {{"extension", "pq"}}}}},
      {"PartitionSink",
       "file_path_provider",
       map({{fixint(0), map({{fixint(0), bin("pq")}})}}),
       "",
       {{"Hive", {{"extension", "pq"}}}}},
      {"PartitionSink", "file_path_provider", "Hive", "invalid type: unit variant, expected struct variant"},
      {"PartitionSink", "file_path_provider", map({{"Iceberg", boolean(true)}}),
       "invalid type: boolean `true`, expected unit"},
      {"PartitionSink", "file_path_provider", map({{"Function", arr({})}}), "invalid type: sequence, expected unit"},
      {"PartitionSink", "file_path_provider", map({}), "invalid value: map, expected map with a single key"},
      {"PartitionSink", "file_path_provider", map({{"Function", nil()}, {"Iceberg", nil()}}),
       "invalid value: map, expected map with a single key"},
      {"PartitionSink", "file_path_provider", "hive", "unknown variant `hive`" + one_of},
      {"PartitionSink", "file_path_provider", map({{"Nope", boolean(true)}}), "unknown variant `Nope`" + one_of},
      {"PartitionSink", "file_path_provider", map({{bin("H\xffve"), nil()}}),
       "unknown variant `H\xef\xbf\xbdve`" + one_of},
      {"PartitionSink", "file_path_provider", map({{fixint(3), nil()}}),
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"PartitionSink", "file_path_provider", map({{u16(1), nil()}}),
       "invalid type: integer `1`, expected variant identifier"},
      {"PartitionSink", "file_path_provider", map({{sint(-1), nil()}}),
       "invalid type: integer `-1`, expected variant identifier"},
      {"PartitionSink", "file_path_provider", bin("Function"), "invalid type: byte array, expected string or map"},
      {"PartitionSink", "file_path_provider", nil(), "invalid type: unit value, expected string or map"},
      {"PartitionSink", "file_path_provider", uint(1), "invalid type: integer `1`, expected string or map"},
      {"PartitionSink", "file_path_provider", map({{"Hive", map({})}}), "missing field `extension`"},
      {"PartitionSink", "file_path_provider", map({{"Hive", arr({})}}),
       "invalid length 0, expected struct variant FileProviderDescription::Hive with 1 element"},
      {"PartitionSink", "file_path_provider", map({{"Hive", arr({"a", "b"})}}),
       "invalid length 2, expected 1 element in sequence"},
      {"PartitionSink", "file_path_provider", map({{"Hive", "x"}}),
       "invalid type: string \"x\", expected struct variant"},
      {"PartitionSink", "file_path_provider", map({{"Hive", map({{"extension", "a"}, {fixint(0), "b"}})}}),
       "duplicate field `extension`"},
  });
}

// `no_residual_predicate` (field 0) and `original_len` (field 1) default to false and 0. An empty
// map and an empty array therefore both decode to the defaults, while nil renders as null. Unknown
// keys such as `fixint(2)` or `zz` are skipped. `original_len` and key `fixint(1)` name the same
// field, hence the duplicate. An array may hold up to two elements, taken in field order.
TEST(PhysicalValues, FileSkipSummary) {
  // The rendering when neither field is present in the body.
  const json defaults = {{"no_residual_predicate", false}, {"original_len", 0}};
  run_cases({
      {"MultiScan", "predicate_file_skip_applied", map({}), "", defaults},
      {"MultiScan", "predicate_file_skip_applied", arr({}), "", defaults},
      {"MultiScan", "predicate_file_skip_applied", nil(), "", nullptr},
      {"MultiScan",
       "predicate_file_skip_applied",
       arr({boolean(true)}),
       "",
       {{"no_residual_predicate", true}, {"original_len", 0}}},
      {"MultiScan",
       "predicate_file_skip_applied",
       map({{"original_len", uint(7)}}),
       "",
       {{"no_residual_predicate", false}, {"original_len", 7}}},
      {"MultiScan",
       "predicate_file_skip_applied",
       map({{fixint(0), boolean(true)}, {fixint(2), "skipped"}, {"zz", arr({})}}),
       "",
       {{"no_residual_predicate", true}, {"original_len", 0}}},
      {"MultiScan", "predicate_file_skip_applied", arr({boolean(true), uint(3), uint(9)}),
       "invalid length 3, expected 2 elements in sequence"},
      {"MultiScan", "predicate_file_skip_applied", "x",
       "invalid type: string \"x\", expected struct PredicateFileSkipDescription"},
      {"MultiScan", "predicate_file_skip_applied", bin(""),
       "invalid type: byte array, expected struct PredicateFileSkipDescription"},
      {"MultiScan", "predicate_file_skip_applied", map({{"original_len", uint(1)}, {fixint(1), uint(2)}}),
       "duplicate field `original_len`"},
      {"MultiScan", "predicate_file_skip_applied", map({{u16(0), boolean(true)}}),
       "invalid type: integer `0`, expected field identifier"},
      {"MultiScan", "predicate_file_skip_applied", map({{"original_len", sint(-1)}}),
       "invalid value: integer `-1`, expected usize"},
      {"MultiScan", "predicate_file_skip_applied", arr({uint(1)}), "invalid type: integer `1`, expected a boolean"},
  });
}

// Each element is a unit variant with indices 0→Lt, 1→LtEq, 2→Gt, 3→GtEq. That is why `fixint(3)`
// renders GtEq, `u64(0)` renders Lt, and 4 is out of range. Name bytes are accepted as a map key
// but refused as a bare element. The field itself must be a sequence, so a lone string or byte
// array is refused.
TEST(PhysicalValues, InequalityOperators) {
  run_cases({
      {"InMemoryIEJoin", "inequality_operators", arr({"Gt", map({{"LtEq", nil()}}), map({{fixint(3), map({})}})}), "",
       json::array({"Gt", "LtEq", "GtEq"})},
      {"InMemoryIEJoin", "inequality_operators", arr({map({{bin("Gt"), nil()}}), map({{u64(0), nil()}})}), "",
       json::array({"Gt", "Lt"})},
      {"InMemoryIEJoin", "inequality_operators", arr({}), "", json::array()},
      {"InMemoryIEJoin", "inequality_operators", arr({bin("Gt")}), "invalid type: byte array, expected string or map"},
      {"InMemoryIEJoin", "inequality_operators", arr({uint(1)}), "invalid type: integer `1`, expected string or map"},
      {"InMemoryIEJoin", "inequality_operators", arr({nil()}), "invalid type: unit value, expected string or map"},
      {"InMemoryIEJoin", "inequality_operators", arr({map({{fixint(4), nil()}})}),
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"InMemoryIEJoin", "inequality_operators", arr({map({{u16(2), nil()}})}),
       "invalid type: integer `2`, expected variant identifier"},
      {"InMemoryIEJoin", "inequality_operators", arr({"Lt", "lt"}),
       "unknown variant `lt`, expected one of `Lt`, `LtEq`, `Gt`, `GtEq`"},
      {"InMemoryIEJoin", "inequality_operators", arr({map({{"Gt", boolean(true)}})}),
       "invalid type: boolean `true`, expected unit"},
      {"InMemoryIEJoin", "inequality_operators", arr({map({})}), "invalid value: map, expected map with a single key"},
      {"InMemoryIEJoin", "inequality_operators", arr({map({{"Lt", nil()}, {"Gt", nil()}})}),
       "invalid value: map, expected map with a single key"},
      {"InMemoryIEJoin", "inequality_operators", "Lt", "invalid type: string \"Lt\", expected a sequence"},
      {"InMemoryIEJoin", "inequality_operators", bin(""), "invalid type: byte array, expected a sequence"},
  });
}

// The predicate's variants sit at indices 0→None, 1→PyArrow, 2→Kavelo. So `fixint(1)` with a
// two-element array builds PyArrow from its `predicate` and `has_residual`, and one element is too
// short. Each sort column is a struct of `expr`, `descending` and `nulls_last`, defaulting to "",
// false and false. Thus `map({})` and `arr({})` both yield the defaults, and `["e", true]` fills
// only the first two. Four elements are one too many.
TEST(PhysicalValues, PythonPredicateAndSortColumns) {
  run_cases({
      {"PythonScan", "predicate", "None", "", "None"},
      {"PythonScan", "predicate", map({{"None", map({})}}), "", "None"},
      {"PythonScan",
       "predicate",
       map({{"PyArrow", map({{"predicate", "p"}, {"has_residual", boolean(true)}})}}),
       "",
       {{"PyArrow", {{"predicate", "p"}, {"has_residual", true}}}}},
      {"PythonScan",
       "predicate",
       map({{fixint(1), arr({"p", boolean(false)})}}),
       "",
       {{"PyArrow", {{"predicate", "p"}, {"has_residual", false}}}}},
      {"PythonScan", "predicate", nil(), "invalid type: unit value, expected string or map"},
      {"PythonScan", "predicate", "PyArrow", "invalid type: unit variant, expected struct variant"},
      {"PythonScan", "predicate", map({{"None", uint(1)}}), "invalid type: integer `1`, expected unit"},
      {"PythonScan", "predicate", map({{fixint(3), nil()}}),
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"PythonScan", "predicate", "Nope", "unknown variant `Nope`, expected one of `None`, `PyArrow`, `Kavelo`"},
      {"PythonScan", "predicate", map({{"PyArrow", arr({"p"})}}),
       "invalid length 1, expected struct variant PythonPredicateDescription::PyArrow with 2 elements"},
      {"Sort", "sort_columns", arr({}), "", json::array()},
      {"Sort", "sort_columns", arr({map({}), arr({}), arr({"e", boolean(true)})}), "",
       json::array({{{"expr", ""}, {"descending", false}, {"nulls_last", false}},
                    {{"expr", ""}, {"descending", false}, {"nulls_last", false}},
                    {{"expr", "e"}, {"descending", true}, {"nulls_last", false}}})},
      {"Sort", "sort_columns", map({}), "invalid type: map, expected a sequence"},
      {"Sort", "sort_columns", arr({uint(5)}), "invalid type: integer `5`, expected struct SortColumnDescription"},
      {"Sort", "sort_columns", arr({arr({"a", boolean(true), boolean(false), uint(1)})}),
       "invalid length 4, expected 3 elements in sequence"},
      {"Sort", "sort_columns", arr({map({{"descending", uint(1)}})}), "invalid type: integer `1`, expected a boolean"},
  });
}

// The pairs differ by kind. `pre_slice` takes a signed start and an unsigned length.
// InMemoryJoin's slice takes an i64 and a usize, so 2^63 overflows the first. DynamicGroupBy's
// slice takes two u64. A short array reports the pair or array length, while a long one reports
// elements in sequence. `alpha` accepts integers and floats, all rendered as doubles. A field name
// can hold another type in another kind: `maintain_order` is a boolean in FileSink but a string in
// EquiJoin.
TEST(PhysicalValues, PairsTextsAndNumbers) {
  run_cases({
      {"MultiScan", "pre_slice", arr({sint(-5), uint(10)}), "", json::array({-5, 10})},
      {"MultiScan", "pre_slice", arr({uint(1)}), "invalid length 1, expected a tuple of size 2"},
      {"MultiScan", "pre_slice", arr({}), "invalid length 0, expected a tuple of size 2"},
      {"MultiScan", "pre_slice", arr({uint(1), uint(2), uint(3)}), "invalid length 3, expected 2 elements in sequence"},
      {"MultiScan", "pre_slice", arr({uint(1), sint(-2)}), "invalid value: integer `-2`, expected u64"},
      {"InMemoryJoin", "slice", arr({sint(-10), uint(5)}), "", json::array({-10, 5})},
      {"InMemoryJoin", "slice", arr({uint(1), sint(-1)}), "invalid value: integer `-1`, expected usize"},
      {"InMemoryJoin", "slice", arr({u64(1ull << 63), uint(1)}),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"DynamicGroupBy", "slice", arr({uint(10), uint(20)}), "", json::array({10, 20})},
      {"DynamicGroupBy", "slice", arr({sint(-1), uint(2)}), "invalid value: integer `-1`, expected u64"},
      {"DynamicGroupBy", "slice", "x", "invalid type: string \"x\", expected a tuple of size 2"},
      {"AsOfJoin", "tolerance", arr({"a", "b"}), "", json::array({"a", "b"})},
      {"AsOfJoin", "tolerance", arr({"a"}), "invalid length 1, expected an array of length 2"},
      {"AsOfJoin", "tolerance", arr({"a", "b", "c"}), "invalid length 3, expected 2 elements in sequence"},
      {"AsOfJoin", "tolerance", arr({uint(1), "b"}), "invalid type: integer `1`, expected a string"},
      {"AsOfJoin", "left_on", arr({"a"}), "invalid type: sequence, expected a string"},
      {"InMemoryAsOfJoin", "left_on", "a", "invalid type: string \"a\", expected a sequence"},
      {"Ewm", "alpha", uint(1), "", 1.0},
      {"Ewm", "alpha", f32(0.25f), "", 0.25},
      {"Ewm", "alpha", sint(-3), "", -3.0},
      {"Ewm", "alpha", u64(UINT64_MAX), "", 18446744073709551615.0},
      {"Ewm", "min_periods", uint(0), "", 0},
      {"Ewm", "min_periods", sint(-1), "invalid value: integer `-1`, expected usize"},
      {"GroupBy", "key_per_input", arr({"a"}), "invalid type: string \"a\", expected a sequence"},
      {"TopK", "reverse", arr({boolean(true), uint(0)}), "invalid type: integer `0`, expected a boolean"},
      {"Slice", "offset", sint(-7), "", -7},
      {"NegativeSlice", "length", sint(-1), "invalid value: integer `-1`, expected usize"},
      {"PartitionSink", "max_rows_per_file", sint(-1), "invalid value: integer `-1`, expected u64"},
      {"InMemorySource", "n_rows", f32(1.0f), "invalid type: floating point `1.0`, expected usize"},
      {"FileSink", "maintain_order", uint(1), "invalid type: integer `1`, expected a boolean"},
      {"EquiJoin", "maintain_order", boolean(true), "invalid type: boolean `true`, expected a string"},
      {"Select", "extend_original", nil(), "invalid type: unit value, expected a boolean"},
  });
}

// These cases decode whole bodies directly, not through `run_cases`, because their errors come
// from the body as a whole. Examples are a missing key, how array slots line up, and bytes that
// are broken before any field is read.
TEST(PhysicalValues, KindSpecificCases) {
  // One whole body with its label. An empty `error` means the body must decode.
  struct Whole {
    const char* name;
    Val props;
    std::string error;
  };
  // In the array layout the values after the tag fill the fields in order. That is why Zip's three
  // values against its two fields are refused. It is also why RollingGroupBy, given
  // DynamicGroupBy's order, meets "agg" where a u64 belongs. ForwardFill's lone tag fails as an
  // array but decodes as a map. The last two bodies break the encoding itself: one holds a
  // reserved marker, and the other ends inside its final string.
  for (const Whole& c : std::vector<Whole>{
           // Key names are exact: a key differing in case is skipped, and the field is then missing.
           {"EquiJoin key in another case", map({{"type", "EquiJoin"}, {"How", "inner"}}), "missing field `how`"},
           {"SinkMultiple with the logical key", map({{"type", "SinkMultiple"}, {"num_inputs", uint(2)}}),
            "missing field `num_sinks`"},
           {"CumAgg keys 1 and 7 skipped", map({{"type", "CumAgg"}, {fixint(1), "a"}, {fixint(7), "b"}}),
            "missing field `kind`"},
           {"AsOfJoin lacking coalesce and allow_eq",
            map({{"type", "AsOfJoin"},
                 {"left_on", "a"},
                 {"right_on", "b"},
                 {"strategy", "s"},
                 {"check_sortedness", boolean(true)}}),
            "missing field `coalesce`"},
           {"RollingGroupBy array in the order of DynamicGroupBy",
            arr({"RollingGroupBy", "i", "p", "o", "c", arr({"agg", "x"}), nil()}),
            "invalid type: string \"agg\", expected u64"},
           {"ColumnarFunction array of one", arr({"ColumnarFunction", uint(1)}),
            "invalid length 1, expected struct variant PhysicalPropsDescription::ColumnarFunction with 2 elements"},
           {"ForwardFill tag alone", arr({"ForwardFill"}),
            "invalid length 0, expected struct variant PhysicalPropsDescription::ForwardFill with 1 element"},
           {"ForwardFill map of the tag alone", map({{"type", "ForwardFill"}}), ""},
           {"Zip surplus", arr({"Zip", uint(0), "z", uint(1)}), "invalid length 3, expected 2 elements in sequence"},
           {"Sort limit twice, first nil",
            map({{"type", "Sort"}, {"limit", nil()}, {"sort_columns", arr({})}, {fixint(4), uint(1)}}),
            "duplicate field `limit`"},
           {"body value not buffered whole", map({{"type", "Filter"}, {"predicate", raw("\xc1")}}),
            "wrong msgpack marker Reserved"},
           {"body truncated",
            raw("\x82\xa4type\xa6"
                "Filter\xa9predicate\xa5"
                "ab"),
            "IO error while reading data: unexpected end of file"},
       }) {
    // Only the error text is checked here, and for the single success case it is simply empty.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_props(c.props).error, c.error);
  }
}

}  // namespace
}  // namespace kavelo::plans
