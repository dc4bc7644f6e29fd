#include "kavelo/net/h2_blocks.h"

#include <sys/mman.h>

#include <algorithm>
#include <asio/post.hpp>
#include <utility>

#include "kavelo/core/pages.h"

namespace kavelo::net {
namespace {

constexpr size_t kAlign = 64;
constexpr size_t kMapUnit = 2 * 1024 * 1024;
constexpr size_t kFirstCommit = 64 * 1024;

size_t round_up(size_t n, size_t unit) { return (n + unit - 1) / unit * unit; }

uint8_t* map(size_t size, bool reserve_only) {
  void* p = mmap(nullptr, size, reserve_only ? PROT_NONE : PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
}

}  // namespace

struct BlockPool::Block {
  uint8_t* data;
  size_t size;
  size_t committed;  // the first bytes that may be written; the rest is only reserved
  size_t used = 0;
  size_t users = 0;  // leases alive
  std::weak_ptr<const void> lease;
};

struct Lease {
  std::shared_ptr<BlockPool> pool;
  BlockPool::Block* block;
  ~Lease() { pool->release(block); }
};

namespace {

void unmap(BlockPool::Block* b) {
  munmap(b->data, b->size);
  delete b;
}

// Makes the block writable up to `upto`, in steps of whole map units.
bool commit(BlockPool::Block* b, size_t upto) {
  if (upto <= b->committed) return true;
  size_t to = std::min(b->size, round_up(upto, kMapUnit));
  if (mprotect(b->data + b->committed, to - b->committed, PROT_READ | PROT_WRITE) != 0) return false;
  b->committed = to;
  return true;
}

}  // namespace

BlockPool::~BlockPool() {
  for (Block* b : free_) unmap(b);
  for (Block* b : ready_) unmap(b);
  if (current_) unmap(current_);
}

std::shared_ptr<const void> BlockPool::lease(Block* b, uint8_t* at) {
  auto held = b->lease.lock();
  if (!held) {
    held = std::make_shared<Lease>(shared_from_this(), b);
    ++b->users;
    b->lease = held;
  }
  return std::shared_ptr<const void>(held, at);
}

BlockPool::Block* BlockPool::fresh(size_t at_least, bool grow_ahead) {
  auto fit = std::find_if(free_.begin(), free_.end(), [&](Block* b) { return b->size >= at_least; });
  if (fit != free_.end()) {
    Block* b = *fit;
    free_.erase(fit);
    free_bytes_ -= b->size;
    b->used = 0;
    return b;
  }
  // Every block is in use: the pool grows, so have the next ones ready by the time they are needed. Not for the
  // first block: its first message should not wait while other threads fault in pages beside it.
  if (mapped_++ > 0 && grow_ahead) prepare_more();
  if (at_least <= prepare_size_ && !ready_.empty()) {
    Block* b = ready_.back();
    ready_.pop_back();
    return b;
  }
  return nullptr;
}

BlockPool::Block* BlockPool::dedicated(size_t at_least, bool grow_ahead) {
  // Blocks are prepared for sizes that have arrived whole, never for the length a message only announces.
  if (Block* b = fresh(at_least, grow_ahead && at_least <= prepare_size_)) return b;
  // Reserved whole, committed as the message's bytes arrive.
  size_t size = round_up(at_least, kMapUnit);
  uint8_t* data = map(size, true);
  return data ? new Block{data, size, 0, 0, 0, {}} : nullptr;
}

void BlockPool::prepare_more() {
  if (!prepare_on_) return;
  for (; ready_.size() + preparing_ < ahead_; ++preparing_) {
    // Bounded: at most `ahead` blocks of at most four usual ones are faulted in ahead.
    asio::post(prepare_on_, [self = shared_from_this(), size = prepare_size_] {
      uint8_t* data = map(size, false);
      if (data) core::fault_in(data, size);
      std::lock_guard lock(self->mutex_);
      --self->preparing_;
      if (!data) return;
      auto* b = new Block{data, size, size, 0, 0, {}};
      if (size == self->prepare_size_)
        self->ready_.push_back(b);
      else
        self->keep_or_unmap(b);
    });
  }
}

BlockPool::Place BlockPool::place(size_t size, size_t align_at, bool aligned, bool grow_ahead) {
  std::lock_guard lock(mutex_);
  auto offset_in = [&](Block* b) {
    if (!aligned) return b->used;
    size_t at = (b->used + align_at + kAlign - 1) / kAlign * kAlign;
    return at - align_at;
  };
  if (size + kAlign > block_size_) {
    // Larger than a block: a region of its own, which no other message shares.
    Block* b = dedicated(size + kAlign, grow_ahead);
    if (!b) return {};
    size_t at = offset_in(b);
    b->used = at + size;
    if (!commit(b, at + std::min(size, kFirstCommit))) {
      keep_or_unmap(b);
      return {};
    }
    return Place{b->data + at, lease(b, b->data + at), b};
  }
  if (!current_ || offset_in(current_) + size > current_->size) {
    Block* next = fresh(block_size_, grow_ahead);
    if (!next) {
      uint8_t* data = map(block_size_, false);
      if (!data) return {};
      next = new Block{data, block_size_, block_size_, 0, 0, {}};
    }
    Block* old = std::exchange(current_, next);
    if (old && old->users == 0) keep_or_unmap(old);
  }
  size_t at = offset_in(current_);
  current_->used = at + size;
  return Place{current_->data + at, lease(current_, current_->data + at), current_};
}

size_t BlockPool::writable(const Place& place, size_t upto) {
  std::lock_guard lock(mutex_);
  size_t at = static_cast<size_t>(place.data - place.block->data);
  if (!commit(place.block, at + upto)) return 0;
  return place.block->committed - at;
}

bool BlockPool::extend(const Place& place, size_t used, size_t extra) {
  std::lock_guard lock(mutex_);
  Block* b = place.block;
  if (b != current_ || place.data + used != b->data + b->used || b->used + extra > b->size) return false;
  b->used += extra;
  return true;
}

void BlockPool::arrived(size_t size) {
  if (size + kAlign <= block_size_) return;
  std::lock_guard lock(mutex_);
  size_t s = round_up(size + kAlign, kMapUnit);
  if (s <= prepare_size_ || s > 4 * block_size_) return;
  // Larger messages now: blocks prepared for the smaller ones wait with the free ones.
  prepare_size_ = s;
  for (Block* b : ready_) keep_or_unmap(b);
  ready_.clear();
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
  if (free_bytes_ + b->size > keep_bytes_ || !commit(b, b->size)) return unmap(b);
  b->used = 0;
  free_.push_back(b);
  free_bytes_ += b->size;
}

}  // namespace kavelo::net
