// The physical plan description: a MessagePack list of node records whose kinds are PhysicalPropsDescription.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "kavelo/plans/physical_kinds.h"
#include "kavelo/plans/schema.h"

namespace kavelo::plans {

// The node's kind with its fields; the variant index is the tag index, `Other` the fallback for unknown tags.
struct PhysicalPropsDescription {
  using Kinds = std::variant<
      phys::Default, phys::CallbackSink, phys::DynamicSlice, phys::FileSink, phys::Filter, phys::GatherEvery,
      phys::GroupBy, phys::DynamicGroupBy, phys::RollingGroupBy, phys::SortedGroupBy, phys::InMemoryMap,
      phys::InMemorySink, phys::InMemorySource, phys::InputIndependentSelect, phys::AsOfJoin, phys::RangeJoin,
      phys::CrossJoin, phys::EquiJoin, phys::MergeJoin, phys::InMemoryJoin, phys::InMemoryAsOfJoin,
      phys::InMemoryIEJoin, phys::Map, phys::MultiScan, phys::Multiplexer, phys::NegativeSlice, phys::OrderedUnion,
      phys::UnorderedUnion, phys::PartitionSink, phys::PeakMin, phys::PeakMax, phys::Reduce, phys::Repeat, phys::Rle,
      phys::RleId, phys::Select, phys::Shift, phys::ForwardFill, phys::BackwardFill, phys::SimpleProjection,
      phys::SinkMultiple, phys::Sort, phys::SortedUnique, phys::IsFirstDistinct, phys::Slice, phys::TopK,
      phys::WithRowIndex, phys::Zip, phys::CumAgg, phys::Ewm, phys::SemiAntiJoin, phys::MergeSorted, phys::PythonScan,
      phys::StrptimeInfer, phys::Interpolate, phys::Gather, phys::ColumnarFunction, phys::IsSorted, phys::Other>;
  static constexpr std::string_view kExpecting = "internally tagged enum PhysicalPropsDescription";
  Kinds value = phys::Other{};

  std::string_view kind_name() const { return kKindNames<Kinds>[value.index()]; }
  // Reads one `properties` value at the reader's position.
  static Status deserialize(Reader& r, PhysicalPropsDescription& out);
};

inline constexpr size_t kPhysicalKindCount = std::variant_size_v<PhysicalPropsDescription::Kinds>;
static_assert(kPhysicalKindCount == 59);

// The tag name of the kind with this index (index < kPhysicalKindCount).
inline std::string_view physical_kind_name(size_t index) { return kKindNames<PhysicalPropsDescription::Kinds>[index]; }

// One node of the physical plan.
struct PhysicalNodeDescription {
  uint64_t id = 0;
  std::vector<uint64_t> input_ids;
  PhysicalPropsDescription properties;
};

// Decodes a whole physical plan description: none for nil, else the node list. Bytes after the first value
// are ignored.
DecodeResult<std::optional<std::vector<PhysicalNodeDescription>>> decode_physical_plan(Bytes input);

}  // namespace kavelo::plans
