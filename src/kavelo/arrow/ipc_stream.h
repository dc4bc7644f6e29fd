// The encapsulated IPC stream format (continuation marker, metadata length, Message, body), as files and sockets
// carry it, read one message at a time into a StreamDecoder.
#pragma once

#include <optional>
#include <string_view>

#include "kavelo/arrow/ipc_reader.h"

namespace kavelo::arrow {

class EncapsulatedReader {
 public:
  // `bytes` must stay alive, through `owner`, as long as any batch read from it.
  EncapsulatedReader(std::string_view bytes, std::shared_ptr<const void> owner)
      : bytes_(bytes), owner_(std::move(owner)) {}
  // The next batch; nullopt at the end-of-stream marker or the end of the bytes.
  IpcResult<std::optional<RecordBatch>> next();
  // The same, undecoded: the batch as a job to run.
  IpcResult<std::optional<BatchJob>> next_job();
  StreamDecoder& decoder() { return decoder_; }

 private:
  std::string_view bytes_;
  std::shared_ptr<const void> owner_;
  StreamDecoder decoder_;
};

}  // namespace kavelo::arrow
