// The Arrow C data and C stream interfaces: the ABI structures and their export from decoded batches.
// Exported arrays reference the decoded buffers (and through them the received message bytes) until the
// consumer releases them; nothing is copied here.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "kavelo/arrow/array.h"
#include "kavelo/arrow/schema.h"

extern "C" {

#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE

#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4

struct ArrowSchema {
  const char* format;
  const char* name;
  const char* metadata;
  int64_t flags;
  int64_t n_children;
  struct ArrowSchema** children;
  struct ArrowSchema* dictionary;
  void (*release)(struct ArrowSchema*);
  void* private_data;
};

struct ArrowArray {
  int64_t length;
  int64_t null_count;
  int64_t offset;
  int64_t n_buffers;
  int64_t n_children;
  const void** buffers;
  struct ArrowArray** children;
  struct ArrowArray* dictionary;
  void (*release)(struct ArrowArray*);
  void* private_data;
};

#endif

#ifndef ARROW_C_STREAM_INTERFACE
#define ARROW_C_STREAM_INTERFACE

struct ArrowArrayStream {
  int (*get_schema)(struct ArrowArrayStream*, struct ArrowSchema* out);
  int (*get_next)(struct ArrowArrayStream*, struct ArrowArray* out);
  const char* (*get_last_error)(struct ArrowArrayStream*);
  void (*release)(struct ArrowArrayStream*);
  void* private_data;
};

#endif
}

namespace kavelo::arrow {

// The schema as a struct type whose children are the fields.
void export_schema(const Schema& schema, ArrowSchema* out);
// The batch as a struct array.
void export_batch(const RecordBatch& batch, ArrowArray* out);

// What a C stream reads from: the schema, then batches until the end or an error.
class BatchSource {
 public:
  virtual ~BatchSource() = default;
  virtual std::shared_ptr<const Schema> schema() = 0;
  // A batch, the end (nullopt), or an error whose text becomes the stream's last error.
  virtual IpcResult<std::optional<RecordBatch>> next() = 0;
};

// Moves the source into a C stream; releasing the stream destroys it.
void export_stream(std::unique_ptr<BatchSource> source, ArrowArrayStream* out);

}  // namespace kavelo::arrow
