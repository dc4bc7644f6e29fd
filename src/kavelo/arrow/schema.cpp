/*
 * Turns a verified Arrow flatbuffer schema into Schema and Field values. decode_field recurses
 * through children, decode_type maps each flatbuffer type to a DataType after range checks, and
 * check_children enforces child counts and shapes once a field and its children are built.
 * decode_schema_message first strips the encapsulation framing and verifies the buffer.
 * format_string renders a DataType as a C data interface format string, and same_layout compares
 * two field lists through those strings, recursively.
 */
#include "kavelo/arrow/schema.h"

#include <fmt/format.h>

#include <cstring>

#include "kavelo/arrow/arrow_ipc_generated.h"

namespace kavelo::arrow {
namespace {

// Nested types deeper than this are refused: they would only serve to exhaust the stack.
constexpr int kMaxDepth = 64;

// A null vector gives an empty list and null entries are skipped. A missing key or value becomes
// an empty string, so pairs keep their order and any duplicates.
KeyValues key_values(const flatbuffers::Vector<flatbuffers::Offset<fb::KeyValue>>* kvs) {
  KeyValues out;
  if (!kvs) return out;
  for (const auto* kv : *kvs) {
    if (!kv) continue;
    out.emplace_back(kv->key() ? kv->key()->str() : std::string(), kv->value() ? kv->value()->str() : std::string());
  }
  return out;
}

// Used both for field types and for dictionary index types. This width check is what lets
// format_string map every Int to one of four letters.
IpcResult<DataType> int_type(const fb::Int* t) {
  if (!t) return ipc_fail("Int type without parameters");
  int w = t->bitWidth();
  if (w != 8 && w != 16 && w != 32 && w != 64) return ipc_fail(fmt::format("invalid integer bit width {}", w));
  DataType d;
  d.id = TypeId::Int;
  d.bit_width = w;
  d.is_signed = t->is_signed();
  return d;
}

// Each case fills only the DataType members its type uses and rejects parameter values that later
// code would use as table indexes or sizes. An unrecognised type tag fails in the default case.
IpcResult<DataType> decode_type(const fb::Field& f) {
  DataType d;
  if (!f.type()) return ipc_fail("field without its type");
  switch (f.type_type()) {
    case fb::Type::Null:
      d.id = TypeId::Null;
      return d;
    case fb::Type::Int:
      return int_type(f.type_as_Int());
    case fb::Type::FloatingPoint: {
      d.id = TypeId::Float;
      switch (f.type_as_FloatingPoint()->precision()) {
        case fb::Precision::HALF:
          d.bit_width = 16;
          break;
        case fb::Precision::SINGLE:
          d.bit_width = 32;
          break;
        case fb::Precision::DOUBLE:
          d.bit_width = 64;
          break;
        default:
          return ipc_fail("invalid floating point precision");
      }
      return d;
    }
    case fb::Type::Binary:
      d.id = TypeId::Binary;
      return d;
    case fb::Type::Utf8:
      d.id = TypeId::Utf8;
      return d;
    case fb::Type::LargeBinary:
      d.id = TypeId::LargeBinary;
      return d;
    case fb::Type::LargeUtf8:
      d.id = TypeId::LargeUtf8;
      return d;
    case fb::Type::BinaryView:
      d.id = TypeId::BinaryView;
      return d;
    case fb::Type::Utf8View:
      d.id = TypeId::Utf8View;
      return d;
    case fb::Type::Bool:
      d.id = TypeId::Bool;
      d.bit_width = 1;
      return d;
    case fb::Type::Decimal: {
      const auto* t = f.type_as_Decimal();
      d.id = TypeId::Decimal;
      d.precision = t->precision();
      d.scale = t->scale();
      d.bit_width = t->bitWidth();
      if (d.bit_width != 32 && d.bit_width != 64 && d.bit_width != 128 && d.bit_width != 256)
        return ipc_fail(fmt::format("invalid decimal bit width {}", d.bit_width));
      if (d.precision <= 0) return ipc_fail(fmt::format("invalid decimal precision {}", d.precision));
      return d;
    }
    case fb::Type::Date: {
      d.id = TypeId::Date;
      // Unit 0 stores days in 32 bits and unit 1 milliseconds in 64, matching the format strings
      // tdD and tdm.
      d.unit = static_cast<int>(f.type_as_Date()->unit());
      if (d.unit != 0 && d.unit != 1) return ipc_fail("invalid date unit");
      d.bit_width = d.unit == 0 ? 32 : 64;
      return d;
    }
    case fb::Type::Time: {
      const auto* t = f.type_as_Time();
      d.id = TypeId::Time;
      d.unit = static_cast<int>(t->unit());
      d.bit_width = t->bitWidth();
      // Units 0 and 1 (seconds, milliseconds) must be 32 bits wide, and units 2 and 3 (micro- and
      // nanoseconds) 64 bits wide; any other pairing fails.
      bool ok =
          (d.bit_width == 32 && (d.unit == 0 || d.unit == 1)) || (d.bit_width == 64 && (d.unit == 2 || d.unit == 3));
      if (!ok) return ipc_fail(fmt::format("invalid time type: unit {} with {} bits", d.unit, d.bit_width));
      return d;
    }
    case fb::Type::Timestamp: {
      const auto* t = f.type_as_Timestamp();
      d.id = TypeId::Timestamp;
      d.unit = static_cast<int>(t->unit());
      // The unit later indexes kUnits in format_string, so only 0 to 3 may pass.
      if (d.unit < 0 || d.unit > 3) return ipc_fail("invalid time unit");
      d.bit_width = 64;
      if (t->timezone()) d.timezone = t->timezone()->str();
      // A NUL inside the zone would cut the C format string short, since the zone is written into
      // it, as in tsu:UTC.
      if (d.timezone.find('\0') != std::string::npos) return ipc_fail("invalid time zone");
      return d;
    }
    case fb::Type::Duration: {
      d.id = TypeId::Duration;
      d.unit = static_cast<int>(f.type_as_Duration()->unit());
      if (d.unit < 0 || d.unit > 3) return ipc_fail("invalid time unit");
      d.bit_width = 64;
      return d;
    }
    case fb::Type::Interval: {
      d.id = TypeId::Interval;
      d.unit = static_cast<int>(f.type_as_Interval()->unit());
      // The range check comes before the table lookup; unit 1, for example, gives 64 bits.
      static constexpr int kWidths[] = {32, 64, 128};
      if (d.unit < 0 || d.unit > 2) return ipc_fail("invalid interval unit");
      d.bit_width = kWidths[d.unit];
      return d;
    }
    case fb::Type::FixedSizeBinary: {
      d.id = TypeId::FixedSizeBinary;
      d.fixed_size = f.type_as_FixedSizeBinary()->byteWidth();
      // The bound keeps fixed_size * 8 within int: 2^28 * 8 would be 2^31, one past the int range.
      if (d.fixed_size < 0 || d.fixed_size >= (1 << 28)) return ipc_fail("invalid fixed-size binary width");
      d.bit_width = d.fixed_size * 8;
      return d;
    }
    case fb::Type::List:
      d.id = TypeId::List;
      return d;
    case fb::Type::LargeList:
      d.id = TypeId::LargeList;
      return d;
    case fb::Type::ListView:
      d.id = TypeId::ListView;
      return d;
    case fb::Type::LargeListView:
      d.id = TypeId::LargeListView;
      return d;
    case fb::Type::FixedSizeList: {
      d.id = TypeId::FixedSizeList;
      d.fixed_size = f.type_as_FixedSizeList()->listSize();
      if (d.fixed_size < 0) return ipc_fail("negative fixed-size list size");
      return d;
    }
    case fb::Type::Struct_:
      d.id = TypeId::Struct;
      return d;
    case fb::Type::Map:
      d.id = TypeId::Map;
      d.keys_sorted = f.type_as_Map()->keysSorted();
      return d;
    case fb::Type::Union: {
      const auto* t = f.type_as_Union();
      d.id = t->mode() == fb::UnionMode::Dense ? TypeId::DenseUnion : TypeId::SparseUnion;
      if (t->mode() != fb::UnionMode::Dense && t->mode() != fb::UnionMode::Sparse)
        return ipc_fail("invalid union mode");
      // Ids left empty here are filled by check_children, once the number of children is known.
      if (t->typeIds()) d.type_ids.assign(t->typeIds()->begin(), t->typeIds()->end());
      return d;
    }
    case fb::Type::RunEndEncoded:
      d.id = TypeId::RunEndEncoded;
      return d;
    default:
      return ipc_fail(fmt::format("unknown type {}", static_cast<int>(f.type_type())));
  }
}

// Runs after a field's children are decoded, so it sees their types and dictionaries. For unions
// it may also write the type ids.
IpcResult<void> check_children(Field& field) {
  size_t n = field.children.size();
  auto want = [&](size_t k) -> IpcResult<void> {
    if (n != k)
      return ipc_fail(fmt::format("field '{}' of type {} has {} children, expected {}", field.name,
                                  format_string(field.type), n, k));
    return {};
  };
  switch (field.type.id) {
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::ListView:
    case TypeId::LargeListView:
    case TypeId::FixedSizeList:
      return want(1);
    case TypeId::Map: {
      // A map needs exactly one child: a struct of two fields that is not itself
      // dictionary-encoded. The two fields' own types are not checked here.
      if (auto r = want(1); !r) return r;
      const Field& entries = field.children[0];
      if (entries.type.id != TypeId::Struct || entries.children.size() != 2 || entries.dictionary)
        return ipc_fail(fmt::format("map field '{}' must hold a struct of key and value", field.name));
      return {};
    }
    case TypeId::RunEndEncoded: {
      if (auto r = want(2); !r) return r;
      const Field& ends = field.children[0];
      // int_type already limited Int widths to 8, 16, 32 or 64 bits, so excluding 8 leaves exactly
      // the signed 16, 32 and 64-bit run ends.
      if (ends.type.id != TypeId::Int || !ends.type.is_signed || ends.type.bit_width == 8 || ends.dictionary)
        return ipc_fail(fmt::format("run ends of field '{}' must be int16, int32 or int64", field.name));
      return {};
    }
    case TypeId::SparseUnion:
    case TypeId::DenseUnion: {
      auto& ids = field.type.type_ids;
      // Without explicit ids, the children number themselves: three children get ids 0, 1 and 2.
      if (ids.empty())
        for (size_t i = 0; i < n; ++i) ids.push_back(static_cast<int32_t>(i));
      if (ids.size() != n)
        return ipc_fail(fmt::format("union field '{}': {} type ids for {} children", field.name, ids.size(), n));
      // seen has one flag per allowed id, 0 to 127, so this bound also caps the children at 128.
      if (n > 128) return ipc_fail("union with more than 128 children");
      bool seen[128] = {};
      for (int32_t id : ids) {
        // Duplicates fail as well: ids {1, 1} for two children stop at the second 1.
        if (id < 0 || id > 127 || seen[id])
          return ipc_fail(fmt::format("union field '{}': invalid type id {}", field.name, id));
        seen[id] = true;
      }
      return {};
    }
    case TypeId::Struct:
      return {};
    default:
      // Every other type, such as Int or Utf8, must be a leaf.
      return want(0);
  }
}

IpcResult<Field> decode_field(const fb::Field* f, int depth) {
  if (!f) return ipc_fail("missing field");
  // Top-level fields start at depth 0, so at most 65 levels nest before the recursion is refused.
  if (depth > kMaxDepth) return ipc_fail("type nesting too deep");
  Field out;
  if (f->name()) out.name = f->name()->str();
  out.nullable = f->nullable();
  auto type = decode_type(*f);
  if (!type) return std::unexpected(type.error());
  out.type = std::move(*type);
  if (f->children()) {
    for (const auto* c : *f->children()) {
      auto child = decode_field(c, depth + 1);
      // The child's error passes straight up, so the message names the innermost failure.
      if (!child) return child;
      out.children.push_back(std::move(*child));
    }
  }
  // Dictionary ids are copied as given; whether a dictionary batch exists for them is not checked
  // here.
  if (const auto* dict = f->dictionary()) {
    DictionaryEncoding enc;
    enc.id = dict->id();
    enc.ordered = dict->isOrdered();
    if (dict->indexType()) {
      auto idx = int_type(dict->indexType());
      if (!idx) return std::unexpected(idx.error());
      enc.index = *idx;
    } else {
      enc.index.id = TypeId::Int;
      enc.index.bit_width = 32;
      enc.index.is_signed = true;
    }
    out.dictionary = enc;
  }
  out.metadata = key_values(f->custom_metadata());
  // The check comes last, so a Map's entries child is fully built, dictionary included, before its
  // shape is checked.
  if (auto r = check_children(out); !r) return std::unexpected(r.error());
  return out;
}

// memcpy reads the word at any alignment, since the bytes can start anywhere in the caller's
// buffer.
uint32_t read_u32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

IpcResult<Schema> decode_schema(const fb::Schema& schema) {
  // Only little-endian metadata is accepted; this is checked before any field is decoded.
  if (schema.endianness() != fb::Endianness::Little) return ipc_fail("big-endian data is not supported");
  Schema out;
  if (schema.fields()) {
    for (const auto* f : *schema.fields()) {
      auto field = decode_field(f, 0);
      if (!field) return std::unexpected(field.error());
      out.fields.push_back(std::move(*field));
    }
  }
  out.metadata = key_values(schema.custom_metadata());
  return out;
}

IpcResult<Schema> decode_schema_message(std::string_view bytes) {
  // The leading continuation marker is optional, so both framings decode.
  if (bytes.size() >= 4 && read_u32(bytes.data()) == 0xFFFFFFFFu) bytes.remove_prefix(4);
  if (bytes.size() < 4) return ipc_fail("schema message too short");
  // The length is read as signed, so a word with the top bit set becomes negative and fails below.
  int32_t len = static_cast<int32_t>(read_u32(bytes.data()));
  bytes.remove_prefix(4);
  if (len < 0 || static_cast<size_t>(len) > bytes.size())
    return ipc_fail(fmt::format("schema message length {} exceeds the {} bytes given", len, bytes.size()));
  // Verification covers only the len metadata bytes, not anything that follows them.
  flatbuffers::Verifier verifier(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<size_t>(len));
  if (!fb::VerifyMessageBuffer(verifier)) return ipc_fail("invalid flatbuffer in the schema message");
  const auto* msg = fb::GetMessage(bytes.data());
  if (msg->version() < fb::MetadataVersion::V4)
    return ipc_fail(fmt::format("metadata version {} is not supported", static_cast<int>(msg->version()) + 1));
  const auto* schema = msg->header_as_Schema();
  if (!schema) return ipc_fail("expected a Schema message");
  return decode_schema(*schema);
}

// Only types whose values all share one width report it; Null, variable-length and nested types
// give 0.
int fixed_bit_width(const DataType& t) {
  switch (t.id) {
    case TypeId::Bool:
    case TypeId::Int:
    case TypeId::Float:
    case TypeId::Decimal:
    case TypeId::Date:
    case TypeId::Time:
    case TypeId::Timestamp:
    case TypeId::Duration:
    case TypeId::Interval:
    case TypeId::FixedSizeBinary:
      return t.bit_width;
    default:
      return 0;
  }
}

// For types that passed decode_type, unit and width values always index these tables within range.
std::string format_string(const DataType& t) {
  static constexpr char kUnits[] = {'s', 'm', 'u', 'n'};
  switch (t.id) {
    case TypeId::Null:
      return "n";
    case TypeId::Bool:
      return "b";
    case TypeId::Int: {
      static constexpr char kSigned[] = {'c', 's', 'i', 'l'}, kUnsigned[] = {'C', 'S', 'I', 'L'};
      // Widths 8, 16 and 32 map to 0, 1 and 2, and any other width to 3. A signed 32-bit Int thus
      // gives i, and an unsigned 64-bit one gives L.
      int k = t.bit_width == 8 ? 0 : t.bit_width == 16 ? 1 : t.bit_width == 32 ? 2 : 3;
      return std::string(1, t.is_signed ? kSigned[k] : kUnsigned[k]);
    }
    case TypeId::Float:
      return t.bit_width == 16 ? "e" : t.bit_width == 32 ? "f" : "g";
    case TypeId::Decimal:
      // 128 bits is the default width and is left out: decimal(10,2) prints d:10,2 over 128 bits
      // and d:10,2,256 over 256 bits.
      return t.bit_width == 128 ? fmt::format("d:{},{}", t.precision, t.scale)
                                : fmt::format("d:{},{},{}", t.precision, t.scale, t.bit_width);
    case TypeId::Date:
      return t.unit == 0 ? "tdD" : "tdm";
    case TypeId::Time:
      return fmt::format("tt{}", kUnits[t.unit]);
    case TypeId::Timestamp:
      // The zone follows the colon and may be empty: microseconds in UTC print tsu:UTC, and
      // without a zone tsu:.
      return fmt::format("ts{}:{}", kUnits[t.unit], t.timezone);
    case TypeId::Duration:
      return fmt::format("tD{}", kUnits[t.unit]);
    case TypeId::Interval:
      return t.unit == 0 ? "tiM" : t.unit == 1 ? "tiD" : "tin";
    case TypeId::FixedSizeBinary:
      return fmt::format("w:{}", t.fixed_size);
    case TypeId::Binary:
      return "z";
    case TypeId::LargeBinary:
      return "Z";
    case TypeId::Utf8:
      return "u";
    case TypeId::LargeUtf8:
      return "U";
    case TypeId::BinaryView:
      return "vz";
    case TypeId::Utf8View:
      return "vu";
    case TypeId::List:
      return "+l";
    case TypeId::LargeList:
      return "+L";
    case TypeId::ListView:
      return "+vl";
    case TypeId::LargeListView:
      return "+vL";
    case TypeId::FixedSizeList:
      return fmt::format("+w:{}", t.fixed_size);
    case TypeId::Struct:
      return "+s";
    case TypeId::Map:
      return "+m";
    case TypeId::SparseUnion:
    case TypeId::DenseUnion: {
      std::string out = t.id == TypeId::DenseUnion ? "+ud:" : "+us:";
      // The ids are listed comma-separated in child order, so a dense union with ids 0 and 5
      // prints +ud:0,5.
      for (size_t i = 0; i < t.type_ids.size(); ++i) out += (i ? "," : "") + std::to_string(t.type_ids[i]);
      return out;
    }
    case TypeId::RunEndEncoded:
      return "+r";
  }
  // Reached only for a value outside the enumeration.
  return "n";
}

namespace {

// Compares through format strings, so time zone, decimal parameters, fixed sizes and union ids all
// count, while names, nullability and metadata do not. a is the result schema and b is the
// stream's.
bool same_field(const Field& a, const Field& b, const std::string& path, std::string* why) {
  auto differ = [&](const std::string& what) {
    if (why) *why = fmt::format("field '{}': {}", path, what);
    return false;
  };
  if (format_string(a.type) != format_string(b.type))
    return differ(fmt::format("type {} differs from {}", format_string(b.type), format_string(a.type)));
  if (a.dictionary.has_value() != b.dictionary.has_value())
    return differ(a.dictionary ? "dictionary-encoded in the result schema only"
                               : "dictionary-encoded in the stream only");
  // Index types are compared only when both sides are encoded, which the check above ensures.
  if (a.dictionary && format_string(a.dictionary->index) != format_string(b.dictionary->index))
    return differ("dictionary index types differ");
  if (a.children.size() != b.children.size()) return differ("numbers of children differ");
  for (size_t i = 0; i < a.children.size(); ++i)
    if (!same_field(a.children[i], b.children[i], path + "." + a.children[i].name, why)) return false;
  return true;
}

}  // namespace

// Fields are matched by position, not by name; the first mismatch fills why and returns false.
bool same_layout(const std::vector<Field>& a, const std::vector<Field>& b, std::string* why) {
  if (a.size() != b.size()) {
    if (why) *why = fmt::format("the stream has {} fields, the result schema {}", b.size(), a.size());
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i)
    if (!same_field(a[i], b[i], a[i].name, why)) return false;
  return true;
}

}  // namespace kavelo::arrow
