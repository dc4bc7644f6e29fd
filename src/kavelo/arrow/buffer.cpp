#include "kavelo/arrow/buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace kavelo::arrow {

IpcResult<MutableBuffer> allocate(int64_t size) {
  if (size < 0) return ipc_fail("negative buffer size");
  if (size == 0) return MutableBuffer{};
  // Rounded up to 64 so that consumers may read whole words at the end.
  size_t padded = (static_cast<size_t>(size) + 63) & ~size_t{63};
  void* p = std::aligned_alloc(64, padded);
  if (!p) return ipc_fail("out of memory allocating " + std::to_string(size) + " bytes");
  std::memset(p, 0, padded);
  return MutableBuffer{static_cast<uint8_t*>(p), size,
                       std::shared_ptr<const void>(p, [](const void* q) { std::free(const_cast<void*>(q)); })};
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
