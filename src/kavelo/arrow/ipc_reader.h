// The Arrow IPC stream decoder: one message at a time (flatbuffer metadata and body), as Flight delivers them.
// Every message is untrusted: the metadata is verified, every buffer must lie inside its body and hold what its
// node's length needs, node and buffer counts must match the schema, columns must be as long as their batch,
// null counts must match the validity bitmaps, offsets, views, union ids, run ends and dictionary indices must stay
// in range, and decompressed sizes must be as declared (and possible for the input). A failure is an error text,
// never a crash: every batch handed out is safe for a consumer that trusts it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include "kavelo/arrow/array.h"
#include "kavelo/arrow/buffer.h"
#include "kavelo/arrow/schema.h"

namespace kavelo::arrow {

class StreamDecoder {
 public:
  // Feeds one message: `header` is the flatbuffer Message alone, `body` its body. The first message must be the
  // Schema; then DictionaryBatch messages (new, replacing or delta) and RecordBatch messages, each of which gives
  // a batch.
  IpcResult<std::optional<RecordBatch>> consume(std::string_view header, const Body& body);

  // Null until the Schema message has been read.
  const std::shared_ptr<const Schema>& schema() const { return schema_; }

 private:
  IpcResult<void> read_dictionary(const void* batch, const Body& body, bool v4);
  IpcResult<void> register_dictionaries(const std::vector<Field>& fields, int depth);

  std::shared_ptr<const Schema> schema_;
  std::map<int64_t, const Field*> dictionary_fields_;
  std::map<int64_t, std::shared_ptr<const ArrayData>> dictionaries_;
};

}  // namespace kavelo::arrow
