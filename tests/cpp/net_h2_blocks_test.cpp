#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "kavelo/arrow/flight_data.h"
#include "kavelo/net/h2_blocks.h"

namespace kavelo::net {
namespace {

constexpr size_t kMiB = 1024 * 1024;

TEST(BlockPool, PlacesAligned) {
  auto pool = std::make_shared<BlockPool>(kMiB, 4 * kMiB);
  for (size_t align_at : {0u, 7u, 200u, 63u, 64u}) {
    auto p = pool->place(100 * 1024, align_at);
    ASSERT_NE(p.data, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p.data + align_at) % 64, 0u) << align_at;
    std::memset(p.data, 0xAB, 100 * 1024);  // the whole place is writable
  }
}

TEST(BlockPool, ReleasedBlocksAreReused) {
  auto pool = std::make_shared<BlockPool>(2 * kMiB, 8 * kMiB);
  std::vector<BlockPool::Place> held;
  for (int i = 0; i < 21; ++i) held.push_back(pool->place(100 * 1024, 0));  // twenty fit a block: two blocks
  std::vector<const uint8_t*> blocks{held[0].data, held[20].data};
  ASSERT_NE(blocks[0], blocks[1]);
  auto in_a_block = [&](const uint8_t* p) {
    for (const uint8_t* b : blocks)
      if (p >= b && p < b + 2 * kMiB) return true;
    return false;
  };
  for (int round = 0; round < 3; ++round) {
    held.clear();
    for (int i = 0; i < 21; ++i) {
      held.push_back(pool->place(100 * 1024, 0));
      EXPECT_TRUE(in_a_block(held.back().data)) << round << " " << i;
    }
  }
}

TEST(BlockPool, MessageLargerThanABlockAndLeasesOutliveThePool) {
  auto pool = std::make_shared<BlockPool>(kMiB, 4 * kMiB);
  auto big = pool->place(5 * kMiB + 3, 100);
  ASSERT_NE(big.data, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(big.data + 100) % 64, 0u);
  ASSERT_GE(pool->writable(big, 5 * kMiB + 3), 5 * kMiB + 3);
  std::memset(big.data, 1, 5 * kMiB + 3);
  pool.reset();  // the lease keeps its block, and the pool, alive
  EXPECT_EQ(big.data[5 * kMiB + 2], 1);
}

// Blocks faulted in ahead on other threads while every message is still held: no two places overlap, smaller
// and larger messages alike, and the pool may go while blocks are still being prepared.
TEST(BlockPool, PreparedAheadWhileGrowing) {
  asio::thread_pool helpers(3);
  auto pool = std::make_shared<BlockPool>(kMiB, 4 * kMiB, helpers.get_executor());
  struct Held {
    BlockPool::Place place;
    size_t size;
    uint8_t mark;
  };
  std::vector<Held> held;
  auto take = [&](size_t size) {
    auto p = pool->place(size, 0);
    ASSERT_NE(p.data, nullptr) << size;
    ASSERT_GE(pool->writable(p, size), size);
    auto mark = static_cast<uint8_t>(held.size() * 37 + 1);
    std::memset(p.data, mark, size);
    pool->arrived(size);
    held.push_back({std::move(p), size, mark});
  };
  for (int i = 0; i < 120; ++i) take(100 * 1024);  // usual blocks
  for (int i = 0; i < 12; ++i) take(3 * kMiB);     // larger than a block: once one arrived, larger ones prepared
  take(64 * kMiB);                                 // beyond what is ever prepared ahead
  for (int i = 0; i < 40; ++i) take(100 * 1024);
  for (const Held& h : held) {
    ASSERT_EQ(h.place.data[0], h.mark);
    ASSERT_EQ(h.place.data[h.size - 1], h.mark);
    ASSERT_EQ(std::memcmp(h.place.data, h.place.data + 1, h.size - 1), 0);
  }
  pool.reset();
  held.clear();
  helpers.join();
}

// The permissions of the mappings that cover [data, data + size), in address order, from /proc/self/maps.
std::vector<std::pair<size_t, std::string>> protections(const uint8_t* data, size_t size) {
  std::vector<std::pair<size_t, std::string>> out;  // (bytes of the range in the mapping, permissions)
  std::ifstream maps("/proc/self/maps");
  std::string line;
  auto lo = reinterpret_cast<uintptr_t>(data), hi = lo + size;
  while (std::getline(maps, line)) {
    uintptr_t from = 0, to = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) != 3 || to <= lo || from >= hi) continue;
    out.emplace_back(std::min(to, hi) - std::max(from, lo), perms);
  }
  return out;
}

// A length a peer announces reserves address space only: memory is committed as far as the bytes arrive, in
// whole map units, and the rest stays inaccessible.
TEST(BlockPool, LargeMessagesAreCommittedAsTheirBytesArrive) {
  auto pool = std::make_shared<BlockPool>(kMiB, 4 * kMiB);
  constexpr size_t kAnnounced = size_t{4} << 30;
  auto p = pool->place(kAnnounced, 0);
  ASSERT_NE(p.data, nullptr);
  auto committed = [&] {
    size_t n = 0;
    for (const auto& [bytes, perms] : protections(p.data, kAnnounced))
      if (perms.starts_with("rw")) n += bytes;
    return n;
  };
  EXPECT_LE(committed(), 2 * kMiB);
  size_t w = pool->writable(p, 3 * kMiB);
  ASSERT_GE(w, 3 * kMiB);
  std::memset(p.data, 7, w);
  EXPECT_LE(committed(), 4 * kMiB);
  EXPECT_EQ(p.data[w - 1], 7);
}

// Small messages are stored back to back: a place grows in place while nothing follows it in its block.
TEST(BlockPool, PlacesGrowInPlaceUntilAnotherFollows) {
  auto pool = std::make_shared<BlockPool>(kMiB, 4 * kMiB);
  auto run = pool->place(10, 0, false);
  ASSERT_NE(run.data, nullptr);
  EXPECT_TRUE(pool->extend(run, 10, 20));
  auto next = pool->place(5, 0, false);
  EXPECT_EQ(next.data, run.data + 30);
  EXPECT_FALSE(pool->extend(run, 30, 5));  // `next` follows it now
  EXPECT_TRUE(pool->extend(next, 5, 5));
  EXPECT_FALSE(pool->extend(next, 10, kMiB));  // beyond the block
}

TEST(FlightData, BodyOffsetFromTheFirstBytes) {
  auto field = [](uint64_t number, const std::string& payload) {
    std::string out;
    auto varint = [&out](uint64_t v) {
      do {
        uint8_t b = v & 0x7F;
        v >>= 7;
        out.push_back(static_cast<char>(b | (v ? 0x80 : 0)));
      } while (v);
    };
    varint(number << 3 | 2);
    varint(payload.size());
    return out + payload;
  };
  std::string header = field(2, std::string(300, 'h'));
  std::string message = header + field(3, "meta") + field(1000, std::string(64, 'b'));
  size_t body_at = message.size() - 64;
  auto at = [&](size_t n, bool complete) {
    return arrow::flight_body_offset(reinterpret_cast<const uint8_t*>(message.data()), n, complete);
  };
  EXPECT_EQ(at(message.size(), true), static_cast<int64_t>(body_at));
  EXPECT_EQ(at(body_at, false), static_cast<int64_t>(body_at));  // the key and length suffice
  EXPECT_EQ(at(body_at - 1, false), -1);                         // the length is cut
  EXPECT_EQ(at(100, false), -1);                                 // inside the header
  EXPECT_EQ(at(header.size(), true), -2);                        // complete, without a body
  std::string no_body = field(2, "h");
  EXPECT_EQ(arrow::flight_body_offset(reinterpret_cast<const uint8_t*>(no_body.data()), no_body.size(), true), -2);
  const uint8_t bad_wire[] = {0x0F, 0x00};  // wire type 7
  EXPECT_EQ(arrow::flight_body_offset(bad_wire, sizeof bad_wire, false), -2);

  // The parse from contiguous bytes reads the body in place.
  auto owner = std::make_shared<std::string>(message);
  auto parsed = arrow::parse_flight_data(*owner, owner);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->header, std::string(300, 'h'));
  auto body = parsed->body.slice(0, 64, 1);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->data, reinterpret_cast<const uint8_t*>(owner->data()) + body_at);
}

}  // namespace
}  // namespace kavelo::net
