// Any bytes through the physical plan decoder (and, as the same bytes are often a plausible snapshot, through
// the metrics snapshot decoder): errors are fine, crashes, leaks and undefined behaviour are not.
#include <cstddef>
#include <cstdint>

#include "kavelo/plans/metrics_record.h"
#include "kavelo/plans/physical_plan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const kavelo::plans::Bytes bytes(data, size);
  (void)kavelo::plans::decode_physical_plan(bytes);
  (void)kavelo::plans::decode_node_metrics_snapshot(bytes);
  return 0;
}
