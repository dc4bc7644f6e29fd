#include "kavelo/plans/msgpack.h"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstring>

namespace kavelo::plans {
namespace {

using detail::HeadStatus;
using detail::parse_head;

bool has_payload(Family f) { return f == Family::Str || f == Family::Bin || f == Family::Ext; }

// Length of the invalid sequence at the start of `s` (1 to 3), or 0 when the bytes end inside it.
// Returns -1 when a valid sequence starts there, setting `width`.
int utf8_step(const unsigned char* s, size_t n, size_t& width) {
  const unsigned char b = s[0];
  if (b < 0x80) {
    width = 1;
    return -1;
  }
  size_t w = (b >= 0xc2 && b <= 0xdf) ? 2 : (b >= 0xe0 && b <= 0xef) ? 3 : (b >= 0xf0 && b <= 0xf4) ? 4 : 0;
  if (w == 0) return 1;
  if (n < 2) return 0;
  const unsigned char c1 = s[1];
  unsigned char lo = 0x80, hi = 0xbf;
  if (b == 0xe0) lo = 0xa0;
  if (b == 0xed) hi = 0x9f;
  if (b == 0xf0) lo = 0x90;
  if (b == 0xf4) hi = 0x8f;
  if (c1 < lo || c1 > hi) return 1;
  for (size_t k = 2; k < w; ++k) {
    if (n <= k) return 0;
    if ((s[k] & 0xc0) != 0x80) return static_cast<int>(k);
  }
  width = w;
  return -1;
}

}  // namespace

namespace detail {

template <class T>
T load_be(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  if constexpr (std::endian::native == std::endian::little && sizeof(T) > 1) v = std::byteswap(v);
  return v;
}

// The marker bytes 0xc0 to 0xdf; `avail` is at least 1.
HeadStatus parse_head_sized(const uint8_t* p, size_t avail, Head& h) {
  const uint8_t b = p[0];
  h.marker = b;
  h.size = 1;
  h.width = Width::Fix;
  auto need = [&](uint32_t n) { return avail >= 1 + static_cast<size_t>(n); };
  auto fixed = [&](Family f, Width w, uint32_t n) {
    h.family = f;
    h.width = w;
    h.size = 1 + n;
    return need(n);
  };
  switch (b) {
    case 0xc0:
      h.family = Family::Nil;
      return HeadStatus::Ok;
    case 0xc1:
      return HeadStatus::Reserved;
    case 0xc2:
    case 0xc3:
      h.family = Family::Bool;
      h.u = b & 1;
      return HeadStatus::Ok;
    case 0xc4:
      if (!fixed(Family::Bin, Width::W8, 1)) return HeadStatus::EofData;
      h.u = p[1];
      return HeadStatus::Ok;
    case 0xc5:
      if (!fixed(Family::Bin, Width::W16, 2)) return HeadStatus::EofData;
      h.u = load_be<uint16_t>(p + 1);
      return HeadStatus::Ok;
    case 0xc6:
      if (!fixed(Family::Bin, Width::W32, 4)) return HeadStatus::EofData;
      h.u = load_be<uint32_t>(p + 1);
      return HeadStatus::Ok;
    case 0xc7:
      if (!fixed(Family::Ext, Width::W8, 2)) return HeadStatus::EofData;
      h.u = p[1];
      h.ext_type = static_cast<int8_t>(p[2]);
      return HeadStatus::Ok;
    case 0xc8:
      if (!fixed(Family::Ext, Width::W16, 3)) return HeadStatus::EofData;
      h.u = load_be<uint16_t>(p + 1);
      h.ext_type = static_cast<int8_t>(p[3]);
      return HeadStatus::Ok;
    case 0xc9:
      if (!fixed(Family::Ext, Width::W32, 5)) return HeadStatus::EofData;
      h.u = load_be<uint32_t>(p + 1);
      h.ext_type = static_cast<int8_t>(p[5]);
      return HeadStatus::Ok;
    case 0xca:
      if (!fixed(Family::F32, Width::W32, 4)) return HeadStatus::EofData;
      h.f = std::bit_cast<float>(load_be<uint32_t>(p + 1));
      return HeadStatus::Ok;
    case 0xcb:
      if (!fixed(Family::F64, Width::W64, 8)) return HeadStatus::EofData;
      h.f = std::bit_cast<double>(load_be<uint64_t>(p + 1));
      return HeadStatus::Ok;
    case 0xcc:
      if (!fixed(Family::Uint, Width::W8, 1)) return HeadStatus::EofData;
      h.u = p[1];
      return HeadStatus::Ok;
    case 0xcd:
      if (!fixed(Family::Uint, Width::W16, 2)) return HeadStatus::EofData;
      h.u = load_be<uint16_t>(p + 1);
      return HeadStatus::Ok;
    case 0xce:
      if (!fixed(Family::Uint, Width::W32, 4)) return HeadStatus::EofData;
      h.u = load_be<uint32_t>(p + 1);
      return HeadStatus::Ok;
    case 0xcf:
      if (!fixed(Family::Uint, Width::W64, 8)) return HeadStatus::EofData;
      h.u = load_be<uint64_t>(p + 1);
      return HeadStatus::Ok;
    case 0xd0:
      if (!fixed(Family::Int, Width::W8, 1)) return HeadStatus::EofData;
      h.i = static_cast<int8_t>(p[1]);
      return HeadStatus::Ok;
    case 0xd1:
      if (!fixed(Family::Int, Width::W16, 2)) return HeadStatus::EofData;
      h.i = static_cast<int16_t>(load_be<uint16_t>(p + 1));
      return HeadStatus::Ok;
    case 0xd2:
      if (!fixed(Family::Int, Width::W32, 4)) return HeadStatus::EofData;
      h.i = static_cast<int32_t>(load_be<uint32_t>(p + 1));
      return HeadStatus::Ok;
    case 0xd3:
      if (!fixed(Family::Int, Width::W64, 8)) return HeadStatus::EofData;
      h.i = static_cast<int64_t>(load_be<uint64_t>(p + 1));
      return HeadStatus::Ok;
    case 0xd4:
    case 0xd5:
    case 0xd6:
    case 0xd7:
    case 0xd8:
      if (!fixed(Family::Ext, Width::Fix, 1)) return HeadStatus::EofData;
      h.u = uint64_t{1} << (b - 0xd4);
      h.ext_type = static_cast<int8_t>(p[1]);
      return HeadStatus::Ok;
    case 0xd9:
      if (!fixed(Family::Str, Width::W8, 1)) return HeadStatus::EofData;
      h.u = p[1];
      return HeadStatus::Ok;
    case 0xda:
      if (!fixed(Family::Str, Width::W16, 2)) return HeadStatus::EofData;
      h.u = load_be<uint16_t>(p + 1);
      return HeadStatus::Ok;
    case 0xdb:
      if (!fixed(Family::Str, Width::W32, 4)) return HeadStatus::EofData;
      h.u = load_be<uint32_t>(p + 1);
      return HeadStatus::Ok;
    case 0xdc:
      if (!fixed(Family::Array, Width::W16, 2)) return HeadStatus::EofData;
      h.u = load_be<uint16_t>(p + 1);
      return HeadStatus::Ok;
    case 0xdd:
      if (!fixed(Family::Array, Width::W32, 4)) return HeadStatus::EofData;
      h.u = load_be<uint32_t>(p + 1);
      return HeadStatus::Ok;
    case 0xde:
      if (!fixed(Family::Map, Width::W16, 2)) return HeadStatus::EofData;
      h.u = load_be<uint16_t>(p + 1);
      return HeadStatus::Ok;
    default:  // 0xdf
      if (!fixed(Family::Map, Width::W32, 4)) return HeadStatus::EofData;
      h.u = load_be<uint32_t>(p + 1);
      return HeadStatus::Ok;
  }
}

}  // namespace detail

bool valid_utf8(std::string_view sv) {
  return all_ascii(reinterpret_cast<const uint8_t*>(sv.data()), sv.size()) || !first_utf8_error(sv);
}

std::optional<Utf8Error> first_utf8_error(std::string_view sv) {
  const auto* s = reinterpret_cast<const unsigned char*>(sv.data());
  size_t n = sv.size(), i = 0;
  while (i < n) {
    size_t width = 0;
    int bad = utf8_step(s + i, n - i, width);
    if (bad >= 0) return Utf8Error{i, static_cast<size_t>(bad)};
    i += width;
  }
  return std::nullopt;
}

std::string utf8_error_text(std::string_view sv) {
  auto e = first_utf8_error(sv);
  if (!e) return {};
  if (e->error_len == 0) return fmt::format("incomplete utf-8 byte sequence from index {}", e->valid_up_to);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", e->error_len, e->valid_up_to);
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  while (!bytes.empty()) {
    auto e = first_utf8_error(bytes);
    if (!e) {
      out.append(bytes);
      break;
    }
    out.append(bytes.substr(0, e->valid_up_to));
    out.append("\xEF\xBF\xBD");
    bytes.remove_prefix(e->error_len == 0 ? bytes.size() : e->valid_up_to + e->error_len);
  }
  return out;
}

std::string describe(const Head& h, std::string_view payload) {
  switch (h.family) {
    case Family::Nil:
      return "unit value";
    case Family::Bool:
      return h.u ? "boolean `true`" : "boolean `false`";
    case Family::Uint:
      return found_unsigned(h.u);
    case Family::Int:
      return found_integer(h.i);
    case Family::F32:
    case Family::F64: {
      std::string s = std::isnan(h.f) ? std::string("NaN") : fmt::format("{}", h.f);
      if (std::isfinite(h.f) && s.find_first_of(".eE") == std::string::npos) s += ".0";
      return fmt::format("floating point `{}`", s);
    }
    case Family::Str:
      return valid_utf8(payload) ? found_string(payload) : std::string("byte array");
    case Family::Bin:
      return "byte array";
    case Family::Array:
      return "sequence";
    case Family::Map:
      return "map";
    case Family::Ext:
      return "newtype struct";
  }
  return {};
}

std::string describe(const Value& v) {
  Head h = v.head();
  return describe(h, h.family == Family::Str ? v.payload(h) : std::string_view{});
}

std::string marker_name(uint8_t b) {
  if (b >= 0xa0 && b <= 0xbf) return fmt::format("FixStr({})", b & 0x1f);
  if (b >= 0x90 && b <= 0x9f) return fmt::format("FixArray({})", b & 0x0f);
  if (b >= 0x80 && b <= 0x8f) return fmt::format("FixMap({})", b & 0x0f);
  if (b <= 0x7f) return fmt::format("FixPos({})", b);
  if (b >= 0xe0) return fmt::format("FixNeg({})", static_cast<int8_t>(b));
  static constexpr const char* kNames[] = {
      "Null",    "Reserved", "False",    "True", "Bin8",  "Bin16", "Bin32",   "Ext8",    "Ext16", "Ext32",   "F32",
      "F64",     "U8",       "U16",      "U32",  "U64",   "I8",    "I16",     "I32",     "I64",   "FixExt1", "FixExt2",
      "FixExt4", "FixExt8",  "FixExt16", "Str8", "Str16", "Str32", "Array16", "Array32", "Map16", "Map32"};
  return kNames[b - 0xc0];
}

const uint8_t* Value::end() const {
  const uint8_t* p = p_;
  uint64_t pending = 1;
  while (pending) {
    --pending;
    Head h;
    parse_head(p, SIZE_MAX, h);
    p += h.size;
    if (has_payload(h.family)) {
      p += h.u;
    } else if (h.family == Family::Array) {
      pending += h.u;
    } else if (h.family == Family::Map) {
      pending += 2 * h.u;
    }
  }
  return p;
}

DescriptionDecodeError Reader::head_error(HeadStatus st) {
  switch (st) {
    case HeadStatus::EofMarker:
      return eof_marker();
    case HeadStatus::EofData:
      p_ = end_;
      return eof_data_fill();
    default:
      return wrong_marker(0xc1);
  }
}

Status Reader::skip_rest(const Head& first) {
  Head h = first;
  if (h.family != Family::Array && h.family != Family::Map) {
    if (h.family == Family::Ext) {
      if (auto st = enter(); !st) return st;
      leave();
    }
    if (has_payload(h.family)) {
      if (h.u > remaining()) [[unlikely]] {
        p_ = end_;
        return fail(eof_data_end());
      }
      p_ += h.u;
    }
    return {};
  }
  // Iterative walk: `open` holds the values still due at each enclosing level.
  if (open_.empty()) open_.resize(kDepthBudget);
  uint64_t* open = open_.data();
  int levels = 0;
  uint64_t due = 0;
  for (;;) {
    switch (h.family) {
      case Family::Str:
      case Family::Bin:
        if (h.u > remaining()) [[unlikely]] {
          p_ = end_;
          return fail(eof_data_end());
        }
        p_ += h.u;
        break;
      case Family::Array:
      case Family::Map:
        if (auto st = enter(); !st) return st;
        open[levels++] = due;
        due = h.family == Family::Map ? 2 * h.u : h.u;
        break;
      case Family::Ext:
        if (auto st = enter(); !st) return st;
        leave();
        if (h.u > remaining()) [[unlikely]] {
          p_ = end_;
          return fail(eof_data_end());
        }
        p_ += h.u;
        break;
      default:
        break;
    }
    for (;;) {
      while (due == 0) {
        if (levels == 0) return {};
        leave();
        due = open[--levels];
      }
      --due;
      // Scalars and short texts, the bulk of a body, are stepped over without a head.
      const size_t n = simple_size();
      if (n == 0) break;
      p_ += n;
    }
    const auto st = parse_head(p_, remaining(), h);
    if (st != HeadStatus::Ok) [[unlikely]] {
      return fail(head_error(st));
    }
    p_ += h.size;
  }
}

DecodeResult<Value> Reader::buffer() {
  const uint8_t* start = p_;
  auto h = read_head();
  if (!h) return fail(h.error());
  if (auto st = skip_rest(*h); !st) return fail(st.error());
  return Value(start);
}

}  // namespace kavelo::plans
