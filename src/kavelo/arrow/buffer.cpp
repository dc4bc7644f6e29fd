#include "kavelo/arrow/buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

namespace kavelo::arrow {

namespace {

// Large buffers go back to a small pool when released, so a streamed result reuses memory that is already mapped
// instead of faulting in fresh pages for every batch. Sizes are rounded up to eighths of a power of two.
//
// The largest are mapped on their own. Their pages are not populated ahead: a decompression that fails early (or a
// size that lies) then commits only what was written.
class BufferPool {
 public:
  static constexpr size_t kMinPooled = 64 << 10;
  static constexpr size_t kMinMapped = 512 << 10;
  static constexpr size_t kPerClass = 4;

  static size_t round_up(size_t n) {
    if (n < kMinPooled) return (n + 63) & ~size_t{63};
    size_t step = std::bit_floor(n) / 8;
    return (n + step - 1) / step * step;
  }
  // `zero` tells whether the memory is known to be zeroed (a fresh mapping).
  void* take(size_t padded, bool& zero) {
    zero = false;
    if (padded >= kMinPooled) {
      std::lock_guard lock(mutex_);
      auto it = free_.find(padded);
      if (it != free_.end() && !it->second.empty()) {
        void* p = it->second.back();
        it->second.pop_back();
        return p;
      }
    }
    if (padded >= kMinMapped) {
      void* p = mmap(nullptr, padded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      zero = true;
      return p == MAP_FAILED ? nullptr : p;
    }
    return std::aligned_alloc(64, padded);
  }
  void give(void* p, size_t padded) {
    if (padded >= kMinPooled) {
      std::lock_guard lock(mutex_);
      auto& list = free_[padded];
      if (list.size() < kPerClass) {
        list.push_back(p);
        return;
      }
    }
    if (padded >= kMinMapped)
      munmap(p, padded);
    else
      std::free(p);
  }

 private:
  std::mutex mutex_;
  std::unordered_map<size_t, std::vector<void*>> free_;
};

BufferPool& pool() {
  static auto* p = new BufferPool;  // outlives every buffer, including those freed at exit
  return *p;
}

}  // namespace

IpcResult<MutableBuffer> allocate(int64_t size, bool zeroed) {
  if (size < 0) return ipc_fail("negative buffer size");
  if (size == 0) return MutableBuffer{};
  // Padded so that consumers may read whole words at the end; the padding is always zero.
  size_t padded = BufferPool::round_up(static_cast<size_t>(size));
  bool zero;
  void* p = pool().take(padded, zero);
  if (!p) return ipc_fail("out of memory allocating " + std::to_string(size) + " bytes");
  auto* bytes = static_cast<uint8_t*>(p);
  // A fresh mapping is zero already, and touching it now would commit pages before they are written.
  if (zeroed && !zero)
    std::memset(bytes, 0, padded);
  else if (!zero)
    std::memset(bytes + size, 0, padded - static_cast<size_t>(size));
  return MutableBuffer{bytes, size, std::shared_ptr<const void>(p, [padded](const void* q) {
                         pool().give(const_cast<void*>(q), padded);
                       })};
}

Body::Body(std::vector<Segment> segments, std::shared_ptr<const void> owner) : owner_(std::move(owner)) {
  for (auto& s : segments) {
    if (s.size == 0) continue;
    segments_.push_back(s);
    starts_.push_back(size_);
    size_ += static_cast<int64_t>(s.size);
  }
}

Body Body::of(std::string_view bytes, std::shared_ptr<const void> owner) {
  return Body({{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}}, std::move(owner));
}

void Body::copy_to(int64_t offset, int64_t length, uint8_t* out) const {
  auto it = std::upper_bound(starts_.begin(), starts_.end(), offset);
  size_t i = static_cast<size_t>(it - starts_.begin()) - 1;
  int64_t in_seg = offset - starts_[i];
  while (length > 0) {
    int64_t n = std::min<int64_t>(length, static_cast<int64_t>(segments_[i].size) - in_seg);
    std::memcpy(out, segments_[i].data + in_seg, static_cast<size_t>(n));
    out += n;
    length -= n;
    in_seg = 0;
    ++i;
  }
}

IpcResult<Buffer> Body::slice(int64_t offset, int64_t length, size_t align) const {
  if (offset < 0 || length < 0 || offset > size_ || length > size_ - offset)
    return ipc_fail("buffer [" + std::to_string(offset) + ", +" + std::to_string(length) +
                    ") lies outside the message body of " + std::to_string(size_) + " bytes");
  if (length == 0) return Buffer{};
  auto it = std::upper_bound(starts_.begin(), starts_.end(), offset);
  size_t i = static_cast<size_t>(it - starts_.begin()) - 1;
  int64_t in_seg = offset - starts_[i];
  const uint8_t* p = segments_[i].data + in_seg;
  if (length <= static_cast<int64_t>(segments_[i].size) - in_seg && reinterpret_cast<uintptr_t>(p) % align == 0)
    return Buffer{p, length, owner_};
  auto copy = allocate(length);
  if (!copy) return std::unexpected(copy.error());
  copy_to(offset, length, copy->data);
  return std::move(*copy).freeze();
}

Body Body::sub(int64_t offset, int64_t length) const {
  std::vector<Segment> out;
  if (length > 0) {
    auto it = std::upper_bound(starts_.begin(), starts_.end(), offset);
    size_t i = static_cast<size_t>(it - starts_.begin()) - 1;
    int64_t in_seg = offset - starts_[i];
    while (length > 0 && i < segments_.size()) {
      int64_t n = std::min<int64_t>(length, static_cast<int64_t>(segments_[i].size) - in_seg);
      out.push_back({segments_[i].data + in_seg, static_cast<size_t>(n)});
      length -= n;
      in_seg = 0;
      ++i;
    }
  }
  return Body(std::move(out), owner_);
}

}  // namespace kavelo::arrow
