// Table-driven readers of plan descriptions.
//
// How to add a record or a node kind:
//   1. Declare a plain struct with the fields in declaration order; for a node kind add
//      `static constexpr std::string_view kName = "TagName";` (unit kinds are empty structs with only kName).
//   2. Specialise `RecordSchema<T>` with `static constexpr auto value = record<T>(what, name, fields...)`, where
//      `what` + `name` is the expectation text of a body that is no map/array ("struct variant IrPropsDescription::"
//      + "Cache", or "struct " + "SortColumnDescription"); the array-length text appends " with K elements".
//      Fields are `req<&T::member, Codec>("name")` (required), `opt<&T::member, Codec>("name")` (member is
//      std::optional, nil or absent leaves it empty) or `dflt<&T::member, Codec>("name")` (absent keeps the
//      member's initial value, also for a short array).
//   3. Codecs: Text, Bool, U64, Usize, I64, F64, Opt<C>, List<C>, Tuple<Cs...>, TwoTexts, RecordOf<T>,
//      EnumOf<E>. Any struct with `using type` and `static Status read(Value, type&)` is a codec too.
//   4. A node-kind enumeration is a struct with `std::variant<Kinds...> value;` (tag index = variant index,
//      the last alternative is the fallback for unknown tags), read with `read_tagged(reader, out, expecting)`.
//      An externally tagged enumeration is a struct with `std::variant<...> value;` plus an
//      `EnumSchema<E>` specialisation giving its name and variant names, read with the codec EnumOf<E>.
//   5. Stream records (read straight from the input: node records, metrics rows) use `StreamSchema<T>` with
//      `sfield<&T::member, StreamCodec>("name")` fields (all defaulted) and `read_stream_record`.
//   Put each specialisation in the header that declares the struct, right after it: a reader instantiated
//   where the schema is not visible would take the struct for a unit kind. A schema's name list is also its
//   key matcher (names byte for byte, positions 0..K-1), so kinds with like keys need no matcher of their own.
// Body rules, key matching, duplicate/missing checks and every error text live here, once.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kavelo/plans/error.h"
#include "kavelo/plans/msgpack.h"

namespace kavelo::plans {

// Announced element counts are trusted for reserving room only up to this many bytes.
inline constexpr size_t kReserveCapBytes = size_t{1} << 20;

template <class T>
size_t capped_reserve(uint64_t n) {
  return static_cast<size_t>(std::min<uint64_t>(n, kReserveCapBytes / sizeof(T)));
}

// Room for a list whose reservation is used up: twice the elements that arrived, or the announced count when that
// is at most three times them (sparing a last small step that would move every element again for a few more).
// Growth rests on the elements that arrived, never on the bytes still unread, which one large value can fill:
// a false count reserves at most three times the room that its arrived elements need.
template <class T>
void grow_by_arrivals(std::vector<T>& v, uint64_t announced) {
  if (v.size() != v.capacity()) return;
  const uint64_t doubled = std::max<size_t>(2 * v.size(), 4);
  v.reserve(static_cast<size_t>(announced <= doubled + doubled / 2 ? announced : doubled));
}

// ---------------------------------------------------------------------------------------------------------------
// Value codecs (buffered rules).

Status read_text(const Value& v, std::string& out);
Status read_bool(const Value& v, bool& out);
Status read_unsigned(const Value& v, uint64_t& out, std::string_view word);
Status read_signed(const Value& v, int64_t& out);
Status read_float(const Value& v, double& out);

// Copies a short text into `out` by fixed-size moves: the inlined library copy of a variable length starts a
// string instruction whose set-up costs more than the copy of a name or an expression.
inline void assign_short(std::string& out, std::string_view s) {
  const size_t n = s.size();
  if (n > 128) {
    out.assign(s);
    return;
  }
  out.resize_and_overwrite(n, [&](char* d, size_t) {
    const char* p = s.data();
    if (n >= 16) {
      for (size_t i = 0; i + 16 < n; i += 16) std::memcpy(d + i, p + i, 16);
      std::memcpy(d + n - 16, p + n - 16, 16);
    } else if (n >= 8) {
      std::memcpy(d, p, 8);
      std::memcpy(d + n - 8, p + n - 8, 8);
    } else if (n >= 4) {
      std::memcpy(d, p, 4);
      std::memcpy(d + n - 4, p + n - 4, 4);
    } else {
      for (size_t i = 0; i < n; ++i) d[i] = p[i];
    }
    return n;
  });
}

struct Text {
  using type = std::string;
  static Status read(const Value& v, type& out) {
    std::string_view s;
    if (v.short_ascii_text(s)) [[likely]] {
      assign_short(out, s);
      return {};
    }
    return read_text(v, out);
  }
  // Straight from the stream for the common form (see `read_fields_one_pass`); false leaves the reader as it was.
  static bool read_stream(Reader& r, type& out) {
    std::string_view s;
    if (!r.take_short_ascii(s)) return false;
    assign_short(out, s);
    return true;
  }
};
struct Bool {
  using type = bool;
  static Status read(const Value& v, type& out) {
    const uint8_t b = v.data()[0];
    if (b == 0xc2 || b == 0xc3) [[likely]] {
      out = b == 0xc3;
      return {};
    }
    return read_bool(v, out);
  }
  static bool read_stream(Reader& r, type& out) {
    if (r.take_byte(0xc2)) {
      out = false;
      return true;
    }
    if (r.take_byte(0xc3)) {
      out = true;
      return true;
    }
    return false;
  }
};
struct U64 {
  using type = uint64_t;
  static Status read(const Value& v, type& out) { return read_unsigned(v, out, "u64"); }
  static bool read_stream(Reader& r, type& out) { return r.take_uint(out); }
};
struct Usize {
  using type = uint64_t;
  static Status read(const Value& v, type& out) { return read_unsigned(v, out, "usize"); }
  static bool read_stream(Reader& r, type& out) { return r.take_uint(out); }
};
struct I64 {
  using type = int64_t;
  static Status read(const Value& v, type& out) { return read_signed(v, out); }
  static bool read_stream(Reader& r, type& out) { return r.take_fixint(out); }
};
struct F64 {
  using type = double;
  static Status read(const Value& v, type& out) { return read_float(v, out); }
};

template <class C>
struct Opt {
  using type = std::optional<typename C::type>;
  static bool read_stream(Reader& r, type& out) {
    if constexpr (requires { C::read_stream(r, out.emplace()); }) {
      if (r.take_byte(0xc0)) {
        out.reset();
        return true;
      }
      return C::read_stream(r, out.emplace());
    } else {
      return false;
    }
  }
  static Status read(const Value& v, type& out) {
    if (v.data()[0] == 0xc0) {
      out.reset();
      return {};
    }
    return C::read(v, out.emplace());
  }
};

template <class C>
struct List {
  using type = std::vector<typename C::type>;
  static bool read_stream(Reader& r, type& out) {
    if constexpr (requires(typename C::type& e) { C::read_stream(r, e); }) {
      const Reader::Mark mark = r.mark();
      uint64_t n = 0;
      if (!r.take_fixarray(n)) return false;
      if (!r.enter()) {
        r.reset(mark);
        return false;
      }
      out.clear();
      out.reserve(n);
      for (uint64_t i = 0; i < n; ++i) {
        if (!C::read_stream(r, out.emplace_back())) {
          r.reset(mark);
          return false;
        }
      }
      r.leave();
      return true;
    } else {
      return false;
    }
  }
  static Status read(const Value& v, type& out) {
    const Head h = v.head();
    if (h.family != Family::Array) return fail(invalid_type(describe(v), "a sequence"));
    out.clear();
    out.reserve(capped_reserve<typename C::type>(h.len()));
    const uint8_t* p = v.elements(h);
    for (uint64_t i = 0; i < h.len(); ++i) {
      Value e(p);
      if (auto st = C::read(e, out.emplace_back()); !st) return st;
      p = e.next();
    }
    return {};
  }
};

// A fixed-size array read element by element: too few elements fail with `expecting`, too many (after the
// elements were read) with "{n} elements in sequence". `read_at(i, element)` reads element i.
template <class ReadAt>
Status read_fixed_seq(const Value& v, uint64_t n, std::string_view expecting, ReadAt&& read_at) {
  const Head h = v.head();
  if (h.family != Family::Array) return fail(invalid_type(describe(v), expecting));
  const uint8_t* p = v.elements(h);
  for (uint64_t i = 0; i < n; ++i) {
    if (i >= h.len()) return fail(invalid_length(i, expecting));
    Value e(p);
    if (auto st = read_at(i, e); !st) return st;
    p = e.end();
  }
  if (h.len() > n) return fail(invalid_length(h.len(), elements_in_sequence(n)));
  return {};
}

std::string_view tuple_expecting(size_t n);  // "a tuple of size {n}"

// An array of exactly sizeof...(Cs) elements, each read with its codec ("a tuple of size N").
template <class... Cs>
struct Tuple {
  using type = std::tuple<typename Cs::type...>;
  static Status read(const Value& v, type& out) {
    return read_fixed_seq(v, sizeof...(Cs), tuple_expecting(sizeof...(Cs)), [&](uint64_t i, const Value& e) {
      return read_at(i, e, out, std::index_sequence_for<Cs...>{});
    });
  }
  static bool read_stream(Reader& r, type& out) {
    if constexpr ((requires(typename Cs::type& e) { Cs::read_stream(r, e); } && ...)) {
      const Reader::Mark mark = r.mark();
      uint64_t n = 0;
      if (!r.take_fixarray(n) || n != sizeof...(Cs) || !r.enter() ||
          !std::apply([&](auto&... e) { return (Cs::read_stream(r, e) && ...); }, out)) {
        r.reset(mark);
        return false;
      }
      r.leave();
      return true;
    } else {
      return false;
    }
  }

 private:
  template <size_t I>
  static Status read_one(const Value& e, type& out) {
    return std::tuple_element_t<I, std::tuple<Cs...>>::read(e, std::get<I>(out));
  }
  template <size_t... I>
  static Status read_at(uint64_t i, const Value& e, type& out, std::index_sequence<I...>) {
    using Fn = Status (*)(const Value&, type&);
    static constexpr Fn kTable[] = {&read_one<I>...};
    return kTable[i](e, out);
  }
};

// Exactly two texts ("an array of length 2").
struct TwoTexts {
  using type = std::array<std::string, 2>;
  static Status read(const Value& v, type& out) {
    return read_fixed_seq(v, 2, "an array of length 2",
                          [&](uint64_t i, const Value& e) { return read_text(e, out[static_cast<size_t>(i)]); });
  }
};

// ---------------------------------------------------------------------------------------------------------------
// Record schemas.

enum class Presence { Required, Optional, Defaulted };

template <class M>
struct MemberTraits;
template <class C, class T>
struct MemberTraits<T C::*> {
  using record = C;
  using type = T;
};

template <auto Member, class Codec, Presence P>
struct Field {
  using Record = typename MemberTraits<decltype(Member)>::record;
  static constexpr Presence presence = P;
  std::string_view name;
  static Status read(const Value& v, Record& r) { return Codec::read(v, r.*Member); }
  static bool read_stream(Reader& reader, Record& r) {
    if constexpr (requires { Codec::read_stream(reader, r.*Member); }) {
      return Codec::read_stream(reader, r.*Member);
    } else {
      return false;
    }
  }
  static const auto& get(const Record& r) { return r.*Member; }
};

template <auto Member, class Codec>
constexpr Field<Member, Codec, Presence::Required> req(std::string_view name) {
  return {name};
}
template <auto Member, class Codec>
constexpr Field<Member, Opt<Codec>, Presence::Optional> opt(std::string_view name) {
  return {name};
}
template <auto Member, class Codec>
constexpr Field<Member, Codec, Presence::Defaulted> dflt(std::string_view name) {
  return {name};
}

template <class Rec, class... Fs>
struct Schema {
  static constexpr size_t size = sizeof...(Fs);
  static_assert(size <= 64, "field sets are tracked in one 64-bit mask");
  std::string_view what;
  std::string_view name;
  std::tuple<Fs...> fields;
  std::array<std::string_view, size> names;

  std::string expecting() const { return std::string(what) + std::string(name); }
};

template <class Rec, class... Fs>
constexpr Schema<Rec, Fs...> record(std::string_view what, std::string_view name, Fs... fs) {
  return {what, name, std::tuple<Fs...>{fs...}, {fs.name...}};
}

// Specialise with `static constexpr auto value = record<T>(...)`.
template <class T>
struct RecordSchema;

template <class T>
concept HasRecordSchema = requires { RecordSchema<T>::value; };

// The values of a record body, in input order: the elements of an array, or the keys and values of a map
// one after the other. `count` is the number of elements or entries.
struct Body {
  bool is_map = false;
  uint64_t count = 0;
  ValueCursor cursor;

  static Body of(const Value& v) {  // v must be a map or an array
    const Head h = v.head();
    return Body{h.family == Family::Map, h.len(), ValueCursor(v.elements(h), v.end())};
  }
};

// Names by position with an open-addressed table over a hash of the length and three bytes, so a tag is
// found among many kinds in about one comparison. Absent names give names.size().
struct NameLookup {
  std::span<const std::string_view> names;
  std::span<const uint8_t> slots;  // position + 1 per slot, 0 for an empty slot; size a power of two

  static constexpr size_t hash(std::string_view s) {
    const size_t n = s.size();
    if (n == 0) return 0;
    const auto at = [&](size_t i) { return static_cast<size_t>(static_cast<uint8_t>(s[i])); };
    return n * 131 + at(0) * 31 + at(n - 1) * 7 + at(n / 2);
  }
  size_t find(std::string_view key) const {
    const size_t mask = slots.size() - 1;
    for (size_t h = hash(key) & mask;; h = (h + 1) & mask) {
      const uint8_t s = slots[h];
      if (s == 0) return names.size();
      if (same(names[s - 1], key)) return s - 1;
    }
  }
};

template <size_t N>
struct NameIndex {
  static_assert(N < 255, "positions are kept in one byte");
  static constexpr size_t kSlots = std::bit_ceil(4 * N + 4);
  std::array<uint8_t, kSlots> slots{};

  constexpr explicit NameIndex(const std::array<std::string_view, N>& names) {
    for (size_t i = 0; i < N; ++i) {
      size_t h = NameLookup::hash(names[i]) & (kSlots - 1);
      while (slots[h] != 0) h = (h + 1) & (kSlots - 1);
      slots[h] = static_cast<uint8_t>(i + 1);
    }
  }
};

// Field position named by a key under the body rules; `names.size()` means "ignored". Names are tried
// from `hint` on first (keys mostly come in declaration order).
DecodeResult<size_t> match_body_key(std::span<const std::string_view> names, const Value& key, size_t hint = 0);
// Position of `key` among `names`, or names.size().
size_t match_name(std::span<const std::string_view> names, std::string_view key);

namespace detail {

template <class S, class Rec, size_t... I>
Status read_field_at(size_t i, const Value& v, Rec& out, std::index_sequence<I...>) {
  using Fn = Status (*)(const Value&, Rec&);
  static constexpr Fn kTable[] = {&std::tuple_element_t<I, decltype(S::fields)>::read...};
  return kTable[i](v, out);
}

template <class S, class Rec, size_t... I>
bool read_field_in_place(size_t i, Reader& r, Rec& out, std::index_sequence<I...>) {
  using Fn = bool (*)(Reader&, Rec&);
  static constexpr Fn kTable[] = {&std::tuple_element_t<I, decltype(S::fields)>::read_stream...};
  return kTable[i](r, out);
}

template <class S, size_t... I>
constexpr std::array<Presence, S::size> presences(std::index_sequence<I...>) {
  return {std::tuple_element_t<I, decltype(S::fields)>::presence...};
}

}  // namespace detail

// Reads a record body (array or map form) by the schema's field list.
template <class Rec, class... Fs>
Status read_body(const Schema<Rec, Fs...>& s, Body body, Rec& out) {
  using S = Schema<Rec, Fs...>;
  constexpr size_t K = S::size;
  constexpr auto seq = std::make_index_sequence<K>{};
  static constexpr auto kPresence = detail::presences<S>(seq);
  if (!body.is_map) {
    for (size_t i = 0; i < K; ++i) {
      if (body.cursor.done()) {
        if (kPresence[i] == Presence::Defaulted) continue;
        return fail(invalid_length(i, with_elements(s.expecting(), K)));
      }
      if (auto st = detail::read_field_at<S>(i, body.cursor.next(), out, seq); !st) return st;
    }
    if (body.count > K) return fail(invalid_length(body.count, elements_in_sequence(K)));
    return {};
  }
  uint64_t seen = 0;
  size_t hint = 0;
  while (!body.cursor.done()) {
    Value key = body.cursor.next();
    DecodeResult<size_t> at;
    if (const uint8_t b = key.data()[0]; b >= 0xa0 && b <= 0xbf) [[likely]] {
      // A name in a fixstr, the common form: tried at the hint first, without parsing a head.
      const std::string_view name(reinterpret_cast<const char*>(key.data()) + 1, b & 0x1f);
      at = hint < K && same(s.names[hint], name) ? hint : match_name(s.names, name);
    } else {
      at = match_body_key(s.names, key, hint);
      if (!at) return fail(at.error());
    }
    Value value = body.cursor.next();
    if (*at >= K) continue;
    hint = *at + 1 < K ? *at + 1 : 0;
    const uint64_t bit = uint64_t{1} << *at;
    if (seen & bit) return fail(duplicate_field(s.names[*at]));
    seen |= bit;
    if (auto st = detail::read_field_at<S>(*at, value, out, seq); !st) return st;
  }
  for (size_t i = 0; i < K; ++i) {
    if (!(seen & (uint64_t{1} << i)) && kPresence[i] == Presence::Required) return fail(missing_field(s.names[i]));
  }
  return {};
}

// A record held in a buffered value: a map or an array, else the type error naming the schema.
template <HasRecordSchema Rec>
Status read_record(const Value& v, Rec& out) {
  const auto& s = RecordSchema<Rec>::value;
  const Family f = v.head().family;
  if (f != Family::Map && f != Family::Array) return fail(invalid_type(describe(v), s.expecting()));
  return read_body(s, Body::of(v), out);
}

namespace detail {
template <class Alt>
bool read_fields_one_pass(Reader& r, uint64_t entries, Alt& alt);
}  // namespace detail

template <HasRecordSchema Rec>
struct RecordOf {
  using type = Rec;
  static Status read(const Value& v, type& out) { return read_record(v, out); }
  // A map with short names; fields read before a fallback are read again by `read`, as they are in the body.
  static bool read_stream(Reader& r, type& out) {
    const Reader::Mark mark = r.mark();
    uint64_t n = 0;
    if (!r.take_fixmap(n) || !r.enter() || !detail::read_fields_one_pass(r, n, out)) {
      r.reset(mark);
      return false;
    }
    r.leave();
    return true;
  }
};

// Calls f(name, value) for each field of a record, in declaration order.
template <HasRecordSchema Rec, class F>
void for_each_field(const Rec& r, F&& f) {
  const auto& s = RecordSchema<Rec>::value;
  std::apply([&](const auto&... field) { (f(field.name, field.get(r)), ...); }, s.fields);
}

// ---------------------------------------------------------------------------------------------------------------
// Externally tagged enumerations: a str naming a variant without content, or a map of one entry from the
// variant (name or position) to its content. Variants with a RecordSchema carry fields; the others are units.
//
// Specialise `EnumSchema<E>` with `static constexpr std::string_view name` and
// `static constexpr std::array<std::string_view, N> variants` (in the order of E::value's alternatives).
template <class E>
struct EnumSchema;

struct VariantPick {
  size_t index = 0;
  bool has_content = false;
  Value content;
};
// Reads the outer form and the variant identifier.
DecodeResult<VariantPick> pick_variant(const Value& v, std::span<const std::string_view> variants);
// Checks the content of a variant without fields.
Status check_unit_content(const VariantPick& pick);
// Checks the content of a variant with fields ("struct variant").
Status check_struct_content(const VariantPick& pick);

namespace detail {
template <class V, size_t I>
Status read_variant_alt(const VariantPick& pick, V& out) {
  using Alt = std::variant_alternative_t<I, V>;
  auto& alt = out.template emplace<I>();
  if constexpr (HasRecordSchema<Alt>) {
    if (auto st = check_struct_content(pick); !st) return st;
    return read_body(RecordSchema<Alt>::value, Body::of(pick.content), alt);
  } else {
    (void)alt;
    return check_unit_content(pick);
  }
}
template <class V, size_t... I>
Status read_variant_at(const VariantPick& pick, V& out, std::index_sequence<I...>) {
  using Fn = Status (*)(const VariantPick&, V&);
  static constexpr Fn kTable[] = {&read_variant_alt<V, I>...};
  return kTable[pick.index](pick, out);
}
}  // namespace detail

template <class E>
struct EnumOf {
  using type = E;
  static Status read(const Value& v, type& out) {
    using V = decltype(out.value);
    auto pick = pick_variant(v, EnumSchema<E>::variants);
    if (!pick) return fail(pick.error());
    return detail::read_variant_at(*pick, out.value, std::make_index_sequence<std::variant_size_v<V>>{});
  }
};

// ---------------------------------------------------------------------------------------------------------------
// Node-kind enumerations (internally tagged by "type"): read straight from the stream.

struct TaggedBody {
  size_t index = 0;  // variant index; names.size() - 1 (the fallback) for unknown tags
  Body body;
};
// Reads a map or array holding the tag (by name as str or bin, or by unsigned position) and buffers the rest.
DecodeResult<TaggedBody> read_tag_and_body(Reader& r, const NameLookup& names, std::string_view expecting);
// The body of a kind without fields: a map's entries are dropped; an array must be empty.
Status check_unit_body(const Body& body);

namespace detail {
template <class V, size_t I>
Status read_kind_alt(Body body, V& out) {
  using Alt = std::variant_alternative_t<I, V>;
  auto& alt = out.template emplace<I>();
  if constexpr (HasRecordSchema<Alt>) {
    return read_body(RecordSchema<Alt>::value, body, alt);
  } else {
    (void)alt;
    return check_unit_body(body);
  }
}
template <class V, size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> kind_names(std::index_sequence<I...>) {
  return {std::variant_alternative_t<I, V>::kName...};
}
}  // namespace detail

// Tag names of a variant of kinds, in index order.
template <class V>
inline constexpr auto kKindNames = detail::kind_names<V>(std::make_index_sequence<std::variant_size_v<V>>{});

namespace detail {

// One pass over a map body whose first key is the tag, the form writers use: each value is checked by
// stepping over it on the stream and then read at once. Anything else (another key form, a repeated tag, an
// error of any kind) returns false, and the caller reads the body again with the two-pass reader, whose
// order of errors is the rule. On true the result is the one the two-pass reader gives.
template <class Alt>
bool read_fields_one_pass(Reader& r, uint64_t entries, Alt& alt) {
  std::string_view name;
  if constexpr (HasRecordSchema<Alt>) {
    const auto& s = RecordSchema<Alt>::value;
    using S = std::remove_cvref_t<decltype(s)>;
    constexpr size_t K = S::size;
    constexpr auto seq = std::make_index_sequence<K>{};
    static constexpr auto kPresence = presences<S>(seq);
    uint64_t seen = 0;
    size_t hint = 0;
    for (uint64_t i = 0; i < entries; ++i) {
      if (!r.take_fixstr(name) || is_tag_key(name)) return false;
      const size_t at = hint < K && same(s.names[hint], name) ? hint : match_name(s.names, name);
      if (at >= K) {
        if (!r.skip()) return false;
        continue;
      }
      hint = at + 1 < K ? at + 1 : 0;
      const uint64_t bit = uint64_t{1} << at;
      if (seen & bit) return false;
      seen |= bit;
      // Texts and lists of them are read as they are checked; other values are checked, then read.
      if (read_field_in_place<S>(at, r, alt, seq)) continue;
      const uint8_t* start = r.position();
      if (!r.skip()) return false;
      if (!read_field_at<S>(at, Value(start), alt, seq)) return false;
    }
    for (size_t i = 0; i < K; ++i) {
      if (!(seen & (uint64_t{1} << i)) && kPresence[i] == Presence::Required) return false;
    }
    return true;
  } else {
    (void)alt;
    for (uint64_t i = 0; i < entries; ++i) {
      if (!r.take_fixstr(name) || is_tag_key(name) || !r.skip()) return false;
    }
    return true;
  }
}

template <class V, size_t I>
bool read_kind_one_pass(Reader& r, uint64_t entries, V& out) {
  return read_fields_one_pass(r, entries, out.template emplace<I>());
}

}  // namespace detail

template <class E>
Status read_tagged(Reader& r, E& out, std::string_view expecting) {
  using V = decltype(out.value);
  static constexpr NameIndex<std::variant_size_v<V>> kIndex{kKindNames<V>};
  static constexpr NameLookup kLookup{kKindNames<V>, kIndex.slots};
  using OnePass = bool (*)(Reader&, uint64_t, V&);
  static constexpr auto kOnePass = []<size_t... I>(std::index_sequence<I...>) {
    return std::array<OnePass, sizeof...(I)>{&detail::read_kind_one_pass<V, I>...};
  }(std::make_index_sequence<std::variant_size_v<V>>{});
  const Reader::Mark mark = r.mark();
  uint64_t entries = 0;
  std::string_view key, tag;
  if (r.take_fixmap(entries) && entries > 0 && r.enter() && r.take_fixstr(key) && is_tag_key(key) &&
      r.take_fixstr(tag)) {
    const size_t index = std::min(kLookup.find(tag), kLookup.names.size() - 1);
    if (kOnePass[index](r, entries - 1, out.value)) {
      r.leave();
      return {};
    }
  }
  r.reset(mark);
  auto tagged = read_tag_and_body(r, kLookup, expecting);
  if (!tagged) return fail(tagged.error());
  using Fn = Status (*)(Body, V&);
  static constexpr auto kTable = []<size_t... I>(std::index_sequence<I...>) {
    return std::array<Fn, sizeof...(I)>{&detail::read_kind_alt<V, I>...};
  }(std::make_index_sequence<std::variant_size_v<V>>{});
  return kTable[tagged->index](tagged->body, out.value);
}

// ---------------------------------------------------------------------------------------------------------------
// Stream rules: values read straight from the input.

// The type error for a stream value of the wrong kind whose head was just read: str/bin/ext payloads are
// read first (end-of-input errors win), a str that is no UTF-8 gives the UTF-8 error.
DescriptionDecodeError stream_type_error(Reader& r, const Head& h, std::string_view expected);

// Stream codecs: `read(Reader&, T&)` from the input and `from_byte(uint8_t, T&)` for an element of a bin.
// Integers of any encoding >= 0; other values: type error with the word (found read as for a type error).
struct StreamUsize {
  using type = uint64_t;
  static Status read(Reader& r, type& out);
  static Status from_byte(uint8_t b, type& out) {
    out = b;
    return {};
  }
};
// Integers of any encoding >= 0; nil, bool, float: type error; str, bin, containers, ext: wrong-marker error.
struct StreamU64 {
  using type = uint64_t;
  static Status read(Reader& r, type& out);
  static Status from_byte(uint8_t b, type& out) {
    out = b;
    return {};
  }
};
// A boolean; nil, integers, floats: type error; str, bin, containers, ext: wrong-marker error.
struct StreamBool {
  using type = bool;
  static Status read(Reader& r, type& out);
  static Status from_byte(uint8_t b, type&) { return fail(invalid_type(found_unsigned(b), "a boolean")); }
};
// An array of C, or a bin whose bytes are the elements.
template <class C>
struct StreamList {
  using type = std::vector<typename C::type>;
  static Status read(Reader& r, type& out) {
    if constexpr (std::is_same_v<typename C::type, uint64_t>) {
      // A short list of small integers, the usual input list, in one step.
      const Reader::Mark mark = r.mark();
      uint64_t n = 0;
      if (r.take_fixarray(n)) {
        const uint8_t* p = r.position();
        bool small = n <= r.remaining();
        for (uint64_t i = 0; small && i < n; ++i) small = p[i] <= 0x7f;
        if (small && r.enter()) {
          out.assign(p, p + n);
          r.reset({p + n, mark.depth_left});
          return {};
        }
        r.reset(mark);
      }
    }
    auto h = r.read_head();
    if (!h) return fail(h.error());
    out.clear();
    if (h->family == Family::Bin) {
      auto bytes = r.read_payload(*h);
      if (!bytes) return fail(bytes.error());
      out.reserve(bytes->size());
      for (unsigned char b : *bytes) {
        if (auto st = C::from_byte(b, out.emplace_back()); !st) return st;
      }
      return {};
    }
    if (h->family != Family::Array) return fail(stream_type_error(r, *h, "a sequence"));
    if (auto st = r.enter(); !st) return st;
    out.reserve(capped_reserve<typename C::type>(h->len()));
    for (uint64_t i = 0; i < h->len(); ++i) {
      grow_by_arrivals(out, h->len());
      if (auto st = C::read(r, out.emplace_back()); !st) return st;
    }
    r.leave();
    return {};
  }
  static Status from_byte(uint8_t b, type&) { return fail(invalid_type(found_unsigned(b), "a sequence")); }
};
// A node-kind enumeration as a stream field.
template <class E, const std::string_view& Expecting>
struct StreamTagged {
  using type = E;
  static Status read(Reader& r, type& out) { return read_tagged(r, out, Expecting); }
  static Status from_byte(uint8_t b, type&) { return fail(invalid_type(found_unsigned(b), Expecting)); }
};
// A stream record as an element of a stream list.
template <class Rec>
struct StreamRecordOf;

template <auto Member, class Codec>
struct StreamField {
  using Record = typename MemberTraits<decltype(Member)>::record;
  std::string_view name;
  static Status read(Reader& r, Record& rec) { return Codec::read(r, rec.*Member); }
  static Status from_byte(uint8_t b, Record& rec) { return Codec::from_byte(b, rec.*Member); }
  static const auto& get(const Record& rec) { return rec.*Member; }
};
template <auto Member, class Codec>
constexpr StreamField<Member, Codec> sfield(std::string_view name) {
  return {name};
}

// Specialise with `static constexpr auto value = record<T>("struct ", "Name", sfield<...>(...)...)`.
template <class T>
struct StreamSchema;

// Field position named by a key under the stream rules (unsigned of any width); names.size() for "ignored".
// On success the key has been consumed.
DecodeResult<size_t> read_stream_key(Reader& r, std::span<const std::string_view> names, size_t hint = 0);
// Reads and drops one whole value.
Status skip_value(Reader& r);

namespace detail {
template <class S, class Rec, size_t... I>
Status read_stream_field_at(size_t i, Reader& r, Rec& out, std::index_sequence<I...>) {
  using Fn = Status (*)(Reader&, Rec&);
  static constexpr Fn kTable[] = {&std::tuple_element_t<I, decltype(S::fields)>::read...};
  return kTable[i](r, out);
}
template <class S, class Rec, size_t... I>
Status stream_field_from_byte(size_t i, uint8_t b, Rec& out, std::index_sequence<I...>) {
  using Fn = Status (*)(uint8_t, Rec&);
  static constexpr Fn kTable[] = {&std::tuple_element_t<I, decltype(S::fields)>::from_byte...};
  return kTable[i](b, out);
}
}  // namespace detail

// Reads a stream record: a map (keys by name or unsigned position, unknown ones skipped), an array (short
// arrays keep the defaults, long ones fail with the array-length error) or a bin of small integers.
template <class Rec>
Status read_stream_record(Reader& r, Rec& out) {
  const auto& s = StreamSchema<Rec>::value;
  using S = std::remove_cvref_t<decltype(s)>;
  constexpr size_t K = S::size;
  constexpr auto seq = std::make_index_sequence<K>{};
  auto h = r.read_head();
  if (!h) return fail(h.error());
  switch (h->family) {
    case Family::Map: {
      if (auto st = r.enter(); !st) return st;
      uint64_t seen = 0;
      size_t hint = 0;
      for (uint64_t i = 0; i < h->len(); ++i) {
        std::string_view name;
        auto at = r.take_fixstr(name)
                      ? DecodeResult<size_t>(hint < K && same(s.names[hint], name) ? hint : match_name(s.names, name))
                      : read_stream_key(r, s.names, hint);
        if (!at) return fail(at.error());
        if (*at >= K) {
          if (auto st = r.skip(); !st) return st;
          continue;
        }
        hint = *at + 1 < K ? *at + 1 : 0;
        const uint64_t bit = uint64_t{1} << *at;
        if (seen & bit) return fail(duplicate_field(s.names[*at]));
        seen |= bit;
        if (auto st = detail::read_stream_field_at<S>(*at, r, out, seq); !st) return st;
      }
      r.leave();
      return {};
    }
    case Family::Array: {
      if (auto st = r.enter(); !st) return st;
      const uint64_t n = std::min<uint64_t>(h->len(), K);
      for (size_t i = 0; i < n; ++i) {
        if (auto st = detail::read_stream_field_at<S>(i, r, out, seq); !st) return st;
      }
      if (h->len() > K) return fail(array_length(K));
      r.leave();
      return {};
    }
    case Family::Bin: {
      auto bytes = r.read_payload(*h);
      if (!bytes) return fail(bytes.error());
      for (size_t i = 0; i < bytes->size(); ++i) {
        if (i >= K) return fail(array_length(K));
        if (auto st = detail::stream_field_from_byte<S>(i, static_cast<uint8_t>((*bytes)[i]), out, seq); !st) {
          return st;
        }
      }
      return {};
    }
    default:
      return fail(stream_type_error(r, *h, s.expecting()));
  }
}

template <class Rec>
struct StreamRecordOf {
  using type = Rec;
  static Status read(Reader& r, type& out) { return read_stream_record(r, out); }
  static Status from_byte(uint8_t b, type&) {
    return fail(invalid_type(found_unsigned(b), StreamSchema<Rec>::value.expecting()));
  }
};

}  // namespace kavelo::plans
