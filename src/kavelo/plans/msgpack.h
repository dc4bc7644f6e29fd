// MessagePack pull reader for plan descriptions: the stream reader over the input bytes (with its depth
// budget and end-of-input texts) and `Value`, a validated value inside the input that body readers read
// again without bounds checks.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kavelo/plans/error.h"

namespace kavelo::plans {

using Bytes = std::span<const uint8_t>;

enum class Family : uint8_t { Nil, Bool, Uint, Int, F32, F64, Str, Bin, Array, Map, Ext };

// How an integer was encoded; the formats tell keys apart by it.
enum class Width : uint8_t { Fix, W8, W16, W32, W64 };

// The fixed part of one value: marker, scalar or length. Str, bin and ext payloads and container
// elements follow at `size` bytes after the marker.
struct Head {
  Family family = Family::Nil;
  Width width = Width::Fix;
  uint8_t marker = 0;
  int8_t ext_type = 0;
  uint32_t size = 1;  // bytes of marker and fixed part
  union {
    uint64_t u = 0;  // Uint value; Str/Bin/Ext payload length; Array/Map element count; Bool 0/1
    int64_t i;       // Int value
    double f;        // F32 (widened) and F64
  };

  bool is_uint() const { return family == Family::Uint; }
  bool is_int() const { return family == Family::Uint || family == Family::Int; }
  uint64_t len() const { return u; }
  // A field position under the body rules: positive fixint, uint 8 or uint 64 only.
  bool is_position_key() const { return family == Family::Uint && (width != Width::W16 && width != Width::W32); }
};

namespace detail {

enum class HeadStatus { Ok, EofMarker, EofData, Reserved };

// Marker bytes 0xc0 to 0xdf (nil, booleans, sized values, 0xc1).
HeadStatus parse_head_sized(const uint8_t* p, size_t avail, Head& h);

// Parses the fixed part of the value at `p` with `avail` bytes available; the one-byte forms inline.
inline HeadStatus parse_head(const uint8_t* p, size_t avail, Head& h) {
  if (avail == 0) [[unlikely]]
    return HeadStatus::EofMarker;
  const uint8_t b = p[0];
  if (b >= 0xc0 && b < 0xe0) {
    // The common sized forms inline: nil, booleans, str 8.
    if (b == 0xd9 && avail >= 2) {
      h.marker = b;
      h.family = Family::Str;
      h.width = Width::W8;
      h.size = 2;
      h.u = p[1];
      return HeadStatus::Ok;
    }
    if (b == 0xc0 || b == 0xc2 || b == 0xc3) {
      h.marker = b;
      h.size = 1;
      h.width = Width::Fix;
      h.family = b == 0xc0 ? Family::Nil : Family::Bool;
      h.u = b & 1;
      return HeadStatus::Ok;
    }
    return parse_head_sized(p, avail, h);
  }
  h.marker = b;
  h.size = 1;
  h.width = Width::Fix;
  if (b <= 0x7f) {
    h.family = Family::Uint;
    h.u = b;
  } else if (b >= 0xe0) {
    h.family = Family::Int;
    h.i = static_cast<int8_t>(b);
  } else if (b <= 0x8f) {
    h.family = Family::Map;
    h.u = b & 0x0f;
  } else if (b <= 0x9f) {
    h.family = Family::Array;
    h.u = b & 0x0f;
  } else {
    h.family = Family::Str;
    h.u = b & 0x1f;
  }
  return HeadStatus::Ok;
}

}  // namespace detail

// Whether all bytes are ASCII (then they are valid UTF-8 too).
inline bool all_ascii(const uint8_t* s, size_t n) {
  uint64_t acc = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, s + i, 8);
    acc |= w;
  }
  for (; i < n; ++i) acc |= s[i];
  return !(acc & 0x8080808080808080ull);
}

// Byte-for-byte equality of short names, by overlapping word loads instead of a library call.
[[gnu::always_inline]] inline bool same(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  auto load64 = [](const char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  };
  auto load32 = [](const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  };
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) {
      if (load64(x + i) != load64(y + i)) return false;
    }
    return load64(x + n - 8) == load64(y + n - 8);
  }
  if (n >= 4) return load32(x) == load32(y) && load32(x + n - 4) == load32(y + n - 4);
  for (size_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) return false;
  }
  return true;
}

// Whether a key names the tag of an internally tagged kind.
[[gnu::always_inline]] inline bool is_tag_key(std::string_view key) {
  return key.size() == 4 && std::memcmp(key.data(), "type", 4) == 0;
}

// A complete value inside the input, already checked for truncation, depth and the reserved marker.
class Value {
 public:
  Value() = default;
  explicit Value(const uint8_t* p) : p_(p) {}
  const uint8_t* data() const { return p_; }
  Head head() const {
    Head h;
    detail::parse_head(p_, SIZE_MAX, h);
    return h;
  }
  // Str/Bin/Ext payload.
  std::string_view payload(const Head& h) const {
    return {reinterpret_cast<const char*>(p_) + h.size, static_cast<size_t>(h.u)};
  }
  // The text of a fixstr or str 8 holding ASCII only, the common case, without parsing a head.
  bool short_ascii_text(std::string_view& out) const {
    const uint8_t b = p_[0];
    size_t n, at;
    if (b >= 0xa0 && b <= 0xbf) {
      n = b & 0x1f;
      at = 1;
    } else if (b == 0xd9) {
      n = p_[1];
      at = 2;
    } else {
      return false;
    }
    if (!all_ascii(p_ + at, n)) return false;
    out = std::string_view(reinterpret_cast<const char*>(p_) + at, n);
    return true;
  }
  // The byte after this value; the one-byte scalars, short texts and unsigned integers without a Head.
  const uint8_t* next() const {
    const uint8_t b = p_[0];
    if (b <= 0x7f || b >= 0xe0 || b == 0xc0 || b == 0xc2 || b == 0xc3) return p_ + 1;
    if (b >= 0xa0 && b <= 0xbf) return p_ + 1 + (b & 0x1f);
    if (b == 0xd9) return p_ + 2 + p_[1];
    if (b >= 0xcc && b <= 0xcf) return p_ + 1 + (size_t{1} << (b - 0xcc));
    return end();
  }
  // First element of an array or map (elements follow the head back to back).
  const uint8_t* elements(const Head& h) const { return p_ + h.size; }
  // The byte after this value.
  const uint8_t* end() const;
  // The same, given this value's head.
  const uint8_t* end(const Head& h) const {
    if (h.family == Family::Str || h.family == Family::Bin || h.family == Family::Ext) return p_ + h.size + h.u;
    if (h.family == Family::Array || h.family == Family::Map) return end();
    return p_ + h.size;
  }

 private:
  const uint8_t* p_ = nullptr;
};

// Walks values laid out back to back in at most two runs of validated bytes, or the values whose first
// bytes a list of starts names (bodies whose boundaries were found while they were buffered).
class ValueCursor {
 public:
  ValueCursor() = default;
  ValueCursor(const uint8_t* begin, const uint8_t* end) : cur_(begin), end_(end) {}
  ValueCursor(const uint8_t* b1, const uint8_t* e1, const uint8_t* b2, const uint8_t* e2)
      : cur_(b1), end_(e1), next_(b2), next_end_(e2) {}
  explicit ValueCursor(std::span<const uint8_t* const> starts)
      : starts_(starts.data()), starts_end_(starts.data() + starts.size()) {}
  bool done() {
    if (starts_) return starts_ == starts_end_;
    if (cur_ == end_ && next_ != next_end_) {
      cur_ = next_;
      end_ = next_end_;
      next_ = next_end_ = nullptr;
    }
    return cur_ == end_;
  }
  Value next() {
    if (starts_) return Value(*starts_++);
    done();
    Value v(cur_);
    cur_ = v.next();
    return v;
  }

 private:
  const uint8_t* cur_ = nullptr;
  const uint8_t* end_ = nullptr;
  const uint8_t* next_ = nullptr;
  const uint8_t* next_end_ = nullptr;
  const uint8_t* const* starts_ = nullptr;
  const uint8_t* const* starts_end_ = nullptr;
};

// The stream reader: one per decode, over the whole input.
class Reader {
 public:
  static constexpr int kDepthBudget = 1024;
  explicit Reader(Bytes input) : p_(input.data()), end_(input.data() + input.size()) {}

  // Reads the marker and fixed part of the next value (0xc1 fails here).
  DecodeResult<Head> read_head() {
    // Parsed in place and returned by one name: copying a Head that was just written field by field into
    // the result costs a store-forwarding stall per value.
    DecodeResult<Head> out(std::in_place);
    const auto st = detail::parse_head(p_, remaining(), *out);
    if (st == detail::HeadStatus::Ok) [[likely]] {
      p_ += out->size;
    } else {
      out = fail(head_error(st));
    }
    return out;
  }
  // Reads a str/bin/ext payload of `h`.
  DecodeResult<std::string_view> read_payload(const Head& h) {
    if (h.u > remaining()) [[unlikely]] {
      p_ = end_;
      return fail(eof_data_end());
    }
    std::string_view s(reinterpret_cast<const char*>(p_), static_cast<size_t>(h.u));
    p_ += h.u;
    return s;
  }
  // Reads the next value whole, checked, and returns it for reading again later.
  DecodeResult<Value> buffer();
  // Reads the rest of a value whose head was just read, checked, and drops it.
  Status skip_rest(const Head& h);
  // Size of the next value when it is a one-byte scalar or a short text that lies wholly in the input, else 0.
  [[gnu::always_inline]] size_t simple_size() const {
    const size_t left = remaining();
    if (left == 0) return 0;
    const uint8_t b = *p_;
    size_t n = 0;
    if (b <= 0x7f || b >= 0xe0 || b == 0xc0 || b == 0xc2 || b == 0xc3) {
      n = 1;
    } else if (b >= 0xa0 && b <= 0xbf) {
      n = 1 + (b & 0x1f);
    } else if (b == 0xd9 && left >= 2) {
      n = 2 + size_t{p_[1]};
    }
    return n <= left ? n : 0;
  }
  // The next value when it is a fixstr or str 8 of ASCII text lying wholly in the input; consumes it.
  [[gnu::always_inline]] bool take_short_ascii(std::string_view& out) {
    const size_t left = remaining();
    if (left == 0) return false;
    const uint8_t b = *p_;
    size_t n, at;
    if (b >= 0xa0 && b <= 0xbf) {
      n = b & 0x1f;
      at = 1;
    } else if (b == 0xd9 && left >= 2) {
      n = p_[1];
      at = 2;
    } else {
      return false;
    }
    if (at + n > left || !all_ascii(p_ + at, n)) return false;
    out = std::string_view(reinterpret_cast<const char*>(p_) + at, n);
    p_ += at + n;
    return true;
  }
  // The next value when it is an unsigned integer of any width lying wholly in the input; consumes it.
  [[gnu::always_inline]] bool take_uint(uint64_t& out) {
    const size_t left = remaining();
    if (left == 0) return false;
    const uint8_t b = *p_;
    if (b <= 0x7f) {
      out = b;
      ++p_;
      return true;
    }
    if (b < 0xcc || b > 0xcf) return false;
    const size_t n = size_t{1} << (b - 0xcc);
    if (1 + n > left) return false;
    uint64_t v = 0;
    for (size_t i = 1; i <= n; ++i) v = (v << 8) | p_[i];
    out = v;
    p_ += 1 + n;
    return true;
  }
  // The next value when it is a positive or negative fixint; consumes it.
  [[gnu::always_inline]] bool take_fixint(int64_t& out) {
    if (p_ == end_) return false;
    const uint8_t b = *p_;
    if (b > 0x7f && b < 0xe0) return false;
    out = static_cast<int8_t>(b);
    if (b <= 0x7f) out = b;
    ++p_;
    return true;
  }
  // Consumes the next byte when it is `b`.
  [[gnu::always_inline]] bool take_byte(uint8_t b) {
    if (p_ == end_ || *p_ != b) return false;
    ++p_;
    return true;
  }
  // The element count of the next value when it is a fixarray; consumes its marker.
  [[gnu::always_inline]] bool take_fixarray(uint64_t& count) {
    if (p_ == end_ || (*p_ & 0xf0) != 0x90) return false;
    count = *p_ & 0x0f;
    ++p_;
    return true;
  }
  // The element count of the next value when it is a fixmap; consumes its marker.
  [[gnu::always_inline]] bool take_fixmap(uint64_t& count) {
    if (p_ == end_ || (*p_ & 0xf0) != 0x80) return false;
    count = *p_ & 0x0f;
    ++p_;
    return true;
  }
  // The text of the next value when it is a fixstr lying wholly in the input; consumes it.
  [[gnu::always_inline]] bool take_fixstr(std::string_view& out) {
    if (p_ == end_) return false;
    const uint8_t b = *p_;
    if (b < 0xa0 || b > 0xbf || static_cast<size_t>(b & 0x1f) >= remaining()) return false;
    out = std::string_view(reinterpret_cast<const char*>(p_) + 1, b & 0x1f);
    p_ += 1 + (b & 0x1f);
    return true;
  }
  // Reads the next value whole, checked, and drops it.
  Status skip() {
    if (const size_t n = simple_size(); n != 0) [[likely]] {
      p_ += n;
      return {};
    }
    auto h = read_head();
    if (!h) [[unlikely]]
      return fail(h.error());
    switch (h->family) {
      case Family::Str:
      case Family::Bin:
        if (h->u > remaining()) [[unlikely]] {
          p_ = end_;
          return fail(eof_data_end());
        }
        p_ += h->u;
        return {};
      case Family::Array:
      case Family::Map:
      case Family::Ext:
        return skip_rest(*h);
      default:
        return {};
    }
  }
  // Depth budget: a container takes one unit while it is open.
  [[gnu::always_inline]] Status enter() {
    if (--depth_left_ <= 0) return fail(depth_limit_exceeded());
    return {};
  }
  void leave() { ++depth_left_; }

  // A place to come back to: the position and the depth budget.
  struct Mark {
    const uint8_t* p;
    int depth_left;
  };
  Mark mark() const { return {p_, depth_left_}; }
  void reset(Mark m) {
    p_ = m.p;
    depth_left_ = m.depth_left;
  }
  const uint8_t* position() const { return p_; }
  size_t remaining() const { return static_cast<size_t>(end_ - p_); }
  // Reusable room for the value starts of one buffered body at a time.
  std::vector<const uint8_t*>& scratch() { return scratch_; }

 private:
  DescriptionDecodeError head_error(detail::HeadStatus st);

  const uint8_t* p_;
  const uint8_t* end_;
  int depth_left_ = kDepthBudget;
  std::vector<const uint8_t*> scratch_;
  std::vector<uint64_t> open_;  // values still due per open container while skipping
};

bool valid_utf8(std::string_view s);
// The first UTF-8 error: where the valid prefix ends and the length of the bad sequence (0: the bytes end
// inside a sequence).
struct Utf8Error {
  size_t valid_up_to = 0;
  size_t error_len = 0;
};
std::optional<Utf8Error> first_utf8_error(std::string_view s);
// "invalid utf-8 sequence of 1 bytes from index 0", "incomplete utf-8 byte sequence from index 3"; empty when valid.
std::string utf8_error_text(std::string_view s);
// The bytes as text, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The "found" word of a type or value error for a value (str/bin payload read from `v`).
std::string describe(const Value& v);
std::string describe(const Head& h, std::string_view payload = {});

// Name of a marker in the wrong-marker error: "FixStr(3)", "Str8", "Reserved" ...
std::string marker_name(uint8_t marker);

}  // namespace kavelo::plans
