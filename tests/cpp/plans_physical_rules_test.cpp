// The node list, node record and node-kind rules of the physical plan decoder: stream positions (list, record,
// id, input ids, tag) against buffered positions (kind bodies), with the exact error texts.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kavelo/plans/physical_plan.h"
#include "plans_mp_values.h"

namespace kavelo::plans {
namespace {

using namespace std::literals;
using namespace testing;  // NOLINT: the builder's short names keep the tables readable
using Nodes = std::vector<PhysicalNodeDescription>;

// One table row for run_cases: a named msgpack input with either the exact error text the decode
// must fail with or, when error is empty, an optional check run on the decoded node list.
struct Case {
  // Passed to SCOPED_TRACE, so it is what identifies a failing row in the test output.
  const char* name;
  Val input;
  std::string error;                          // empty: the decode succeeds
  std::function<void(const Nodes&)> check{};  // for successes; may be empty
};

// Copies the kind name into a std::string so that EXPECT_EQ against a string literal compares
// text, whatever type kind_name() returns.
std::string kind_name(const PhysicalNodeDescription& n) { return std::string(n.properties.kind_name()); }

// One node whose properties are the given value.
Val node_with(const Val& props) { return arr({map({{"properties", props}})}); }

// Demands exactly one decoded node before reading its kind; a size mismatch returns from this
// helper at once, so nodes[0] is only read when it exists.
void expect_kind(const Nodes& nodes, const char* name) {
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(kind_name(nodes[0]), name);
}

// Decodes every case in turn. A case with an error text must fail with exactly that message; a
// case without one must succeed, and its check, if any, runs only once the decode is known to have
// produced a list and not none. A row with an empty error and no check therefore passes on any
// successful decode, including one that yields none. Because ASSERT_* returns from the enclosing
// function, the first failed assertion here ends the whole table, not just the current row.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The result is an error-or-value whose value is itself optional: none stands for a nil plan,
    // a present value for the node list.
    auto r = decode_physical_plan(c.input.span());
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value()) << "decoded although " << c.error << " was expected";
      // Compared as the full message text, so any change in the wording of a decoder error fails
      // the matching rows.
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    if (c.check) {
      // Checks index into the node list, so a none result is reported here instead of being
      // dereferenced.
      ASSERT_TRUE(r->has_value()) << "decoded to none";
      c.check(**r);
    }
  }
}

// Top-level value rules: only a sequence, a bin or nil is accepted. A bin's bytes are taken as the
// list elements, as the one-byte case shows with integer 5 reaching the node decoder. Decoding
// stops after the first value, so trailing bytes are ignored, and an array header announcing more
// elements than the input holds fails on end of input when the missing element is read.
TEST(PhysicalPlanList, TopLevelForms) {
  run_cases({
      {"empty input", raw(""), "IO error while reading marker: failed to fill whole buffer"},
      {"empty array", arr({}), "", [](const Nodes& n) { EXPECT_TRUE(n.empty()); }},
      {"empty array16", arr16({}), "", [](const Nodes& n) { EXPECT_TRUE(n.empty()); }},
      {"empty bin", bin(""), "", [](const Nodes& n) { EXPECT_TRUE(n.empty()); }},
      {"bin of one byte", bin("\x05"), "invalid type: integer `5`, expected struct PhysicalNodeDescription"},
      {"map", map({}), "invalid type: map, expected a sequence"},
      {"text", "abc", "invalid type: string \"abc\", expected a sequence"},
      {"integer", uint(5), "invalid type: integer `5`, expected a sequence"},
      {"negative integer", sint(-3), "invalid type: integer `-3`, expected a sequence"},
      {"boolean", boolean(true), "invalid type: boolean `true`, expected a sequence"},
      {"extension", fixext1(1, 'x'), "invalid type: newtype struct, expected a sequence"},
      {"invalid utf-8 text", str("\xff"),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"incomplete utf-8 text", str("ab\xe2\x82"),
       "string found to be invalid utf8: incomplete utf-8 byte sequence from index 2"},
      {"reserved marker", raw("\xc1"), "wrong msgpack marker Reserved"},
      {"garbage after the list", arr({map({})}) + raw("\xc1\xff"), "", [](const Nodes& n) { expect_kind(n, "Other"); }},
      {"array announcing more than follows", array_header(2) + map({}),
       "IO error while reading marker: failed to fill whole buffer"},
      {"array32 announcing 2^32-1 elements", array32_header(0xffffffff),
       "IO error while reading marker: failed to fill whole buffer"},
      {"array16 length cut short", raw("\xdc\x00"sv), "IO error while reading data: failed to fill whole buffer"},
      {"text shorter than announced",
       raw("\xd9\x05"
           "ab"),
       "IO error while reading data: unexpected end of file"},
  });
  // A top-level nil decodes successfully to none, which differs from an empty list and is why this
  // case is checked outside the table.
  auto none = decode_physical_plan(nil().span());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

// Node records come as a map or as an array of up to three elements in the order id, input ids,
// properties; absent parts default to id 0, no inputs and the kind Other, and a fourth element is
// rejected. A bin record is read as an array of its bytes: a single byte 7 becomes the id, while a
// second byte lands in the input-ids position as integer 1 and is refused as not a sequence.
TEST(PhysicalPlanNodeRecord, FormsAndDefaults) {
  run_cases({
      {"empty map", arr({map({})}), "",
       [](const Nodes& n) {
         // Guards the n[0] reads that follow.
         ASSERT_EQ(n.size(), 1u);
         EXPECT_EQ(n[0].id, 0u);
         EXPECT_TRUE(n[0].input_ids.empty());
         EXPECT_EQ(kind_name(n[0]), "Other");
       }},
      {"array of the id", arr({arr({uint(7)})}), "",
       [](const Nodes& n) {
         // A one-element record array sets only the id; the input ids and properties take their
         // defaults.
         EXPECT_EQ(n[0].id, 7u);
         EXPECT_EQ(kind_name(n[0]), "Other");
       }},
      {"array of three", arr({arr({uint(1), arr({uint(2), uint(3)}), arr({"Rle"})})}), "",
       [](const Nodes& n) {
         // Example of the full array form: 1 is the id, [2, 3] the input ids, and ["Rle"] the
         // properties in array form holding only the tag.
         EXPECT_EQ(n[0].id, 1u);
         EXPECT_EQ(n[0].input_ids, (std::vector<uint64_t>{2, 3}));
         EXPECT_EQ(kind_name(n[0]), "Rle");
       }},
      {"array of four", arr({arr({uint(1), arr({}), map({{"type", "Rle"}}), uint(0)})}),
       "array had incorrect length, expected 3"},
      {"bin of one byte", arr({bin("\x07")}), "", [](const Nodes& n) { EXPECT_EQ(n[0].id, 7u); }},
      {"empty bin", arr({bin("")}), "", [](const Nodes& n) { EXPECT_EQ(n[0].id, 0u); }},
      {"bin of two bytes", arr({bin("\x07\x01")}), "invalid type: integer `1`, expected a sequence"},
      {"nil", arr({nil()}), "invalid type: unit value, expected struct PhysicalNodeDescription"},
      {"integer", arr({uint(5)}), "invalid type: integer `5`, expected struct PhysicalNodeDescription"},
      {"text", arr({"x"}), "invalid type: string \"x\", expected struct PhysicalNodeDescription"},
      {"invalid utf-8 text", arr({str("a\xc3")}),
       "string found to be invalid utf8: incomplete utf-8 byte sequence from index 1"},
  });
}

// Record keys are matched by field index in any unsigned width, from fixint up to uint 64, or by
// name as str or bin; each key form here must set the id to 9.
TEST(PhysicalPlanNodeRecord, KeysTakeEveryUnsignedWidth) {
  for (const Val& key : {fixint(0), u8(0), u16(0), u32(0), u64(0), Val("id"), bin("id")}) {
    auto r = decode_physical_plan(arr({map({{key, uint(9)}})}).span());
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ((**r)[0].id, 9u);
  }
  // Index keys in reverse order and mixed widths: 2 selects properties (kind Rle), 1 the input ids
  // ([4]) and 0 the id (3), so entry order in the record does not matter.
  auto all = decode_physical_plan(
      arr({map({{u16(2), map({{"type", "Rle"}})}, {u32(1), arr({uint(4)})}, {u64(0), uint(3)}})}).span());
  ASSERT_TRUE(all.has_value()) << all.error().message();
  EXPECT_EQ((**all)[0].id, 3u);
  EXPECT_EQ((**all)[0].input_ids, std::vector<uint64_t>{4});
  EXPECT_EQ(kind_name((**all)[0]), "Rle");
}

// Record-key rules: an index past the last field or an unknown name is skipped together with its
// value, however nested, yet the skipped value is still read, so a reserved marker in it fails.
// Any key that is not an unsigned integer, str or bin fails as not a field identifier; even a
// positive signed int 8 is refused. A field given twice, once by name and once by index, is a
// duplicate.
TEST(PhysicalPlanNodeRecord, KeyErrorsAndSkips) {
  // Shared tail of every error for a key that cannot name a field.
  const std::string field_id = ", expected field identifier";
  run_cases({
      {"index 9 skipped with a nested value", arr({map({{uint(9), arr({map({{"a", arr({})}})})}, {"id", uint(1)}})}),
       "", [](const Nodes& n) { EXPECT_EQ(n[0].id, 1u); }},
      {"unknown name skipped", arr({map({{"ID", "whatever"}, {"id", uint(1)}})}), "",
       [](const Nodes& n) { EXPECT_EQ(n[0].id, 1u); }},
      {"unknown invalid-utf-8 name skipped", arr({map({{str("\xff"), uint(1)}})}), ""},
      {"skipped value still may not be reserved", arr({map({{"zz", raw("\xc1")}})}), "wrong msgpack marker Reserved"},
      {"key -1", arr({map({{sint(-1), uint(1)}})}), "invalid type: integer `-1`" + field_id},
      {"key 1 as int 8", arr({map({{i8(1), uint(1)}})}), "invalid type: integer `1`" + field_id},
      {"key 1.5", arr({map({{f64(1.5), uint(1)}})}), "invalid type: floating point `1.5`" + field_id},
      {"key nil", arr({map({{nil(), uint(1)}})}), "invalid type: unit value" + field_id},
      {"key true", arr({map({{boolean(true), uint(1)}})}), "invalid type: boolean `true`" + field_id},
      {"key array", arr({map({{arr({}), uint(1)}})}), "invalid type: sequence" + field_id},
      {"key map", arr({map({{map({}), uint(1)}})}), "invalid type: map" + field_id},
      {"key extension", arr({map({{fixext1(0, 'a'), uint(1)}})}), "invalid type: newtype struct" + field_id},
      {"id twice by name and index", arr({map({{"id", uint(1)}, {fixint(0), uint(2)}})}), "duplicate field `id`"},
      {"properties twice", arr({map({{"properties", map({{"type", "Rle"}})}, {uint(2), nil()}})}),
       "duplicate field `properties`"},
  });
}

// Value rules at stream positions (id and input ids): any integer that fits u64 is accepted,
// including a positive signed int 8, while a negative one is an invalid value. Float, nil and
// boolean give an invalid-type error, but str, bin, array, map and extension values are refused at
// the marker itself with a message naming the marker. Input ids also take a bin, whose bytes
// become the ids, and elements of mixed integer widths.
TEST(PhysicalPlanNodeRecord, StreamValueRules) {
  // Places v as the id of a one-node list, so each row varies only that one value.
  auto id = [](const Val& v) { return arr({map({{"id", v}})}); };
  auto inputs = [](const Val& v) { return arr({map({{"input_ids", v}})}); };
  // The two truncated rows show that end of input before a marker and end of input inside a
  // value's data give different IO error texts.
  run_cases({
      {"id as int 8", id(i8(3)), "", [](const Nodes& n) { EXPECT_EQ(n[0].id, 3u); }},
      {"id as uint 64 max", id(u64(UINT64_MAX)), "", [](const Nodes& n) { EXPECT_EQ(n[0].id, UINT64_MAX); }},
      {"id -1", id(sint(-1)), "invalid value: integer `-1`, expected u64"},
      {"id int 64 min", id(i64(INT64_MIN)), "invalid value: integer `-9223372036854775808`, expected u64"},
      {"id 2.0", id(f64(2.0)), "invalid type: floating point `2.0`, expected u64"},
      {"id nil", id(nil()), "invalid type: unit value, expected u64"},
      {"id false", id(boolean(false)), "invalid type: boolean `false`, expected u64"},
      {"id text", id("7"), "wrong msgpack marker FixStr(1)"},
      {"id str 8", id(str8("7")), "wrong msgpack marker Str8"},
      {"id str 16", id(str16("7")), "wrong msgpack marker Str16"},
      {"id str 32", id(str32("7")), "wrong msgpack marker Str32"},
      {"id bin 8", id(bin8("7")), "wrong msgpack marker Bin8"},
      {"id bin 16", id(bin16("7")), "wrong msgpack marker Bin16"},
      {"id bin 32", id(bin32("7")), "wrong msgpack marker Bin32"},
      {"id array", id(arr({uint(1), uint(2)})), "wrong msgpack marker FixArray(2)"},
      {"id array 16", id(arr16({})), "wrong msgpack marker Array16"},
      {"id array 32", id(array32_header(0)), "wrong msgpack marker Array32"},
      {"id map", id(map({})), "wrong msgpack marker FixMap(0)"},
      {"id map 16", id(map16({})), "wrong msgpack marker Map16"},
      {"id map 32", id(map32_header(0)), "wrong msgpack marker Map32"},
      {"id fixext 1", id(fixext1(1, 'a')), "wrong msgpack marker FixExt1"},
      {"id fixext 2",
       id(raw("\xd5\x01"
              "ab")),
       "wrong msgpack marker FixExt2"},
      {"id fixext 4",
       id(raw("\xd6\x01"
              "abcd")),
       "wrong msgpack marker FixExt4"},
      {"id fixext 8",
       id(raw("\xd7\x01"
              "abcdefgh")),
       "wrong msgpack marker FixExt8"},
      {"id fixext 16",
       id(raw("\xd8\x01"
              "abcdefghijklmnop")),
       "wrong msgpack marker FixExt16"},
      {"id ext 8",
       id(raw("\xc7\x01\x01"
              "a")),
       "wrong msgpack marker Ext8"},
      {"id ext 16",
       id(raw("\xc8\x00\x01\x01"
              "a"sv)),
       "wrong msgpack marker Ext16"},
      {"id ext 32",
       id(raw("\xc9\x00\x00\x00\x01\x01"
              "a"sv)),
       "wrong msgpack marker Ext32"},
      {"id reserved", id(raw("\xc1")), "wrong msgpack marker Reserved"},
      {"input ids as bin", inputs(bin("\x01\x02")), "",
       [](const Nodes& n) { EXPECT_EQ(n[0].input_ids, (std::vector<uint64_t>{1, 2})); }},
      {"input ids mixed widths", inputs(arr({fixint(1), u16(300), i8(2), u64(1ull << 40)})), "",
       [](const Nodes& n) { EXPECT_EQ(n[0].input_ids, (std::vector<uint64_t>{1, 300, 2, 1ull << 40})); }},
      {"input ids text", inputs("ab"), "invalid type: string \"ab\", expected a sequence"},
      {"input ids nil", inputs(nil()), "invalid type: unit value, expected a sequence"},
      {"input ids map", inputs(map({})), "invalid type: map, expected a sequence"},
      {"input ids invalid utf-8", inputs(str("\xff")),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"input id negative", inputs(arr({uint(1), sint(-1)})), "invalid value: integer `-1`, expected u64"},
      {"input id text", inputs(arr({"1"})), "wrong msgpack marker FixStr(1)"},
      {"input ids truncated", raw("\x91\x81\xa9input_ids\x92\x01"),
       "IO error while reading marker: failed to fill whole buffer"},
      {"id truncated", raw("\x91\x81\xa2id\xcf\x00\x00"sv), "IO error while reading data: failed to fill whole buffer"},
  });
}

// Rules for the properties value and its tag: properties must be a map or an array, and an empty
// one of either lacks the tag. In a map the tag is the "type" entry, keyed by str or bin and found
// in any position; in an array it is the first element. A tag must be a name or an unsigned index,
// so a signed int 8 is refused even when positive, and a tag key given twice, whatever its key
// encoding, is a duplicate.
TEST(PhysicalPlanNodeKind, TagRules) {
  // Tail shared by the errors for a properties value that is neither a map nor an array.
  const std::string tag_type = "internally tagged enum PhysicalPropsDescription";
  run_cases({
      {"properties nil", node_with(nil()), "invalid type: unit value, expected " + tag_type},
      {"properties bin", node_with(bin("x")), "invalid type: byte array, expected " + tag_type},
      {"properties text", node_with("Rle"), "invalid type: string \"Rle\", expected " + tag_type},
      {"properties integer", node_with(uint(33)), "invalid type: integer `33`, expected " + tag_type},
      {"properties invalid utf-8", node_with(str("\xc3(")),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"empty map", node_with(map({})), "missing field `type`"},
      {"map without type", node_with(map({{"predicate", "p"}})), "missing field `type`"},
      {"empty array", node_with(arr({})), "missing field `type`"},
      {"type twice", node_with(map({{"type", "Rle"}, {"type", "Rle"}})), "duplicate field `type`"},
      {"type as bin twice", node_with(map({{bin("type"), "Rle"}, {"type", "Map"}})), "duplicate field `type`"},
      {"type last", node_with(map({{"predicate", "p"}, {"type", "Filter"}})), "",
       [](const Nodes& n) { expect_kind(n, "Filter"); }},
      {"type as bin key", node_with(map({{bin("type"), "Rle"}})), "", [](const Nodes& n) { expect_kind(n, "Rle"); }},
      {"tag -1", node_with(map({{"type", sint(-1)}})), "invalid type: integer `-1`, expected variant identifier"},
      {"tag 3 as int 8", node_with(map({{"type", i8(3)}})), "invalid type: integer `3`, expected variant identifier"},
      {"tag 2.5", node_with(map({{"type", f64(2.5)}})),
       "invalid type: floating point `2.5`, expected variant identifier"},
      {"tag nil", node_with(map({{"type", nil()}})), "invalid type: unit value, expected variant identifier"},
      {"tag true", node_with(map({{"type", boolean(true)}})),
       "invalid type: boolean `true`, expected variant identifier"},
      {"tag array", node_with(arr({arr({})})), "invalid type: sequence, expected variant identifier"},
      {"tag map", node_with(map({{"type", map({})}})), "invalid type: map, expected variant identifier"},
      {"tag extension", node_with(map({{"type", fixext1(0, 0)}})),
       "invalid type: newtype struct, expected variant identifier"},
      {"tag reserved", node_with(map({{"type", raw("\xc1")}})), "wrong msgpack marker Reserved"},
  });
}

// A tag selects its kind by name as str, str8 or bin, or by index in any unsigned width; here
// index 44 and the name Slice must give the same kind, each with a Slice body of two integers.
TEST(PhysicalPlanNodeKind, TagSelectsByNameBytesOrIndex) {
  for (const Val& tag : {Val("Slice"), bin("Slice"), str8("Slice"), fixint(44), u8(44), u16(44), u32(44), u64(44)}) {
    auto r = decode_physical_plan(node_with(arr({tag, uint(1), uint(2)})).span());
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(kind_name((**r)[0]), "Slice");
  }
  // Tags that name no kind fall back to Other without an error: matching is exact and
  // case-sensitive, so "slice" and "Slice " miss, as do names that are not valid utf-8 and
  // out-of-range indices such as 58 or UINT64_MAX. The name "Other" itself decodes to Other as
  // well.
  for (const Val& tag : {Val("slice"), Val("Other"), Val(""), Val("Slice "), str("Sl\xffice"), bin("\xff"), uint(58),
                         u16(1000), u64(UINT64_MAX)}) {
    // The text offset would be a type error in a Slice body; it passes because the body under an
    // unmatched tag is not checked field by field.
    auto r = decode_physical_plan(node_with(map({{"type", tag}, {"offset", "ignored"}})).span());
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(kind_name((**r)[0]), "Other");
  }
}

// Unit kinds accept a map body whose other keys, before or after the tag, are skipped, and an
// array body holding the tag alone; any element after the tag fails on length. An unknown tag
// behaves like a unit kind: a lone tag or a map body decodes to Other, while extra array elements
// fail.
TEST(PhysicalPlanNodeKind, UnitKindsInBothForms) {
  for (const char* name : {"Default", "DynamicSlice", "InMemorySink", "Map", "Multiplexer", "PeakMin", "PeakMax",
                           "Repeat", "Rle", "RleId"}) {
    SCOPED_TRACE(name);
    // The unknown name "x" and the index key 0 are both skipped, since a unit kind has no field
    // for either.
    auto as_map =
        decode_physical_plan(node_with(map({{"x", arr({uint(1)})}, {"type", name}, {uint(0), nil()}})).span());
    ASSERT_TRUE(as_map.has_value()) << as_map.error().message();
    EXPECT_EQ(kind_name((**as_map)[0]), name);
    auto as_array = decode_physical_plan(node_with(arr({name})).span());
    ASSERT_TRUE(as_array.has_value()) << as_array.error().message();
    EXPECT_EQ(kind_name((**as_array)[0]), name);
    // One element after the tag already exceeds the zero fields a unit kind has.
    auto surplus = decode_physical_plan(node_with(arr({name, uint(1)})).span());
    ASSERT_FALSE(surplus.has_value());
    EXPECT_EQ(surplus.error().message(), "invalid length 1, expected 0 elements in sequence");
  }
  run_cases({
      {"unknown tag with an array body", node_with(arr({"Nope", uint(1), uint(2)})),
       "invalid length 2, expected 0 elements in sequence"},
      {"unknown tag alone", node_with(arr({"Nope"})), "", [](const Nodes& n) { expect_kind(n, "Other"); }},
      {"unknown tag with a map body", node_with(map({{"type", "Nope"}, {"a", uint(1)}, {sint(-1), nil()}})), "",
       [](const Nodes& n) { expect_kind(n, "Other"); }},
  });
}

// Rules inside kind bodies, which are decoded from a buffer and differ from the record rules: a
// field index key is accepted only as fixint, uint 8 or uint 64, not uint 16, uint 32 or int 8.
// Indices past the last field and names in another case are skipped, leaving the field missing.
// Text also comes from a bin holding valid utf-8, and invalid utf-8 in a str or bin is reported as
// a byte array. A surplus array checks its fields before its length, and an f64 field takes an
// integer, 3 becoming 3.0.
TEST(PhysicalPlanBody, BufferedRules) {
  // Filter has a single field, predicate at index 0, so the key alone decides whether "p" lands in
  // it.
  auto filter = [](const Val& key) { return node_with(map({{"type", "Filter"}, {key, "p"}})); };
  // Only n varies; offset is held valid so every error comes from n, a usize. A text n is a type
  // error here, where at the stream id position text was a marker error.
  auto gather_every = [](const Val& n) {
    return node_with(map({{"type", "GatherEvery"}, {"n", n}, {"offset", uint(0)}}));
  };
  run_cases({
      {"key 0 as fixint", filter(fixint(0)), "",
       [](const Nodes& n) { EXPECT_EQ(std::get<phys::Filter>(n[0].properties.value).predicate, "p"); }},
      {"key 0 as uint 8", filter(u8(0)), ""},
      {"key 0 as uint 64", filter(u64(0)), ""},
      {"key 0 as uint 16", filter(u16(0)), "invalid type: integer `0`, expected field identifier"},
      {"key 0 as uint 32", filter(u32(0)), "invalid type: integer `0`, expected field identifier"},
      {"key 0 as int 8", filter(i8(0)), "invalid type: integer `0`, expected field identifier"},
      {"key 1 (>= K) skipped", filter(fixint(1)), "missing field `predicate`"},
      {"key true", filter(boolean(true)), "invalid type: boolean `true`, expected field identifier"},
      {"key named in another case", filter("Predicate"), "missing field `predicate`"},
      {"key as bin", filter(bin("predicate")), ""},
      {"twice by name and index", node_with(map({{"type", "Filter"}, {"predicate", "a"}, {fixint(0), uint(1)}})),
       "duplicate field `predicate`"},
      {"short array", node_with(arr({"Filter"})),
       "invalid length 0, expected struct variant PhysicalPropsDescription::Filter with 1 element"},
      {"surplus array", node_with(arr({"Filter", "a", "b"})), "invalid length 2, expected 1 element in sequence"},
      {"surplus array of two", node_with(arr({"Select", arr({}), boolean(true), uint(1)})),
       "invalid length 3, expected 2 elements in sequence"},
      {"surplus array reports a bad field first", node_with(arr({"Select", arr({}), uint(1), uint(1)})),
       "invalid type: integer `1`, expected a boolean"},
      {"text as valid bin", node_with(arr({"Filter", bin("p\xc3\xa9")})), "",
       [](const Nodes& n) { EXPECT_EQ(std::get<phys::Filter>(n[0].properties.value).predicate, "p\xc3\xa9"); }},
      {"text as invalid bin", node_with(arr({"Filter", bin("\xff")})), "invalid value: byte array, expected a string"},
      {"text as invalid str", node_with(arr({"Filter", str("\xff")})), "invalid value: byte array, expected a string"},
      {"text as integer", node_with(arr({"Filter", uint(1)})), "invalid type: integer `1`, expected a string"},
      {"usize as int 8", gather_every(i8(3)), "",
       [](const Nodes& n) { EXPECT_EQ(std::get<phys::GatherEvery>(n[0].properties.value).n, 3u); }},
      {"usize negative", gather_every(sint(-1)), "invalid value: integer `-1`, expected usize"},
      {"usize float", gather_every(f64(1.0)), "invalid type: floating point `1.0`, expected usize"},
      {"usize text is a type error here", gather_every("7"), "invalid type: string \"7\", expected usize"},
      {"usize nil", gather_every(nil()), "invalid type: unit value, expected usize"},
      {"list as bin", node_with(arr({"Reduce", bin("ab")})), "invalid type: byte array, expected a sequence"},
      {"list element wrong", node_with(arr({"Reduce", arr({"a", "b", uint(3)})})),
       "invalid type: integer `3`, expected a string"},
      {"i64 above 2^63-1", node_with(arr({"Slice", u64(1ull << 63), uint(1)})),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"i64 text", node_with(arr({"Slice", "1", uint(1)})), "invalid type: string \"1\", expected i64"},
      {"f64 from integer",
       node_with(map({{"type", "Ewm"},
                      {"variant", "m"},
                      {"alpha", uint(3)},
                      {"adjust", boolean(true)},
                      {"bias", boolean(false)},
                      {"min_periods", uint(0)},
                      {"ignore_nulls", boolean(false)}})),
       "", [](const Nodes& n) { EXPECT_EQ(std::get<phys::Ewm>(n[0].properties.value).alpha, 3.0); }},
  });
}

// The depth budget counts each nested container: in every probe below the deepest passing input
// holds 1023 levels by the test's own counting (list, record, kind map where present, arrays,
// extension), and one level more fails with the depth error.
TEST(PhysicalPlanDepth, BudgetOf1024) {
  // The list, one node record and `n` arrays nested in the value of an unknown key.
  auto nested = [](int n) { return arr({map({{"zz", nested_arrays(n)}})}); };
  // List, record and 1021 arrays: 1023 levels, the most that passes when the arrays sit under an
  // unknown record key.
  EXPECT_TRUE(decode_physical_plan(nested(1021).span()).has_value());
  // One array more trips the limit even though the value would only be skipped.
  auto deep = decode_physical_plan(nested(1022).span());
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(), "depth limit exceeded");
  // An extension value takes a unit too.
  auto with_ext = [](int n) {
    // The same nesting written as raw bytes and closed by an extension value, which takes the
    // place of one array level: 1020 arrays pass and 1021 fail.
    return arr({map({{"zz", raw(std::string(static_cast<size_t>(n), '\x91')) + fixext1(1, 0)}})});
  };
  EXPECT_TRUE(decode_physical_plan(with_ext(1020).span()).has_value());
  auto deep_ext = decode_physical_plan(with_ext(1021).span());
  ASSERT_FALSE(deep_ext.has_value());
  EXPECT_EQ(deep_ext.error().message(), "depth limit exceeded");
  // The same inside a kind body, which is buffered: list, record, kind map, nested arrays.
  auto in_body = [](int n) { return node_with(map({{"type", "Rle"}, {"zz", nested_arrays(n)}})); };
  // The kind map adds a level, so the passing count drops to 1020 arrays; decoding the body from a
  // buffer neither resets nor widens the budget.
  EXPECT_TRUE(decode_physical_plan(in_body(1020).span()).has_value());
  auto deep_body = decode_physical_plan(in_body(1021).span());
  ASSERT_FALSE(deep_body.has_value());
  EXPECT_EQ(deep_body.error().message(), "depth limit exceeded");
}

}  // namespace
}  // namespace kavelo::plans
