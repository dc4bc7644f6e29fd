// Golden JSON per node kind of both plan graphs, and the graph documents around them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kavelo/observe/plan_convert.h"

namespace kavelo::observe {
namespace {

namespace l = plans::logical;
namespace p = plans::phys;
using plans::FileProviderDescription;
using plans::InequalityOperatorDescription;
using plans::PredicateFileSkipDescription;
using plans::PythonPredicateDescription;
using plans::SinkDestDescription;
using plans::SortColumnDescription;

// A shuffle file path and the label the graphs show in its place: the part from "query=" through
// "shuffle=3", without bucket prefix or file name.
const std::string kUuid = "67e55044-10b1-426f-9247-bb680e5fe0c8";
const std::string kShufflePath = "s3://bucket/run/query=" + kUuid + "/shuffle=3/part-0.ipc";
const std::string kShuffleLabel = "query=" + kUuid + "/shuffle=3";
// At 40 bytes it is long enough to be cut in a logical Scan's subtitle.
const std::string kPath40 = "s3://bucket/some/where/data-000001.csv.gz";  // 40 bytes

// The node object as written, for one description record with id 7 and no inputs.
std::string ir_node(plans::IrPropsDescription::Kinds kind) {
  // One record with id 7 and no inputs; only the first node of the graph document is dumped, so
  // edges and roots play no part.
  std::vector<plans::IrNodeDescription> nodes(1);
  nodes[0].id = 7;
  nodes[0].properties.value = std::move(kind);
  return to_json(ir_graph(std::move(nodes)))["nodes"][0].dump();
}
std::string phys_node(plans::PhysicalPropsDescription::Kinds kind) {
  std::vector<plans::PhysicalNodeDescription> nodes(1);
  nodes[0].id = 7;
  nodes[0].properties.value = std::move(kind);
  return to_json(physical_graph(std::move(nodes)))["nodes"][0].dump();
}

// Quotes the text without escaping, so it serves only texts with no quotes or backslashes; null
// stands for no subtitle.
std::string text_or_null(const char* s) { return s ? "\"" + std::string(s) + "\"" : "null"; }

// Builds the expected node: keys in alphabetical order, "properties" only when props is non-null,
// and title always null.
std::string ir_expect(const char* type, const char* props, const char* subtitle) {
  return std::string("{\"id\":7,") + (props ? std::string("\"properties\":") + props + "," : "") +
         "\"subtitle\":" + text_or_null(subtitle) + ",\"title\":null,\"type_id\":\"" + type + "\"}";
}

struct IrCase {
  const char* type;
  plans::IrPropsDescription::Kinds kind;
  // Only Invalid and Other omit it.
  const char* props;  // null: the node has no "properties" key
  const char* subtitle;
};

TEST(PlanGraph, LogicalKindGoldens) {
  // The 40-byte path cut to its first 29 bytes plus "...", 32 bytes in all.
  const std::string subtitle40 = kPath40.substr(0, 29) + "...";
  const IrCase cases[] = {
      {"Cache", l::Cache{"c1"}, R"({"id":"c1"})", nullptr},
      {"DataFrameScan", l::DataFrameScan{5, {"a", "b"}}, R"({"n_rows":5,"schema_names":["a","b"]})", nullptr},
      {"Distinct", l::Distinct{std::nullopt, true, "First", std::nullopt},
       R"({"keep_strategy":"First","maintain_order":true,"slice":null,"subset":null})", nullptr},
      {"Distinct", l::Distinct{plans::Strings{"x"}, false, "Any", plans::SlicePair{-5, 10}},
       R"({"keep_strategy":"Any","maintain_order":false,"slice":[-5,10],"subset":["x"]})", "x"},
      {"ExtContext", l::ExtContext{2, {}}, R"({"num_contexts":2,"schema_names":[]})", nullptr},
      {"Filter", l::Filter{{"a > 1"}}, R"({"predicate":["a > 1"]})", "a > 1"},
      {"Gather", l::Gather{false}, R"({"null_on_oob":false})", nullptr},
      {"GroupBy", l::GroupBy{{"k"}, {"sum_a"}, false, std::nullopt},
       R"({"aggs":["sum_a"],"keys":["k"],"maintain_order":false,"slice":null})", "k"},
      {"HConcat", l::HConcat{2, {"a"}, true}, R"({"num_inputs":2,"schema_names":["a"],"strict":true})", nullptr},
      {"HStack", l::HStack{{"x"}, true}, R"({"exprs":["x"],"should_broadcast":true})", nullptr},
      {"Invalid", l::Invalid{}, nullptr, nullptr},
      {"Join", l::Join{"Inner", {"a", "b"}, {"a", "c"}, false, "c", "None", "v", std::nullopt, plans::SlicePair{0, 3}},
       R"({"coalesce":"c","how":"Inner","left_on":["a","b"],"maintain_order":"None","nulls_equal":false,)"
       R"("right_on":["a","c"],"slice":[0,3],"suffix":null,"validation":"v"})",
       "a, b = c"},
      {"CrossJoin", l::CrossJoin{"None", std::nullopt, plans::Strings{"p"}, "_r"},
       R"({"maintain_order":"None","predicate":["p"],"slice":null,"suffix":"_r"})", nullptr},
      {"MapFunction", l::MapFunction{"explode"}, R"({"function":"explode"})", nullptr},
      {"Scan",
       l::Scan{"csv", 1, kPath40, std::nullopt, plans::Strings{"a"}, "idx", 0, plans::ScanSlicePair{-1, 2},
               std::nullopt, std::nullopt, false, std::nullopt, std::nullopt, std::nullopt},
       R"({"column_mapping_type":null,"file_columns":null,"first_source":"s3://bucket/some/where/data-000001.csv.gz",)"
       R"("has_table_statistics":false,"hive_columns":null,"include_file_paths":null,"num_sources":1,)"
       R"("pre_slice":[-1,2],"predicate":null,"predicate_file_skip_applied":null,"projection":["a"],)"
       R"("row_index_name":"idx","row_index_offset":0,"scan_type":"csv"})",
       subtitle40.c_str()},
      {"Scan",
       l::Scan{"ipc", 2, "", plans::Strings{"f"}, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
               plans::Strings{"p"}, PredicateFileSkipDescription{true, 4}, true, "path", "iceberg",
               plans::Strings{"h"}},
       R"({"column_mapping_type":"iceberg","file_columns":["f"],"first_source":"","has_table_statistics":true,)"
       R"("hive_columns":["h"],"include_file_paths":"path","num_sources":2,"pre_slice":null,"predicate":["p"],)"
       R"("predicate_file_skip_applied":{"no_residual_predicate":true,"original_len":4},"projection":null,)"
       R"("row_index_name":null,"row_index_offset":null,"scan_type":"ipc"})",
       nullptr},
      {"Select", l::Select{{"a", "b"}}, R"({"exprs":["a","b"]})", "a, b"},
      {"Select", l::Select{{"col_1", "col_2", "col_3", "col_4", "col_5"}},
       R"({"exprs":["col_1","col_2","col_3","col_4","col_5"]})", "col_1, col_2, col_3, col_4, ..."},
      {"SimpleProjection", l::SimpleProjection{{"a"}}, R"({"columns":["a"]})", "a"},
      {"Sink", l::Sink{SinkDestDescription{SinkDestDescription::File{"parquet", "/out/x"}}},
       R"({"file_format":"parquet","location":"/out/x","sink_type":"File"})", nullptr},
      {"Sink", l::Sink{SinkDestDescription{SinkDestDescription::Memory{}}},
       R"({"file_format":null,"location":null,"sink_type":"Memory"})", nullptr},
      {"Sink", l::Sink{SinkDestDescription{SinkDestDescription::Callback{}}},
       R"({"file_format":null,"location":null,"sink_type":"Callback"})", nullptr},
      {"Sink", l::Sink{SinkDestDescription{SinkDestDescription::Partitioned{"csv", "/base"}}},
       R"({"file_format":"csv","location":"/base","sink_type":"Partitioned"})", nullptr},
      {"SinkMultiple", l::SinkMultiple{2}, R"({"num_inputs":2})", nullptr},
      {"Slice", l::Slice{-3, 2}, R"({"len":2,"offset":-3})", nullptr},
      {"Sort",
       l::Sort{{SortColumnDescription{"x", true, false}, SortColumnDescription{"y", false, false}},
               plans::SortSliceTriple{1, 2, std::nullopt},
               true,
               10},
       R"({"limit":10,"maintain_order":true,"slice":[1,2,null],"sort_columns":[{"descending":true,"expr":"x",)"
       R"("nulls_last":false},{"descending":false,"expr":"y","nulls_last":false}]})",
       "x, y"},
      {"Sort", l::Sort{{SortColumnDescription{"", false, true}}, plans::SortSliceTriple{-1, 2, "s"}, false, {}},
       R"({"limit":null,"maintain_order":false,"slice":[-1,2,"s"],"sort_columns":[{"descending":false,"expr":"",)"
       R"("nulls_last":true}]})",
       nullptr},
      {"Union", l::Union{3, false, std::nullopt}, R"({"maintain_order":false,"num_inputs":3,"slice":null})", nullptr},
      {"AsOfJoin",
       l::AsOfJoin{{"a"},
                   {"b"},
                   std::nullopt,
                   std::nullopt,
                   "backward",
                   std::array<std::string, 2>{"1", "2"},
                   std::nullopt,
                   std::nullopt,
                   "c",
                   true,
                   true},
       R"({"allow_eq":true,"check_sortedness":true,"coalesce":"c","left_by":null,"left_on":["a"],"right_by":null,)"
       R"("right_on":["b"],"slice":null,"strategy":"backward","suffix":null,"tolerance":["1","2"]})",
       nullptr},
      {"IEJoin", l::IEJoin{{"a"}, {"b"}, {"Lt"}, std::nullopt, std::nullopt},
       R"({"inequality_operators":["Lt"],"left_on":["a"],"right_on":["b"],"slice":null,"suffix":null})", "a = b"},
      {"DynamicGroupBy", l::DynamicGroupBy{"t", {"sum_x"}, "1h", "1h", "0", "left", true, "left", {"g"}, "w"},
       R"({"aggs":["sum_x"],"closed_window":"left","every":"1h","group_by":["g"],"include_boundaries":true,)"
       R"("index_column":"t","label":"left","offset":"0","period":"1h","start_by":"w"})",
       "g"},
      {"RollingGroupBy", l::RollingGroupBy{{"k"}, {}, "t", "2d", "0", "right", plans::SlicePair{2, 3}},
       R"({"aggs":[],"closed_window":"right","index_column":"t","keys":["k"],"offset":"0","period":"2d",)"
       R"("slice":[2,3]})",
       "k"},
      {"MergeSorted", l::MergeSorted{{"k"}, true}, R"({"keys":["k"],"maintain_order":true})", nullptr},
      {"PythonScan",
       l::PythonScan{"Pyarrow",
                     5,
                     std::nullopt,
                     PythonPredicateDescription{PythonPredicateDescription::PyArrow{"p", true}},
                     {"a"},
                     false,
                     true},
       R"({"is_pure":false,"n_rows":5,"predicate":["predicate: p, has_residual: true"],"projection":null,)"
       R"("scan_source_type":"Pyarrow","schema_names":["a"],"validate_schema":true})",
       nullptr},
      {"PythonScan",
       l::PythonScan{"Io", std::nullopt, plans::Strings{"a"}, PythonPredicateDescription{}, {}, true, false},
       R"({"is_pure":true,"n_rows":null,"predicate":null,"projection":["a"],"scan_source_type":"Io",)"
       R"("schema_names":[],"validate_schema":false})",
       nullptr},
      {"PythonScan",
       l::PythonScan{"Io",
                     std::nullopt,
                     std::nullopt,
                     PythonPredicateDescription{PythonPredicateDescription::Kavelo{"col(a) > 1"}},
                     {},
                     true,
                     false},
       R"({"is_pure":true,"n_rows":null,"predicate":["col(a) > 1"],"projection":null,"scan_source_type":"Io",)"
       R"("schema_names":[],"validate_schema":false})",
       nullptr},
      {"UnoptimizedDispatch", l::UnoptimizedDispatch{1, "op"}, R"({"num_inputs":1,"operation":"op"})", nullptr},
      {"Invalid", l::Other{}, nullptr, nullptr},
  };
  // One flag per alternative of the logical kind variant; a kind added to the variant without a
  // golden case fails the check below.
  std::vector<bool> seen(std::variant_size_v<plans::IrPropsDescription::Kinds>);
  for (const auto& c : cases) {
    // Names the case and its variant index, since several cases share a type name.
    SCOPED_TRACE(std::string(c.type) + " (description kind " + std::to_string(c.kind.index()) + ")");
    seen[c.kind.index()] = true;
    // Goldens fix the mapping rules: string lists in subtitles are joined with ", " and five items
    // show as four then "..."; a Sort whose only expression is "" has a null subtitle; an empty
    // first_source stays ""; Other is written as Invalid without properties.
    EXPECT_EQ(ir_node(c.kind), ir_expect(c.type, c.props, c.subtitle));
  }
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "no golden for logical kind " << i;
}

// Physical nodes always carry properties and a warnings array, empty or holding one {"id":
// warning} object.
std::string phys_expect(const char* type, const char* props, const char* subtitle, const char* warning) {
  return std::string("{\"id\":7,\"properties\":") + props + ",\"subtitle\":" + text_or_null(subtitle) +
         ",\"title\":null,\"type_id\":\"" + type +
         "\",\"warnings\":" + (warning ? std::string("[{\"id\":\"") + warning + "\"}]" : "[]") + "}";
}

struct PhysCase {
  const char* type;
  plans::PhysicalPropsDescription::Kinds kind;
  const char* props;
  const char* subtitle;
  // Null for no warning, otherwise MemoryIntensive or InMemoryFallback.
  const char* warning;
};

TEST(PlanGraph, PhysicalKindGoldens) {
  constexpr const char* MI = "MemoryIntensive";
  constexpr const char* IMF = "InMemoryFallback";
  // 35 bytes: cut to 29 bytes plus "..." in a Filter subtitle, while the 10-byte "col(a) > 1"
  // stays whole.
  const std::string predicate35 = "col(amount) > 1000 & col(xyz) < 500";  // 35 bytes
  const std::string predicate_cut = predicate35.substr(0, 29) + "...";
  // A sink, scan or partition sink given kShufflePath shows the shuffle label in place of the path
  // and gets shuffle_id 3; other paths get shuffle_id null.
  const std::string shuffled_sink = R"({"file_format":"ipc","maintain_order":true,"shuffle_id":3,"target":")" +
                                    kShuffleLabel + R"(","type":"FileSink"})";
  const std::string shuffled_scan =
      R"({"deletion_files_type":"iceberg-position-delete","first_source":")" + kShuffleLabel +
      R"(","has_table_statistics":true,"hive_columns":["h"],"include_file_paths":"p","num_sources":1,)"
      R"("predicate":"x > 1","predicate_file_skip_applied":null,"projected_file_columns":[],"row_index_name":"i",)"
      R"("row_index_offset":9,"scan_type":"ipc","shuffle_id":3,"type":"MultiScan"})";
  const std::string shuffled_partitions =
      R"({"approximate_bytes_per_file":0,"base_path":")" + kShuffleLabel +
      R"(","file_format":"ipc","file_path_provider":"Iceberg","include_keys":false,"maintain_order":false,)"
      R"("max_rows_per_file":1,"partition_key_exprs":null,"partition_strategy":"Hash","shuffle_id":3,)"
      R"("type":"PartitionSink"})";
  const std::string index40 = kPath40;
  // The 40-byte index column also serves as subtitle, here shown whole, unlike the cut logical
  // Scan subtitle.
  const std::string dyn40 =
      R"({"aggs":["sum_x"],"closed_window":"left","every":"1h","include_boundaries":false,"index_column":")" + index40 +
      R"(","label":"left","offset":"0s","period":"1h","slice":[3,4],"start_by":"WindowBound",)"
      R"("type":"DynamicGroupBy"})";
  // Ewm with alpha NaN or -infinity writes "alpha":null.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  using Ops = std::vector<InequalityOperatorDescription>;
  // Goldens also fix: CallbackSink chunk size 0 as null; GroupBy subtitle from the first input's
  // keys; inequality operators spelled out ("LessThan"); Hive provider shown as its format;
  // PythonScan predicate as a plain string, null when empty; Other written as Default.
  const PhysCase cases[] = {
      {"Default", p::Default{}, R"({"type":"Default"})", nullptr, nullptr},
      {"CallbackSink", p::CallbackSink{true, 0}, R"({"chunk_size":null,"maintain_order":true,"type":"CallbackSink"})",
       nullptr, nullptr},
      {"CallbackSink", p::CallbackSink{false, std::nullopt},
       R"({"chunk_size":null,"maintain_order":false,"type":"CallbackSink"})", nullptr, nullptr},
      {"CallbackSink", p::CallbackSink{false, 5}, R"({"chunk_size":5,"maintain_order":false,"type":"CallbackSink"})",
       nullptr, nullptr},
      {"DynamicSlice", p::DynamicSlice{}, R"({"type":"DynamicSlice"})", nullptr, nullptr},
      {"FileSink", p::FileSink{"/out/a.parquet", "parquet", false},
       R"({"file_format":"parquet","maintain_order":false,"shuffle_id":null,"target":"/out/a.parquet",)"
       R"("type":"FileSink"})",
       nullptr, nullptr},
      {"FileSink", p::FileSink{kShufflePath, "ipc", true}, shuffled_sink.c_str(), nullptr, nullptr},
      {"Filter", p::Filter{"col(a) > 1"}, R"({"predicate":"col(a) > 1","type":"Filter"})", "col(a) > 1", nullptr},
      {"Filter", p::Filter{predicate35}, R"({"predicate":"col(amount) > 1000 & col(xyz) < 500","type":"Filter"})",
       predicate_cut.c_str(), nullptr},
      {"GatherEvery", p::GatherEvery{3, 1}, R"({"n":3,"offset":1,"type":"GatherEvery"})", nullptr, nullptr},
      {"GroupBy", p::GroupBy{2, {{"a", "b"}, {"c"}}, {{"sum_x"}, {}}},
       R"({"aggs_per_input":[["sum_x"],[]],"key_per_input":[["a","b"],["c"]],"num_inputs":2,"type":"GroupBy"})", "a, b",
       MI},
      {"GroupBy", p::GroupBy{}, R"({"aggs_per_input":[],"key_per_input":[],"num_inputs":0,"type":"GroupBy"})", nullptr,
       MI},
      {"DynamicGroupBy",
       p::DynamicGroupBy{
           index40, "1h", "1h", "0s", "WindowBound", "left", false, "left", {"sum_x"}, p::UnsignedSlice{3, 4}},
       dyn40.c_str(), index40.c_str(), nullptr},
      {"RollingGroupBy", p::RollingGroupBy{"", "2d", "-2d", "right", std::nullopt, {}},
       R"({"aggs":[],"closed_window":"right","index_column":"","offset":"-2d","period":"2d","slice":null,)"
       R"("type":"RollingGroupBy"})",
       "", nullptr},
      {"RollingGroupBy", p::RollingGroupBy{"t", "2d", "0", "right", p::UnsignedSlice{3, 4}, {"a"}},
       R"({"aggs":["a"],"closed_window":"right","index_column":"t","offset":"0","period":"2d","slice":[3,4],)"
       R"("type":"RollingGroupBy"})",
       "t", nullptr},
      {"SortedGroupBy", p::SortedGroupBy{"k", {"a"}, p::UnsignedSlice{1, 2}},
       R"({"aggs":["a"],"key":"k","slice":[1,2],"type":"SortedGroupBy"})", "k", nullptr},
      {"InMemoryMap", p::InMemoryMap{"f"}, R"({"format_str":"f","type":"InMemoryMap"})", nullptr, IMF},
      {"InMemorySink", p::InMemorySink{}, R"({"type":"InMemorySink"})", nullptr, MI},
      {"InMemorySource", p::InMemorySource{10, {"a"}}, R"({"n_rows":10,"schema_names":["a"],"type":"InMemorySource"})",
       nullptr, MI},
      {"InputIndependentSelect", p::InputIndependentSelect{{"lit_1", "lit_2"}},
       R"({"selectors":["lit_1","lit_2"],"type":"InputIndependentSelect"})", "lit_1, lit_2", MI},
      {"AsOfJoin",
       p::AsOfJoin{"a", "b", std::nullopt, p::Texts{"g"}, "backward", std::array<std::string, 2>{"1", "s"},
                   std::nullopt, p::SignedSlice{-2, 4}, "JoinSpecific", true, false},
       R"({"allow_eq":true,"check_sortedness":false,"coalesce":"JoinSpecific","left_by":null,"left_on":"a",)"
       R"("right_by":["g"],"right_on":"b","slice":[-2,4],"strategy":"backward","suffix":null,"tolerance":["1","s"],)"
       R"("type":"AsOfJoin"})",
       nullptr, nullptr},
      {"RangeJoin", p::RangeJoin{{"a"}, {"b"}, "_r", std::nullopt, "c", true},
       R"({"coalesce":"c","descending":true,"left_on":["a"],"right_on":["b"],"slice":null,"suffix":"_r",)"
       R"("type":"RangeJoin"})",
       nullptr, nullptr},
      {"CrossJoin", p::CrossJoin{"None", std::nullopt}, R"({"maintain_order":"None","suffix":null,"type":"CrossJoin"})",
       nullptr, nullptr},
      {"EquiJoin", p::EquiJoin{"Inner", {"a"}, {"b"}, false, "c", "Left", "ManyToMany", "_right"},
       R"({"coalesce":"c","how":"Inner","left_on":["a"],"maintain_order":"Left","nulls_equal":false,)"
       R"("right_on":["b"],"suffix":"_right","type":"EquiJoin","validation":"ManyToMany"})",
       "a = b", MI},
      {"MergeJoin", p::MergeJoin{"Inner", {"a"}, {"b"}, true, false, true, false, "c", "None", "v", std::nullopt},
       R"({"coalesce":"c","descending":false,"how":"Inner","keys_row_encoded":true,"left_on":["a"],)"
       R"("maintain_order":"None","nulls_equal":false,"nulls_last":true,"right_on":["b"],"suffix":null,)"
       R"("type":"MergeJoin","validation":"v"})",
       "a = b", nullptr},
      {"InMemoryJoin",
       p::InMemoryJoin{"Inner", {"a"}, {"b"}, false, "c", "Left", "ManyToMany", "_right", p::SignedSlice{0, 10}},
       R"({"coalesce":"c","how":"Inner","left_on":["a"],"maintain_order":"Left","nulls_equal":false,)"
       R"("right_on":["b"],"slice":[0,10],"suffix":"_right","type":"InMemoryJoin","validation":"ManyToMany"})",
       "a = b", IMF},
      {"InMemoryAsOfJoin",
       p::InMemoryAsOfJoin{{"a"},
                           {"b"},
                           std::nullopt,
                           std::nullopt,
                           "forward",
                           std::nullopt,
                           std::nullopt,
                           std::nullopt,
                           "c",
                           false,
                           true},
       R"({"allow_eq":false,"check_sortedness":true,"coalesce":"c","left_by":null,"left_on":["a"],"right_by":null,)"
       R"("right_on":["b"],"slice":null,"strategy":"forward","suffix":null,"tolerance":null,)"
       R"("type":"InMemoryAsOfJoin"})",
       nullptr, IMF},
      {"InMemoryIEJoin",
       p::InMemoryIEJoin{{"a", "b"},
                         {"c", "d"},
                         Ops{{InequalityOperatorDescription::Lt{}},
                             {InequalityOperatorDescription::GtEq{}},
                             {InequalityOperatorDescription::LtEq{}},
                             {InequalityOperatorDescription::Gt{}}},
                         std::nullopt,
                         p::SignedSlice{1, 1}},
       R"({"inequality_operators":["LessThan","GreaterThanOrEqualTo","LessThanOrEqualTo","GreaterThan"],)"
       R"("left_on":["a","b"],"right_on":["c","d"],"slice":[1,1],"suffix":null,"type":"InMemoryIEJoin"})",
       nullptr, IMF},
      {"Map", p::Map{}, R"({"type":"Map"})", nullptr, nullptr},
      {"MultiScan",
       p::MultiScan{"parquet",
                    2,
                    std::nullopt,
                    {"a"},
                    std::nullopt,
                    std::nullopt,
                    p::SignedSlice{0, 5},
                    std::nullopt,
                    PredicateFileSkipDescription{true, 4},
                    false,
                    std::nullopt,
                    std::nullopt,
                    std::nullopt},
       R"({"deletion_files_type":null,"first_source":null,"has_table_statistics":false,"hive_columns":null,)"
       R"("include_file_paths":null,"num_sources":2,"predicate":null,"predicate_file_skip_applied":)"
       R"({"no_residual_predicate":true,"original_len":4},"projected_file_columns":["a"],"row_index_name":null,)"
       R"("row_index_offset":null,"scan_type":"parquet","shuffle_id":null,"type":"MultiScan"})",
       nullptr, nullptr},
      {"MultiScan",
       p::MultiScan{"ipc",
                    1,
                    kShufflePath,
                    {},
                    "i",
                    9,
                    std::nullopt,
                    "x > 1",
                    std::nullopt,
                    true,
                    "p",
                    "iceberg-position-delete",
                    p::Texts{"h"}},
       shuffled_scan.c_str(), nullptr, nullptr},
      {"Multiplexer", p::Multiplexer{}, R"({"type":"Multiplexer"})", nullptr, MI},
      {"NegativeSlice", p::NegativeSlice{-5, 3}, R"({"length":3,"offset":-5,"type":"NegativeSlice"})", nullptr, MI},
      {"OrderedUnion", p::OrderedUnion{2}, R"({"num_inputs":2,"type":"OrderedUnion"})", nullptr, nullptr},
      {"UnorderedUnion", p::UnorderedUnion{3}, R"({"num_inputs":3,"type":"UnorderedUnion"})", nullptr, nullptr},
      {"PartitionSink",
       p::PartitionSink{"/out", FileProviderDescription{FileProviderDescription::Hive{"parquet"}}, "parquet", "Keyed",
                        p::Texts{"k"}, std::nullopt, true, 100, 200},
       R"({"approximate_bytes_per_file":200,"base_path":"/out","file_format":"parquet","file_path_provider":)"
       R"("parquet","include_keys":null,"maintain_order":true,"max_rows_per_file":100,"partition_key_exprs":["k"],)"
       R"("partition_strategy":"Keyed","shuffle_id":null,"type":"PartitionSink"})",
       nullptr, nullptr},
      {"PartitionSink",
       p::PartitionSink{kShufflePath, FileProviderDescription{FileProviderDescription::Iceberg{}}, "ipc", "Hash",
                        std::nullopt, false, false, 1, 0},
       shuffled_partitions.c_str(), nullptr, nullptr},
      {"PartitionSink",
       p::PartitionSink{"/o", FileProviderDescription{FileProviderDescription::Function{}}, "csv", "s", std::nullopt,
                        true, false, 1, 2},
       R"({"approximate_bytes_per_file":2,"base_path":"/o","file_format":"csv","file_path_provider":"Function",)"
       R"("include_keys":true,"maintain_order":false,"max_rows_per_file":1,"partition_key_exprs":null,)"
       R"("partition_strategy":"s","shuffle_id":null,"type":"PartitionSink"})",
       nullptr, nullptr},
      {"PeakMin", p::PeakMin{}, R"({"type":"PeakMin"})", nullptr, nullptr},
      {"PeakMax", p::PeakMax{}, R"({"type":"PeakMax"})", nullptr, nullptr},
      {"Reduce", p::Reduce{{"sum_a", "max_b"}}, R"({"exprs":["sum_a","max_b"],"type":"Reduce"})", "sum_a, max_b",
       nullptr},
      {"Repeat", p::Repeat{}, R"({"type":"Repeat"})", nullptr, nullptr},
      {"Rle", p::Rle{}, R"({"type":"Rle"})", nullptr, nullptr},
      {"RleId", p::RleId{}, R"({"type":"RleId"})", nullptr, nullptr},
      {"Select", p::Select{{"a", "b"}, true}, R"({"extend_original":true,"selectors":["a","b"],"type":"Select"})",
       "a, b", nullptr},
      {"Shift", p::Shift{true}, R"({"has_fill":true,"type":"Shift"})", nullptr, nullptr},
      {"ForwardFill", p::ForwardFill{std::nullopt}, R"({"limit":null,"type":"ForwardFill"})", nullptr, nullptr},
      {"BackwardFill", p::BackwardFill{3}, R"({"limit":3,"type":"BackwardFill"})", nullptr, nullptr},
      {"SimpleProjection", p::SimpleProjection{{"col_1", "col_2", "col_3", "col_4", "col_5"}},
       R"({"columns":["col_1","col_2","col_3","col_4","col_5"],"type":"SimpleProjection"})",
       "col_1, col_2, col_3, col_4, ...", nullptr},
      {"SinkMultiple", p::SinkMultiple{2}, R"({"num_sinks":2,"type":"SinkMultiple"})", nullptr, nullptr},
      {"Sort",
       p::Sort{{SortColumnDescription{"x", true, false}, SortColumnDescription{"y", false, true}},
               p::SignedSlice{-2, 4},
               true,
               false,
               std::nullopt},
       R"({"limit":null,"maintain_order":false,"multithreaded":true,"slice":[-2,4],"sort_columns":[{"descending":)"
       R"(true,"expr":"x","nulls_last":false},{"descending":false,"expr":"y","nulls_last":true}],"type":"Sort"})",
       "x, y", MI},
      {"Sort", p::Sort{},
       R"({"limit":null,"maintain_order":false,"multithreaded":false,"slice":null,"sort_columns":[],"type":"Sort"})",
       nullptr, MI},
      {"SortedUnique", p::SortedUnique{{"k"}}, R"({"keys":["k"],"type":"SortedUnique"})", nullptr, nullptr},
      {"IsFirstDistinct", p::IsFirstDistinct{{}}, R"({"keys":[],"type":"IsFirstDistinct"})", nullptr, nullptr},
      {"Slice", p::Slice{2, 5}, R"({"length":5,"offset":2,"type":"Slice"})", nullptr, nullptr},
      {"TopK", p::TopK{{"a", "b"}, {true, false}, {false, false}, std::nullopt},
       R"({"by_exprs":["a","b"],"dyn_pred":null,"nulls_last":[false,false],"reverse":[true,false],"type":"TopK"})",
       "a, b", nullptr},
      {"WithRowIndex", p::WithRowIndex{"idx", std::nullopt}, R"({"name":"idx","offset":null,"type":"WithRowIndex"})",
       nullptr, nullptr},
      {"Zip", p::Zip{2, "Strict"}, R"({"num_inputs":2,"type":"Zip","zip_behavior":"Strict"})", nullptr, nullptr},
      {"CumAgg", p::CumAgg{"sum"}, R"({"kind":"sum","type":"CumAgg"})", nullptr, nullptr},
      {"Ewm", p::Ewm{"mean", 0.5, true, false, 1, true},
       R"({"adjust":true,"alpha":0.5,"bias":false,"ignore_nulls":true,"min_periods":1,"type":"Ewm","variant":"mean"})",
       nullptr, nullptr},
      {"Ewm", p::Ewm{"std", nan, false, true, 0, false},
       R"({"adjust":false,"alpha":null,"bias":true,"ignore_nulls":false,"min_periods":0,"type":"Ewm","variant":"std"})",
       nullptr, nullptr},
      {"Ewm", p::Ewm{"var", -inf, false, false, 2, false},
       R"({"adjust":false,"alpha":null,"bias":false,"ignore_nulls":false,"min_periods":2,"type":"Ewm",)"
       R"("variant":"var"})",
       nullptr, nullptr},
      {"SemiAntiJoin", p::SemiAntiJoin{{"a"}, {"a"}, true, false},
       R"({"left_on":["a"],"nulls_equal":true,"output_as_bool":false,"right_on":["a"],"type":"SemiAntiJoin"})", "a",
       MI},
      {"MergeSorted", p::MergeSorted{true}, R"({"maintain_order":true,"type":"MergeSorted"})", nullptr, MI},
      {"PythonScan",
       p::PythonScan{"Pyarrow",
                     std::nullopt,
                     p::Texts{"a"},
                     PythonPredicateDescription{PythonPredicateDescription::PyArrow{"p", true}},
                     {"a"},
                     true,
                     false},
       R"({"is_pure":true,"n_rows":null,"predicate":"predicate: p, has_residual: true","projection":["a"],)"
       R"("scan_source_type":"Pyarrow","schema_names":["a"],"type":"PythonScan","validate_schema":false})",
       nullptr, nullptr},
      {"PythonScan",
       p::PythonScan{"Io",
                     3,
                     std::nullopt,
                     PythonPredicateDescription{PythonPredicateDescription::PyArrow{"q", false}},
                     {},
                     false,
                     true},
       R"({"is_pure":false,"n_rows":3,"predicate":"predicate: q, has_residual: false","projection":null,)"
       R"("scan_source_type":"Io","schema_names":[],"type":"PythonScan","validate_schema":true})",
       nullptr, nullptr},
      {"PythonScan", p::PythonScan{"Io", 3, std::nullopt, PythonPredicateDescription{}, {}, false, true},
       R"({"is_pure":false,"n_rows":3,"predicate":null,"projection":null,"scan_source_type":"Io","schema_names":[],)"
       R"("type":"PythonScan","validate_schema":true})",
       nullptr, nullptr},
      {"PythonScan",
       p::PythonScan{
           "Io", 3, std::nullopt, PythonPredicateDescription{PythonPredicateDescription::Kavelo{"k"}}, {}, false, true},
       R"({"is_pure":false,"n_rows":3,"predicate":"k","projection":null,"scan_source_type":"Io","schema_names":[],)"
       R"("type":"PythonScan","validate_schema":true})",
       nullptr, nullptr},
      {"StrptimeInfer", p::StrptimeInfer{std::nullopt, true, false},
       R"({"exact":false,"format":null,"strict":true,"type":"StrptimeInfer"})", nullptr, nullptr},
      {"Interpolate", p::Interpolate{"linear"}, R"({"method":"linear","type":"Interpolate"})", nullptr, nullptr},
      {"Gather", p::Gather{true}, R"({"null_on_oob":true,"type":"Gather"})", nullptr, nullptr},
      {"ColumnarFunction", p::ColumnarFunction{2, std::nullopt},
       R"({"name":null,"num_inputs":2,"type":"ColumnarFunction"})", nullptr, nullptr},
      {"IsSorted", p::IsSorted{std::nullopt, std::nullopt, "s"},
       R"({"descending":null,"nulls_last":null,"output_name":"s","type":"IsSorted"})", nullptr, nullptr},
      {"IsSorted", p::IsSorted{true, false, "s"},
       R"({"descending":true,"nulls_last":false,"output_name":"s","type":"IsSorted"})", nullptr, nullptr},
      {"Default", p::Other{}, R"({"type":"Default"})", nullptr, nullptr},
  };
  // The coverage check runs over indices below kPhysicalKindCount; each case marks its variant
  // index.
  std::vector<bool> seen(plans::kPhysicalKindCount);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " (description kind " + std::to_string(c.kind.index()) + ")");
    seen[c.kind.index()] = true;
    EXPECT_EQ(phys_node(c.kind), phys_expect(c.type, c.props, c.subtitle, c.warning));
  }
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "no golden for physical kind " << i;
}

// Every record gets Invalid properties, so only ids and input lists shape the result.
std::vector<plans::IrNodeDescription> ir_nodes(std::vector<std::pair<uint64_t, std::vector<uint64_t>>> shape) {
  std::vector<plans::IrNodeDescription> out;
  for (auto& [id, inputs] : shape) {
    plans::IrNodeDescription n;
    n.id = id;
    n.input_ids = std::move(inputs);
    n.properties.value = l::Invalid{};
    out.push_back(std::move(n));
  }
  return out;
}

struct GraphCase {
  const char* what;
  std::vector<std::pair<uint64_t, std::vector<uint64_t>>> shape;
  const char* edges;
  // Records minus distinct referenced ids, floored at zero.
  uint64_t num_roots;
};

TEST(PlanGraph, EdgesAndRoots) {
  // Edges follow each record's inputs in order, one per input including duplicates, self inputs
  // and ids with no record. Roots: chain 3 − 2 = 1; duplicates 2 − 1 = 1; four referenced among
  // three records gives 0; self input 2 − 1 = 1; dangling 1 − 1 = 0.
  const GraphCase cases[] = {
      {"empty", {}, "[]", 0},
      {"chain with a shared input",
       {{1, {2, 3}}, {2, {3}}, {3, {}}},
       R"([{"source":1,"target":2},{"source":1,"target":3},{"source":2,"target":3}])",
       1},
      {"duplicate inputs give duplicate edges, counted once",
       {{1, {2, 2}}, {2, {}}},
       R"([{"source":1,"target":2},{"source":1,"target":2}])",
       1},
      {"more referenced ids than records floors at zero",
       {{1, {10, 11}}, {2, {12}}, {3, {13}}},
       R"([{"source":1,"target":10},{"source":1,"target":11},{"source":2,"target":12},{"source":3,"target":13}])",
       0},
      {"self input", {{5, {5}}, {6, {}}}, R"([{"source":5,"target":5}])", 1},
      {"dangling input still an edge", {{1, {99}}}, R"([{"source":1,"target":99}])", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json doc = to_json(ir_graph(ir_nodes(c.shape)));
    EXPECT_EQ(doc["edges"].dump(), c.edges);
    EXPECT_EQ(doc["num_roots"], c.num_roots);
    // Referenced ids without a record add edges but no nodes.
    EXPECT_EQ(doc["nodes"].size(), c.shape.size());
  }
}

// An empty graph gives the same document for both graph kinds, with an empty title string.
TEST(PlanGraph, DocumentKeyOrder) {
  EXPECT_EQ(dump_compact(to_json(ir_graph({}))), R"({"edges":[],"nodes":[],"num_roots":0,"title":""})");
  EXPECT_EQ(dump_compact(to_json(physical_graph({}))), R"({"edges":[],"nodes":[],"num_roots":0,"title":""})");

  std::vector<plans::PhysicalNodeDescription> nodes(2);
  nodes[0].id = 4;
  nodes[0].input_ids = {9};
  nodes[0].properties.value = p::InMemorySink{};
  nodes[1].id = 9;
  nodes[1].properties.value = p::Slice{0, 1};
  // Node 4 takes input 9: one edge 4→9 and 2 − 1 = 1 root; InMemorySink carries the
  // MemoryIntensive warning, Slice none.
  EXPECT_EQ(dump_compact(to_json(physical_graph(std::move(nodes)))),
            R"({"edges":[{"source":4,"target":9}],"nodes":[{"id":4,"properties":{"type":"InMemorySink"},)"
            R"("subtitle":null,"title":null,"type_id":"InMemorySink","warnings":[{"id":"MemoryIntensive"}]},)"
            R"({"id":9,"properties":{"length":1,"offset":0,"type":"Slice"},"subtitle":null,"title":null,)"
            R"("type_id":"Slice","warnings":[]}],"num_roots":1,"title":""})");
}

TEST(PlanGraph, TextThatIsNoUtf8FailsToDump) {
  std::vector<plans::IrNodeDescription> nodes(1);
  // A lone 0xFF byte is not valid UTF-8, so both the dump of the document and the streamed text
  // must throw.
  nodes[0].properties.value = l::Cache{"\xff"};
  // ir_graph consumes its records, so the second call needs its own copy.
  auto copy = nodes;
  EXPECT_THROW(dump_compact(to_json(ir_graph(std::move(nodes)))), nlohmann::json::exception);
  EXPECT_THROW(to_json_text(ir_graph(std::move(copy))), nlohmann::json::exception);
}

// The streamed text is the document's own dump.
TEST(PlanGraph, StreamedTextEqualsTheDocument) {
  std::vector<plans::IrNodeDescription> ir(3);
  // The quote and the non-ASCII letter test that streaming escapes text the same way the document
  // dump does.
  ir[0] = {1, {2, 3}, {l::Select{{"a", "b\"q\u00e9"}}}};
  ir[1] = {2, {3}, {l::Invalid{}}};
  ir[2] = {3, {}, {l::Sink{SinkDestDescription{SinkDestDescription::File{"csv", "/o"}}}}};
  auto ir_copy = ir;
  EXPECT_EQ(to_json_text(ir_graph(std::move(ir))), dump_compact(to_json(ir_graph(std::move(ir_copy)))));
  EXPECT_EQ(to_json_text(ir_graph({})), R"({"edges":[],"nodes":[],"num_roots":0,"title":""})");

  std::vector<plans::PhysicalNodeDescription> phys(2);
  phys[0] = {4, {5}, {p::EquiJoin{"Inner", {"a"}, {"b"}, false, "c", "Left", "v", std::nullopt}}};
  // A NaN alpha checks that streaming writes null where the document does.
  phys[1] = {5, {}, {p::Ewm{"mean", std::numeric_limits<double>::quiet_NaN(), true, false, 1, true}}};
  auto phys_copy = phys;
  EXPECT_EQ(to_json_text(physical_graph(std::move(phys))), dump_compact(to_json(physical_graph(std::move(phys_copy)))));
}

}  // namespace
}  // namespace kavelo::observe
