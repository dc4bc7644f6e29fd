// Value-style helpers over the fixture writer: each call returns one encoded value, so nested fixtures read
// as expressions (arr({uint(1), map({{"id", u16(2)}})})) while every encoding stays explicit.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "plans_msgpack_builder.h"

namespace kavelo::plans::testing {

// One encoded value (or a run of values); `+` concatenates.
struct Val {
  Mp mp;
  Val() = default;
  Val(Mp m) : mp(std::move(m)) {}          // NOLINT: a written value is a value
  Val(const char* text) { mp.str(text); }  // NOLINT: a literal is a str
  Bytes span() const { return mp.span(); }
  const std::string& bytes() const { return mp.str(); }
};

inline Val operator+(Val a, const Val& b) {
  a.mp.raw(b.mp);
  return a;
}

inline Val raw(std::string_view bytes) { return Mp().raw(bytes); }
inline Val nil() { return Mp().nil(); }
inline Val boolean(bool b) { return Mp().boolean(b); }
inline Val fixint(uint8_t v) { return Mp().fix(v); }
inline Val u8(uint8_t v) { return Mp().u8(v); }
inline Val u16(uint16_t v) { return Mp().u16(v); }
inline Val u32(uint32_t v) { return Mp().u32(v); }
inline Val u64(uint64_t v) { return Mp().u64(v); }
inline Val i8(int8_t v) { return Mp().i8(v); }
inline Val i64(int64_t v) { return Mp().i64(v); }
inline Val uint(uint64_t v) { return Mp().uint(v); }
inline Val sint(int64_t v) { return Mp().sint(v); }
inline Val f32(float v) { return Mp().f32(v); }
inline Val f64(double v) { return Mp().f64(v); }
inline Val str(std::string_view s) { return Mp().str(s); }
inline Val str8(std::string_view s) { return Mp().str8(s); }
inline Val bin(std::string_view s) { return Mp().bin(s); }
inline Val fixext1(int8_t type, uint8_t data) { return Mp().fixext1(type, data); }
// Wider headers than the payload needs (payloads under 256 bytes).
inline Val str16(std::string_view s) { return Mp().byte(0xda).byte(0).byte(static_cast<uint8_t>(s.size())).raw(s); }
inline Val str32(std::string_view s) {
  return Mp().byte(0xdb).byte(0).byte(0).byte(0).byte(static_cast<uint8_t>(s.size())).raw(s);
}
inline Val bin8(std::string_view s) { return Mp().byte(0xc4).byte(static_cast<uint8_t>(s.size())).raw(s); }
inline Val bin16(std::string_view s) { return Mp().byte(0xc5).byte(0).byte(static_cast<uint8_t>(s.size())).raw(s); }
inline Val bin32(std::string_view s) {
  return Mp().byte(0xc6).byte(0).byte(0).byte(0).byte(static_cast<uint8_t>(s.size())).raw(s);
}

// Container headers alone, for counts that the following bytes do not hold.
inline Val array_header(uint32_t n) { return Mp().arr(n); }
inline Val array32_header(uint32_t n) { return Mp().arr32(n); }
inline Val map_header(uint32_t n) { return Mp().map(n); }
inline Val map32_header(uint32_t n) { return Mp().map32(n); }

inline Val seq(std::initializer_list<Val> items) {
  Val out;
  for (const Val& v : items) out.mp.raw(v.mp);
  return out;
}
inline Val arr(std::initializer_list<Val> items) {
  return Val(Mp().arr(static_cast<uint32_t>(items.size()))) + seq(items);
}
inline Val arr16(std::initializer_list<Val> items) {
  return Val(Mp().arr16(static_cast<uint16_t>(items.size()))) + seq(items);
}
inline Val map(std::initializer_list<std::pair<Val, Val>> entries) {
  Val out = Mp().map(static_cast<uint32_t>(entries.size()));
  for (const auto& [k, v] : entries) out = out + k + v;
  return out;
}
inline Val map16(std::initializer_list<std::pair<Val, Val>> entries) {
  Val out = Mp().map16(static_cast<uint16_t>(entries.size()));
  for (const auto& [k, v] : entries) out = out + k + v;
  return out;
}

// `depth` arrays, each holding the next, the innermost empty.
inline Val nested_arrays(int depth) {
  Mp m;
  for (int i = 0; i < depth; ++i) m.byte(i + 1 < depth ? 0x91 : 0x90);
  return m;
}

}  // namespace kavelo::plans::testing
