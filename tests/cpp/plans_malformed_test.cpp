// Hostile inputs: announced counts far beyond the bytes that follow must not reserve more than 1 MiB, lists grow
// only by the elements that arrived, and an allocation failure comes back as an error value.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <limits>
#include <new>

#include "kavelo/plans/logical.h"
#include "kavelo/plans/metrics_record.h"
#include "kavelo/plans/physical_plan.h"
#include "plans_msgpack_builder.h"

namespace {
// Largest single allocation made while `tracking` is set on this thread; allocations of `refuse_from` bytes or
// more fail on this thread.
thread_local bool tracking = false;
thread_local size_t largest = 0;
thread_local size_t refuse_from = std::numeric_limits<size_t>::max();

using NewFunction = void* (*)(size_t);

// The operator new that the one below stands in front of: the sanitizer runtime's or the C++ library's.
NewFunction next_operator_new() {
  static const auto next = reinterpret_cast<NewFunction>(dlsym(RTLD_NEXT, "_Znwm"));
  if (!next) std::abort();
  return next;
}
}  // namespace

// Only watches and refuses: the memory comes from the operator new it stands in front of, so every release stays
// paired with its allocation and checked by the sanitizers.
void* operator new(size_t n) {
  if (tracking && n > largest) largest = n;
  if (n >= refuse_from) throw std::bad_alloc();
  return next_operator_new()(n);
}

namespace kavelo::plans {
namespace {

using testing::Mp;

struct Tracked {
  std::string outcome;
  size_t largest_allocation;
};

Tracked decode_tracked(const Mp& m) {
  largest = 0;
  tracking = true;
  auto r = decode_ir_plan(m.span());
  tracking = false;
  return {r ? std::string("ok") : r.error().message(), largest};
}

constexpr size_t kCap = size_t{1} << 20;
constexpr uint32_t kHuge = 0xffffffffu;

TEST(PlansMalformed, HugeAnnouncedCountsReserveAtMostOneMebibyte) {
  struct {
    const char* name;
    Mp input;
    std::string expected;
  } cases[] = {
      {"node list", Mp().arr32(kHuge).map(0).map(0), "IO error while reading marker: failed to fill whole buffer"},
      {"input ids", Mp().arr(1).map(1).str("input_ids").arr32(kHuge).fix(1).fix(2),
       "IO error while reading marker: failed to fill whole buffer"},
      {"node map", Mp().arr(1).map32(kHuge).str("id").fix(1),
       "IO error while reading marker: failed to fill whole buffer"},
      {"properties map", Mp().arr(1).map(1).str("properties").map32(kHuge).str("type").str("Filter"),
       "IO error while reading marker: failed to fill whole buffer"},
      {"body list", Mp().arr(1).map(1).str("properties").arr(2).str("Filter").arr32(kHuge).str("a"),
       "IO error while reading marker: failed to fill whole buffer"},
      {"bin payload", Mp().arr(1).map(1).str("input_ids").byte(0xc6).raw("\xff\xff\xff\xff").raw("ab"),
       "IO error while reading data: unexpected end of file"},
      {"str payload", Mp().arr(1).map(1).str("x").byte(0xdb).raw("\xff\xff\xff\xff").raw("ab"),
       "IO error while reading data: unexpected end of file"},
  };
  for (const auto& c : cases) {
    Tracked t = decode_tracked(c.input);
    EXPECT_EQ(t.outcome, c.expected) << c.name;
    EXPECT_LE(t.largest_allocation, kCap) << c.name;
  }
}

TEST(PlansMalformed, GrowthPastTheReserveCapStaysProportionalToTheElementsRead) {
  // One-byte ids fill the reservation, then a large value follows: the list may double what arrived, no more.
  constexpr uint32_t kIds = kCap / sizeof(uint64_t);
  Mp m;
  m.arr(1).map(1).str("input_ids").arr32(kHuge);
  for (uint32_t i = 0; i < kIds; ++i) m.fix(1);
  m.byte(0xc6).raw(std::string_view("\x01\x00\x00\x00", 4)).raw(std::string(size_t{1} << 24, 'x'));
  Tracked t = decode_tracked(m);
  EXPECT_EQ(t.outcome, "invalid type: byte array, expected usize");
  EXPECT_LE(t.largest_allocation, 2 * kCap);
}

TEST(PlansMalformed, ListsLongerThanTheReserveCapStillDecodeWhole) {
  // 200,000 ids of 8 bytes are more than the reservation allows: the list grows as the ids arrive.
  Mp m;
  m.arr(1).map(1).str("input_ids").arr32(200000);
  for (uint32_t i = 0; i < 200000; ++i) m.uint(i);
  auto r = decode_ir_plan(m.span());
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ((*r)[0].input_ids.size(), 200000u);
  EXPECT_EQ((*r)[0].input_ids.back(), 199999u);
}

}  // namespace
}  // namespace kavelo::plans

// The same limits for the physical plan and for metrics snapshots.
namespace kavelo::plans {
namespace {

template <class Decode>
Tracked decode_tracked_with(Decode decode, const testing::Mp& m) {
  largest = 0;
  tracking = true;
  auto r = decode(m.span());
  tracking = false;
  return {r ? std::string("ok") : r.error().message(), largest};
}

TEST(PlansMalformed, PhysicalPlansAndMetricsReserveAtMostOneMebibyte) {
  using testing::Mp;
  const std::string eof = "IO error while reading marker: failed to fill whole buffer";
  struct {
    const char* name;
    bool metrics;
    Mp input;
  } cases[] = {
      {"node list", false, Mp().arr32(kHuge).map(0).map(0)},
      {"input ids", false, Mp().arr(1).map(1).str("input_ids").arr32(kHuge).fix(1).fix(2)},
      {"node map", false, Mp().arr(1).map32(kHuge).str("id").fix(1)},
      {"properties map", false, Mp().arr(1).map(1).str("properties").map32(kHuge).str("type").str("Reduce")},
      {"body list", false, Mp().arr(1).map(1).str("properties").arr(2).str("Reduce").arr32(kHuge).str("a")},
      {"snapshot", true, Mp().arr32(kHuge).map(0)},
      {"row map", true, Mp().arr(1).map32(kHuge).str("done").boolean(true)},
      {"row array", true, Mp().arr(1).arr32(kHuge).fix(1)},
  };
  for (const auto& c : cases) {
    Tracked t = c.metrics ? decode_tracked_with(decode_node_metrics_snapshot, c.input)
                          : decode_tracked_with(decode_physical_plan, c.input);
    EXPECT_EQ(t.outcome, eof) << c.name;
    EXPECT_LE(t.largest_allocation, kCap) << c.name;
  }
}

TEST(PlansMalformed, FalseCountsGrowNoFurtherThanTwiceTheElementsThatArrived) {
  // A list announcing 2^32 - 1 elements, many empty elements, then one holding a large text (under an unknown
  // key, so it is skipped in place): the unread bytes must not make the list reserve room for elements that never
  // arrive. An honest count needs room for the elements that arrived; growth may at most double that.
  using testing::Mp;
  constexpr uint32_t kEmpty = 40000;
  Mp input;
  input.arr32(kHuge);
  for (uint32_t i = 0; i < kEmpty; ++i) input.map(0);
  input.map(1).str("x").str(std::string(size_t{4} << 20, 'x'));
  const struct {
    const char* name;
    Tracked tracked;
    size_t element_size;
  } cases[] = {
      {"logical", decode_tracked_with(decode_ir_plan, input), sizeof(IrNodeDescription)},
      {"physical", decode_tracked_with(decode_physical_plan, input), sizeof(PhysicalNodeDescription)},
      {"metrics", decode_tracked_with(decode_node_metrics_snapshot, input), sizeof(NodeMetricsDescription)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.tracked.outcome, "IO error while reading marker: failed to fill whole buffer") << c.name;
    EXPECT_LE(c.tracked.largest_allocation, 2 * (kEmpty + 1) * c.element_size) << c.name;
  }
}

// The outcome of `decode` while allocations of `limit` bytes or more fail: "ok", the error text, or a note that
// an exception escaped.
template <class Decode>
std::string outcome_refusing_from(size_t limit, Decode decode) {
  refuse_from = limit;
  std::string outcome;
  try {
    auto r = decode();
    outcome = r ? "ok" : r.error().message();
  } catch (...) {
    outcome = "an exception escaped";
  }
  refuse_from = std::numeric_limits<size_t>::max();
  return outcome;
}

TEST(PlansMalformed, AllocationFailuresComeBackAsErrorValues) {
  using testing::Mp;
  const std::string large(size_t{1} << 20, 'p');
  Mp logical;  // the predicate text is copied into the node
  logical.arr(1).map(1).str("properties").map(2).str("type").str("Filter").str("predicate").arr(1).str(large);
  Mp physical;
  physical.arr(1).map(1).str("properties").map(2).str("type").str("Filter").str("predicate").str(large);
  Mp rows;  // more rows than fit in the allowed allocation
  rows.arr(2000);
  for (int i = 0; i < 2000; ++i) rows.map(1).str("done").boolean(true);
  Mp bad_row;  // fails to decode, and its error text cannot be allocated
  bad_row.map(1).str("total_polls").str("not a number");
  const struct {
    const char* name;
    size_t limit;
    std::function<std::string(size_t)> outcome;
  } cases[] = {
      {"logical", 1 << 19,
       [&](size_t l) { return outcome_refusing_from(l, [&] { return decode_ir_plan(logical.span()); }); }},
      {"physical", 1 << 19,
       [&](size_t l) { return outcome_refusing_from(l, [&] { return decode_physical_plan(physical.span()); }); }},
      {"metrics snapshot", 1 << 16,
       [&](size_t l) { return outcome_refusing_from(l, [&] { return decode_node_metrics_snapshot(rows.span()); }); }},
      {"metrics record", 16,
       [&](size_t l) {
         return outcome_refusing_from(l, [&] {
           Reader reader(bad_row.span());
           return decode_node_metrics_record(reader);
         });
       }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.outcome(c.limit), "out of memory") << c.name;
    EXPECT_NE(c.outcome(std::numeric_limits<size_t>::max()), "out of memory") << c.name;
  }
}

}  // namespace
}  // namespace kavelo::plans
