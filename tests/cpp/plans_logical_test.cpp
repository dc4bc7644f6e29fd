// Logical plan decoding: the node list, node records, the kind tag, body rules, value rules and the
// nested value types, each with the exact text of its failure.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "kavelo/plans/logical.h"
#include "plans_msgpack_builder.h"

namespace kavelo::plans {
namespace {

using testing::Mp;

// A top-level array of one element, the raw node.
Mp plan_of_node(const Mp& node) { return Mp().arr(1).raw(node); }
// The node map has only "properties", so the id and input ids take their defaults.
Mp plan_of(const Mp& props) { return plan_of_node(Mp().map(1).str("properties").raw(props)); }
// A map body of `kind` with the given entries (keys and values already encoded, `n` entries).
Mp body(std::string_view kind, uint32_t n, const Mp& entries) {
  // n counts only the given entries; one more is added for the leading "type" entry. So
  // body("Cache", 1, ...) is a two-entry map.
  return plan_of(Mp().map(n + 1).str("type").str(kind).raw(entries));
}
// Minimal valid entries of a few kinds, to put one field of interest beside.
Mp union_rest() { return Mp().str("num_inputs").fix(2).str("maintain_order").boolean(false); }
// The three fields Scan requires, so a test can set one optional field beside them.
Mp scan_rest() {
  return Mp().str("scan_type").str("csv").str("num_sources").fix(1).str("has_table_statistics").boolean(true);
}
// Sort's two required fields, with sort_columns an empty list.
Mp sort_rest() { return Mp().str("sort_columns").arr(0).str("maintain_order").boolean(false); }
// Four of PythonScan's five required fields. predicate is left out so that with_predicate can
// supply it; a body of these alone is missing it.
Mp python_scan_rest() {
  return Mp()
      .str("scan_source_type")
      .str("io")
      .str("schema_names")
      .strs({"a"})
      .str("is_pure")
      .boolean(true)
      .str("validate_schema")
      .boolean(false);
}
Mp with_predicate(const Mp& predicate) {
  // Five entries: the four from python_scan_rest plus predicate.
  return body("PythonScan", 5, python_scan_rest().str("predicate").raw(predicate));
}
// dest is Sink's only field, so this body is complete.
Mp with_dest(const Mp& dest) { return body("Sink", 1, Mp().str("dest").raw(dest)); }
Mp with_sort_columns(const Mp& cols) {
  return body("Sort", 2, Mp().str("sort_columns").raw(cols).str("maintain_order").boolean(true));
}
// Four entries: Scan's three required ones plus predicate_file_skip_applied.
Mp with_file_skip(const Mp& v) { return body("Scan", 4, scan_rest().str("predicate_file_skip_applied").raw(v)); }

// name serves as the gtest test name, so it must be a valid identifier and unique within its
// suite.
struct Case {
  const char* name;
  Mp input;
  std::string expected;  // "ok" or the error text
};

std::string outcome(const Mp& input) {
  auto r = decode_ir_plan(input.span());
  return r ? std::string("ok") : r.error().message();
}

// Lets gtest print a case by its name rather than by its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Outcome : public ::testing::TestWithParam<Case> {};

TEST_P(Outcome, IsExact) { EXPECT_EQ(outcome(GetParam().input), GetParam().expected); }

// All three end-of-input texts below begin with this prefix.
bool is_end_of_input(const std::string& text) { return text.starts_with("IO error while reading "); }

// A strict prefix reads the same bytes as the whole input until they run out: it fails with the whole
// input's own error when that lies within the prefix, else with an end-of-input error.
TEST_P(Outcome, EveryTruncatedPrefixFailsCleanly) {
  // The full input's bytes; each strict prefix is decoded on its own.
  const std::string& bytes = GetParam().input.str();
  // This case is left out of the prefix check by name.
  if (std::string_view(GetParam().name) == "TrailingBytesIgnored") return;
  for (size_t n = 0; n < bytes.size(); ++n) {
    const std::string got = outcome(Mp().raw(std::string_view(bytes).substr(0, n)));
    // Any prefix may end in an end-of-input error. Any other outcome must match the full input's
    // own result, since the decoder saw the same bytes up to that point.
    if (!is_end_of_input(got)) {
      EXPECT_EQ(got, GetParam().expected) << "prefix of " << n << " bytes";
    }
  }
}

// Input ends where the next value's marker byte is expected.
const std::string kEofMarker = "IO error while reading marker: failed to fill whole buffer";
// Input ends inside the fixed-width bytes after a marker, such as a 16-bit array length.
const std::string kEofFill = "IO error while reading data: failed to fill whole buffer";
const std::string kEofEnd = "IO error while reading data: unexpected end of file";

// The top level must be a sequence. A bin counts as a sequence of its bytes as integers: an empty
// bin is an empty plan, while bin 0x05 fails on the integer 5 where a node is expected. Bytes
// after the plan are ignored. An array that promises more nodes than follow ends in an
// end-of-input error.
std::vector<Case> top_level_and_node_cases() {
  // A node record is a map, or an array of at most three values (id, input_ids, properties); a
  // one-byte bin acts as a one-element array giving the id. Keys may be names or unsigned
  // positions of any width, u32 included. Signed, float and array keys fail, even when
  // non-negative. Unknown keys are skipped, but their values are still parsed, so a reserved
  // marker inside one fails. The id takes any non-negative integer encoding, i64 included, but no
  // text or float, not even NaN or infinity.
  return {
      {"EmptyInput", Mp(), kEofMarker},
      {"TopNil", Mp().nil(), "invalid type: unit value, expected a sequence"},
      {"TopEmptyArray", Mp().arr(0), "ok"},
      {"TopEmptyBin", Mp().bin(""), "ok"},
      {"TopBin", Mp().bin("\x05"), "invalid type: integer `5`, expected struct IrNodeDescription"},
      {"TopMap", Mp().map(0), "invalid type: map, expected a sequence"},
      {"TopText", Mp().str("a\"b"), "invalid type: string \"a\\\"b\", expected a sequence"},
      {"TopInvalidUtf8", Mp().str("\xff"),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"TopIncompleteUtf8", Mp().str("ab\xe2\x82"),
       "string found to be invalid utf8: incomplete utf-8 byte sequence from index 2"},
      {"TopSurrogate", Mp().str("\xed\xa0\x80"),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"TopReserved", Mp().byte(0xc1), "wrong msgpack marker Reserved"},
      {"TopFloat", Mp().f32(0.5f), "invalid type: floating point `0.5`, expected a sequence"},
      {"TopArray16CutInLength", Mp().byte(0xdc).byte(0), kEofFill},
      {"TopArrayShort", Mp().arr(2).map(0), kEofMarker},
      {"TrailingBytesIgnored", Mp().arr(1).map(0).byte(0xc1).str("junk"), "ok"},
      {"NodeEmptyMap", plan_of_node(Mp().map(0)), "ok"},
      {"NodeEmptyArray", plan_of_node(Mp().arr(0)), "ok"},
      {"NodeArrayOfFour", plan_of_node(Mp().arr(4).fix(1).arr(0).arr(1).str("Other").nil()),
       "array had incorrect length, expected 3"},
      {"NodeNil", plan_of_node(Mp().nil()), "invalid type: unit value, expected struct IrNodeDescription"},
      {"NodeText", plan_of_node(Mp().str("n")), "invalid type: string \"n\", expected struct IrNodeDescription"},
      {"NodeInvalidUtf8", plan_of_node(Mp().str("\xc3")),
       "string found to be invalid utf8: incomplete utf-8 byte sequence from index 0"},
      {"NodeBinOneByte", plan_of_node(Mp().bin("\x07")), "ok"},
      {"NodeBinTwoBytes", plan_of_node(Mp().bin("\x07\x01")), "invalid type: integer `1`, expected a sequence"},
      {"NodeIdNameThenPosition", plan_of_node(Mp().map(2).str("id").fix(1).fix(0).fix(2)), "duplicate field `id`"},
      {"NodePositionInU32", plan_of_node(Mp().map(1).u32(1).arr(0)), "ok"},
      {"NodeUnknownKeysSkipped",
       plan_of_node(Mp().map(3).fix(7).map(1).str("x").arr(1).nil().str("other").arr(0).bin("id2").byte(0xc0)), "ok"},
      {"NodeNegativeKey", plan_of_node(Mp().map(1).negfix(-1).nil()),
       "invalid type: integer `-1`, expected field identifier"},
      {"NodeSignedNonNegativeKey", plan_of_node(Mp().map(1).i8(1).nil()),
       "invalid type: integer `1`, expected field identifier"},
      {"NodeFloatKey", plan_of_node(Mp().map(1).f64(1.0).nil()),
       "invalid type: floating point `1.0`, expected field identifier"},
      {"NodeArrayKey", plan_of_node(Mp().map(1).arr(0).nil()), "invalid type: sequence, expected field identifier"},
      {"NodeSkippedValueHoldsReserved", plan_of_node(Mp().map(1).str("x").byte(0xc1)), "wrong msgpack marker Reserved"},
      {"IdNegative", plan_of_node(Mp().map(1).str("id").negfix(-1)), "invalid value: integer `-1`, expected usize"},
      {"IdSignedEncoding", plan_of_node(Mp().map(1).str("id").i64(5)), "ok"},
      {"IdText", plan_of_node(Mp().map(1).str("id").str("7")), "invalid type: string \"7\", expected usize"},
      {"IdFloat", plan_of_node(Mp().map(1).str("id").f64(2.0)), "invalid type: floating point `2.0`, expected usize"},
      {"IdNaN", plan_of_node(Mp().map(1).str("id").f64(std::numeric_limits<double>::quiet_NaN())),
       "invalid type: floating point `NaN`, expected usize"},
      {"IdNegativeInfinity", plan_of_node(Mp().map(1).str("id").f32(-std::numeric_limits<float>::infinity())),
       "invalid type: floating point `-inf`, expected usize"},
      {"InputIdsBin", plan_of_node(Mp().map(1).str("input_ids").bin("\x01\x02")), "ok"},
      {"InputIdsText", plan_of_node(Mp().map(1).str("input_ids").str("x")),
       "invalid type: string \"x\", expected a sequence"},
      {"InputIdsNegative", plan_of_node(Mp().map(1).str("input_ids").arr(1).negfix(-2)),
       "invalid value: integer `-2`, expected usize"},
      {"PropertiesNil", plan_of(Mp().nil()),
       "invalid type: unit value, expected internally tagged enum IrPropsDescription"},
      {"PropertiesText", plan_of(Mp().str("Cache")),
       "invalid type: string \"Cache\", expected internally tagged enum IrPropsDescription"},
      {"PropertiesBin", plan_of(Mp().bin("x")),
       "invalid type: byte array, expected internally tagged enum IrPropsDescription"},
  };
}

// The kind tag is the "type" entry of a map body, in any position, or element 0 of an array body.
// "type" given once as a string and once as a bin counts as the same key, so the two form a
// duplicate. A key that differs only in case does not count as the tag.
std::vector<Case> tag_cases() {
  // Tags accept names and unsigned indexes, but not signed integers, booleans, nil or maps. An
  // unknown name, or an index past the kinds, selects Other, which has no fields. A map body's
  // other entries are then dropped, but an array body with one more element is a length error.
  // Invalid (index 9) behaves the same way. Skipped entries are still parsed, so a reserved marker
  // in one fails.
  return {
      {"EmptyMap", plan_of(Mp().map(0)), "missing field `type`"},
      {"EmptyArray", plan_of(Mp().arr(0)), "missing field `type`"},
      {"TwoTags", plan_of(Mp().map(2).str("type").str("Other").bin("type").str("Cache")), "duplicate field `type`"},
      {"TagMissingAmongEntries", plan_of(Mp().map(1).str("Type").str("Cache")), "missing field `type`"},
      {"TagNegative", plan_of(Mp().arr(1).negfix(-1)), "invalid type: integer `-1`, expected variant identifier"},
      {"TagSigned", plan_of(Mp().arr(1).i8(4)), "invalid type: integer `4`, expected variant identifier"},
      {"TagBool", plan_of(Mp().arr(1).boolean(true)), "invalid type: boolean `true`, expected variant identifier"},
      {"TagNil", plan_of(Mp().map(1).str("type").nil()), "invalid type: unit value, expected variant identifier"},
      {"TagMap", plan_of(Mp().arr(1).map(0)), "invalid type: map, expected variant identifier"},
      {"UnknownMapWithEntries", plan_of(Mp().map(2).str("x").arr(1).fix(1).str("type").str("Nope")), "ok"},
      {"UnknownArrayWithElement", plan_of(Mp().arr(2).str("Nope").fix(1)),
       "invalid length 1, expected 0 elements in sequence"},
      {"IndexPastKindsWithElement", plan_of(Mp().arr(2).u16(1000).fix(1)),
       "invalid length 1, expected 0 elements in sequence"},
      {"InvalidAlone", plan_of(Mp().arr(1).str("Invalid")), "ok"},
      {"InvalidWithElement", plan_of(Mp().arr(2).fix(9).nil()), "invalid length 1, expected 0 elements in sequence"},
      {"InvalidMapEntriesDropped", plan_of(Mp().map(2).str("type").str("Invalid").fix(0).byte(0xc0)), "ok"},
      {"BodyHoldsReserved", plan_of(Mp().map(2).str("type").str("Nope").str("x").byte(0xc1)),
       "wrong msgpack marker Reserved"},
  };
}

// In bodies, a field position must be a positive fixint, u8 or u64. u16 and u32 positions fail
// even for a key that would be ignored, and signed, nil, boolean and extension keys fail too. Node
// records, by contrast, accept u16 and u32 positions. A name key that is invalid UTF-8, or that
// differs in case, is just an unknown key, and a bin key can name a field.
std::vector<Case> body_cases() {
  // A field given by name and again by position, or twice by name, is a duplicate. A nil value
  // still marks the field as present, and the error comes at the second key, before its value is
  // read. When required fields are missing, the first in field order is named: Distinct's
  // maintain_order before keep_strategy, Scan's scan_type before all others. Positions past a
  // kind's fields (9 for Join's nine, 3 for Union's three) and unknown names are skipped.
  return {
      {"KeyFixint", body("Cache", 1, Mp().fix(0).str("c")), "ok"},
      {"KeyU8", body("Cache", 1, Mp().u8(0).str("c")), "ok"},
      {"KeyU64", body("Cache", 1, Mp().u64(0).str("c")), "ok"},
      {"KeyU16", body("Cache", 1, Mp().u16(0).str("c")), "invalid type: integer `0`, expected field identifier"},
      {"KeyU32", body("Cache", 1, Mp().u32(0).str("c")), "invalid type: integer `0`, expected field identifier"},
      {"KeyU16EvenWhenIgnored", body("Cache", 2, Mp().str("id").str("c").u16(50).nil()),
       "invalid type: integer `50`, expected field identifier"},
      {"KeySigned", body("Cache", 1, Mp().i8(0).str("c")), "invalid type: integer `0`, expected field identifier"},
      {"KeyNil", body("Cache", 1, Mp().nil().str("c")), "invalid type: unit value, expected field identifier"},
      {"KeyBool", body("Cache", 1, Mp().boolean(false).str("c")),
       "invalid type: boolean `false`, expected field identifier"},
      {"KeyExt", body("Cache", 1, Mp().fixext1(1, 0).str("c")),
       "invalid type: newtype struct, expected field identifier"},
      {"KeyInvalidUtf8Ignored", body("Cache", 2, Mp().str("id\xff").fix(1).str("id").str("c")), "ok"},
      {"KeyOtherCaseIgnored", body("Cache", 1, Mp().str("ID").str("c")), "missing field `id`"},
      {"KeyBinNamesField", body("HStack", 2, Mp().str("exprs").arr(0).bin("should_broadcast").boolean(true)), "ok"},
      {"JoinIgnoredPositionsAndNames",
       body("Join", 10,
            Mp().str("how")
                .str("inner")
                .str("left_on")
                .strs({"a"})
                .str("right_on")
                .strs({"b"})
                .str("nulls_equal")
                .boolean(true)
                .str("coalesce")
                .str("c")
                .str("maintain_order")
                .str("none")
                .str("validation")
                .str("m:m")
                .fix(9)
                .map(1)
                .fix(1)
                .fix(2)
                .u8(200)
                .arr(1)
                .byte(0xc0)
                .str("strategy")
                .f32(1)),
       "ok"},
      {"GroupByNameThenPosition", body("GroupBy", 2, Mp().str("keys").arr(0).fix(0).arr(0)), "duplicate field `keys`"},
      {"GroupByNilSliceCountsAsPresent", body("GroupBy", 2, Mp().str("slice").nil().str("slice").arr(2).fix(0).fix(1)),
       "duplicate field `slice`"},
      {"SortNilLimitThenLimit", body("Sort", 4, sort_rest().str("limit").nil().str("limit").fix(3)),
       "duplicate field `limit`"},
      {"DuplicateBeforeValueRead", body("Cache", 2, Mp().str("id").str("a").str("id").byte(0xc0)),
       "duplicate field `id`"},
      {"DistinctFirstMissingInOrder", body("Distinct", 1, Mp().str("subset").nil()), "missing field `maintain_order`"},
      {"DataFrameScanEmpty", body("DataFrameScan", 0, Mp()), "missing field `n_rows`"},
      {"MergeSortedEmpty", body("MergeSorted", 0, Mp()), "missing field `keys`"},
      {"MergeSortedPositions", body("MergeSorted", 3, Mp().fix(0).arr(0).fix(1).boolean(true).fix(2).str("x")), "ok"},
      {"ScanMissingLastRequired", body("Scan", 2, Mp().str("scan_type").str("csv").str("num_sources").fix(1)),
       "missing field `has_table_statistics`"},
      {"ScanWithoutAnyRequired", body("Scan", 1, Mp().str("hive_columns").nil()), "missing field `scan_type`"},
      {"CrossJoinOnlyMaintainOrder", body("CrossJoin", 1, Mp().str("maintain_order").str("left")), "ok"},
      {"CrossJoinOtherCaseSkipped", body("CrossJoin", 2, Mp().str("maintain_order").str("l").str("Suffix").fix(1)),
       "ok"},
      {"CrossJoinWithoutMaintainOrder", body("CrossJoin", 1, Mp().str("suffix").str("_r")),
       "missing field `maintain_order`"},
      {"UnoptimizedDispatchOpIsNoKey", body("UnoptimizedDispatch", 2, Mp().str("num_inputs").fix(2).str("op").str("x")),
       "missing field `operation`"},
      {"DynamicGroupByWithoutGroupBy",
       body("DynamicGroupBy", 9,
            Mp().str("index_column")
                .str("t")
                .str("aggs")
                .arr(0)
                .str("every")
                .str("1h")
                .str("period")
                .str("1h")
                .str("offset")
                .str("0")
                .str("label")
                .str("left")
                .str("include_boundaries")
                .boolean(false)
                .str("closed_window")
                .str("left")
                .str("start_by")
                .str("w")),
       "missing field `group_by`"},
      {"UnionByPositionsWithIgnoredKeys",
       body("Union", 5, Mp().fix(0).fix(1).fix(1).boolean(true).fix(2).nil().fix(3).str("x").str("limit").fix(1)),
       "ok"},
      {"UnionNameAndPositionZero", body("Union", 3, union_rest().fix(0).fix(1)), "duplicate field `num_inputs`"},
  };
}

// A string field takes str or bin when the bytes are valid UTF-8. A bad str here fails as a
// byte-array value, unlike the UTF-8 error at the top level. Booleans take no integers or text.
// usize and u64 fields take any non-negative integer encoding, signed ones included. An i64 field
// takes values up to 9223372036854775807 even when sent as u64; one more fails. An array body is
// the tag followed by every field in order, e.g. arr(10) for Join's nine fields, where
// maintain_order is a string.
std::vector<Case> value_cases() {
  // A too-short slice pair names "a tuple of size 2", while a too-long one names "2 elements in
  // sequence". The pair's offset may be negative but its length may not. Scan's pre_slice length
  // is a u64. A Sort slice is a triple whose third element is a string or nil. An AsOfJoin
  // tolerance is exactly two strings. The file-skip summary holds a boolean at position 0 and
  // original_len at position 1; an empty map and a one-element array both decode.
  return {
      {"TextFromBin", body("Cache", 1, Mp().str("id").bin("caf\xc3\xa9")), "ok"},
      {"TextBinNotUtf8", body("Cache", 1, Mp().str("id").bin("\xff")), "invalid value: byte array, expected a string"},
      {"TextStrNotUtf8", body("Cache", 1, Mp().str("id").str("\xff")), "invalid value: byte array, expected a string"},
      {"TextNumber", body("Cache", 1, Mp().str("id").fix(1)), "invalid type: integer `1`, expected a string"},
      {"UnionMaintainOrderInteger", body("Union", 2, Mp().str("num_inputs").fix(2).str("maintain_order").fix(1)),
       "invalid type: integer `1`, expected a boolean"},
      {"BoolIntegerOne", body("Gather", 1, Mp().str("null_on_oob").fix(1)),
       "invalid type: integer `1`, expected a boolean"},
      {"BoolText", body("Gather", 1, Mp().str("null_on_oob").str("true")),
       "invalid type: string \"true\", expected a boolean"},
      {"HConcatStrictInteger",
       body("HConcat", 3, Mp().str("num_inputs").fix(1).str("schema_names").arr(0).str("strict").fix(1)),
       "invalid type: integer `1`, expected a boolean"},
      {"JoinMaintainOrderBool",
       plan_of(Mp().arr(10)
                   .str("Join")
                   .str("inner")
                   .arr(0)
                   .arr(0)
                   .boolean(true)
                   .str("c")
                   .boolean(true)
                   .str("v")
                   .nil()
                   .nil()),
       "invalid type: boolean `true`, expected a string"},
      {"DistinctMaintainOrderText", plan_of(Mp().arr(5).str("Distinct").nil().str("yes").str("first").nil()),
       "invalid type: string \"yes\", expected a boolean"},
      {"SizeNegative", body("ExtContext", 2, Mp().str("num_contexts").negfix(-1).str("schema_names").arr(0)),
       "invalid value: integer `-1`, expected usize"},
      {"SizeFromSignedEncoding", body("SinkMultiple", 1, Mp().str("num_inputs").i32(3)), "ok"},
      {"UnsignedNegative", body("Slice", 2, Mp().str("offset").fix(0).str("len").i16(-300)),
       "invalid value: integer `-300`, expected u64"},
      {"SignedNegative", body("Slice", 2, Mp().str("offset").i64(-9000000000).str("len").u64(5)), "ok"},
      {"SignedTooLarge", body("Slice", 2, Mp().str("offset").u64(9223372036854775808ull).str("len").fix(0)),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"SignedLargest", body("Slice", 2, Mp().str("offset").u64(9223372036854775807ull).str("len").fix(0)), "ok"},
      {"ListFromBin", body("Filter", 1, Mp().str("predicate").bin("ab")),
       "invalid type: byte array, expected a sequence"},
      {"ListSingleText", body("Filter", 1, Mp().str("predicate").str("a")),
       "invalid type: string \"a\", expected a sequence"},
      {"ListWithNumber",
       body("IEJoin", 3,
            Mp().str("left_on")
                .arr(0)
                .str("right_on")
                .arr(0)
                .str("inequality_operators")
                .arr(3)
                .str("Lt")
                .str("GtEq")
                .fix(1)),
       "invalid type: integer `1`, expected a string"},
      {"SlicePairShort",
       body("GroupBy", 4,
            Mp().str("keys").arr(0).str("aggs").arr(0).str("maintain_order").boolean(true).str("slice").arr(1).fix(1)),
       "invalid length 1, expected a tuple of size 2"},
      {"SlicePairLong", body("Union", 3, union_rest().str("slice").arr(3).fix(1).fix(2).fix(3)),
       "invalid length 3, expected 2 elements in sequence"},
      {"SlicePairNegativeLen", body("Union", 3, union_rest().str("slice").arr(2).fix(3).negfix(-5)),
       "invalid value: integer `-5`, expected usize"},
      {"SlicePairNegativeOffset", body("Union", 3, union_rest().str("slice").arr(2).negfix(-3).fix(5)), "ok"},
      {"SlicePairText", body("Union", 3, union_rest().str("slice").str("0:5")),
       "invalid type: string \"0:5\", expected a tuple of size 2"},
      {"ScanPreSliceNegativeLen", body("Scan", 4, scan_rest().str("pre_slice").arr(2).fix(3).negfix(-5)),
       "invalid value: integer `-5`, expected u64"},
      {"ScanPreSliceLong", body("Scan", 4, scan_rest().str("pre_slice").arr(3).fix(1).fix(2).fix(3)),
       "invalid length 3, expected 2 elements in sequence"},
      {"SortSliceShort", body("Sort", 3, sort_rest().str("slice").arr(2).fix(0).fix(1)),
       "invalid length 2, expected a tuple of size 3"},
      {"SortSliceLong", body("Sort", 3, sort_rest().str("slice").arr(4).fix(0).fix(1).nil().nil()),
       "invalid length 4, expected 3 elements in sequence"},
      {"SortSliceThirdNumber", body("Sort", 3, sort_rest().str("slice").arr(3).fix(0).fix(1).fix(2)),
       "invalid type: integer `2`, expected a string"},
      {"SortSliceNil", body("Sort", 3, sort_rest().str("slice").nil()), "ok"},
      {"ToleranceShort",
       plan_of(Mp().arr(12)
                   .str("AsOfJoin")
                   .arr(0)
                   .arr(0)
                   .nil()
                   .nil()
                   .str("backward")
                   .strs({"1"})
                   .nil()
                   .nil()
                   .str("c")
                   .boolean(true)
                   .boolean(true)),
       "invalid length 1, expected an array of length 2"},
      {"ToleranceLong",
       plan_of(Mp().arr(12)
                   .str("AsOfJoin")
                   .arr(0)
                   .arr(0)
                   .nil()
                   .nil()
                   .str("backward")
                   .strs({"1", "2", "3"})
                   .nil()
                   .nil()
                   .str("c")
                   .boolean(true)
                   .boolean(true)),
       "invalid length 3, expected 2 elements in sequence"},
      {"ToleranceText",
       plan_of(Mp().arr(12)
                   .str("AsOfJoin")
                   .arr(0)
                   .arr(0)
                   .nil()
                   .nil()
                   .str("backward")
                   .str("1")
                   .nil()
                   .nil()
                   .str("c")
                   .boolean(true)
                   .boolean(true)),
       "invalid type: string \"1\", expected an array of length 2"},
      {"AsOfJoinLeftOnText",
       plan_of(Mp().arr(12)
                   .str("AsOfJoin")
                   .str("a")
                   .arr(0)
                   .nil()
                   .nil()
                   .str("backward")
                   .nil()
                   .nil()
                   .nil()
                   .str("c")
                   .boolean(true)
                   .boolean(true)),
       "invalid type: string \"a\", expected a sequence"},
      {"PythonScanNRowsNegative",
       body("PythonScan", 6, python_scan_rest().str("predicate").str("None").str("n_rows").negfix(-1)),
       "invalid value: integer `-1`, expected usize"},
      {"PythonScanWithoutPredicate", body("PythonScan", 4, python_scan_rest()), "missing field `predicate`"},
      {"FileSkipEmptyMap", with_file_skip(Mp().map(0)), "ok"},
      {"FileSkipShortArray", with_file_skip(Mp().arr(1).boolean(true)), "ok"},
      {"FileSkipLongArray", with_file_skip(Mp().arr(3).boolean(true).fix(5).fix(1)),
       "invalid length 3, expected 2 elements in sequence"},
      {"FileSkipNegativeLen", with_file_skip(Mp().map(1).str("original_len").negfix(-1)),
       "invalid value: integer `-1`, expected usize"},
      {"FileSkipFlagInteger", with_file_skip(Mp().map(1).fix(0).fix(1)),
       "invalid type: integer `1`, expected a boolean"},
      {"FileSkipKeyU16", with_file_skip(Mp().map(1).u16(0).boolean(true)),
       "invalid type: integer `0`, expected field identifier"},
      {"FileSkipDuplicate", with_file_skip(Mp().map(2).str("original_len").fix(1).fix(1).fix(2)),
       "duplicate field `original_len`"},
      {"FileSkipText", with_file_skip(Mp().str("x")),
       "invalid type: string \"x\", expected struct PredicateFileSkipDescription"},
  };
}

// A sort column list holds structs, each a map or an array of up to three values, with expr at
// position 0 and descending at position 1. An empty map or array decodes, and unknown positions or
// names are skipped. A map or bin in place of the list fails.
std::vector<Case> shared_value_cases() {
  // The predicate None is a bare string, or a one-entry map whose value is nil or an empty map.
  // PyArrow and Kavelo need a body given as a map or an array. The variant is chosen by name, bin
  // name, or index 0 to 2 as fixint or u64, but not u16. A map with zero or two entries, a bare
  // bin and nil are rejected. Sink destinations follow the same scheme with four variants: Memory
  // and Callback are bare, while File and Partitioned carry a format and a target.
  return {
      {"SortColumnsEmpty", with_sort_columns(Mp().arr(0)), "ok"},
      {"SortColumnsMap", with_sort_columns(Mp().map(0)), "invalid type: map, expected a sequence"},
      {"SortColumnsBin", with_sort_columns(Mp().bin("")), "invalid type: byte array, expected a sequence"},
      {"SortColumnInteger", with_sort_columns(Mp().arr(1).fix(5)),
       "invalid type: integer `5`, expected struct SortColumnDescription"},
      {"SortColumnDefaults", with_sort_columns(Mp().arr(2).map(0).arr(0)), "ok"},
      {"SortColumnLong", with_sort_columns(Mp().arr(1).arr(4).str("a").boolean(true).boolean(false).fix(1)),
       "invalid length 4, expected 3 elements in sequence"},
      {"SortColumnDuplicate", with_sort_columns(Mp().arr(1).map(2).str("expr").str("a").str("expr").str("b")),
       "duplicate field `expr`"},
      {"SortColumnNameAndPosition",
       with_sort_columns(Mp().arr(1).map(2).str("descending").boolean(true).u64(1).boolean(true)),
       "duplicate field `descending`"},
      {"SortColumnDescendingInteger", with_sort_columns(Mp().arr(1).map(1).str("descending").fix(1)),
       "invalid type: integer `1`, expected a boolean"},
      {"SortColumnIgnoredKeys", with_sort_columns(Mp().arr(1).map(2).fix(3).nil().str("x").nil()), "ok"},
      {"PredicateNoneText", with_predicate(Mp().str("None")), "ok"},
      {"PredicateNoneNil", with_predicate(Mp().map(1).str("None").nil()), "ok"},
      {"PredicateNoneEmptyMap", with_predicate(Mp().map(1).str("None").map(0)), "ok"},
      {"PredicateNoneInteger", with_predicate(Mp().map(1).str("None").fix(1)),
       "invalid type: integer `1`, expected unit"},
      {"PredicateNoneNonEmptyMap", with_predicate(Mp().map(1).str("None").map(1).fix(0).fix(0)),
       "invalid type: map, expected unit"},
      {"PredicatePyArrowBare", with_predicate(Mp().str("PyArrow")),
       "invalid type: unit variant, expected struct variant"},
      {"PredicatePyArrowMap",
       with_predicate(
           Mp().map(1).str("PyArrow").map(2).str("predicate").str("a > 1").str("has_residual").boolean(true)),
       "ok"},
      {"PredicatePyArrowArray", with_predicate(Mp().map(1).str("PyArrow").arr(2).str("a").boolean(true)), "ok"},
      {"PredicateByIndex", with_predicate(Mp().map(1).fix(1).arr(2).str("a").boolean(true)), "ok"},
      {"PredicateByIndexU64", with_predicate(Mp().map(1).u64(2).arr(1).str("a")), "ok"},
      {"PredicateByIndexU16", with_predicate(Mp().map(1).u16(2).arr(1).str("a")),
       "invalid type: integer `2`, expected variant identifier"},
      {"PredicatePyArrowShort", with_predicate(Mp().map(1).str("PyArrow").arr(1).str("a")),
       "invalid length 1, expected struct variant PythonPredicateDescription::PyArrow with 2 elements"},
      {"PredicatePyArrowMissing", with_predicate(Mp().map(1).str("PyArrow").map(1).str("predicate").str("a")),
       "missing field `has_residual`"},
      {"PredicateKavelo", with_predicate(Mp().map(1).bin("Kavelo").map(1).fix(0).str("a")), "ok"},
      {"PredicateKaveloLong", with_predicate(Mp().map(1).str("Kavelo").arr(2).str("a").str("b")),
       "invalid length 2, expected 1 element in sequence"},
      {"PredicateKaveloShort", with_predicate(Mp().map(1).str("Kavelo").arr(0)),
       "invalid length 0, expected struct variant PythonPredicateDescription::Kavelo with 1 element"},
      {"PredicateKaveloInteger", with_predicate(Mp().map(1).str("Kavelo").fix(5)),
       "invalid type: integer `5`, expected struct variant"},
      {"PredicateIndexTooLarge", with_predicate(Mp().map(1).fix(3).nil()),
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"PredicateUnknownName", with_predicate(Mp().str("Nope")),
       "unknown variant `Nope`, expected one of `None`, `PyArrow`, `Kavelo`"},
      {"PredicateUnknownBinName", with_predicate(Mp().map(1).bin("No\xffpe").nil()),
       "unknown variant `No\xEF\xBF\xBDpe`, expected one of `None`, `PyArrow`, `Kavelo`"},
      {"PredicateEmptyMap", with_predicate(Mp().map(0)), "invalid value: map, expected map with a single key"},
      {"PredicateTwoEntries", with_predicate(Mp().map(2).str("None").nil().str("None").nil()),
       "invalid value: map, expected map with a single key"},
      {"PredicateInteger", with_predicate(Mp().fix(0)), "invalid type: integer `0`, expected string or map"},
      {"PredicateNil", with_predicate(Mp().nil()), "invalid type: unit value, expected string or map"},
      {"PredicateBareBin", with_predicate(Mp().bin("None")), "invalid type: byte array, expected string or map"},
      {"PredicateNilKey", with_predicate(Mp().map(1).nil().nil()),
       "invalid type: unit value, expected variant identifier"},
      {"DestMemory", with_dest(Mp().str("Memory")), "ok"},
      {"DestCallback", with_dest(Mp().str("Callback")), "ok"},
      {"DestFile", with_dest(Mp().map(1).str("File").map(2).str("file_format").str("csv").str("target").str("/t")),
       "ok"},
      {"DestFileBinKey", with_dest(Mp().map(1).bin("File").arr(2).str("csv").str("/t")), "ok"},
      {"DestPartitionedArray", with_dest(Mp().map(1).str("Partitioned").arr(2).str("parquet").str("/p")), "ok"},
      {"DestFileMissingTarget", with_dest(Mp().map(1).str("File").map(1).str("file_format").str("csv")),
       "missing field `target`"},
      {"DestIndexTooLarge", with_dest(Mp().map(1).fix(4).nil()),
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"DestBareBin", with_dest(Mp().bin("Memory")), "invalid type: byte array, expected string or map"},
      {"DestUnknown", with_dest(Mp().str("memory")),
       "unknown variant `memory`, expected one of `Memory`, `Callback`, `File`, `Partitioned`"},
  };
}

// Uses each case's own name as the instance name.
std::string case_name(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

// Five suites share the exact-outcome and truncated-prefix tests; a case name only needs to be
// unique within its suite.
INSTANTIATE_TEST_SUITE_P(TopLevelAndNode, Outcome, ::testing::ValuesIn(top_level_and_node_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Tag, Outcome, ::testing::ValuesIn(tag_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Body, Outcome, ::testing::ValuesIn(body_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Value, Outcome, ::testing::ValuesIn(value_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(SharedValue, Outcome, ::testing::ValuesIn(shared_value_cases()), case_name);

// ---------------------------------------------------------------------------------------------------------------
// What the decoded records hold.

std::vector<IrNodeDescription> decoded(const Mp& m) {
  auto r = decode_ir_plan(m.span());
  // A failure is recorded and an empty list is returned, so the caller's size assertion stops the
  // test instead of reading a failed result.
  EXPECT_TRUE(r) << r.error().message();
  return r ? std::move(*r) : std::vector<IrNodeDescription>{};
}

TEST(PlansLogicalDecoded, NodeRecordForms) {
  // Five node forms in one plan. An empty map gives id 0, no inputs and properties Other. An array
  // gives id 5 and input list [1], and a one-byte bin gives id 7. A map uses the u16 position 1
  // for input_ids, sent as bin bytes 1 and 2, plus a 2^40 id. The last map holds only properties
  // of kind Invalid.
  auto nodes = decoded(Mp().arr(5)
                           .map(0)
                           .arr(2)
                           .fix(5)
                           .arr(1)
                           .fix(1)
                           .bin("\x07")
                           .map(2)
                           .u16(1)
                           .bin("\x01\x02")
                           .str("id")
                           .u64(1ull << 40)
                           .map(1)
                           .str("properties")
                           .arr(1)
                           .str("Invalid"));
  ASSERT_EQ(nodes.size(), 5u);
  EXPECT_EQ(nodes[0].id, 0u);
  EXPECT_TRUE(nodes[0].input_ids.empty());
  // Properties that are absent default to Other.
  EXPECT_TRUE(std::holds_alternative<logical::Other>(nodes[0].properties.value));
  EXPECT_EQ(nodes[1].id, 5u);
  EXPECT_EQ(nodes[1].input_ids, std::vector<uint64_t>{1});
  EXPECT_EQ(nodes[2].id, 7u);
  EXPECT_EQ(nodes[3].id, 1ull << 40);
  EXPECT_EQ(nodes[3].input_ids, (std::vector<uint64_t>{1, 2}));
  EXPECT_TRUE(std::holds_alternative<logical::Invalid>(nodes[4].properties.value));
}

TEST(PlansLogicalDecoded, FilterFromFourEquivalentForms) {
  const Mp list = Mp().strs({"col(a) > 1"});
  // The same Filter four ways: a map with the tag first, a map with the tag last, a map tagged by
  // index 4, and an array body. The tag's place in the map makes no difference.
  for (const Mp& props :
       {Mp().map(2).str("type").str("Filter").str("predicate").raw(list),
        Mp().map(2).str("predicate").raw(list).str("type").str("Filter"),
        Mp().map(2).str("type").fix(4).str("predicate").raw(list), Mp().arr(2).str("Filter").raw(list)}) {
    auto nodes = decoded(plan_of(props));
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(std::get<logical::Filter>(nodes[0].properties.value).predicate, std::vector<std::string>{"col(a) > 1"});
  }
}

TEST(PlansLogicalDecoded, UnknownTagsSelectOther) {
  // Names that differ in case, the name Other itself, the empty name, an invalid UTF-8 name, and
  // the indexes 28, 1000 and the largest u64 all end at Other.
  for (const Mp& tag : {Mp().str("Nope"), Mp().str("filter"), Mp().str("Other"), Mp().str(""), Mp().str("Fil\xffter"),
                        Mp().fix(28), Mp().u16(1000), Mp().u64(~0ull)}) {
    auto nodes = decoded(plan_of(Mp().arr(1).raw(tag)));
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].properties.kind_name(), "Other");
  }
}

TEST(PlansLogicalDecoded, FieldValuesAreKeptAsSent) {
  // Four nodes whose fields carry distinct values, so a field read into the wrong slot shows up.
  // The AsOfJoin array lists all eleven fields in order. The Sort map mixes a column given as a
  // one-element array with one given as a map using position 2. The PythonScan array sets n_rows
  // to 9 and a PyArrow predicate by array. The Scan map leaves pre_slice nil and gives an empty
  // file-skip map.
  auto nodes = decoded(Mp().arr(4)
                           .raw(Mp().map(1)
                                    .str("properties")
                                    .raw(Mp().arr(12)
                                             .str("AsOfJoin")
                                             .strs({"t"})
                                             .strs({"t2"})
                                             .nil()
                                             .strs({"g"})
                                             .str("backward")
                                             .strs({"5m", "x"})
                                             .str("_r")
                                             .arr(2)
                                             .negfix(-3)
                                             .fix(5)
                                             .str("coalesce")
                                             .boolean(true)
                                             .boolean(false)))
                           .raw(Mp().map(1)
                                    .str("properties")
                                    .raw(Mp().map(4)
                                             .str("type")
                                             .str("Sort")
                                             .str("sort_columns")
                                             .arr(2)
                                             .arr(1)
                                             .str("a")
                                             .map(2)
                                             .str("expr")
                                             .str("b")
                                             .fix(2)
                                             .boolean(true)
                                             .str("slice")
                                             .arr(3)
                                             .negfix(-1)
                                             .fix(10)
                                             .str("k")
                                             .str("maintain_order")
                                             .boolean(true)))
                           .raw(Mp().map(1)
                                    .str("properties")
                                    .raw(Mp().arr(8)
                                             .str("PythonScan")
                                             .str("io")
                                             .fix(9)
                                             .nil()
                                             .map(1)
                                             .str("PyArrow")
                                             .arr(2)
                                             .str("a > 1")
                                             .boolean(true)
                                             .arr(0)
                                             .boolean(false)
                                             .boolean(true)))
                           .raw(Mp().map(1)
                                    .str("properties")
                                    .raw(Mp().map(6)
                                             .str("type")
                                             .str("Scan")
                                             .raw(scan_rest().str("pre_slice").nil())
                                             .str("predicate_file_skip_applied")
                                             .map(0))));
  ASSERT_EQ(nodes.size(), 4u);
  const auto& asof = std::get<logical::AsOfJoin>(nodes[0].properties.value);
  EXPECT_EQ(asof.left_on, std::vector<std::string>{"t"});
  // left_by was sent as nil, so it is absent, while right_by holds its list.
  EXPECT_FALSE(asof.left_by);
  EXPECT_EQ(asof.right_by, std::vector<std::string>{"g"});
  EXPECT_EQ(asof.tolerance, (std::array<std::string, 2>{"5m", "x"}));
  EXPECT_EQ(asof.suffix, "_r");
  EXPECT_EQ(asof.slice, (SlicePair{-3, 5}));
  EXPECT_TRUE(asof.allow_eq);
  EXPECT_FALSE(asof.check_sortedness);
  const auto& sort = std::get<logical::Sort>(nodes[1].properties.value);
  // A one-element array sets only expr. In the map, key 2 is the third field, so the "b" column
  // gets false for the second field and true for the third.
  EXPECT_EQ(sort.sort_columns, (std::vector<SortColumnDescription>{{"a", false, false}, {"b", false, true}}));
  EXPECT_EQ(sort.slice, (SortSliceTriple{-1, 10, "k"}));
  EXPECT_TRUE(sort.maintain_order);
  EXPECT_FALSE(sort.limit);
  const auto& py = std::get<logical::PythonScan>(nodes[2].properties.value);
  EXPECT_EQ(py.n_rows, 9u);
  EXPECT_EQ(py.predicate.value, (decltype(py.predicate.value){PythonPredicateDescription::PyArrow{"a > 1", true}}));
  EXPECT_TRUE(py.schema_names.empty());
  const auto& scan = std::get<logical::Scan>(nodes[3].properties.value);
  EXPECT_EQ(scan.scan_type, "csv");
  EXPECT_FALSE(scan.pre_slice);
  // An empty file-skip map equals the default summary.
  EXPECT_EQ(scan.predicate_file_skip_applied, PredicateFileSkipDescription{});
  EXPECT_TRUE(scan.has_table_statistics);
}

TEST(PlansLogicalDecoded, SinkDestinations) {
  // On a decode failure this returns a default destination, so the comparisons below fail rather
  // than read a missing node.
  auto dest_of = [](const Mp& dest) {
    auto nodes = decoded(with_dest(dest));
    return nodes.empty() ? SinkDestDescription{} : std::get<logical::Sink>(nodes[0].properties.value).dest;
  };
  EXPECT_EQ(dest_of(Mp().str("Callback")).value.index(), 1u);
  EXPECT_EQ(dest_of(Mp().map(1).str("Partitioned").arr(2).str("parquet").str("/p")).value,
            (decltype(SinkDestDescription::value){SinkDestDescription::Partitioned{"parquet", "/p"}}));
  // Index 2 selects File. The map sets target by name, skips the unknown "extra" entry, and sets
  // file_format through position 0.
  EXPECT_EQ(dest_of(Mp().map(1).fix(2).map(3).str("target").str("/t").str("extra").nil().fix(0).str("csv")).value,
            (decltype(SinkDestDescription::value){SinkDestDescription::File{"csv", "/t"}}));
}

// ---------------------------------------------------------------------------------------------------------------
// Depth budget: at most 1023 containers open at once, buffered bodies included.

Mp nested_arrays(int n) {
  // Makes n levels: n - 1 one-element arrays around an empty array, so n = 3 gives [[[]]]. n = 0
  // still yields one level.
  Mp m;
  for (int i = 0; i < n - 1; ++i) m.arr(1);
  return m.arr(0);
}

// The limit counts every open container. The plan and node are 2 levels, so 1021 nested arrays
// make 1023 and decode, while 1022 make 1024 and fail.
TEST(PlansLogicalDepth, ThousandTwentyThreeLevelsDecodeOneMoreFails) {
  // Top-level array and node map are two levels; the rest sits in an ignored node entry.
  EXPECT_EQ(outcome(plan_of_node(Mp().map(1).str("x").raw(nested_arrays(1021)))), "ok");
  // The nesting sits in an unknown node entry, so a skipped value still counts toward the depth.
  EXPECT_EQ(outcome(plan_of_node(Mp().map(1).str("x").raw(nested_arrays(1022)))), "depth limit exceeded");
  // Inside a buffered body: list, node, properties map, then the nesting.
  EXPECT_EQ(outcome(plan_of(Mp().map(2).str("type").str("Other").str("x").raw(nested_arrays(1020)))), "ok");
  // The list, node and properties map are 3 levels, so 1021 arrays in the buffered body make 1024.
  EXPECT_EQ(outcome(plan_of(Mp().map(2).str("type").str("Other").str("x").raw(nested_arrays(1021)))),
            "depth limit exceeded");
  // Maps and extension values count as well.
  Mp maps;
  for (int i = 0; i < 1022; ++i) maps.map(1).fix(0);
  // 1022 single-entry maps plus the plan and node make 1024 levels; the trailing nil is the
  // innermost map's value.
  EXPECT_EQ(outcome(plan_of_node(Mp().map(1).str("x").raw(maps).nil())), "depth limit exceeded");
  Mp arrays;
  for (int i = 0; i < 1020; ++i) arrays.arr(1);
  // 1020 arrays plus the plan and node make 1022. The extension value opens a 1023rd level and
  // decodes, while one more array pushes it to 1024.
  EXPECT_EQ(outcome(plan_of_node(Mp().map(1).str("x").raw(arrays).fixext1(1, 0))), "ok");
  EXPECT_EQ(outcome(plan_of_node(Mp().map(1).str("x").raw(arrays).arr(1).fixext1(1, 0))), "depth limit exceeded");
}

}  // namespace
}  // namespace kavelo::plans
