// libFuzzer entry: any bytes decode to a plan or to an error, never a crash, a leak or an overlong read.
#include <cstddef>
#include <cstdint>

#include "kavelo/plans/logical.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = kavelo::plans::decode_ir_plan(kavelo::plans::Bytes(data, size));
  if (r) {
    size_t kinds = 0;
    for (const auto& node : *r) kinds += node.properties.value.index();
    (void)kinds;
  } else if (r.error().message().empty()) {
    __builtin_trap();
  }
  return 0;
}
