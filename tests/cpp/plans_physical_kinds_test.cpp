// Kind-table conformance: every physical kind of the hand-written table is driven through the decoder in map
// and array form, with every field present, missing, doubled and mistyped, and the decoded fields are read
// back by name through the JSON rendering, so a slip in a name, a position, a type or an optional flag shows.
#include <gtest/gtest.h>

#include <string>

#include "kavelo/plans/physical_plan.h"
#include "plans_physical_fixtures.h"
#include "plans_prefix_check.h"

namespace kavelo::plans {
namespace {

using namespace testing;  // NOLINT: the builder's short names keep the tables readable

void expect_fields(const KindRow& row, const Decoded& d) {
  ASSERT_EQ(d.error, "");
  EXPECT_EQ(d.name, row.name);
  ASSERT_EQ(d.kind.size(), row.fields.size()) << d.kind.dump();
  for (size_t i = 0; i < row.fields.size(); ++i) {
    EXPECT_EQ(d.kind[std::string(row.fields[i].name)], valid(row.fields[i].type, i).second)
        << "field " << row.fields[i].name << " in " << d.kind.dump();
  }
}

TEST(PhysicalKindTable, CountsMatch) {
  const auto& rows = physical_kind_rows();
  ASSERT_EQ(rows.size(), kPhysicalKindCount);
  size_t units = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].index, static_cast<int>(i));
    EXPECT_EQ(physical_kind_name(i), rows[i].name);
    units += rows[i].unit;
  }
  EXPECT_EQ(units, 11u);
}

TEST(PhysicalKindTable, UnitKinds) {
  for (const KindRow& row : physical_kind_rows()) {
    if (!row.unit) continue;
    SCOPED_TRACE(std::string(row.name));
    for (const Val& tag : {str(row.name), uint(static_cast<uint64_t>(row.index))}) {
      Decoded as_map = decode_props(map({{"type", tag}, {"extra", arr({uint(1)})}}));
      ASSERT_EQ(as_map.error, "");
      EXPECT_EQ(as_map.name, row.name);
      EXPECT_EQ(as_map.kind, json::object());
      Decoded as_array = decode_props(arr({tag}));
      ASSERT_EQ(as_array.error, "");
      EXPECT_EQ(as_array.name, row.name);
      EXPECT_EQ(as_array.kind, json::object());
      EXPECT_EQ(decode_props(arr({tag, nil()})).error, "invalid length 1, expected 0 elements in sequence");
    }
  }
}

TEST(PhysicalKindTable, RecordKindsInMapAndArrayForm) {
  for (const KindRow& row : physical_kind_rows()) {
    if (row.unit) continue;
    SCOPED_TRACE(std::string(row.name));
    const size_t k = row.fields.size();
    expect_fields(row, decode_props(body_map(row, str(row.name))));
    expect_fields(row, decode_props(body_map(row, uint(static_cast<uint64_t>(row.index)))));
    expect_fields(row, decode_props(body_map(row, bin(row.name), {}, /*by_index=*/true)));
    expect_fields(row, decode_props(body_array(row, k)));
    expect_fields(row, decode_props(body_map(row, str(row.name), {}, false, {}, {}, 0, /*reversed=*/true)));

    const std::string variant = "struct variant PhysicalPropsDescription::" + std::string(row.name);
    EXPECT_EQ(decode_props(body_array(row, k - 1)).error,
              "invalid length " + std::to_string(k - 1) + ", expected " + variant + " with " + elements(k));
    EXPECT_EQ(decode_props(body_array(row, k + 1)).error,
              "invalid length " + std::to_string(k + 1) + ", expected " + elements(k) + " in sequence");
    // An index of K names no field and is skipped with whatever value it has; so is an unknown name.
    const Val unknown = uint(k) + map({{"x", arr({})}}) + "TYPE" + boolean(true);
    expect_fields(row, decode_props(body_map(row, str(row.name), {}, false, {}, unknown, 2)));
  }
}

TEST(PhysicalKindTable, MissingDuplicateAndMistypedFields) {
  for (const KindRow& row : physical_kind_rows()) {
    if (row.unit) continue;
    SCOPED_TRACE(std::string(row.name));
    std::string first_required;
    for (const FieldRow& f : row.fields) {
      if (!f.optional) {
        first_required = std::string(f.name);
        break;
      }
    }
    Decoded empty = decode_props(map({{"type", str(row.name)}}));
    EXPECT_EQ(empty.error, first_required.empty() ? "" : "missing field `" + first_required + "`");

    for (size_t i = 0; i < row.fields.size(); ++i) {
      const FieldRow& f = row.fields[i];
      SCOPED_TRACE(std::string(f.name));
      Decoded without = decode_props(body_map(row, str(row.name), i));
      if (f.optional) {
        ASSERT_EQ(without.error, "");
        EXPECT_TRUE(without.kind[std::string(f.name)].is_null());
      } else {
        EXPECT_EQ(without.error, "missing field `" + std::string(f.name) + "`");
      }
      // Doubled by name then by index; for an optional field the first value may be nil.
      const Val first = f.optional ? nil() : valid(f.type, i).first;
      Decoded twice = decode_props(map({{"type", str(row.name)}, {str(f.name), first}, {uint(i), map({{"x", "y"}})}}));
      EXPECT_EQ(twice.error, "duplicate field `" + std::string(f.name) + "`");

      auto [bad, error] = mistyped(f.type);
      EXPECT_EQ(decode_props(body_map(row, str(row.name), {}, false, std::pair{i, bad})).error, error);
      EXPECT_EQ(decode_props(body_array(row, row.fields.size(), std::pair{i, bad})).error, error);

      if (f.optional) {  // nil stands for none in both forms
        Decoded as_map = decode_props(body_map(row, str(row.name), {}, false, std::pair{i, nil()}));
        ASSERT_EQ(as_map.error, "");
        EXPECT_TRUE(as_map.kind[std::string(f.name)].is_null());
        Decoded as_array = decode_props(body_array(row, row.fields.size(), std::pair{i, nil()}));
        ASSERT_EQ(as_array.error, "");
        EXPECT_TRUE(as_array.kind[std::string(f.name)].is_null());
      } else {
        EXPECT_NE(decode_props(body_array(row, row.fields.size(), std::pair{i, nil()})).error, "");
      }
    }
  }
}

}  // namespace
}  // namespace kavelo::plans

namespace kavelo::plans {
namespace {

using namespace testing;  // NOLINT

// A whole plan of every kind, cut anywhere, fails with an end-of-input error and nothing else.
TEST(PhysicalKindTable, EveryStrictPrefixEndsInAnEndOfInputError) {
  Val nodes = array_header(static_cast<uint32_t>(2 * physical_kind_rows().size()));
  for (const KindRow& row : physical_kind_rows()) {
    nodes = nodes + arr({uint(static_cast<uint64_t>(row.index)), arr({uint(1)}), body_map(row, str(row.name))});
    nodes = nodes + map({{"properties", body_array(row, row.fields.size())}, {"id", u64(1)}});
  }
  expect_strict_prefixes_end_early(nodes, decode_physical_plan);
}

}  // namespace
}  // namespace kavelo::plans
