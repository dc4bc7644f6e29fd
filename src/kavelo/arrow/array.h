// Decoded Arrow arrays: the buffers of one node of the columnar layout and its children, typed by the schema
// field they were read for.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kavelo/arrow/buffer.h"
#include "kavelo/arrow/schema.h"

namespace kavelo::arrow {

struct ArrayData {
  int64_t length = 0;
  int64_t null_count = 0;
  int64_t offset = 0;
  // In the order of the C data interface for the type (a null validity buffer when there are no nulls).
  std::vector<Buffer> buffers;
  std::vector<std::shared_ptr<const ArrayData>> children;
  std::shared_ptr<const ArrayData> dictionary;  // dictionary-encoded fields: the values
};

// One record batch: a struct array without nulls over the schema's fields.
struct RecordBatch {
  std::shared_ptr<const Schema> schema;
  std::shared_ptr<const ArrayData> data;
};

}  // namespace kavelo::arrow
