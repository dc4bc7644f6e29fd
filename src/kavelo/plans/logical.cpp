/*
 * Decodes the logical plan. decode_ir_plan reads a top-level MessagePack array and reads each
 * element as a record whose properties field goes through IrPropsDescription::deserialize. The
 * whole decode runs inside guard_allocation.
 */
#include "kavelo/plans/logical.h"

namespace kavelo::plans {
namespace {

constexpr std::string_view kNodeExpecting = "struct IrNodeDescription";

}  // namespace

Status IrPropsDescription::deserialize(Reader& r, IrPropsDescription& out) { return read_tagged(r, out, kExpecting); }

template <>
struct StreamSchema<IrNodeDescription> {
  using T = IrNodeDescription;
  static constexpr auto value =
      record<T>("struct ", "IrNodeDescription", sfield<&T::id, StreamUsize>("id"),
                sfield<&T::input_ids, StreamList<StreamUsize>>("input_ids"),
                sfield<&T::properties, StreamTagged<IrPropsDescription, IrPropsDescription::kExpecting>>("properties"));
};

DecodeResult<std::vector<IrNodeDescription>> decode_ir_plan(Bytes input) {
  return guard_allocation([&]() -> DecodeResult<std::vector<IrNodeDescription>> {
    Reader r(input);
    auto h = r.read_head();
    if (!h) return fail(h.error());
    std::vector<IrNodeDescription> nodes;
    // A bin value counts as an empty plan only when its payload is empty; otherwise its first byte
    // is reported as the integer found where a node record was expected.
    if (h->family == Family::Bin) {
      auto bytes = r.read_payload(*h);
      if (!bytes) return fail(bytes.error());
      if (!bytes->empty()) {
        return fail(invalid_type(found_unsigned(static_cast<uint8_t>(bytes->front())), kNodeExpecting));
      }
      return nodes;
    }
    if (h->family != Family::Array) return fail(stream_type_error(r, *h, "a sequence"));
    if (auto st = r.enter(); !st) return fail(st.error());
    nodes.reserve(capped_reserve<IrNodeDescription>(h->len()));
    for (uint64_t i = 0; i < h->len(); ++i) {
      grow_by_arrivals(nodes, h->len());
      // Each record is read into a freshly appended default node; on a failure the partial list is
      // dropped and the error is returned.
      if (auto st = read_stream_record(r, nodes.emplace_back()); !st) return fail(st.error());
    }
    return nodes;
  });
}

}  // namespace kavelo::plans
