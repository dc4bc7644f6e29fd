#include "kavelo/plans/metrics_record.h"

namespace kavelo::plans {

DecodeResult<NodeMetricsDescription> decode_node_metrics_record(Reader& r) {
  return guard_allocation([&]() -> DecodeResult<NodeMetricsDescription> {
    NodeMetricsDescription row;
    if (auto st = read_stream_record(r, row); !st) return fail(st.error());
    return row;
  });
}

DecodeResult<std::vector<NodeMetricsDescription>> decode_node_metrics_snapshot(Bytes input) {
  return guard_allocation([&]() -> DecodeResult<std::vector<NodeMetricsDescription>> {
    Reader r(input);
    std::vector<NodeMetricsDescription> rows;
    if (auto st = StreamList<StreamRecordOf<NodeMetricsDescription>>::read(r, rows); !st) return fail(st.error());
    return rows;
  });
}

}  // namespace kavelo::plans
