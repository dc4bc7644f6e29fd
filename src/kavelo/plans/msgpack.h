// MessagePack pull reader for plan descriptions: the stream reader over the input bytes (with its depth
// budget and end-of-input texts) and `Value`, a validated value inside the input that body readers read
// again without bounds checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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

// A complete value inside the input, already checked for truncation, depth and the reserved marker.
class Value {
 public:
  Value() = default;
  explicit Value(const uint8_t* p) : p_(p) {}
  const uint8_t* data() const { return p_; }
  Head head() const;
  // Str/Bin/Ext payload.
  std::string_view payload(const Head& h) const {
    return {reinterpret_cast<const char*>(p_) + h.size, static_cast<size_t>(h.u)};
  }
  // First element of an array or map (elements follow the head back to back).
  const uint8_t* elements(const Head& h) const { return p_ + h.size; }
  // The byte after this value.
  const uint8_t* end() const;

 private:
  const uint8_t* p_ = nullptr;
};

// Walks values laid out back to back in at most two runs of validated bytes.
class ValueCursor {
 public:
  ValueCursor() = default;
  ValueCursor(const uint8_t* begin, const uint8_t* end) : cur_(begin), end_(end) {}
  ValueCursor(const uint8_t* b1, const uint8_t* e1, const uint8_t* b2, const uint8_t* e2)
      : cur_(b1), end_(e1), next_(b2), next_end_(e2) {}
  bool done() {
    if (cur_ == end_ && next_ != next_end_) {
      cur_ = next_;
      end_ = next_end_;
      next_ = next_end_ = nullptr;
    }
    return cur_ == end_;
  }
  Value next() {
    done();
    Value v(cur_);
    cur_ = v.end();
    return v;
  }

 private:
  const uint8_t* cur_ = nullptr;
  const uint8_t* end_ = nullptr;
  const uint8_t* next_ = nullptr;
  const uint8_t* next_end_ = nullptr;
};

// The stream reader: one per decode, over the whole input.
class Reader {
 public:
  static constexpr int kDepthBudget = 1024;
  explicit Reader(Bytes input) : p_(input.data()), end_(input.data() + input.size()) {}

  // Reads the marker and fixed part of the next value (0xc1 fails here).
  DecodeResult<Head> read_head();
  // Reads a str/bin/ext payload of `h`.
  DecodeResult<std::string_view> read_payload(const Head& h);
  // Reads the next value whole, checked, and returns it for reading again later.
  DecodeResult<Value> buffer();
  // Reads the rest of a value whose head was just read, checked, and drops it.
  Status skip_rest(const Head& h);
  // Depth budget: a container takes one unit while it is open.
  Status enter() {
    if (--depth_left_ <= 0) return fail(depth_limit_exceeded());
    return {};
  }
  void leave() { ++depth_left_; }

  const uint8_t* position() const { return p_; }
  size_t remaining() const { return static_cast<size_t>(end_ - p_); }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
  int depth_left_ = kDepthBudget;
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
