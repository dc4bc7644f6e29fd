// A MessagePack writer for test fixtures where the exact encoding matters (fixint vs uint 8/16/32/64,
// str vs bin, map vs array forms).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "kavelo/plans/msgpack.h"

namespace kavelo::plans::testing {

// Appends MessagePack bytes to one owned string, and each writer returns *this so fixtures chain.
// Nothing checks that a container's count matches what follows, which is how malformed inputs get
// written.
class Mp {
 public:
  Mp() = default;

  // Integers in the encoding named.
  Mp& fix(uint8_t v) { return byte(v & 0x7f); }
  // The two's-complement byte is the negative fixint itself, so -1 writes 0xff. fix, for its part,
  // keeps only the low seven bits, so 200 writes 72.
  Mp& negfix(int8_t v) { return byte(static_cast<uint8_t>(v)); }
  // Writes the marker, then the value big-endian in the stated width; signed ones keep their
  // two's-complement bits, so i8(-1) writes 0xd0 0xff.
  Mp& u8(uint8_t v) { return byte(0xcc).be(v, 1); }
  Mp& u16(uint16_t v) { return byte(0xcd).be(v, 2); }
  Mp& u32(uint32_t v) { return byte(0xce).be(v, 4); }
  Mp& u64(uint64_t v) { return byte(0xcf).be(v, 8); }
  Mp& i8(int8_t v) { return byte(0xd0).be(static_cast<uint8_t>(v), 1); }
  Mp& i16(int16_t v) { return byte(0xd1).be(static_cast<uint16_t>(v), 2); }
  Mp& i32(int32_t v) { return byte(0xd2).be(static_cast<uint32_t>(v), 4); }
  Mp& i64(int64_t v) { return byte(0xd3).be(static_cast<uint64_t>(v), 8); }
  // The shortest encoding, as common writers choose it.
  Mp& uint(uint64_t v) {
    // 300 passes the first two tests and writes 0xcd 0x01 0x2c.
    if (v < 0x80) return fix(static_cast<uint8_t>(v));
    if (v <= 0xff) return u8(static_cast<uint8_t>(v));
    if (v <= 0xffff) return u16(static_cast<uint16_t>(v));
    if (v <= 0xffffffff) return u32(static_cast<uint32_t>(v));
    return u64(v);
  }
  Mp& sint(int64_t v) {
    // Non-negative values take the unsigned forms, so sint(5) is a fixint, not int 8; negatives
    // take the smallest signed form, with -33 giving int 8.
    if (v >= 0) return uint(static_cast<uint64_t>(v));
    if (v >= -32) return negfix(static_cast<int8_t>(v));
    if (v >= -128) return i8(static_cast<int8_t>(v));
    if (v >= -32768) return i16(static_cast<int16_t>(v));
    if (v >= INT32_MIN) return i32(static_cast<int32_t>(v));
    return i64(v);
  }
  Mp& nil() { return byte(0xc0); }
  Mp& boolean(bool v) { return byte(v ? 0xc3 : 0xc2); }
  // The float's bits are copied unchanged and written big-endian after the marker.
  Mp& f32(float v) {
    uint32_t b;
    std::memcpy(&b, &v, 4);
    return byte(0xca).be(b, 4);
  }
  Mp& f64(double v) {
    uint64_t b;
    std::memcpy(&b, &v, 8);
    return byte(0xcb).be(b, 8);
  }
  // Text as str (shortest header), str 8/16/32, or bin (shortest header).
  Mp& str(std::string_view s) {
    // Below 32 bytes the length sits in the marker's low five bits: "done" writes 0xa4, then the
    // four bytes.
    if (s.size() < 32) return byte(0xa0 | static_cast<uint8_t>(s.size())).raw(s);
    if (s.size() <= 0xff) return str8(s);
    if (s.size() <= 0xffff) return byte(0xda).be(s.size(), 2).raw(s);
    return byte(0xdb).be(s.size(), 4).raw(s);
  }
  Mp& str8(std::string_view s) { return byte(0xd9).be(s.size(), 1).raw(s); }
  Mp& bin(std::string_view s) {
    if (s.size() <= 0xff) return byte(0xc4).be(s.size(), 1).raw(s);
    if (s.size() <= 0xffff) return byte(0xc5).be(s.size(), 2).raw(s);
    return byte(0xc6).be(s.size(), 4).raw(s);
  }
  // Container headers; the elements follow.
  Mp& arr(uint32_t n) {
    // Below 16 elements the count sits in the marker, so three elements write 0x93.
    if (n < 16) return byte(0x90 | static_cast<uint8_t>(n));
    if (n <= 0xffff) return arr16(static_cast<uint16_t>(n));
    return arr32(n);
  }
  Mp& arr16(uint16_t n) { return byte(0xdc).be(n, 2); }
  Mp& arr32(uint32_t n) { return byte(0xdd).be(n, 4); }
  Mp& map(uint32_t n) {
    if (n < 16) return byte(0x80 | static_cast<uint8_t>(n));
    if (n <= 0xffff) return map16(static_cast<uint16_t>(n));
    return map32(n);
  }
  Mp& map16(uint16_t n) { return byte(0xde).be(n, 2); }
  Mp& map32(uint32_t n) { return byte(0xdf).be(n, 4); }
  Mp& fixext1(int8_t type, uint8_t data) { return byte(0xd4).byte(static_cast<uint8_t>(type)).byte(data); }
  // A list of texts as one array.
  Mp& strs(std::initializer_list<std::string_view> items) {
    arr(static_cast<uint32_t>(items.size()));
    for (auto s : items) str(s);
    return *this;
  }
  Mp& raw(std::string_view s) {
    bytes_.append(s);
    return *this;
  }
  // Appends another writer's bytes unchanged.
  Mp& raw(const Mp& other) { return raw(other.bytes_); }
  Mp& byte(uint8_t b) {
    bytes_.push_back(static_cast<char>(b));
    return *this;
  }

  const std::string& str() const { return bytes_; }
  // A view into bytes_: writing more can reallocate the string and leave earlier views dangling.
  Bytes span() const { return {reinterpret_cast<const uint8_t*>(bytes_.data()), bytes_.size()}; }

 private:
  // Writes the low n bytes of v, most significant first; higher bits are dropped, so be(0x1234, 2)
  // gives 0x12 0x34.
  Mp& be(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) byte(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  std::string bytes_;
};

}  // namespace kavelo::plans::testing
