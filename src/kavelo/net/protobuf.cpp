/*
 * Turns Protocol Buffers messages into bytes and back. Before the library parses the bytes, they
 * are checked against the message's schema, so that a bad field is reported together with where it
 * sits. decode_message runs WireCheck only when the target is a full Message with a descriptor,
 * then lets ParseFromArray do the parse itself. WireCheck is a cursor over one byte range: message
 * reads keys, passes known fields to known and unknown ones to skip, and each nested message or
 * packed field gets a fresh WireCheck over its own bytes. Errors return as DecodeError, which
 * gains one message.field step at each level on the way out.
 */
#include "kavelo/net/protobuf.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "kavelo/core/utf8.h"
#include "kavelo/net/grpc_call.h"

namespace kavelo::net {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// The nesting depth of messages and groups beyond which checking fails rather than recursing
// further. The top-level message is depth 0.
constexpr int kRecursionLimit = 100;

// The wire types a key's low three bits can hold.
enum Wire : int {
  kVarint = 0,
  kSixtyFourBit = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kThirtyTwoBit = 5
};

// Only called with values 0 to 5: key rejects anything larger, and expected_wire returns only
// these.
const char* wire_name(int wire) {
  static constexpr const char* kNames[] = {"Varint",     "SixtyFourBit", "LengthDelimited",
                                           "StartGroup", "EndGroup",     "ThirtyTwoBit"};
  return kNames[wire];
}

// The wire type a field's declared type is written with when it is not packed. Integers, bools and
// enums all fall to varint.
int expected_wire(const FieldDescriptor& field) {
  switch (field.type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
      return kSixtyFourBit;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
      return kThirtyTwoBit;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
      return kLengthDelimited;
    case FieldDescriptor::TYPE_GROUP:
      return kStartGroup;
    default:
      return kVarint;
  }
}

// Where decoding stopped (message and field names, outermost first) and why.
struct DecodeError {
  // Each level inserts its step at the front while the error returns, so the outermost step ends
  // up first. Example: "failed to decode Protobuf message: Outer.inner: Inner.name: invalid string
  // value: ...".
  std::vector<std::pair<std::string, std::string>> path;
  std::string description;

  std::string text() const {
    std::string out = "failed to decode Protobuf message: ";
    for (const auto& [message, field] : path) fmt::format_to(std::back_inserter(out), "{}.{}: ", message, field);
    return out + description;
  }
};

// Checks the wire form of a message against its schema before the library parses it: the library skips a known
// field of the wrong wire type as unknown, and reports other faults without saying where.
class WireCheck {
 public:
  explicit WireCheck(std::string_view bytes)
      : p_(reinterpret_cast<const uint8_t*>(bytes.data())), end_(p_ + bytes.size()) {}

  // Checks fields until the range is used up. `depth` is this message's nesting level.
  std::optional<DecodeError> message(const Descriptor& type, int depth) {
    while (p_ < end_) {
      uint32_t number = 0;
      int wire = 0;
      if (auto e = key(number, wire)) return e;
      // Groups opened inside skip consume their own end tags, so an end tag reaching this loop has
      // no group to close.
      if (wire == kEndGroup) return DecodeError{{}, "unexpected end group tag"};
      const FieldDescriptor* field = type.FindFieldByNumber(static_cast<int>(number));
      // Unknown fields are checked only for framing, by wire type, and not for content.
      if (!field) {
        if (auto e = skip(number, wire, depth)) return e;
        continue;
      }
      if (auto e = known(*field, wire, depth)) {
        // Only errors under a known field gain a path step. A bad key, or an error while skipping
        // an unknown field, returns without one.
        e->path.insert(e->path.begin(), {type.name(), field->name()});
        return e;
      }
    }
    return std::nullopt;
  }

 private:
  // Base-128 varint: each byte gives seven bits, lowest first, and a set top bit means another
  // byte follows. Example: 0x96 0x01 gives 0x16 | (1 << 7) = 150. At most ten bytes are read; a
  // tenth byte that still has its top bit set fails.
  std::optional<DecodeError> varint(uint64_t& out) {
    out = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p_ == end_) return DecodeError{{}, "invalid varint"};
      const uint8_t byte = *p_++;
      out |= static_cast<uint64_t>(byte & 0x7f) << shift;
      if (!(byte & 0x80)) return std::nullopt;
    }
    return DecodeError{{}, "invalid varint"};
  }

  std::optional<DecodeError> key(uint32_t& number, int& wire) {
    uint64_t k = 0;
    if (auto e = varint(k)) return e;
    // A key holds the field number above the low three bits, which hold the wire type. Example:
    // key 0x0a = 10 gives wire 2 and number 1.
    if (k > UINT32_MAX) return DecodeError{{}, fmt::format("invalid key value: {}", k)};
    wire = static_cast<int>(k & 7);
    if (wire > kThirtyTwoBit) return DecodeError{{}, fmt::format("invalid wire type value: {}", wire)};
    number = static_cast<uint32_t>(k >> 3);
    if (number == 0) return DecodeError{{}, "invalid tag value: 0"};
    return std::nullopt;
  }

  std::optional<DecodeError> advance(uint64_t n) {
    // The comparison is against the bytes left, as unsigned, so a huge declared length fails here
    // instead of moving the pointer past the end.
    if (n > static_cast<uint64_t>(end_ - p_)) return DecodeError{{}, "buffer underflow"};
    p_ += n;
    return std::nullopt;
  }

  // The bytes of a length-delimited value; the reader moves past them.
  std::optional<DecodeError> delimited(std::string_view& out) {
    uint64_t length = 0;
    if (auto e = varint(length)) return e;
    const uint8_t* start = p_;
    if (auto e = advance(length)) return e;
    out = std::string_view(reinterpret_cast<const char*>(start), static_cast<size_t>(length));
    return std::nullopt;
  }

  // Moves past one value without checking its contents. A group is read key by key, skipping each
  // inner value recursively, until an end tag with the group's own number; `depth` bounds how
  // deeply groups can nest.
  std::optional<DecodeError> skip(uint32_t number, int wire, int depth) {
    uint64_t ignored = 0;
    std::string_view bytes;
    switch (wire) {
      case kVarint:
        return varint(ignored);
      case kSixtyFourBit:
        return advance(8);
      case kThirtyTwoBit:
        return advance(4);
      case kLengthDelimited:
        return delimited(bytes);
      default:  // a group: everything up to its own end tag
        if (depth + 1 > kRecursionLimit) return DecodeError{{}, "recursion limit reached"};
        for (;;) {
          if (p_ == end_) return DecodeError{{}, "buffer underflow"};
          uint32_t inner = 0;
          int inner_wire = 0;
          if (auto e = key(inner, inner_wire)) return e;
          if (inner_wire == kEndGroup) {
            if (inner != number) return DecodeError{{}, "unexpected end group tag"};
            return std::nullopt;
          }
          if (auto e = skip(inner, inner_wire, depth + 1)) return e;
        }
    }
  }

  std::optional<DecodeError> known(const FieldDescriptor& field, int wire, int depth) {
    const int expected = expected_wire(field);
    // Packed repeated scalars arrive as one length-delimited run. Strings, bytes and messages are
    // not packable, so they must match their expected wire type.
    const bool packed = field.is_repeated() && field.is_packable() && wire == kLengthDelimited;
    if (wire != expected && !packed)
      return DecodeError{{}, fmt::format("invalid wire type: {} (expected {})", wire_name(wire), wire_name(expected))};
    std::string_view bytes;
    if (packed) {
      if (auto e = delimited(bytes)) return e;
      WireCheck items(bytes);
      // Each element is skipped with the field's own wire type. Example: a packed fixed32 run of
      // 10 bytes fails with buffer underflow on the third element, since 4 + 4 leaves only 2
      // bytes.
      while (items.p_ < items.end_)
        if (auto e = items.skip(field.number(), expected, depth)) return e;
      return std::nullopt;
    }
    switch (field.type()) {
      case FieldDescriptor::TYPE_MESSAGE: {
        if (auto e = delimited(bytes)) return e;
        if (depth + 1 > kRecursionLimit) return DecodeError{{}, "recursion limit reached"};
        // A fresh cursor over the nested bytes keeps the inner fields from running past their
        // length. The step for this level is added by the caller, message.
        return WireCheck(bytes).message(*field.message_type(), depth + 1);
      }
      case FieldDescriptor::TYPE_STRING:
        if (auto e = delimited(bytes)) return e;
        // Only string fields must be valid UTF-8; bytes fields are not checked.
        if (!core::is_valid_utf8(bytes)) return DecodeError{{}, "invalid string value: data is not UTF-8 encoded"};
        return std::nullopt;
      default:
        // Other types, bytes and groups included, are checked for framing only. A group field's
        // inner fields are not checked against the group's type.
        return skip(field.number(), wire, depth);
    }
  }

  const uint8_t* p_;
  const uint8_t* end_;
};

}  // namespace

std::string encode_message(const google::protobuf::MessageLite& message) {
  std::string out;
  message.SerializeToString(&out);
  return out;
}

core::Result<void> decode_message(std::string_view bytes, google::protobuf::MessageLite& out) {
  // Lite messages have no descriptor, so only messages with full reflection get the wire check.
  if (auto* full = dynamic_cast<google::protobuf::Message*>(&out))
    if (auto error = WireCheck(bytes).message(*full->GetDescriptor(), 0))
      return core::fail(grpc_error(kGrpcInternal, error->text()));
  // The parse still runs after a passing check, and its own failure gets a message that names only
  // the type.
  if (!out.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
    return core::fail(
        grpc_error(kGrpcInternal, "failed to decode Protobuf message: " + out.GetTypeName() + ": invalid wire data"));
  return core::ok();
}

}  // namespace kavelo::net
