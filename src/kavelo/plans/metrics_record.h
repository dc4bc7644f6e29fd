// Per-node runtime metrics rows of a physical plan, as the host engine snapshots them.
#pragma once

#include <cstdint>
#include <vector>

#include "kavelo/plans/msgpack.h"
#include "kavelo/plans/schema.h"

namespace kavelo::plans {

struct NodeMetricsDescription {
  uint64_t phys_node_key = 0;
  uint64_t total_polls = 0;
  uint64_t total_stolen_polls = 0;
  uint64_t total_poll_time_ns = 0;
  uint64_t max_poll_time_ns = 0;
  uint64_t total_state_updates = 0;
  uint64_t total_state_update_time_ns = 0;
  uint64_t max_state_update_time_ns = 0;
  uint64_t morsels_sent = 0;
  uint64_t rows_sent = 0;
  uint64_t largest_morsel_sent = 0;
  uint64_t morsels_received = 0;
  uint64_t rows_received = 0;
  uint64_t largest_morsel_received = 0;
  uint64_t io_total_active_ns = 0;
  uint64_t io_total_bytes_requested = 0;
  uint64_t io_total_bytes_received = 0;
  uint64_t io_total_bytes_sent = 0;
  uint64_t total_time_ns = 0;
  bool done = false;
  bool operator==(const NodeMetricsDescription&) const = default;
};

template <>
struct StreamSchema<NodeMetricsDescription> {
  using T = NodeMetricsDescription;
  static constexpr auto value =
      record<T>("struct ", "NodeMetricsDescription", sfield<&T::phys_node_key, StreamU64>("phys_node_key"),
                sfield<&T::total_polls, StreamU64>("total_polls"),
                sfield<&T::total_stolen_polls, StreamU64>("total_stolen_polls"),
                sfield<&T::total_poll_time_ns, StreamU64>("total_poll_time_ns"),
                sfield<&T::max_poll_time_ns, StreamU64>("max_poll_time_ns"),
                sfield<&T::total_state_updates, StreamU64>("total_state_updates"),
                sfield<&T::total_state_update_time_ns, StreamU64>("total_state_update_time_ns"),
                sfield<&T::max_state_update_time_ns, StreamU64>("max_state_update_time_ns"),
                sfield<&T::morsels_sent, StreamU64>("morsels_sent"), sfield<&T::rows_sent, StreamU64>("rows_sent"),
                sfield<&T::largest_morsel_sent, StreamU64>("largest_morsel_sent"),
                sfield<&T::morsels_received, StreamU64>("morsels_received"),
                sfield<&T::rows_received, StreamU64>("rows_received"),
                sfield<&T::largest_morsel_received, StreamU64>("largest_morsel_received"),
                sfield<&T::io_total_active_ns, StreamU64>("io_total_active_ns"),
                sfield<&T::io_total_bytes_requested, StreamU64>("io_total_bytes_requested"),
                sfield<&T::io_total_bytes_received, StreamU64>("io_total_bytes_received"),
                sfield<&T::io_total_bytes_sent, StreamU64>("io_total_bytes_sent"),
                sfield<&T::total_time_ns, StreamU64>("total_time_ns"), sfield<&T::done, StreamBool>("done"));
};

// Reads one row at the reader's position and leaves the reader at the byte after it.
DecodeResult<NodeMetricsDescription> decode_node_metrics_record(Reader& r);

// Reads a whole snapshot: the enclosing array (or a bin of small integers, as any stream list) and one row per
// element, on one reader, so the depth budget and the reservation cap cover the snapshot as a whole.
DecodeResult<std::vector<NodeMetricsDescription>> decode_node_metrics_snapshot(Bytes input);

}  // namespace kavelo::plans
