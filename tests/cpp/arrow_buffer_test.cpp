#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "kavelo/arrow/buffer.h"

namespace kavelo::arrow {
namespace {

int64_t resident_bytes() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return -1;
  int n = std::fscanf(f, "%ld %ld", &pages, &resident);
  std::fclose(f);
  return n == 2 ? resident * sysconf(_SC_PAGESIZE) : -1;
}

MutableBuffer take(int64_t size, bool zeroed = false) {
  auto b = allocate(size, zeroed);
  EXPECT_TRUE(b.has_value());
  return b ? std::move(*b) : MutableBuffer{};
}

MutableBuffer output(int64_t size) {
  auto b = allocate_output(size);
  EXPECT_TRUE(b.has_value());
  return b ? std::move(*b) : MutableBuffer{};
}

// A streamed result allocates the same sizes batch after batch: after the first batches, every buffer comes from
// memory mapped before, small (carved from regions) and large (mappings of their own) alike.
TEST(Allocate, BatchAfterBatchReusesWhatWasMapped) {
  auto batch = [] {
    std::vector<MutableBuffer> held;
    for (int i = 0; i < 6; ++i) held.push_back(output(1 << 20));
    for (int i = 0; i < 2; ++i) held.push_back(output(3 << 20));
    for (int i = 0; i < 20; ++i) held.push_back(output(40 << 10));
    for (int i = 0; i < 2; ++i) held.push_back(take(5 << 20));
    for (auto& b : held) std::memset(b.data, 0x5A, static_cast<size_t>(b.size));
  };
  for (int i = 0; i < 4; ++i) batch();
  uint64_t before = mappings_made();
  for (int i = 0; i < 300; ++i) batch();
  EXPECT_EQ(mappings_made(), before);
}

// No page of a decompression output is committed before it is written, so a size that lies costs only what was
// written.
TEST(Allocate, OutputPagesAreCommittedAsTheyAreWritten) {
  constexpr int64_t kSize = 96 << 20;
  int64_t base = resident_bytes();
  ASSERT_GT(base, 0);
  auto b = output(kSize);
  EXPECT_LT(resident_bytes() - base, 16 << 20);
  std::memset(b.data, 1, kSize);
  EXPECT_GT(resident_bytes() - base, kSize - (16 << 20));
}

// Reused memory holds what the last user wrote: the padding to 64 bytes is zero all the same, and so is the whole
// buffer when asked for.
TEST(Allocate, ReusedMemoryIsAlignedAndItsPaddingZero) {
  for (int64_t size : {int64_t{5000}, int64_t{70000}, int64_t{600001}, int64_t{(3 << 20) + 1}}) {
    for (int round = 0; round < 3; ++round) {
      auto dirty = output(size);
      std::memset(dirty.data, 0xFF, static_cast<size_t>((size + 63) / 64 * 64));
      auto other = take(size);
      std::memset(other.data, 0xFF, static_cast<size_t>((size + 63) / 64 * 64));
    }
    for (auto b : {output(size), take(size)}) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data) % 64, 0u);
      for (int64_t i = size; i < (size + 63) / 64 * 64; ++i) ASSERT_EQ(b.data[i], 0) << size << " at " << i;
    }
    auto z = take(size, true);
    for (int64_t i = 0; i < size; ++i) ASSERT_EQ(z.data[i], 0) << size << " at " << i;
  }
}

// Buffers taken and released on several threads at once (as the decompression helpers and the consumer do) never
// overlap: each keeps the bytes its thread wrote until it is released.
TEST(Allocate, BuffersOfManyThreadsNeverOverlap) {
  std::atomic<int> broken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t, &broken] {
      std::vector<MutableBuffer> held;
      for (int i = 0; i < 800; ++i) {
        int64_t size = (int64_t{512} << 10) + ((i * 7 + t) % 24) * (int64_t{64} << 10) + i % 64;  // carved
        auto b = allocate_output(size);
        if (!b) {
          ++broken;
          return;
        }
        std::memset(b->data, t * 16 + i % 16, static_cast<size_t>(size));
        held.push_back(std::move(*b));
        if (held.size() > 8) {
          const auto& old = held.front();
          uint8_t want = old.data[0];
          for (int64_t k = 0; k < old.size; k += 97)
            if (old.data[k] != want) ++broken;
          held.erase(held.begin());
        }
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(broken.load(), 0);
}

}  // namespace
}  // namespace kavelo::arrow
