/*
 * Decodes a physical plan from MessagePack. `decode_physical_plan` reads a stream list of node
 * records through the schema below. Each node's `properties` is read by `read_tagged` using the
 * kind table, and a leading nil gives no plan.
 */
#include "kavelo/plans/physical_plan.h"

namespace kavelo::plans {

Status PhysicalPropsDescription::deserialize(Reader& r, PhysicalPropsDescription& out) {
  return read_tagged(r, out, kExpecting);
}

template <>
struct StreamSchema<PhysicalNodeDescription> {
  using T = PhysicalNodeDescription;
  // All three fields are stream fields, so a node map that lacks any of them keeps id 0, no inputs
  // and the `Other` kind.
  static constexpr auto value =
      record<T>("struct ", "PhysicalNodeDescription", sfield<&T::id, StreamU64>("id"),
                sfield<&T::input_ids, StreamList<StreamU64>>("input_ids"),
                sfield<&T::properties, StreamTagged<PhysicalPropsDescription, PhysicalPropsDescription::kExpecting>>(
                    "properties"));
};

DecodeResult<std::optional<std::vector<PhysicalNodeDescription>>> decode_physical_plan(Bytes input) {
  return guard_allocation([&]() -> DecodeResult<std::optional<std::vector<PhysicalNodeDescription>>> {
    Reader r(input);
    // A nil first byte (0xc0) means there is no plan; empty input goes on to the list reader.
    if (r.remaining() > 0 && *r.position() == 0xc0) return std::nullopt;
    std::vector<PhysicalNodeDescription> nodes;
    if (auto st = StreamList<StreamRecordOf<PhysicalNodeDescription>>::read(r, nodes); !st) return fail(st.error());
    return nodes;
  });
}

}  // namespace kavelo::plans
