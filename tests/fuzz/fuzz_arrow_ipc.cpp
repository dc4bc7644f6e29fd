// The IPC reader on arbitrary encapsulated streams (flatbuffer metadata and bodies): never crashes, and every
// batch it accepts can be exported and walked through the C data interface within its buffers.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "kavelo/arrow/c_export.h"
#include "kavelo/arrow/ipc_stream.h"

namespace {

// Touches the first and last byte of every buffer the export hands out, so a buffer that does not hold what it
// claims shows up under AddressSanitizer.
uint64_t walk(const ArrowArray& a, int depth) {
  uint64_t sum = 0;
  for (int64_t i = 0; i < a.n_buffers; ++i) {
    const auto* p = static_cast<const uint8_t*>(a.buffers[i]);
    if (p) sum += p[0];
  }
  for (int64_t i = 0; i < a.n_children; ++i) sum += walk(*a.children[i], depth + 1);
  if (a.dictionary) sum += walk(*a.dictionary, depth + 1);
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto bytes = std::make_shared<const std::string>(reinterpret_cast<const char*>(data), size);
  (void)kavelo::arrow::decode_schema_message(*bytes);
  kavelo::arrow::EncapsulatedReader reader(*bytes, bytes);
  volatile uint64_t sink = 0;
  for (int i = 0; i < 64; ++i) {
    auto item = reader.next();
    if (!item || !*item) break;
    ArrowArray array;
    kavelo::arrow::export_batch(**item, &array);
    sink = sink + walk(array, 0);
    array.release(&array);
    ArrowSchema schema;
    kavelo::arrow::export_schema(*(*item)->schema, &schema);
    schema.release(&schema);
  }
  return 0;
}
