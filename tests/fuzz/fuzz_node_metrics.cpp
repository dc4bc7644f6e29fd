// Any bytes through the node metrics snapshot decoder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kavelo/plans/metrics_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)kavelo::plans::decode_node_metrics_snapshot(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
