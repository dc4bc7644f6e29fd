#include "kavelo/net/h2_blocks.h"

#include <sys/mman.h>

#include <algorithm>
#include <utility>

namespace kavelo::net {
namespace {

constexpr size_t kAlign = 64;
constexpr size_t kMapUnit = 2 * 1024 * 1024;

}  // namespace

struct BlockPool::Block {
  uint8_t* data;
  size_t size;
  size_t used = 0;
  size_t users = 0;
};

namespace {

struct Lease {
  std::shared_ptr<BlockPool> pool;
  BlockPool::Block* block;
  void (*done)(BlockPool&, BlockPool::Block*);
  ~Lease() { done(*pool, block); }
};

void unmap(BlockPool::Block* b) {
  munmap(b->data, b->size);
  delete b;
}

}  // namespace

BlockPool::~BlockPool() {
  for (Block* b : free_) unmap(b);
  if (current_) unmap(current_);
}

BlockPool::Block* BlockPool::fresh(size_t at_least) {
  auto fit = std::find_if(free_.begin(), free_.end(), [&](Block* b) { return b->size >= at_least; });
  if (fit != free_.end()) {
    Block* b = *fit;
    free_.erase(fit);
    free_bytes_ -= b->size;
    b->used = 0;
    return b;
  }
  size_t size = std::max(block_size_, (at_least + kMapUnit - 1) / kMapUnit * kMapUnit);
  // Faulted in by its first messages and kept for reuse: recycled blocks fault no more.
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  return new Block{static_cast<uint8_t*>(p), size};
}

BlockPool::Place BlockPool::place(size_t size, size_t align_at) {
  std::lock_guard lock(mutex_);
  auto offset_in = [&](Block* b) {
    size_t at = b->used + align_at;
    at = (at + kAlign - 1) / kAlign * kAlign;
    return at - align_at;
  };
  if (!current_ || offset_in(current_) + size > current_->size) {
    Block* next = fresh(size + kAlign);
    if (!next) return {};
    Block* old = std::exchange(current_, next);
    if (old && old->users == 0) {
      if (free_bytes_ + old->size <= keep_bytes_) {
        free_.push_back(old);
        free_bytes_ += old->size;
      } else {
        unmap(old);
      }
    }
  }
  size_t at = offset_in(current_);
  current_->used = at + size;
  ++current_->users;
  auto lease =
      std::make_shared<Lease>(shared_from_this(), current_, [](BlockPool& pool, Block* b) { pool.release(b); });
  return Place{current_->data + at, std::shared_ptr<const void>(lease, current_->data + at)};
}

void BlockPool::release(Block* b) {
  std::lock_guard lock(mutex_);
  if (--b->users != 0) return;
  if (b == current_) {
    b->used = 0;  // empty again: the next message starts at its front
    return;
  }
  if (free_bytes_ + b->size <= keep_bytes_) {
    b->used = 0;
    free_.push_back(b);
    free_bytes_ += b->size;
  } else {
    unmap(b);
  }
}

}  // namespace kavelo::net
