// Hostile inputs: announced counts far beyond the bytes that follow must not reserve more than 1 MiB.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "kavelo/plans/logical.h"
#include "kavelo/plans/metrics_record.h"
#include "kavelo/plans/physical_plan.h"
#include "plans_msgpack_builder.h"

namespace {
// Largest single allocation made while `tracking` is set on this thread.
thread_local bool tracking = false;
thread_local size_t largest = 0;
}  // namespace

void* operator new(size_t n) {
  if (tracking && n > largest) largest = n;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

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
  // One-byte ids fill the reservation, then a large value follows: the list may grow by what arrived, not by
  // the bytes that remain.
  constexpr uint32_t kIds = kCap / sizeof(uint64_t);
  Mp m;
  m.arr(1).map(1).str("input_ids").arr32(kHuge);
  for (uint32_t i = 0; i < kIds; ++i) m.fix(1);
  m.byte(0xc6).raw(std::string_view("\x01\x00\x00\x00", 4)).raw(std::string(size_t{1} << 24, 'x'));
  Tracked t = decode_tracked(m);
  EXPECT_EQ(t.outcome, "invalid type: byte array, expected usize");
  EXPECT_LE(t.largest_allocation, 8 * kCap);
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

}  // namespace
}  // namespace kavelo::plans
