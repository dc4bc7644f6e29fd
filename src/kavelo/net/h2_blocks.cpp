#include "kavelo/net/h2_blocks.h"

#include <sys/mman.h>

#include <asio/post.hpp>

#include <algorithm>
#include <utility>

#include "kavelo/core/pages.h"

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

uint8_t* map(size_t size) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
}

}  // namespace

BlockPool::~BlockPool() {
  for (Block* b : free_) unmap(b);
  for (Block* b : ready_) unmap(b);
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
  // Every block is in use: the pool grows, so have the next ones ready by the time they are needed.
  size_t size = std::max(block_size_, (at_least + kMapUnit - 1) / kMapUnit * kMapUnit);
  if (size > prepare_size_ && size <= 4 * block_size_) {
    // Larger messages now: blocks prepared for the smaller ones wait with the free ones.
    prepare_size_ = size;
    for (Block* b : ready_) keep_or_unmap(b);
    ready_.clear();
  }
  // Not for the first block: its first message should not wait while other threads fault in pages beside it.
  if (mapped_++ > 0) prepare_more();
  if (at_least <= prepare_size_ && !ready_.empty()) {
    Block* b = ready_.back();
    ready_.pop_back();
    return b;
  }
  // Faulted in by its first messages and kept for reuse: recycled blocks fault no more.
  uint8_t* data = map(size);
  return data ? new Block{data, size} : nullptr;
}

void BlockPool::prepare_more() {
  if (!prepare_on_) return;
  for (; ready_.size() + preparing_ < ahead_; ++preparing_) {
    // Bounded: a peer's length prefix can make at most four usual blocks be faulted in ahead.
    asio::post(prepare_on_, [self = shared_from_this(), size = prepare_size_] {
      uint8_t* data = map(size);
      if (data) core::fault_in(data, size);
      std::lock_guard lock(self->mutex_);
      --self->preparing_;
      if (!data) return;
      auto* b = new Block{data, size};
      if (size == self->prepare_size_)
        self->ready_.push_back(b);
      else
        self->keep_or_unmap(b);
    });
  }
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
    if (old && old->users == 0) keep_or_unmap(old);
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
  keep_or_unmap(b);
}

void BlockPool::keep_or_unmap(Block* b) {
  if (free_bytes_ + b->size > keep_bytes_) return unmap(b);
  b->used = 0;
  free_.push_back(b);
  free_bytes_ += b->size;
}

}  // namespace kavelo::net
