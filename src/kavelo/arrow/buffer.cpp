#include "kavelo/arrow/buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <utility>

#include "kavelo/core/pages.h"

namespace kavelo::arrow {

namespace {

std::atomic<uint64_t> g_mappings{0};

void* map(size_t size) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  g_mappings.fetch_add(1, std::memory_order_relaxed);
  return p;
}

// Batch outputs (decompressed buffers) from 256 KiB to 2 MiB are carved from regions of 8 MiB that are mapped once
// and recycled when the last buffer carved from them is released: no mapping per buffer, and a region that comes
// back has its pages faulted in already. (From malloc, outputs made on the decoding threads and freed by the
// consumer stay on those threads' heaps: a streamed result of large batches held some 35 MB more.) Only outputs
// are carved: they live and go with their batch, while a copy dropped once read would leave a hole that the
// region's outputs keep. Larger outputs, and copies of 512 KiB and more, get a mapping of their own, kept for reuse
// as well; smaller buffers come from malloc, which serves them as fast from each thread's own heap. Outputs are not
// populated ahead, so a decompression that fails early (or a size that lies) commits only what was written; copies
// of bytes that arrived are.
class Arenas {
 public:
  static constexpr size_t kRegion = 8 << 20;
  static constexpr size_t kMaxCarved = 2 << 20;
  static constexpr size_t kMinCarved = 256 << 10;
  static constexpr size_t kMinMapped = 512 << 10;  // copies from this size on get a mapping of their own
  static constexpr size_t kKeepRegions = 8;
  static constexpr size_t kKeepLargeBytes = 48 << 20;
  static constexpr size_t kLargeStep = 64 << 10;  // sizes of own mappings: few enough to reuse, little waste

  struct Taken {
    uint8_t* data = nullptr;
    bool zero = false;  // known to be zeroed (never written since it was mapped)
    std::shared_ptr<const void> owner;
  };

  Taken take(size_t padded, bool carve) {
    if (padded < (carve ? kMinCarved : kMinMapped)) {
      void* p = std::aligned_alloc(64, padded);
      if (!p) return {};
      return {static_cast<uint8_t*>(p), false,
              std::shared_ptr<const void>(p, [](const void* q) { std::free(const_cast<void*>(q)); })};
    }
    // Copies of received bytes are written whole at once: their pages are populated in one call.
    if (!carve || padded > kMaxCarved) return take_large((padded + kLargeStep - 1) / kLargeStep * kLargeStep, !carve);
    std::lock_guard lock(mutex_);
    if (!current_ || current_->used + padded > kRegion) {
      Region* next = nullptr;
      if (!free_.empty()) {
        next = free_.back();
        free_.pop_back();
      } else if (void* base = map(kRegion)) {
        next = new Region{static_cast<uint8_t*>(base)};
      } else {
        return {};
      }
      if (Region* old = std::exchange(current_, next); old && old->live == 0) recycle(old);
    }
    Region* r = current_;
    Taken out{r->base + r->used, r->fresh, nullptr};
    r->used += padded;
    ++r->live;
    out.owner = std::shared_ptr<const void>(out.data, [this, r](const void*) { release(r); });
    return out;
  }

 private:
  struct Region {
    uint8_t* base;
    size_t used = 0;
    size_t live = 0;    // buffers carved from it and not yet released
    bool fresh = true;  // never recycled: what lies past `used` is zero
  };

  void release(Region* r) {
    std::lock_guard lock(mutex_);
    if (--r->live > 0) return;
    if (r == current_) {
      r->used = 0;  // all of it is free again: carve from the start
      r->fresh = false;
    } else {
      recycle(r);
    }
  }
  void recycle(Region* r) {
    r->used = 0;
    r->fresh = false;
    if (free_.size() < kKeepRegions) {
      free_.push_back(r);
      return;
    }
    munmap(r->base, kRegion);
    delete r;
  }

  Taken take_large(size_t size, bool populate) {
    uint8_t* p = nullptr;
    bool zero = false;
    {
      std::lock_guard lock(mutex_);
      auto best = large_.end();
      for (auto it = large_.begin(); it != large_.end(); ++it)
        if (it->size >= size && it->size <= size + size / 4 && (best == large_.end() || it->size < best->size))
          best = it;
      if (best != large_.end()) {
        size = best->size;
        p = best->data;
        large_bytes_ -= size;
        large_.erase(best);
      }
    }
    if (!p) {
      p = static_cast<uint8_t*>(map(size));
      if (!p) return {};
      zero = true;
      if (populate) core::fault_in(p, size);
    }
    return {p, zero,
            std::shared_ptr<const void>(p, [this, size](const void* q) { give_back(const_cast<void*>(q), size); })};
  }
  // The newest are kept: sizes change over a result, and the oldest mappings are the least likely to fit again.
  void give_back(void* p, size_t size) {
    std::vector<Large> dropped;
    {
      std::lock_guard lock(mutex_);
      large_.push_back({static_cast<uint8_t*>(p), size});
      large_bytes_ += size;
      while (large_bytes_ > kKeepLargeBytes) {
        large_bytes_ -= large_.front().size;
        dropped.push_back(large_.front());
        large_.pop_front();
      }
    }
    for (const auto& m : dropped) munmap(m.data, m.size);
  }

  std::mutex mutex_;
  Region* current_ = nullptr;
  std::vector<Region*> free_;
  struct Large {
    uint8_t* data;
    size_t size;
  };
  std::deque<Large> large_;  // free large mappings, oldest first
  size_t large_bytes_ = 0;
};

Arenas& arenas() {
  static auto* a = new Arenas;  // outlives every buffer, including those freed at exit
  return *a;
}

}  // namespace

uint64_t mappings_made() { return g_mappings.load(std::memory_order_relaxed); }

namespace {

IpcResult<MutableBuffer> take(int64_t size, bool zeroed, bool carve) {
  if (size < 0) return ipc_fail("negative buffer size");
  if (size == 0) return MutableBuffer{};
  std::string failed = "out of memory allocating " + std::to_string(size) + " bytes";
  // Padded to 64 bytes so that consumers may read whole words at the end; the padding is always zero.
  if (static_cast<uint64_t>(size) > SIZE_MAX - 63) return ipc_fail(failed);
  size_t padded = (static_cast<size_t>(size) + 63) & ~size_t{63};
  auto taken = arenas().take(padded, carve);
  if (!taken.data) return ipc_fail(failed);
  // Memory never written is zero already, and touching it now would commit pages before they are written.
  if (zeroed && !taken.zero)
    std::memset(taken.data, 0, padded);
  else if (!taken.zero)
    std::memset(taken.data + size, 0, padded - static_cast<size_t>(size));
  return MutableBuffer{taken.data, size, std::move(taken.owner)};
}

}  // namespace

IpcResult<MutableBuffer> allocate(int64_t size, bool zeroed) { return take(size, zeroed, false); }

IpcResult<MutableBuffer> allocate_output(int64_t size) { return take(size, false, true); }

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
