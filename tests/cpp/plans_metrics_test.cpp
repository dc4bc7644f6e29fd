// Node metrics rows and whole snapshots.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "kavelo/plans/metrics_record.h"
#include "plans_mp_values.h"
#include "plans_prefix_check.h"

namespace kavelo::plans {
namespace {

using namespace std::literals;
using namespace testing;  // NOLINT: the builder's short names keep the tables readable

// The twenty field names in the order values() lists them; position i is also the integer key that
// names the same field, so kKeys[9] and key 9 both select rows_sent.
constexpr std::array<const char*, 20> kKeys = {"phys_node_key",
                                               "total_polls",
                                               "total_stolen_polls",
                                               "total_poll_time_ns",
                                               "max_poll_time_ns",
                                               "total_state_updates",
                                               "total_state_update_time_ns",
                                               "max_state_update_time_ns",
                                               "morsels_sent",
                                               "rows_sent",
                                               "largest_morsel_sent",
                                               "morsels_received",
                                               "rows_received",
                                               "largest_morsel_received",
                                               "io_total_active_ns",
                                               "io_total_bytes_requested",
                                               "io_total_bytes_received",
                                               "io_total_bytes_sent",
                                               "total_time_ns",
                                               "done"};

// The nineteen counters in declaration order, then done (as 0 or 1).
std::array<uint64_t, 20> values(const NodeMetricsDescription& m) {
  // Flattens a row into one array, so a whole decoded row compares against an expected one with a
  // single equality; done becomes 1 or 0 at index 19 so it fits among the counters.
  return {m.phys_node_key,
          m.total_polls,
          m.total_stolen_polls,
          m.total_poll_time_ns,
          m.max_poll_time_ns,
          m.total_state_updates,
          m.total_state_update_time_ns,
          m.max_state_update_time_ns,
          m.morsels_sent,
          m.rows_sent,
          m.largest_morsel_sent,
          m.morsels_received,
          m.rows_received,
          m.largest_morsel_received,
          m.io_total_active_ns,
          m.io_total_bytes_requested,
          m.io_total_bytes_received,
          m.io_total_bytes_sent,
          m.total_time_ns,
          m.done ? 1u : 0u};
}

// Expected row with every field zero except the listed (index, value) pairs; row_of({{0, 7}, {19,
// 1}}) means phys_node_key 7 and done true. A later pair for the same index overwrites an earlier
// one.
std::array<uint64_t, 20> row_of(std::initializer_list<std::pair<int, uint64_t>> set) {
  std::array<uint64_t, 20> r{};
  for (auto [i, v] : set) r[static_cast<size_t>(i)] = v;
  return r;
}

// One row fixture: an empty error means the row must decode, and then want holds all twenty
// expected values, defaulting to zeros for the fields the row leaves out.
struct Case {
  const char* name;
  Val row;
  std::string error;                // empty: decodes
  std::array<uint64_t, 20> want{};  // for successes
};

TEST(NodeMetricsRow, Forms) {
  // Built without a header, so array_header(20) or array_header(21) can be put in front of the
  // same run of values.
  Val twenty;  // the twenty values 1..19 and true, back to back
  for (int i = 0; i < 19; ++i) twenty = twenty + uint(static_cast<uint64_t>(i + 1));
  twenty = twenty + boolean(true);
  // The expected row for that run: counters 1..19, and done stored as 1.
  std::array<uint64_t, 20> one_to_twenty{};
  for (int i = 0; i < 19; ++i) one_to_twenty[static_cast<size_t>(i)] = static_cast<uint64_t>(i + 1);
  one_to_twenty[19] = 1;

  // The array and bin forms fill fields by position, so a short one leaves the tail zero. A bin
  // row is a run of byte-sized integers, so 19 bytes fill every counter, while a 20th byte lands
  // on done and fails as a non-boolean. An array of 21 reports its length only after the twenty
  // fields, so even an invalid 21st marker gives the length error. In map form, integer keys 0..19
  // in any unsigned width name fields and int 8 keys fail. Unknown or differently cased keys are
  // skipped with their values, and a field named both ways is a duplicate.
  const std::vector<Case> cases = {
      {"empty map", map({}), "", {}},
      {"key and done", map({{"phys_node_key", uint(7)}, {"done", boolean(true)}}), "", row_of({{0, 7}, {19, 1}})},
      {"short array", arr({uint(7), uint(1), uint(2)}), "", row_of({{0, 7}, {1, 1}, {2, 2}})},
      {"empty array", arr({}), "", {}},
      {"full array", array_header(20) + twenty, "", one_to_twenty},
      {"array of 21", array_header(21) + twenty + uint(0), "array had incorrect length, expected 20"},
      {"array of 21 with a bad surplus still reads the fields first", array_header(21) + twenty + raw("\xc1"),
       "array had incorrect length, expected 20"},
      {"bin row", bin("\x07\x01\x02"), "", row_of({{0, 7}, {1, 1}, {2, 2}})},
      {"bin of 19 bytes", bin(std::string(19, '\x05')), "",
       row_of({{0, 5},
               {1, 5},
               {2, 5},
               {3, 5},
               {4, 5},
               {5, 5},
               {6, 5},
               {7, 5},
               {8, 5},
               {9, 5},
               {10, 5},
               {11, 5},
               {12, 5},
               {13, 5},
               {14, 5},
               {15, 5},
               {16, 5},
               {17, 5},
               {18, 5}})},
      {"bin of 20 bytes", bin(std::string(20, '\x01')), "invalid type: integer `1`, expected a boolean"},
      {"empty bin", bin(""), "", {}},
      {"key 19 is done", map({{uint(19), boolean(true)}}), "", row_of({{19, 1}})},
      {"key 19 as uint 16", map({{u16(19), boolean(true)}}), "", row_of({{19, 1}})},
      {"key 0 as uint 64", map({{u64(0), uint(4)}}), "", row_of({{0, 4}})},
      {"key 20 skipped", map({{uint(20), "anything"}, {u32(1000), map({{"x", arr({})}})}}), "", {}},
      {"key in another case skipped", map({{"Done", uint(5)}, {"done", boolean(true)}}), "", row_of({{19, 1}})},
      {"key as bin", map({{bin("rows_sent"), uint(9)}}), "", row_of({{9, 9}})},
      {"key -1", map({{sint(-1), uint(1)}}), "invalid type: integer `-1`, expected field identifier"},
      {"key as int 8", map({{i8(1), uint(1)}}), "invalid type: integer `1`, expected field identifier"},
      {"key nil", map({{nil(), uint(1)}}), "invalid type: unit value, expected field identifier"},
      {"key float", map({{f32(1.5f), uint(1)}}), "invalid type: floating point `1.5`, expected field identifier"},
      {"done 1", map({{"done", uint(1)}}), "invalid type: integer `1`, expected a boolean"},
      {"done nil", map({{"done", nil()}}), "invalid type: unit value, expected a boolean"},
      {"done float", map({{"done", f64(0.5)}}), "invalid type: floating point `0.5`, expected a boolean"},
      {"done text", map({{"done", "t"}}), "wrong msgpack marker FixStr(1)"},
      {"done bin", map({{"done", bin("t")}}), "wrong msgpack marker Bin8"},
      {"done array", map({{"done", arr({})}}), "wrong msgpack marker FixArray(0)"},
      {"counter -1", map({{"total_polls", sint(-1)}}), "invalid value: integer `-1`, expected u64"},
      {"counter int 8", map({{"total_polls", i8(3)}}), "", row_of({{1, 3}})},
      {"counter uint 64", map({{"total_time_ns", u64(UINT64_MAX)}}), "", row_of({{18, UINT64_MAX}})},
      {"counter text", map({{"total_polls", "3"}}), "wrong msgpack marker FixStr(1)"},
      {"counter float", map({{"total_polls", f64(3.0)}}), "invalid type: floating point `3.0`, expected u64"},
      {"counter bool", map({{"total_polls", boolean(true)}}), "invalid type: boolean `true`, expected u64"},
      {"counter map", map({{"total_polls", map({})}}), "wrong msgpack marker FixMap(0)"},
      {"rows_sent by name and index", map({{"rows_sent", uint(1)}, {uint(9), uint(2)}}), "duplicate field `rows_sent`"},
      {"done twice", map({{uint(19), boolean(true)}, {"done", boolean(false)}}), "duplicate field `done`"},
      {"nil row", nil(), "invalid type: unit value, expected struct NodeMetricsDescription"},
      {"integer row", uint(3), "invalid type: integer `3`, expected struct NodeMetricsDescription"},
      {"text row", "x", "invalid type: string \"x\", expected struct NodeMetricsDescription"},
      {"invalid utf-8 row", str("\xff"),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"reserved row", raw("\xc1"), "wrong msgpack marker Reserved"},
      {"truncated map", raw("\x82\xa4") + raw("done"), "IO error while reading marker: failed to fill whole buffer"},
      {"truncated counter", raw("\x91\xcf\x00"sv), "IO error while reading data: failed to fill whole buffer"},
      {"truncated key",
       raw("\x81\xad"
           "phys_"),
       "IO error while reading data: unexpected end of file"},
  };
  // Each row is decoded through the snapshot entry point, wrapped in a one-element array, so a
  // success must yield exactly one row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_node_metrics_snapshot(arr({c.row}).span());
    // A failure must match the error text exactly; the success checks below do not apply to it.
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    // On an unexpected failure the message is printed, so the broken case is visible.
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(values((*r)[0]), c.want);
  }
}

// Decodes a one-entry map for each field twice, keyed once by its name and once by its index, and
// requires that only that field changes. The values 100 + i differ per field, so a key routed to
// the wrong field shows up as a mismatch. Done (index 19) takes true instead and is expected as 1.
TEST(NodeMetricsRow, EveryKeyByNameAndIndex) {
  for (size_t i = 0; i < kKeys.size(); ++i) {
    SCOPED_TRACE(kKeys[i]);
    const Val v = i == 19 ? boolean(true) : uint(100 + i);
    const uint64_t want = i == 19 ? 1 : 100 + i;
    // Val(kKeys[i]) writes the name as a str; uint(i) writes the index as a fixint, since every
    // index is below 128.
    for (const Val& key : {Val(kKeys[i]), uint(i)}) {
      auto r = decode_node_metrics_snapshot(arr({map({{key, v}})}).span());
      ASSERT_TRUE(r.has_value()) << r.error().message();
      auto got = values((*r)[0]);
      // Every other field must stay at zero.
      for (size_t j = 0; j < got.size(); ++j) EXPECT_EQ(got[j], j == i ? want : 0u);
    }
  }
}

// Three values sit back to back on one Reader: an array-form row, a map-form row, then a bare
// integer. Each call consumes exactly one value, so the second call starts at the map; the third
// reaches 9, which is no row, and fails.
TEST(NodeMetricsRow, ReaderStopsAtTheNextElement) {
  const Val bytes = arr({uint(7), uint(1)}) + map({{"done", boolean(true)}}) + uint(9);
  Reader reader(bytes.span());
  auto first = decode_node_metrics_record(reader);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->phys_node_key, 7u);
  auto second = decode_node_metrics_record(reader);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_TRUE(second->done);
  auto third = decode_node_metrics_record(reader);
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().message(), "invalid type: integer `9`, expected struct NodeMetricsDescription");
}

// One snapshot may mix map and array rows, and an empty enclosing array gives an empty list.
TEST(NodeMetricsSnapshot, EnclosingArray) {
  auto two = decode_node_metrics_snapshot(arr({map({{"phys_node_key", uint(1)}}), arr({uint(2)})}).span());
  ASSERT_TRUE(two.has_value()) << two.error().message();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].phys_node_key, 1u);
  EXPECT_EQ((*two)[1].phys_node_key, 2u);

  auto empty = decode_node_metrics_snapshot(arr({}).span());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  struct Bad {
    const char* name;
    Val input;
    std::string error;
  };
  // The enclosing value must be a sequence. A map or nil is refused, while a bin is read as a
  // sequence of byte integers, so its first element 1 fails as a row. A count of 2^32 - 1 with
  // nothing or one row behind it ends at the end of input, and one bad row fails the whole
  // snapshot.
  for (const Bad& c : std::vector<Bad>{
           {"empty input", raw(""), "IO error while reading marker: failed to fill whole buffer"},
           {"second row fails", arr({map({}), map({{"done", uint(2)}})}),
            "invalid type: integer `2`, expected a boolean"},
           {"map", map({}), "invalid type: map, expected a sequence"},
           {"nil", nil(), "invalid type: unit value, expected a sequence"},
           {"bin of bytes", bin("\x01"), "invalid type: integer `1`, expected struct NodeMetricsDescription"},
           {"huge count", array32_header(0xffffffff), "IO error while reading marker: failed to fill whole buffer"},
           {"huge count, one row", array32_header(0xffffffff) + map({}),
            "IO error while reading marker: failed to fill whole buffer"},
       }) {
    SCOPED_TRACE(c.name);
    auto r = decode_node_metrics_snapshot(c.input.span());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(NodeMetricsSnapshot, DepthBudgetCountsTheEnclosingArrayOnce) {
  // Enclosing array, row map, then nested arrays under an unknown key: 1023 open containers decode, 1024 fail.
  auto nested = [](int n) { return arr({map({{"zz", nested_arrays(n)}})}); };
  EXPECT_TRUE(decode_node_metrics_snapshot(nested(1021).span()).has_value());
  // One more array reaches 1024 containers and trips the depth limit.
  auto deep = decode_node_metrics_snapshot(nested(1022).span());
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(), "depth limit exceeded");
}

}  // namespace
}  // namespace kavelo::plans

namespace kavelo::plans {
namespace {

using namespace testing;  // NOLINT

// One row in each form (map, array and bin) with wide encodings (u64, u32, int 8), so that cuts
// fall inside markers, multi-byte payloads and key texts.
TEST(NodeMetricsSnapshot, EveryStrictPrefixEndsInAnEndOfInputError) {
  const Val snapshot =
      arr({map({{"phys_node_key", u64(1ull << 40)}, {"rows_sent", u32(70000)}, {"done", boolean(true)}}),
           arr({uint(2), uint(300), i8(5)}), bin("\x03\x04")});
  expect_strict_prefixes_end_early(snapshot, decode_node_metrics_snapshot);
}

}  // namespace
}  // namespace kavelo::plans
