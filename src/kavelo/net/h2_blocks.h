// Memory of received gRPC messages: each message is copied once, as it arrives, into a large block that is mapped
// once, faulted in by its first use and then reused, so that streaming allocates and faults nothing per message.
// Messages of a block share one lease on it for as long as one of them is held; a block returns to its pool when
// the lease goes. A message larger than a block gets a region of its own, reserved at once but committed only as
// its bytes arrive: a length a peer announces commits no memory by itself. Once messages of a size have arrived
// whole while the pool grows, the next blocks of that size are mapped and faulted in ahead on another thread.
#pragma once

#include <asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace kavelo::net {

class BlockPool : public std::enable_shared_from_this<BlockPool> {
 public:
  // Blocks of `block_size` bytes; free blocks are kept up to `keep_bytes`, the rest unmapped. With an executor,
  // up to `ahead` blocks are prepared on it while the pool grows beyond its first block: of the usual size, or of
  // the size of the last larger message that arrived whole, up to four times the usual.
  BlockPool(size_t block_size, size_t keep_bytes, asio::any_io_executor prepare_on = {}, size_t ahead = 2)
      : block_size_(block_size), keep_bytes_(keep_bytes), prepare_on_(std::move(prepare_on)), ahead_(ahead) {}
  ~BlockPool();
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  struct Block;

  // `size` bytes; `data + align_at` is 64-byte aligned when `aligned`, else the bytes follow the previous place.
  // `owner` keeps them alive. Null data when the memory cannot be mapped. Bytes may be written up to the extent
  // that writable() accepted; the first min(size, 64 KiB) are writable at once. `grow_ahead` false: the place
  // prepares no blocks ahead (the pool grows because received messages wait, not because the consumer keeps them).
  struct Place {
    uint8_t* data = nullptr;
    std::shared_ptr<const void> owner;
    Block* block = nullptr;
  };
  Place place(size_t size, size_t align_at, bool aligned = true, bool grow_ahead = true);
  // Commits at least the place's first `upto` bytes: how many of them may be written now, 0 when the memory
  // cannot be committed.
  size_t writable(const Place& place, size_t upto);
  // Grows a place of `used` bytes by `extra`, in place: false unless nothing was placed after it and its block has
  // room. The grown bytes are writable.
  bool extend(const Place& place, size_t used, size_t extra);
  // A message of `size` bytes has arrived whole.
  void arrived(size_t size);

 private:
  friend struct Lease;
  void release(Block* block);
  Block* fresh(size_t at_least, bool grow_ahead);
  Block* dedicated(size_t at_least, bool grow_ahead);
  void prepare_more();           // with the mutex held
  void keep_or_unmap(Block* b);  // an unused block: kept for reuse up to `keep_bytes`; with the mutex held
  std::shared_ptr<const void> lease(Block* b, uint8_t* at);

  const size_t block_size_;
  const size_t keep_bytes_;
  const asio::any_io_executor prepare_on_;
  const size_t ahead_;
  std::mutex mutex_;
  Block* current_ = nullptr;  // where the next message goes while it fits
  std::vector<Block*> free_;  // unused blocks, ready for reuse
  size_t free_bytes_ = 0;
  std::vector<Block*> ready_;  // mapped and faulted in ahead, never used yet
  size_t preparing_ = 0;
  size_t prepare_size_ = block_size_;
  size_t mapped_ = 0;  // blocks the pool had to find beyond its free ones
};

}  // namespace kavelo::net
