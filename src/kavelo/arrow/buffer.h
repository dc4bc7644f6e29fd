// Memory of decoded Arrow arrays: views into received message bytes kept alive by a shared owner, or fresh
// aligned allocations where a buffer had to be copied or decompressed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kavelo::arrow {

template <class T>
using IpcResult = std::expected<T, std::string>;

inline std::unexpected<std::string> ipc_fail(std::string text) { return std::unexpected<std::string>(std::move(text)); }

struct Buffer {
  const uint8_t* data = nullptr;
  int64_t size = 0;
  std::shared_ptr<const void> owner;  // keeps `data` alive
};

// A 64-byte aligned allocation of `size` bytes plus zeroed padding to a multiple of 64, zero-filled when `zeroed`;
// null data for size 0. Pages are committed as they are written.
struct MutableBuffer {
  uint8_t* data = nullptr;
  int64_t size = 0;
  std::shared_ptr<const void> owner;
  Buffer freeze() && { return Buffer{data, size, std::move(owner)}; }
};
IpcResult<MutableBuffer> allocate(int64_t size, bool zeroed = false);
// The same for a batch's outputs (decompressed buffers), carved from regions that are recycled once every output
// carved from them is gone: for memory that lives as long as its batch, not for copies dropped once read.
IpcResult<MutableBuffer> allocate_output(int64_t size);
// How many memory mappings the allocator has made so far (each region or large buffer once, however often reused).
uint64_t mappings_made();

// A message body: one or more contiguous segments (received slices) read as one byte range.
class Body {
 public:
  struct Segment {
    const uint8_t* data;
    size_t size;
  };
  Body() = default;
  Body(std::vector<Segment> segments, std::shared_ptr<const void> owner);
  // A body over bytes the caller keeps alive through `owner` (may be null for static data).
  static Body of(std::string_view bytes, std::shared_ptr<const void> owner);

  int64_t size() const { return size_; }
  size_t segments() const { return segments_.size(); }
  // Bytes [offset, offset + length): a view when they lie in one segment at an address aligned to `align`,
  // otherwise one copy. The range must lie inside the body.
  IpcResult<Buffer> slice(int64_t offset, int64_t length, size_t align) const;
  // The sub-range [offset, offset + length) as a body of its own sharing the owner.
  Body sub(int64_t offset, int64_t length) const;
  void copy_to(int64_t offset, int64_t length, uint8_t* out) const;

 private:
  std::vector<Segment> segments_;
  std::vector<int64_t> starts_;  // offset of each segment
  int64_t size_ = 0;
  std::shared_ptr<const void> owner_;
};

}  // namespace kavelo::arrow
