/*
 * Out-of-line readers behind the schema templates. Buffered readers inspect a `Value`'s head
 * family and convert it, accepting a few neighbouring encodings. Matchers map body keys and enum
 * identifiers to positions. `read_tag_and_body` is the two-pass node-kind reader that records
 * value starts for `read_body`. The stream codecs read heads straight from a `Reader`. Every
 * reader returns on the first fault it meets.
 */
#include "kavelo/plans/schema.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace kavelo::plans {
namespace {

std::string_view payload_of(const Value& v, const Head& h) { return v.payload(h); }

}  // namespace

// The result is a view, so its text must be static: n = 3 gives "a tuple of size 3", and n = 7
// falls back to "a tuple".
std::string_view tuple_expecting(size_t n) {
  static constexpr std::string_view kTexts[] = {"a tuple of size 0", "a tuple of size 1", "a tuple of size 2",
                                                "a tuple of size 3", "a tuple of size 4", "a tuple of size 5"};
  return n < std::size(kTexts) ? kTexts[n] : std::string_view("a tuple");
}

// Str and bin are both accepted if their bytes are valid UTF-8; bad bytes are an invalid value
// ("byte array"), not a type error.
Status read_text(const Value& v, std::string& out) {
  const Head h = v.head();
  if (h.family == Family::Str || h.family == Family::Bin) {
    std::string_view s = payload_of(v, h);
    if (!valid_utf8(s)) return fail(invalid_value("byte array", "a string"));
    out.assign(s);
    return {};
  }
  return fail(invalid_type(describe(v), "a string"));
}

Status read_bool(const Value& v, bool& out) {
  const Head h = v.head();
  if (h.family != Family::Bool) return fail(invalid_type(describe(v), "a boolean"));
  out = h.u != 0;
  return {};
}

// `word` names the target type in errors. A non-negative Int encoding is accepted as unsigned,
// while -1 is an invalid value rather than a type error.
Status read_unsigned(const Value& v, uint64_t& out, std::string_view word) {
  const Head h = v.head();
  if (h.family == Family::Uint) {
    out = h.u;
    return {};
  }
  if (h.family == Family::Int) {
    if (h.i < 0) return fail(invalid_value(found_integer(h.i), word));
    out = static_cast<uint64_t>(h.i);
    return {};
  }
  return fail(invalid_type(describe(v), word));
}

// A Uint above INT64_MAX, such as 2^63, cannot fit and fails as an invalid value.
Status read_signed(const Value& v, int64_t& out) {
  const Head h = v.head();
  if (h.family == Family::Int) {
    out = h.i;
    return {};
  }
  if (h.family == Family::Uint) {
    if (h.u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return fail(invalid_value(found_unsigned(h.u), "i64"));
    }
    out = static_cast<int64_t>(h.u);
    return {};
  }
  return fail(invalid_type(describe(v), "i64"));
}

// Integers are widened to double, so magnitudes above 2^53 may round.
Status read_float(const Value& v, double& out) {
  const Head h = v.head();
  switch (h.family) {
    case Family::F32:
    case Family::F64:
      out = h.f;
      return {};
    case Family::Uint:
      out = static_cast<double>(h.u);
      return {};
    case Family::Int:
      out = static_cast<double>(h.i);
      return {};
    default:
      return fail(invalid_type(describe(v), "f64"));
  }
}

// Linear scan where the first equal name wins; a miss gives names.size(), which callers read as
// unknown or ignored.
size_t match_name(std::span<const std::string_view> names, std::string_view key) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (same(names[i], key)) return i;
  }
  return names.size();
}

// A position key is clamped rather than rejected: position 9 with 3 names gives 3, so the field is
// ignored.
DecodeResult<size_t> match_body_key(std::span<const std::string_view> names, const Value& key, size_t hint) {
  const Head h = key.head();
  if (h.family == Family::Str || h.family == Family::Bin) {
    const std::string_view name = key.payload(h);
    if (hint < names.size() && same(names[hint], name)) return hint;
    return match_name(names, name);
  }
  if (h.is_position_key()) return static_cast<size_t>(std::min<uint64_t>(h.u, names.size()));
  return fail(invalid_type(describe(key), "field identifier"));
}

// A bare str selects a variant without content; otherwise the value must be a one-entry map from
// name or position to content. Unlike body keys, an out-of-range position here is an error, e.g. 5
// with 3 variants.
DecodeResult<VariantPick> pick_variant(const Value& v, std::span<const std::string_view> variants) {
  const Head h = v.head();
  auto by_name = [&](std::string_view name) -> DecodeResult<size_t> {
    size_t i = match_name(variants, name);
    if (i == variants.size()) return fail(unknown_variant(lossy_utf8(name), variants));
    return i;
  };
  // A str holding invalid UTF-8 falls through to the map check and fails as a type error.
  if (h.family == Family::Str && valid_utf8(v.payload(h))) {
    auto i = by_name(v.payload(h));
    if (!i) return fail(i.error());
    return VariantPick{*i, false, {}};
  }
  if (h.family != Family::Map) return fail(invalid_type(describe(v), "string or map"));
  if (h.len() != 1) return fail(invalid_value("map", "map with a single key"));
  Value key(v.elements(h));
  Value content(key.end());
  const Head kh = key.head();
  if (kh.family == Family::Str || kh.family == Family::Bin) {
    auto i = by_name(key.payload(kh));
    if (!i) return fail(i.error());
    return VariantPick{*i, true, content};
  }
  if (kh.is_position_key()) {
    if (kh.u >= variants.size()) {
      return fail(invalid_value(found_unsigned(kh.u), fmt::format("variant index 0 <= i < {}", variants.size())));
    }
    return VariantPick{static_cast<size_t>(kh.u), true, content};
  }
  return fail(invalid_type(describe(key), "variant identifier"));
}

// A variant without fields may be a bare name, or carry nil or an empty map as content.
Status check_unit_content(const VariantPick& pick) {
  if (!pick.has_content) return {};
  const Head h = pick.content.head();
  if (h.family == Family::Nil || (h.family == Family::Map && h.len() == 0)) return {};
  return fail(invalid_type(describe(pick.content), "unit"));
}

// A bare name where fields are expected is reported as "unit variant".
Status check_struct_content(const VariantPick& pick) {
  if (!pick.has_content) return fail(invalid_type("unit variant", "struct variant"));
  const Family f = pick.content.head().family;
  if (f == Family::Map || f == Family::Array) return {};
  return fail(invalid_type(describe(pick.content), "struct variant"));
}

DescriptionDecodeError stream_type_error(Reader& r, const Head& h, std::string_view expected) {
  switch (h.family) {
    case Family::Str: {
      auto s = r.read_payload(h);
      if (!s) return s.error();
      if (!valid_utf8(*s)) return invalid_utf8(*s);
      return invalid_type(found_string(*s), expected);
    }
    // The payload is consumed only so that end-of-input wins; the message is built from the head
    // alone.
    case Family::Bin:
    case Family::Ext: {
      auto s = r.read_payload(h);
      if (!s) return s.error();
      return invalid_type(describe(h), expected);
    }
    default:
      return invalid_type(describe(h), expected);
  }
}

namespace {

// The tag value: a name (str or bin, compared as bytes) or an unsigned position; unknown ones select the
// last kind.
DecodeResult<size_t> read_tag(Reader& r, const NameLookup& names) {
  // Unknown names and out-of-range positions both select the last kind, so `names` must not be
  // empty; with 59 kinds, position 200 gives 58.
  const size_t fallback = names.names.size() - 1;
  if (std::string_view name; r.take_fixstr(name)) [[likely]] {
    return std::min(names.find(name), fallback);
  }
  auto h = r.read_head();
  if (!h) return fail(h.error());
  if (h->family == Family::Str || h->family == Family::Bin) {
    auto s = r.read_payload(*h);
    if (!s) return fail(s.error());
    return std::min(names.find(*s), fallback);
  }
  // Only Uint counts as a position; a negative Int tag is a type error.
  if (h->family == Family::Uint) return static_cast<size_t>(std::min<uint64_t>(h->u, fallback));
  return fail(stream_type_error(r, *h, "variant identifier"));
}

}  // namespace

// The tag may sit at any map position but only first in an array. The start pointer of every other
// value is kept in the reader's scratch list, and the returned Body's cursor is built over it.
DecodeResult<TaggedBody> read_tag_and_body(Reader& r, const NameLookup& names, std::string_view expecting) {
  auto h = r.read_head();
  if (!h) return fail(h.error());
  TaggedBody out;
  // The starts of the body's values (keys and values of a map, elements of an array), minus the tag.
  auto& starts = r.scratch();
  starts.clear();
  if (h->family == Family::Map) {
    if (auto st = r.enter(); !st) return fail(st.error());
    bool tagged = false;
    // Each non-tag entry pushes two starts, key then value, which is Body's map layout. A
    // non-string key is stepped over with `skip_rest`, and its start is still recorded.
    for (uint64_t i = 0; i < h->len(); ++i) {
      const uint8_t* entry = r.position();
      bool is_tag = false;
      std::string_view key;
      if (r.take_fixstr(key)) [[likely]] {
        is_tag = is_tag_key(key);
      } else if (auto kh = r.read_head(); !kh) {
        return fail(kh.error());
      } else if (kh->family == Family::Str || kh->family == Family::Bin) {
        auto s = r.read_payload(*kh);
        if (!s) return fail(s.error());
        is_tag = is_tag_key(*s);
      } else if (auto st = r.skip_rest(*kh); !st) {
        return fail(st.error());
      }
      if (is_tag) {
        // A second "type" key fails even if it names the same kind.
        if (tagged) return fail(duplicate_field("type"));
        tagged = true;
        auto idx = read_tag(r, names);
        if (!idx) return fail(idx.error());
        out.index = *idx;
        continue;
      }
      starts.push_back(entry);
      starts.push_back(r.position());
      if (auto st = r.skip(); !st) return fail(st.error());
    }
    if (!tagged) return fail(missing_field("type"));
    r.leave();
    // The count excludes the tag entry, so a 4-entry map yields a body of 3.
    out.body = Body{true, h->len() - 1, ValueCursor(starts)};
    return out;
  }
  if (h->family == Family::Array) {
    if (auto st = r.enter(); !st) return fail(st.error());
    // Element 0 is the tag and the rest form the body: [tag, a, b] gives a count of 2.
    if (h->len() == 0) return fail(missing_field("type"));
    auto idx = read_tag(r, names);
    if (!idx) return fail(idx.error());
    out.index = *idx;
    for (uint64_t i = 1; i < h->len(); ++i) {
      starts.push_back(r.position());
      if (auto st = r.skip(); !st) return fail(st.error());
    }
    r.leave();
    out.body = Body{false, h->len() - 1, ValueCursor(starts)};
    return out;
  }
  return fail(stream_type_error(r, *h, expecting));
}

// Map bodies pass with any entries, since unknown keys are ignored. An array must hold only the
// tag, so [tag, x] fails with length 1.
Status check_unit_body(const Body& body) {
  if (!body.is_map && body.count > 0) return fail(invalid_length(body.count, elements_in_sequence(0)));
  return {};
}

// Unlike `StreamU64`, every non-integer goes through `stream_type_error`, so a string value is
// quoted in the message.
Status StreamUsize::read(Reader& r, uint64_t& out) {
  auto h = r.read_head();
  if (!h) return fail(h.error());
  if (h->family == Family::Uint) {
    out = h->u;
    return {};
  }
  if (h->family == Family::Int) {
    if (h->i < 0) return fail(invalid_value(found_integer(h->i), "usize"));
    out = static_cast<uint64_t>(h->i);
    return {};
  }
  return fail(stream_type_error(r, *h, "usize"));
}

Status StreamU64::read(Reader& r, uint64_t& out) {
  auto h = r.read_head();
  if (!h) return fail(h.error());
  switch (h->family) {
    case Family::Uint:
      out = h->u;
      return {};
    case Family::Int:
      if (h->i < 0) return fail(invalid_value(found_integer(h->i), "u64"));
      out = static_cast<uint64_t>(h->i);
      return {};
    case Family::Nil:
    case Family::Bool:
    case Family::F32:
    case Family::F64:
      return fail(invalid_type(describe(*h), "u64"));
    // The wrong-marker error is built from the marker only and leaves any payload unread.
    default:
      return fail(wrong_marker(h->marker));
  }
}

Status StreamBool::read(Reader& r, bool& out) {
  auto h = r.read_head();
  if (!h) return fail(h.error());
  switch (h->family) {
    case Family::Bool:
      out = h->u != 0;
      return {};
    case Family::Nil:
    case Family::Uint:
    case Family::Int:
    case Family::F32:
    case Family::F64:
      return fail(invalid_type(describe(*h), "a boolean"));
    default:
      return fail(wrong_marker(h->marker));
  }
}

// The stream form of `match_body_key` for keys that are not a fixstr. The hint is tried first, and
// position 7 with 3 fields clamps to 3, so the caller skips its value.
DecodeResult<size_t> read_stream_key(Reader& r, std::span<const std::string_view> names, size_t hint) {
  auto h = r.read_head();
  if (!h) return fail(h.error());
  if (h->family == Family::Str || h->family == Family::Bin) {
    auto s = r.read_payload(*h);
    if (!s) return fail(s.error());
    if (hint < names.size() && same(names[hint], *s)) return hint;
    return match_name(names, *s);
  }
  if (h->family == Family::Uint) return static_cast<size_t>(std::min<uint64_t>(h->u, names.size()));
  return fail(stream_type_error(r, *h, "field identifier"));
}

Status skip_value(Reader& r) { return r.skip(); }

}  // namespace kavelo::plans
