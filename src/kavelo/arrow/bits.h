// Bitmaps and unaligned loads of the columnar layout.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace kavelo::arrow {

template <class T>
T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

inline bool bit_set(const uint8_t* bits, int64_t i) { return (bits[i >> 3] >> (i & 7)) & 1; }

// Bytes that hold n bits; exact for every n >= 0, 2^63 - 1 included.
inline int64_t bitmap_bytes(int64_t n) { return n / 8 + (n % 8 != 0); }

// Set bits among the first n of `bits`.
inline int64_t count_set_bits(const uint8_t* bits, int64_t n) {
  int64_t count = 0, words = n / 64;
  for (int64_t i = 0; i < words; ++i) count += std::popcount(load<uint64_t>(bits + i * 8));
  for (int64_t i = words * 64; i < n; ++i) count += bit_set(bits, i);
  return count;
}

// Bits [src_off, src_off + n) of `src` (all set when src is null) into `dst` from dst_off; dst starts zeroed.
inline void copy_bits(uint8_t* dst, int64_t dst_off, const uint8_t* src, int64_t src_off, int64_t n) {
  if (src && n >= 8 && dst_off % 8 == 0 && src_off % 8 == 0) {
    std::memcpy(dst + dst_off / 8, src + src_off / 8, static_cast<size_t>(n / 8));
    dst_off += n / 8 * 8;
    src_off += n / 8 * 8;
    n %= 8;
  }
  for (int64_t i = 0; i < n; ++i)
    if (!src || bit_set(src, src_off + i)) dst[(dst_off + i) >> 3] |= static_cast<uint8_t>(1u << ((dst_off + i) & 7));
}

}  // namespace kavelo::arrow
