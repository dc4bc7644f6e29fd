/*
 * Finds the data_header (field 2) and data_body (field 1000) of a FlightData protobuf message by
 * walking its wire format over the received bytes and skipping every other field. Both
 * parse_flight_data overloads wrap their input as a Body and hand it to parse_fields; the
 * ByteBuffer one then joins a body that spans several slices into one allocated buffer.
 * flight_body_offset scans a possibly partial prefix of raw bytes for where the body begins.
 */
#include "kavelo/arrow/flight_data.h"

#include <fmt/format.h>

#include <vector>

namespace kavelo::arrow {
namespace {

// A read position over the message's slices for the protobuf wire format.
class Cursor {
 public:
  explicit Cursor(const Body& body) : body_(body) {}
  bool done() const { return pos_ >= body_.size(); }
  int64_t pos() const { return pos_; }
  bool byte(uint8_t& out) {
    if (done()) return false;
    body_.copy_to(pos_++, 1, &out);
    return true;
  }
  // Reads at most ten bytes (shifts 0 to 63); running out of bytes, or a tenth byte with its
  // continuation bit set, fails. Example: 0xE8 0x07 gives 104 + (7 << 7) = 1000.
  bool varint(uint64_t& out) {
    out = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      uint8_t b;
      if (!byte(b)) return false;
      out |= static_cast<uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }
  bool skip(uint64_t n) {
    // The check keeps pos_ within the body, so body_.size() - pos_ never goes negative.
    if (n > static_cast<uint64_t>(body_.size() - pos_)) return false;
    pos_ += static_cast<int64_t>(n);
    return true;
  }

 private:
  const Body& body_;
  int64_t pos_ = 0;
};

}  // namespace

namespace {

IpcResult<FlightMessage> parse_fields(const Body& whole) {
  FlightMessage out;
  Cursor c(whole);
  while (!c.done()) {
    uint64_t key;
    if (!c.varint(key)) return ipc_fail("truncated FlightData message");
    // The key packs field number and wire type: 0x12 is field 2 with wire type 2.
    uint64_t field = key >> 3, wire = key & 7;
    uint64_t len = 0;
    switch (wire) {
      case 0:
        if (!c.varint(len)) return ipc_fail("truncated FlightData message");
        continue;
      case 1:
        if (!c.skip(8)) return ipc_fail("truncated FlightData message");
        continue;
      case 5:
        if (!c.skip(4)) return ipc_fail("truncated FlightData message");
        continue;
      case 2:
        // The length is checked against what remains, so the copy and sub below stay inside the
        // message.
        if (!c.varint(len) || len > static_cast<uint64_t>(whole.size() - c.pos()))
          return ipc_fail("truncated FlightData message");
        break;
      default:
        return ipc_fail(fmt::format("invalid wire type {} in FlightData", wire));
    }
    int64_t start = c.pos();
    // A field 2 or 1000 that appears twice overwrites the earlier one: the last occurrence wins.
    if (field == 2) {
      out.header.resize(len);
      if (len) whole.copy_to(start, static_cast<int64_t>(len), reinterpret_cast<uint8_t*>(out.header.data()));
    } else if (field == 1000) {
      out.body = whole.sub(start, static_cast<int64_t>(len));
    }
    // Cannot fail: len was checked against the remaining bytes above.
    c.skip(len);
  }
  return out;
}

}  // namespace

IpcResult<FlightMessage> parse_flight_data(const grpc::ByteBuffer& message) {
  auto slices = std::make_shared<std::vector<grpc::Slice>>();
  if (!message.Dump(slices.get()).ok()) return ipc_fail("unreadable FlightData message");
  std::vector<Body::Segment> segments;
  segments.reserve(slices->size());
  for (const auto& s : *slices) segments.push_back({s.begin(), s.size()});
  // The slices vector is handed in as the owner, so the segment pointers stay valid while the Body
  // lives.
  auto out = parse_fields(Body(std::move(segments), slices));
  if (!out) return out;
  // A body spread over several received slices is copied once into one aligned buffer, so that every buffer of it
  // is a view; one that arrived in a single slice is read in place.
  if (out->body.segments() > 1) {
    auto joined = allocate(out->body.size());
    if (!joined) return std::unexpected(joined.error());
    out->body.copy_to(0, out->body.size(), joined->data);
    auto owner = std::move(joined->owner);
    out->body = Body::of(std::string_view(reinterpret_cast<const char*>(joined->data), joined->size), std::move(owner));
  }
  return out;
}

IpcResult<FlightMessage> parse_flight_data(std::string_view message, std::shared_ptr<const void> owner) {
  return parse_fields(Body::of(message, std::move(owner)));
}

int64_t flight_body_offset(const uint8_t* data, size_t size, bool complete) {
  constexpr int64_t kMore = -1, kNone = -2;
  size_t pos = 0;
  auto varint = [&](uint64_t& out) {
    out = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos >= size) return false;
      uint8_t b = data[pos++];
      out |= static_cast<uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  };
  // With the whole message present, running short means no readable body; otherwise more bytes may
  // still settle it.
  auto incomplete = [&] { return complete ? kNone : kMore; };
  while (pos < size) {
    uint64_t key, len;
    if (!varint(key)) return incomplete();
    switch (key & 7) {
      case 0:
        if (!varint(len)) return incomplete();
        continue;
      case 1:
        len = 8;
        break;
      case 5:
        len = 4;
        break;
      case 2:
        if (!varint(len)) return incomplete();
        // Returns the position after the length prefix, before the body's own bytes are checked,
        // so the body need not have arrived yet.
        if ((key >> 3) == 1000) return static_cast<int64_t>(pos);
        break;
      default:
        return kNone;
    }
    // Written as size - pos (pos never exceeds size) so a huge len cannot overflow the sum.
    if (len > size - pos) return incomplete();
    pos += len;
  }
  return incomplete();
}

}  // namespace kavelo::arrow
