// The kind table, transcribed field by field, checked against the decoder: names, tag indexes, field
// positions, field types (by the word of their type error), required versus optional.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "kavelo/plans/logical.h"
#include "plans_msgpack_builder.h"

namespace kavelo::plans {
namespace {

using testing::Mp;

// Field types: S string, L list of strings, B bool, Z size, U unsigned, I signed, P slice pair,
// Q scan slice pair, T sort slice triple, W pair of strings, C sort columns, D sink destination,
// R Python predicate, F file-skip summary; a trailing '?' marks an optional field.
struct KindRow {
  // The kind name that the decoder reports and accepts as a text tag.
  std::string_view kind;
  // Variant index; it must equal the row's position in the decoder's name list.
  size_t tag;
  // Order gives each field's position in an array body.
  std::vector<std::string_view> fields;  // "name:TYPE"
};

// Built once on first call and kept, since the parametrized suite and the name test both read it.
// It holds 29 rows, with tags 0 to 28 in order.
const std::vector<KindRow>& kind_table() {
  static const std::vector<KindRow> rows = {
      {"Cache", 0, {"id:S"}},
      {"DataFrameScan", 1, {"n_rows:Z", "schema_names:L"}},
      {"Distinct", 2, {"subset:L?", "maintain_order:B", "keep_strategy:S", "slice:P?"}},
      {"ExtContext", 3, {"num_contexts:Z", "schema_names:L"}},
      {"Filter", 4, {"predicate:L"}},
      {"Gather", 5, {"null_on_oob:B"}},
      {"GroupBy", 6, {"keys:L", "aggs:L", "maintain_order:B", "slice:P?"}},
      {"HConcat", 7, {"num_inputs:Z", "schema_names:L", "strict:B"}},
      {"HStack", 8, {"exprs:L", "should_broadcast:B"}},
      {"Invalid", 9, {}},
      {"Join",
       10,
       {"how:S", "left_on:L", "right_on:L", "nulls_equal:B", "coalesce:S", "maintain_order:S", "validation:S",
        "suffix:S?", "slice:P?"}},
      {"CrossJoin", 11, {"maintain_order:S", "slice:P?", "predicate:L?", "suffix:S?"}},
      {"MapFunction", 12, {"function:S"}},
      {"Scan",
       13,
       {"scan_type:S", "num_sources:Z", "first_source:S?", "file_columns:L?", "projection:L?", "row_index_name:S?",
        "row_index_offset:U?", "pre_slice:Q?", "predicate:L?", "predicate_file_skip_applied:F?",
        "has_table_statistics:B", "include_file_paths:S?", "column_mapping_type:S?", "hive_columns:L?"}},
      {"Select", 14, {"exprs:L"}},
      {"SimpleProjection", 15, {"columns:L"}},
      {"Sink", 16, {"dest:D"}},
      {"SinkMultiple", 17, {"num_inputs:Z"}},
      {"Slice", 18, {"offset:I", "len:U"}},
      {"Sort", 19, {"sort_columns:C", "slice:T?", "maintain_order:B", "limit:U?"}},
      {"Union", 20, {"num_inputs:Z", "maintain_order:B", "slice:P?"}},
      {"AsOfJoin",
       21,
       {"left_on:L", "right_on:L", "left_by:L?", "right_by:L?", "strategy:S", "tolerance:W?", "suffix:S?", "slice:P?",
        "coalesce:S", "allow_eq:B", "check_sortedness:B"}},
      {"IEJoin", 22, {"left_on:L", "right_on:L", "inequality_operators:L", "suffix:S?", "slice:P?"}},
      {"DynamicGroupBy",
       23,
       {"index_column:S", "aggs:L", "every:S", "period:S", "offset:S", "label:S", "include_boundaries:B",
        "closed_window:S", "group_by:L", "start_by:S"}},
      {"RollingGroupBy",
       24,
       {"keys:L", "aggs:L", "index_column:S", "period:S", "offset:S", "closed_window:S", "slice:P?"}},
      {"MergeSorted", 25, {"keys:L", "maintain_order:B"}},
      {"PythonScan",
       26,
       {"scan_source_type:S", "n_rows:Z?", "projection:L?", "predicate:R", "schema_names:L", "is_pure:B",
        "validate_schema:B"}},
      {"UnoptimizedDispatch", 27, {"num_inputs:Z", "operation:S"}},
      {"Other", 28, {}},
  };
  return rows;
}

struct FieldSpec {
  std::string_view name;
  char type;
  bool optional;
};

// Splits "name:TYPE" at the first colon. The type is the single letter after it, and the field is
// optional when the entry ends in '?'. For example, "slice:P?" gives name slice, type P, optional.
// Every table entry has a colon.
FieldSpec parse(std::string_view f) {
  auto colon = f.find(':');
  return {f.substr(0, colon), f[colon + 1], f.back() == '?'};
}

// A valid value of each type.
void valid(Mp& m, char type) {
  // Each value is one the decoder accepts for that type. A pair is (-1, 2), with a negative
  // offset, and a sort slice is (0, 1, nil). A sort column list holds one map naming only its
  // expression. Destination and predicate use the bare variants "Memory" and "None".
  switch (type) {
    case 'S':
      m.str("s");
      break;
    case 'L':
      m.strs({"x"});
      break;
    case 'B':
      m.boolean(true);
      break;
    case 'Z':
      m.fix(3);
      break;
    case 'U':
      m.fix(4);
      break;
    case 'I':
      m.negfix(-5);
      break;
    case 'P':
    case 'Q':
      m.arr(2).negfix(-1).fix(2);
      break;
    case 'T':
      m.arr(3).fix(0).fix(1).nil();
      break;
    case 'W':
      m.strs({"a", "b"});
      break;
    case 'C':
      m.arr(1).map(1).str("expr").str("a");
      break;
    case 'D':
      m.str("Memory");
      break;
    case 'R':
      m.str("None");
      break;
    case 'F':
      m.map(0);
      break;
    // An unknown letter is a mistake in the table and is reported as a test failure.
    default:
      ADD_FAILURE() << "type " << type;
  }
}

// What a type error names as expected for each type.
std::string_view word(char type) {
  // Several letters share one word, so a type error alone cannot tell them apart; the rows still
  // differ in the values that valid() writes.
  switch (type) {
    case 'S':
      return "a string";
    case 'L':
    case 'C':
      return "a sequence";
    case 'B':
      return "a boolean";
    case 'Z':
      return "usize";
    case 'U':
      return "u64";
    case 'I':
      return "i64";
    case 'P':
    case 'Q':
      return "a tuple of size 2";
    case 'T':
      return "a tuple of size 3";
    case 'W':
      return "an array of length 2";
    case 'D':
    case 'R':
      return "string or map";
    case 'F':
      return "struct PredicateFileSkipDescription";
  }
  // Reached only for an unknown letter; no decoder error carries this text.
  return "?";
}

// Wraps a properties value in a one-node plan: a top-level array holding one node map whose only
// entry is "properties".
Mp plan_of(const Mp& props) { return Mp().arr(1).map(1).str("properties").raw(props); }

DecodeResult<std::vector<IrNodeDescription>> decode(const Mp& props) { return decode_ir_plan(plan_of(props).span()); }

std::string error_of(const Mp& props) {
  auto r = decode(props);
  // Success becomes "ok", so outcomes compare as plain strings.
  return r ? std::string("ok") : r.error().message();
}

// Builds the text reported for a too-short array body. Join has nine fields and gives "struct
// variant IrPropsDescription::Join with 9 elements"; Cache gives "... with 1 element".
std::string expectation(const KindRow& row) {
  const size_t k = row.fields.size();
  return "struct variant IrPropsDescription::" + std::string(row.kind) + " with " + std::to_string(k) +
         (k == 1 ? " element" : " elements");
}

// Array body: the tag then `count` values, valid ones for the fields and nil past them; field `at`
// (if any) is given `replacement` instead.
Mp array_body(const KindRow& row, Mp tag, size_t count, size_t at = SIZE_MAX, Mp replacement = Mp().f64(1.5)) {
  Mp m;
  // The array is one longer than count because the tag sits at element 0. Slice with count 3 gives
  // a 4-element array whose last element is nil.
  m.arr(static_cast<uint32_t>(count + 1)).raw(tag);
  // When at is left at SIZE_MAX, no position matches and every field gets its valid value. The
  // default replacement, the float 1.5, is expected to be rejected by every field type in the
  // table.
  for (size_t i = 0; i < count; ++i) {
    // Positions past the table's fields get nil, so a count above the field count makes an
    // over-long array.
    if (i >= row.fields.size()) {
      m.nil();
    } else if (i == at) {
      m.raw(replacement);
    } else {
      valid(m, parse(row.fields[i]).type);
    }
  }
  return m;
}

// Parametrized over the table rows; instantiated at the end with each kind's name as the test
// name.
class KindTable : public ::testing::TestWithParam<KindRow> {};

TEST(KindTableNames, TwentyNineKindsInTagOrder) {
  // The decoder's name list must have one entry per row, in tag order, so adding a kind on only
  // one side breaks this count.
  const auto& names = kKindNames<IrPropsDescription::Kinds>;
  ASSERT_EQ(names.size(), kind_table().size());
  for (const auto& row : kind_table()) EXPECT_EQ(names[row.tag], row.kind);
}

TEST_P(KindTable, SelectedByNameStrNameBinAndIndexInEveryWidth) {
  const KindRow& row = GetParam();
  const size_t k = row.fields.size();
  // Seven tag encodings: the name as string and as binary, then the index as positive fixint, u8,
  // u16, u32 and u64. All of them must pick the same kind. Every tag up to 28 fits a positive
  // fixint.
  for (Mp tag : {Mp().str(row.kind), Mp().bin(row.kind), Mp().fix(static_cast<uint8_t>(row.tag)),
                 Mp().u8(static_cast<uint8_t>(row.tag)), Mp().u16(static_cast<uint16_t>(row.tag)),
                 Mp().u32(static_cast<uint32_t>(row.tag)), Mp().u64(row.tag)}) {
    auto r = decode(array_body(row, tag, k));
    ASSERT_TRUE(r) << row.kind << ": " << r.error().message();
    // The chosen alternative's index must equal the tag.
    EXPECT_EQ((*r)[0].properties.value.index(), row.tag);
    EXPECT_EQ((*r)[0].properties.kind_name(), row.kind);
  }
}

TEST_P(KindTable, MapBodyByNamesAndByPositionsDecodes) {
  const KindRow& row = GetParam();
  for (bool by_position : {false, true}) {
    Mp m;
    // The map holds the "type" entry plus one entry per field. Fields are keyed by name in the
    // first pass and by their position as a fixint in the second.
    m.map(static_cast<uint32_t>(row.fields.size() + 1)).str("type").str(row.kind);
    for (size_t i = 0; i < row.fields.size(); ++i) {
      auto f = parse(row.fields[i]);
      by_position ? m.fix(static_cast<uint8_t>(i)) : m.str(f.name);
      valid(m, f.type);
    }
    auto r = decode(m);
    ASSERT_TRUE(r) << row.kind << ": " << r.error().message();
    EXPECT_EQ((*r)[0].properties.value.index(), row.tag);
  }
}

TEST_P(KindTable, ArrayBodyLengthErrors) {
  const KindRow& row = GetParam();
  const size_t k = row.fields.size();
  // A kind with no fields accepts only an empty body. One extra element gives the generic
  // sequence-length text with 0 elements.
  if (k == 0) {
    EXPECT_EQ(error_of(array_body(row, Mp().str(row.kind), 0)), "ok");
    EXPECT_EQ(error_of(array_body(row, Mp().str(row.kind), 1)), "invalid length 1, expected 0 elements in sequence");
    return;
  }
  // A too-short body names the struct variant, while a too-long body names only the count. For
  // Slice, 1 element gives "... expected struct variant IrPropsDescription::Slice with 2 elements"
  // and 3 give "... expected 2 elements in sequence".
  EXPECT_EQ(error_of(array_body(row, Mp().str(row.kind), k - 1)),
            "invalid length " + std::to_string(k - 1) + ", expected " + expectation(row));
  EXPECT_EQ(error_of(array_body(row, Mp().str(row.kind), k + 1)),
            "invalid length " + std::to_string(k + 1) + ", expected " + std::to_string(k) +
                (k == 1 ? " element in sequence" : " elements in sequence"));
}

TEST_P(KindTable, EachFieldNameSharesItsPosition) {
  const KindRow& row = GetParam();
  for (size_t i = 0; i < row.fields.size(); ++i) {
    auto f = parse(row.fields[i]);
    Mp m;
    // Three entries: the tag, the field by name, then the same field by its position as u64. The
    // position must count as the same field.
    m.map(3).str("type").str(row.kind).str(f.name);
    valid(m, f.type);
    m.u64(i);
    valid(m, f.type);
    EXPECT_EQ(error_of(m), "duplicate field `" + std::string(f.name) + "`") << row.kind;
  }
}

TEST_P(KindTable, EachRequiredFieldIsMissedAndEachOptionalOneIsNot) {
  const KindRow& row = GetParam();
  for (size_t skip = 0; skip < row.fields.size(); ++skip) {
    Mp m;
    // The map count is the fields minus the skipped one plus the "type" entry, which equals the
    // field count.
    m.map(static_cast<uint32_t>(row.fields.size())).str("type").str(row.kind);
    for (size_t i = 0; i < row.fields.size(); ++i) {
      if (i == skip) continue;
      auto f = parse(row.fields[i]);
      m.str(f.name);
      valid(m, f.type);
    }
    auto f = parse(row.fields[skip]);
    // A missing required field is named in the error; dropping an optional one still decodes.
    EXPECT_EQ(error_of(m), f.optional ? std::string("ok") : "missing field `" + std::string(f.name) + "`")
        << row.kind << "." << f.name;
  }
}

TEST_P(KindTable, EachFieldNamesItsTypeInItsTypeErrorAndOnlyOptionalOnesTakeNil) {
  const KindRow& row = GetParam();
  for (size_t i = 0; i < row.fields.size(); ++i) {
    auto f = parse(row.fields[i]);
    // The float 1.5 at position i must give a type error naming that field's expected word. This
    // checks field order and field type together.
    EXPECT_EQ(error_of(array_body(row, Mp().str(row.kind), row.fields.size(), i)),
              "invalid type: floating point `1.5`, expected " + std::string(word(f.type)))
        << row.kind << "." << f.name;
    // nil is accepted only where the table marks the field optional; anywhere else it is a
    // unit-value type error.
    const std::string nil_result = error_of(array_body(row, Mp().str(row.kind), row.fields.size(), i, Mp().nil()));
    if (f.optional) {
      EXPECT_EQ(nil_result, "ok") << row.kind << "." << f.name;
    } else {
      EXPECT_EQ(nil_result, "invalid type: unit value, expected " + std::string(word(f.type)))
          << row.kind << "." << f.name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Logical, KindTable, ::testing::ValuesIn(kind_table()),
                         [](const auto& info) { return std::string(info.param.kind); });

}  // namespace
}  // namespace kavelo::plans
