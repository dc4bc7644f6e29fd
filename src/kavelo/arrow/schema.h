// Arrow schemas as the IPC metadata describes them: every type of the columnar format, with what the reader and
// the C data export need of it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavelo/arrow/buffer.h"

namespace kavelo::arrow {

namespace fb {
struct Schema;
struct Field;
}  // namespace fb

enum class TypeId {
  Null,
  Bool,
  Int,
  Float,
  Decimal,
  Date,
  Time,
  Timestamp,
  Duration,
  Interval,
  FixedSizeBinary,
  Binary,
  LargeBinary,
  Utf8,
  LargeUtf8,
  BinaryView,
  Utf8View,
  List,
  LargeList,
  ListView,
  LargeListView,
  FixedSizeList,
  Struct,
  Map,
  SparseUnion,
  DenseUnion,
  RunEndEncoded,
};

struct DataType {
  TypeId id = TypeId::Null;
  int bit_width = 0;         // Int, Float, Decimal, Date (32/64), Time, Interval value width; FixedSizeBinary bytes * 8
  bool is_signed = false;    // Int
  int precision = 0;         // Decimal
  int scale = 0;             // Decimal
  int unit = 0;              // Date, Time, Timestamp, Duration, Interval: the IPC enumeration value
  std::string timezone;      // Timestamp
  int32_t fixed_size = 0;    // FixedSizeBinary byte width, FixedSizeList list size
  bool keys_sorted = false;  // Map
  std::vector<int32_t> type_ids;  // unions
};

using KeyValues = std::vector<std::pair<std::string, std::string>>;

struct DictionaryEncoding {
  int64_t id = 0;
  DataType index;  // an Int
  bool ordered = false;
};

struct Field {
  std::string name;
  bool nullable = true;
  DataType type;
  std::vector<Field> children;
  std::optional<DictionaryEncoding> dictionary;
  KeyValues metadata;
};

struct Schema {
  std::vector<Field> fields;
  KeyValues metadata;
};

IpcResult<Schema> decode_schema(const fb::Schema& schema);
// The Schema of one encapsulated IPC message (FlightInfo.schema): optional continuation marker, int32 length,
// flatbuffer Message with a Schema header.
IpcResult<Schema> decode_schema_message(std::string_view bytes);

// The format string of the C data interface for the field's storage type (its index type when dictionary-encoded)
// or for `type` alone.
std::string format_string(const DataType& type);
// Types equal for the layout a consumer reads: ids and parameters, children recursively, dictionary or not.
// On a difference, `why` says where.
bool same_layout(const std::vector<Field>& a, const std::vector<Field>& b, std::string* why);

// Width in bits of one value of a fixed-width type (Bool: 1); 0 for the others.
int fixed_bit_width(const DataType& type);

}  // namespace kavelo::arrow
