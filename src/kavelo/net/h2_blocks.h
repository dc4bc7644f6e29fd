// Memory of received gRPC messages: each message is copied once, as it arrives, into a large block that is mapped
// once, faulted in by its first use and then reused, so that streaming allocates and faults nothing per message. A
// message holds its block through a lease; a block returns to its pool when its last message is released. While the
// pool grows (every message is still held), the next blocks are mapped and faulted in ahead on another thread, so
// that receiving does not wait for the kernel to give it fresh pages.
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
  // the size the last larger message needed, up to four times the usual.
  BlockPool(size_t block_size, size_t keep_bytes, asio::any_io_executor prepare_on = {}, size_t ahead = 2)
      : block_size_(block_size), keep_bytes_(keep_bytes), prepare_on_(std::move(prepare_on)), ahead_(ahead) {}
  ~BlockPool();
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  // `size` bytes placed so that `data + align_at` is 64-byte aligned; `owner` keeps them alive. Null data when
  // the memory cannot be mapped.
  struct Place {
    uint8_t* data = nullptr;
    std::shared_ptr<const void> owner;
  };
  Place place(size_t size, size_t align_at);

  struct Block;

 private:
  void release(Block* block);
  Block* fresh(size_t at_least);
  void prepare_more();  // with the mutex held
  void keep_or_unmap(Block* b);  // an unused block: kept for reuse up to `keep_bytes`; with the mutex held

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
