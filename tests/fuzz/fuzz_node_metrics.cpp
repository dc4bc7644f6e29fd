// Any bytes through the node metrics snapshot decoder.
#include <cstddef>
#include <cstdint>

#include "kavelo/plans/metrics_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)kavelo::plans::decode_node_metrics_snapshot(kavelo::plans::Bytes(data, size));
  return 0;
}
