/*
 * Splits the encapsulated stream in bytes_ into messages. It verifies each header and hands the
 * header and body to the StreamDecoder until one of them yields a batch job. next() runs that job
 * at once.
 */
#include "kavelo/arrow/ipc_stream.h"

#include <fmt/format.h>

#include <cstring>

#include "kavelo/arrow/arrow_ipc_generated.h"

namespace kavelo::arrow {

IpcResult<std::optional<RecordBatch>> EncapsulatedReader::next() { return run_now(next_job()); }

IpcResult<std::optional<BatchJob>> EncapsulatedReader::next_job() {
  for (;;) {
    // Fewer than four bytes left ends the stream without an error, as a zero length does below.
    if (bytes_.size() < 4) return std::nullopt;
    uint32_t word;
    std::memcpy(&word, bytes_.data(), 4);
    // The continuation marker is optional; without it, the word is already the metadata length.
    if (word == 0xFFFFFFFFu) {
      bytes_.remove_prefix(4);
      if (bytes_.size() < 4) return ipc_fail("truncated message length");
      std::memcpy(&word, bytes_.data(), 4);
    }
    bytes_.remove_prefix(4);
    if (word == 0) return std::nullopt;
    if (word > bytes_.size()) return ipc_fail(fmt::format("metadata of {} bytes exceeds the stream", word));
    std::string header(bytes_.substr(0, word));
    bytes_.remove_prefix(word);
    flatbuffers::Verifier verifier(reinterpret_cast<const uint8_t*>(header.data()), header.size());
    if (!fb::VerifyMessageBuffer(verifier)) return ipc_fail("invalid flatbuffer in the message header");
    int64_t body_length = fb::GetMessage(header.data())->bodyLength();
    if (body_length < 0 || static_cast<uint64_t>(body_length) > bytes_.size())
      return ipc_fail(fmt::format("message body of {} bytes exceeds the stream", body_length));
    // The body stays a view into bytes_, paired with owner_ so a batch can keep the bytes alive.
    Body body = Body::of(bytes_.substr(0, static_cast<size_t>(body_length)), owner_);
    bytes_.remove_prefix(static_cast<size_t>(body_length));
    auto job = decoder_.take(header, body);
    // An error or a job goes back to the caller. A message that yields nothing makes the loop read
    // the next one.
    if (!job || *job) return job;
  }
}

}  // namespace kavelo::arrow
