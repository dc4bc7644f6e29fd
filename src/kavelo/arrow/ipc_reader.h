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
#include <string>
#include <string_view>

#include "kavelo/arrow/array.h"
#include "kavelo/arrow/buffer.h"
#include "kavelo/arrow/schema.h"

namespace kavelo::arrow {

using Dictionaries = std::map<int64_t, std::shared_ptr<const ArrayData>>;

// A record batch message whose metadata has been verified and whose decoding (decompression and every check of
// its buffers) is left to run: it holds what it needs of the stream, so it may run on any thread, beside other
// batches of the same stream.
class BatchJob {
 public:
  IpcResult<RecordBatch> run() const;
  // What the batch takes once decoded, as its message declares it (compressed buffers at their declared size).
  int64_t decoded_bytes() const { return decoded_bytes_; }
  // Whether its buffers are compressed: decoding it is then mostly decompression.
  bool compressed() const { return compressed_; }

 private:
  friend class StreamDecoder;
  std::string header_;  // the verified flatbuffer Message
  Body body_;
  bool v4_ = false;
  std::shared_ptr<const Schema> schema_;
  std::shared_ptr<const Dictionaries> dictionaries_;  // as they stood when the batch arrived
  int64_t decoded_bytes_ = 0;
  bool compressed_ = false;
};

// Runs a job as soon as it is taken: the batch, nothing, or the error of either step.
IpcResult<std::optional<RecordBatch>> run_now(IpcResult<std::optional<BatchJob>> job);

class StreamDecoder {
 public:
  // Feeds one message: `header` is the flatbuffer Message alone, `body` its body. The first message must be the
  // Schema; then DictionaryBatch messages (new, replacing or delta) and RecordBatch messages, each of which gives
  // a batch.
  IpcResult<std::optional<RecordBatch>> consume(std::string_view header, const Body& body);
  // The same, except that a RecordBatch is handed back as a job to run, in any order with other jobs; the
  // decoder reads the next message meanwhile.
  IpcResult<std::optional<BatchJob>> take(std::string_view header, const Body& body);

  // Null until the Schema message has been read.
  const std::shared_ptr<const Schema>& schema() const { return schema_; }

 private:
  IpcResult<void> read_dictionary(const void* batch, const Body& body, bool v4);
  IpcResult<void> register_dictionaries(const std::vector<Field>& fields, int depth);

  std::shared_ptr<const Schema> schema_;
  std::map<int64_t, const Field*> dictionary_fields_;
  std::shared_ptr<const Dictionaries> dictionaries_ = std::make_shared<const Dictionaries>();  // replaced, not changed
};

}  // namespace kavelo::arrow
