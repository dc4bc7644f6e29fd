// Reading and writing record values, driven by one description per type.
//
// - Scalars, UUIDs, timestamps, lists, maps and optionals have a Codec.
// - An enumeration describes itself once with Enum<E> (members with their numbers and wire names).
// - A record describes itself once with Record<T>: its fields in declaration order (JSON key, member,
//   presence, alias, Python docstring). That table drives the object and array forms of the reader, the
//   missing/duplicate checks, the writer and the Python attributes.
// This header is for the models' own sources and the Python layer; users include the record headers and
// decode.h.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "kavelo/models/json/reader.h"
#include "kavelo/models/json/writer.h"
#include "kavelo/models/semver.h"
#include "kavelo/models/timestamp.h"
#include "kavelo/models/uuid.h"

namespace kavelo::models {

using json::Failure;
using json::kNoPosition;
using json::Reader;
using json::Writer;

template <class T>
struct Codec;

// An error raised after a value was read (missing field, unknown variant in a kept value, ...); the enclosing
// record places it, as the parser does for errors that do not come from the text itself.
[[noreturn]] inline void fail_unplaced(std::string message) { throw Failure{std::move(message), kNoPosition}; }

// ---- scalars

template <class I>
struct IntCodec {
  static constexpr std::string_view expected() {
    if constexpr (std::is_same_v<I, uint8_t>) return "u8";
    if constexpr (std::is_same_v<I, uint16_t>) return "u16";
    if constexpr (std::is_same_v<I, uint32_t>) return "u32";
    if constexpr (std::is_same_v<I, uint64_t>) return "u64";
    if constexpr (std::is_same_v<I, int32_t>) return "i32";
    if constexpr (std::is_same_v<I, int64_t>) return "i64";
  }
  static void read(Reader& r, I& out) {
    json::Number n = r.read_number(expected());
    using Lim = std::numeric_limits<I>;
    switch (n.kind) {
      case json::Number::Kind::U64:
        if (n.u > static_cast<uint64_t>(Lim::max()))
          r.fail("invalid value: " + json::describe(n) + ", expected " + std::string(expected()));
        out = static_cast<I>(n.u);
        return;
      case json::Number::Kind::I64:
        if constexpr (std::is_unsigned_v<I>) {
          r.fail("invalid value: " + json::describe(n) + ", expected " + std::string(expected()));
        } else {
          if (n.i < static_cast<int64_t>(Lim::min()))
            r.fail("invalid value: " + json::describe(n) + ", expected " + std::string(expected()));
          out = static_cast<I>(n.i);
        }
        return;
      case json::Number::Kind::F64:
        break;
    }
    r.fail("invalid type: " + json::describe(n) + ", expected " + std::string(expected()));
  }
  static void write(Writer& w, I v) {
    if constexpr (std::is_unsigned_v<I>)
      w.u64(v);
    else
      w.i64(v);
  }
};
template <>
struct Codec<uint8_t> : IntCodec<uint8_t> {};
template <>
struct Codec<uint32_t> : IntCodec<uint32_t> {};
template <>
struct Codec<uint64_t> : IntCodec<uint64_t> {};
template <>
struct Codec<int32_t> : IntCodec<int32_t> {};
template <>
struct Codec<int64_t> : IntCodec<int64_t> {};

template <>
struct Codec<bool> {
  static void read(Reader& r, bool& out) { out = r.read_bool(); }
  static void write(Writer& w, bool v) { w.boolean(v); }
};

template <>
struct Codec<std::string> {
  static void read(Reader& r, std::string& out) { out = r.read_string("a string"); }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <>
struct Codec<Uuid> {
  static void read(Reader& r, Uuid& out) {
    std::string_view s = r.read_string("a formatted UUID string");
    auto u = Uuid::parse(s);
    if (!u) r.fail("UUID parsing failed: " + u.error());
    out = *u;
  }
  static void write(Writer& w, const Uuid& v) { w.string(v.to_string()); }
};

template <>
struct Codec<Timestamp> {
  static void read(Reader& r, Timestamp& out) {
    std::string_view s = r.read_string("a formatted date and time string or a unix timestamp");
    auto t = Timestamp::parse_rfc3339(s);
    if (!t) r.fail(t.error());
    out = *t;
  }
  static void write(Writer& w, const Timestamp& v) { w.string(v.to_rfc3339()); }
};

template <>
struct Codec<SemVer> {
  static void read(Reader& r, SemVer& out) {
    std::string_view s = r.read_string("semver version");
    auto v = SemVer::parse(s);
    if (!v) r.fail(v.error());
    out = std::move(*v);
  }
  static void write(Writer& w, const SemVer& v) { w.string(v.to_string()); }
};

// ---- containers

template <class T>
struct Codec<std::optional<T>> {
  static void read(Reader& r, std::optional<T>& out) {
    if (r.take_null()) {
      out.reset();
      return;
    }
    out.emplace();
    Codec<T>::read(r, *out);
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v)
      Codec<T>::write(w, *v);
    else
      w.null();
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static void read(Reader& r, std::vector<T>& out) {
    out.clear();
    r.begin_seq("a sequence");
    bool first = true;
    while (r.next_element(first)) Codec<T>::read(r, out.emplace_back());
    r.end_seq();
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
};

// Maps keep no order of their own on the wire; a repeated key keeps its last value.
template <class V>
struct Codec<std::map<std::string, V>> {
  static void read(Reader& r, std::map<std::string, V>& out) {
    out.clear();
    r.begin_map("a map");
    bool first = true;
    std::string_view key;
    while (r.next_key(key, first)) {
      std::string k(key);
      r.colon();
      Codec<V>::read(r, out[std::move(k)]);
    }
    r.end_map();
  }
  static void write(Writer& w, const std::map<std::string, V>& v) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      Codec<V>::write(w, e);
    }
    w.end_object();
  }
};

// ---- enumerations

struct EnumMember {
  std::string_view name;    // member name: Python attribute, repr and wire text
  int number;               // Python int value
  std::string_view text{};  // lower-case text of as_str/from_str (only the compute configuration enumerations)
};

// A wire spelling accepted on reading, and the member it names.
struct EnumSpelling {
  std::string_view text;
  size_t member;
};

// Specialised per enumeration: name, members (declaration order), and optionally `spellings` (every text
// accepted on reading, in the order the unknown-variant error lists them), `comparable`, `doc`.
template <class E>
struct Enum;

template <class E>
constexpr size_t member_index(E v) {
  const auto& m = Enum<E>::members;
  for (size_t i = 0; i < m.size(); ++i)
    if (m[i].number == static_cast<int>(v)) return i;
  return 0;
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
template <class List, class Get>
std::string one_of(const List& list, Get get) {
  std::string out;
  if (list.size() == 2) return "`" + std::string(get(list[0])) + "` or `" + std::string(get(list[1])) + "`";
  if (list.size() > 2) out = "one of ";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += "`";
    out += get(list[i]);
    out += "`";
  }
  return out;
}

template <class E>
std::string expected_variants() {
  if constexpr (requires { Enum<E>::spellings; })
    return one_of(Enum<E>::spellings, [](const EnumSpelling& s) { return s.text; });
  else
    return one_of(Enum<E>::members, [](const EnumMember& m) { return m.name; });
}

template <class E>
bool lookup_variant(std::string_view name, E& out) {
  if constexpr (requires { Enum<E>::spellings; }) {
    for (const auto& s : Enum<E>::spellings)
      if (s.text == name) {
        out = static_cast<E>(Enum<E>::members[s.member].number);
        return true;
      }
  } else {
    for (const auto& m : Enum<E>::members)
      if (m.name == name) {
        out = static_cast<E>(m.number);
        return true;
      }
  }
  return false;
}

template <class E>
  requires std::is_enum_v<E>
struct Codec<E> {
  static void read(Reader& r, E& out) {
    Reader::EnumForm form;
    std::string_view name = r.begin_enum(form);
    if (!lookup_variant(name, out))
      r.fail("unknown variant `" + std::string(name) + "`, expected " + expected_variants<E>());
    if (form == Reader::EnumForm::Object) {
      r.colon();
      r.read_unit();
    }
    r.finish_enum(form);
  }
  static void write(Writer& w, E v) { w.string(Enum<E>::members[member_index(v)].name); }
};

// ---- records

enum class Presence {
  Required,     // key must be present, value not null
  Optional,     // absent or null: no value
  Default,      // absent: a default value; null refused
  KeyRequired,  // key must be present, value may be null
};

template <class T, class M>
struct Field {
  using Owner = T;
  using Type = M;
  std::string_view name;
  M T::* member;
  Presence presence = Presence::Required;
  std::string_view alias{};    // a second accepted key
  std::string_view doc{};      // Python attribute docstring
  std::string_view py_name{};  // Python attribute name when it differs from the key
  bool hidden = false;         // held but not shown to Python
  void (*after_read)(M&) = nullptr;
  void (*fill_default)(M&) = nullptr;
  bool flatten = false;  // written as the entries of the value's own object (tagged unions)

  constexpr Field with_doc(std::string_view d) const {
    Field f = *this;
    f.doc = d;
    return f;
  }
  constexpr Field with_alias(std::string_view a) const {
    Field f = *this;
    f.alias = a;
    return f;
  }
  constexpr Field python(std::string_view n) const {
    Field f = *this;
    f.py_name = n;
    return f;
  }
  constexpr Field not_shown() const {
    Field f = *this;
    f.hidden = true;
    return f;
  }
  constexpr Field then(void (*fn)(M&)) const {
    Field f = *this;
    f.after_read = fn;
    return f;
  }
  constexpr Field flattened() const {
    Field f = *this;
    f.flatten = true;
    return f;
  }
  constexpr std::string_view attribute() const { return py_name.empty() ? name : py_name; }
};

template <class T, class M>
constexpr Field<T, M> req(std::string_view name, M T::* m) {
  return {name, m, Presence::Required};
}
template <class T, class M>
constexpr Field<T, M> opt(std::string_view name, M T::* m) {
  return {name, m, Presence::Optional};
}
template <class T, class M>
constexpr Field<T, M> key_req(std::string_view name, M T::* m) {
  return {name, m, Presence::KeyRequired};
}
template <class T, class M>
constexpr Field<T, M> dflt(std::string_view name, M T::* m, void (*fill)(M&)) {
  Field<T, M> f{name, m, Presence::Default};
  f.fill_default = fill;
  return f;
}

// Specialised per record: `name` (as in "struct <name> with N elements"), `fields` (a tuple of Field), and
// optionally `expecting` (the expectation text when it is not "struct <name>") and `object_only`.
template <class T>
struct Record;

template <class T>
constexpr size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;
}

template <class T>
std::string expecting() {
  if constexpr (requires { Record<T>::expecting; })
    return std::string(Record<T>::expecting);
  else
    return "struct " + std::string(Record<T>::name);
}

namespace detail {

template <class T, size_t... I>
int find_field(std::string_view key, size_t hint, std::index_sequence<I...>) {
  constexpr size_t N = sizeof...(I);
  static constexpr std::array<std::string_view, N> names{std::get<I>(Record<T>::fields).name...};
  static constexpr std::array<std::string_view, N> aliases{std::get<I>(Record<T>::fields).alias...};
  if (hint < N && names[hint] == key) return static_cast<int>(hint);
  for (size_t i = 0; i < N; ++i)
    if (names[i] == key || (!aliases[i].empty() && aliases[i] == key)) return static_cast<int>(i);
  return -1;
}

template <class F, class T>
void read_field(const F& f, Reader& r, T& out) {
  Codec<typename F::Type>::read(r, out.*(f.member));
  if (f.after_read) f.after_read(out.*(f.member));
}

template <class T, size_t... I>
void read_field_at(size_t idx, Reader& r, T& out, std::index_sequence<I...>) {
  const auto& fs = Record<T>::fields;
  (void)((idx == I ? (read_field(std::get<I>(fs), r, out), true) : false) || ...);
}

// After the object ends: required keys that did not appear fail in declaration order; defaults fill in.
template <class T, size_t... I>
void check_missing(uint64_t seen, T& out, std::index_sequence<I...>) {
  const auto& fs = Record<T>::fields;
  auto one = [&](const auto& f, size_t i) {
    if (seen & (uint64_t{1} << i)) return;
    if (f.presence == Presence::Required || f.presence == Presence::KeyRequired)
      fail_unplaced("missing field `" + std::string(f.name) + "`");
    if (f.presence == Presence::Default) f.fill_default(out.*(f.member));
  };
  (one(std::get<I>(fs), I), ...);
}

template <class T, size_t... I>
void read_array_form(Reader& r, T& out, std::index_sequence<I...> seq) {
  constexpr size_t N = sizeof...(I);
  const auto& fs = Record<T>::fields;
  r.enter();
  bool first = true;
  auto one = [&](const auto& f, size_t i) {
    if (r.next_element(first)) {
      read_field_at(i, r, out, seq);
      return;
    }
    if (f.presence == Presence::Default) {
      f.fill_default(out.*(f.member));
      return;
    }
    fail_unplaced("invalid length " + std::to_string(i) + ", expected " + expecting<T>() + " with " +
                  std::to_string(N) + (N == 1 ? " element" : " elements"));
  };
  (one(std::get<I>(fs), I), ...);
  r.end_seq();
}

}  // namespace detail

// Reads the fields of an object whose '{' has been consumed, up to (not including) the closing brace.
template <class T>
void read_object_fields(Reader& r, T& out) {
  constexpr size_t N = field_count<T>();
  static_assert(N <= 64);
  using Seq = std::make_index_sequence<N>;
  uint64_t seen = 0;
  bool first = true;
  std::string_view key;
  size_t hint = 0;
  while (r.next_key(key, first)) {
    int idx = detail::find_field<T>(key, hint, Seq{});
    if (idx < 0) {
      r.colon();
      r.skip_value();
      continue;
    }
    uint64_t bit = uint64_t{1} << idx;
    if (seen & bit) {
      std::string_view name;
      size_t k = 0;
      std::apply([&](const auto&... f) { ((k++ == static_cast<size_t>(idx) ? (name = f.name, 0) : 0), ...); },
                 Record<T>::fields);
      fail_unplaced("duplicate field `" + std::string(name) + "`");
    }
    seen |= bit;
    r.colon();
    detail::read_field_at(static_cast<size_t>(idx), r, out, Seq{});
    hint = static_cast<size_t>(idx) + 1;
  }
  detail::check_missing(seen, out, Seq{});
}

// Places an unplaced error the way the parser does: after the record's closing bracket when that is next.
inline void place_error(Reader& r, Failure& f, char close) {
  if (f.index != kNoPosition) throw;
  r.fail_after_close(close, std::move(f.message));
}

template <class T>
void read_record(Reader& r, T& out) {
  int c = r.peek_ws();
  if (c == -1) r.fail_peek("EOF while parsing a value");
  constexpr bool object_only = requires { Record<T>::object_only; };
  if (c == '{') {
    try {
      r.enter();
      read_object_fields(r, out);
      r.end_map();
    } catch (Failure& f) {
      place_error(r, f, '}');
    }
    return;
  }
  if (c == '[' && !object_only) {
    try {
      detail::read_array_form(r, out, std::make_index_sequence<field_count<T>()>{});
    } catch (Failure& f) {
      place_error(r, f, ']');
    }
    return;
  }
  r.invalid_type(expecting<T>());
}

template <class T>
void write_record(Writer& w, const T& v);

template <class T>
  requires requires { Record<T>::fields; }
struct Codec<T> {
  static void read(Reader& r, T& out) { read_record(r, out); }
  static void write(Writer& w, const T& v) { write_record(w, v); }
};

// Writes the fields of a record as entries of the object being written.
template <class T>
void write_fields(Writer& w, const T& v) {
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              using M = typename std::remove_cvref_t<decltype(f)>::Type;
              if constexpr (requires(const M& m) { Codec<M>::write_flat(w, m); }) {
                if (f.flatten) {
                  Codec<M>::write_flat(w, v.*(f.member));
                  return;
                }
              }
              w.key(f.name);
              Codec<M>::write(w, v.*(f.member));
            }(),
            ...);
      },
      Record<T>::fields);
}

template <class T>
void write_record(Writer& w, const T& v) {
  w.begin_object();
  write_fields(w, v);
  w.end_object();
}

// ---- records carrying other records' keys at their own level

// A value kept aside while scanning an object, to be read once the object has ended.
struct KeptEntry {
  std::string key;
  std::string_view value;  // the value's text
  bool taken = false;
};

// Reads record T from the kept entries whose keys are T's keys; the entries it takes are marked taken.
// Errors come unplaced: the enclosing object places them at its end.
template <class T>
void read_from_kept(std::vector<KeptEntry>& kept, T& out) {
  constexpr size_t N = field_count<T>();
  using Seq = std::make_index_sequence<N>;
  uint64_t seen = 0;
  for (auto& e : kept) {
    if (e.taken) continue;
    int idx = detail::find_field<T>(e.key, N, Seq{});
    if (idx < 0) continue;
    uint64_t bit = uint64_t{1} << idx;
    if (seen & bit) fail_unplaced("duplicate field `" + e.key + "`");
    seen |= bit;
    e.taken = true;
    Reader sub(e.value, true);
    try {
      detail::read_field_at(static_cast<size_t>(idx), sub, out, Seq{});
    } catch (Failure& f) {
      fail_unplaced(std::move(f.message));
    }
  }
  detail::check_missing(seen, out, Seq{});
}

}  // namespace kavelo::models
