/*
 * Decodes Arrow IPC stream messages into record batches and checks each batch before handing it
 * out. StreamDecoder::take verifies a message's flatbuffer header and dispatches on its type. A
 * Schema is stored and its dictionary fields are registered by id. A DictionaryBatch is read
 * through a BatchReader and installed in a fresh copy of the dictionary map. A RecordBatch becomes
 * a BatchJob holding a copy of the header plus the shared schema and dictionaries. BatchJob::run
 * later builds a BatchReader that walks the schema depth first, taking field nodes and buffers
 * from the message in order, decompressing them (across helper threads when the batch is large)
 * and validating lengths, offsets and ids; finish then requires that every node, buffer and
 * variadic count was consumed.
 */
#include "kavelo/arrow/ipc_reader.h"

#include <fmt/format.h>
#include <lz4frame.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "kavelo/arrow/array_checks.h"
#include "kavelo/arrow/arrow_ipc_generated.h"
#include "kavelo/arrow/bits.h"
#include "kavelo/arrow/concat.h"
#include "kavelo/arrow/helpers.h"
#include "kavelo/core/lifetime.h"

namespace kavelo::arrow {
namespace {

// Bounds the recursion of read and register_dictionaries through nested children. Top-level fields
// are depth 0, so nesting levels 0 through 64 are accepted.
constexpr int kMaxDepth = 64;
// LZ4 cannot expand input by more than 255 to 1; the slack covers frame headers of tiny buffers.
constexpr int64_t kMaxExpansion = 255;
// Example: a 10-byte LZ4 buffer may declare at most 10 * 255 + 65536 = 68086 bytes.
constexpr int64_t kExpansionSlack = 1 << 16;
// zstd regenerates at most one block of 128 KiB from every 4 bytes of input (an RLE block: a 3-byte header and
// the byte to repeat); no frame, whatever size it declares, can hold more.
constexpr int64_t kZstdBlockMax = 128 << 10;

// One 128 KiB block per 4 compressed bytes, plus one block for the remainder. Example: 100
// compressed bytes allow (25 + 1) * 131072 = 3407872 bytes. On overflow it saturates to INT64_MAX,
// so comparisons against it still hold.
int64_t zstd_max_output(int64_t compressed) {
  int64_t out;
  return __builtin_mul_overflow(compressed / 4 + 1, kZstdBlockMax, &out) ? INT64_MAX : out;
}

// Offsets of an empty binary or list array that arrived without an offsets buffer.
alignas(8) constexpr uint8_t kZeroOffsets[8] = {};

// Shorthand for building the error of any IpcResult, since the std::unexpected it returns converts
// to an expected of any value type.
std::unexpected<std::string> fail(std::string text) { return ipc_fail(std::move(text)); }

// Vectors of structs and of 64-bit numbers are only 4-byte aligned after verification: read them by copy.
struct Pair {
  int64_t first, second;
};
// Steps through the vector with sizeof(S) as the stride and copies the first 16 bytes of element
// i. S must therefore be at least that large, with its two int64 fields first.
template <class S>
Pair pair_at(const flatbuffers::Vector<const S*>& v, size_t i) {
  Pair p;
  std::memcpy(&p, reinterpret_cast<const uint8_t*>(v.Data()) + i * sizeof(S), sizeof(Pair));
  return p;
}
// Reads element i with load on the raw bytes rather than through the vector's accessor, for the
// alignment reason above.
int64_t int64_at(const flatbuffers::Vector<int64_t>& v, size_t i) {
  return load<int64_t>(reinterpret_cast<const uint8_t*>(v.Data()) + i * 8);
}

// True when a * b fits in int64_t; the product is written to out.
bool mul_ok(int64_t a, int64_t b, int64_t* out) { return !__builtin_mul_overflow(a, b, out); }

// Runs three checks before allocating anything: the frame header parses, any content size it
// states equals the prefix, and the prefix is within what the input can produce. It then decodes
// in one call into exactly `declared` bytes.
IpcResult<Buffer> zstd_decompress(const Buffer& src, int64_t declared) {
  // The Arrow length prefix is the size to decompress to, with or without a content size in the frame; nothing is
  // allocated for more than the frame can produce.
  unsigned long long frame = ZSTD_getFrameContentSize(src.data, static_cast<size_t>(src.size));
  // The frame header could not be parsed.
  if (frame == ZSTD_CONTENTSIZE_ERROR) return fail("invalid ZSTD frame");
  // A frame without a content size is accepted; the Arrow prefix alone then sets the output size.
  if (frame != ZSTD_CONTENTSIZE_UNKNOWN && frame != static_cast<unsigned long long>(declared))
    return fail(fmt::format("ZSTD frame holds {} bytes, the buffer declares {}", frame, declared));
  // Keeps a tiny frame from forcing a huge allocation. Example: 16 compressed bytes cap the output
  // at (4 + 1) * 131072 = 655360 bytes.
  if (declared > zstd_max_output(src.size))
    return fail(
        fmt::format("ZSTD buffer declares {} bytes, more than {} compressed bytes can hold", declared, src.size));
  auto out = allocate_output(declared);
  if (!out) return std::unexpected(out.error());
  // One context per thread, kept: making one for every buffer costs more than decompressing a small buffer.
  KAVELO_THREAD_DESTROY thread_local std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(),
                                                                                               ZSTD_freeDCtx);
  // If creation failed, the thread-local holds null for the rest of the thread's life, so every
  // later ZSTD buffer on that thread fails here.
  if (!dctx) return fail("out of memory for a ZSTD context");
  size_t n = ZSTD_decompressDCtx(dctx.get(), out->data, static_cast<size_t>(declared), src.data,
                                 static_cast<size_t>(src.size));
  // Output capacity is exactly `declared`, so a frame that needs more space fails with a ZSTD
  // error rather than writing further.
  if (ZSTD_isError(n)) return fail(fmt::format("ZSTD decompression failed: {}", ZSTD_getErrorName(n)));
  // A frame that produces fewer bytes than declared is refused, so no buffer is returned with an
  // unwritten tail.
  if (static_cast<int64_t>(n) != declared)
    return fail(fmt::format("ZSTD data decompressed to {} bytes, the buffer declares {}", n, declared));
  return std::move(*out).freeze();
}

// Works like zstd_decompress, but LZ4 frames are streamed in a loop and the size bound is the
// fixed ratio plus slack.
IpcResult<Buffer> lz4_decompress(const Buffer& src, int64_t declared) {
  if (declared > src.size * kMaxExpansion + kExpansionSlack)
    return fail(fmt::format("declared size {} is implausible for {} compressed bytes", declared, src.size));
  // One context per thread, kept, and reset before each frame (a failed frame leaves it mid-way).
  KAVELO_THREAD_DESTROY thread_local std::unique_ptr<LZ4F_dctx, decltype(&LZ4F_freeDecompressionContext)> context = [] {
    LZ4F_dctx* made = nullptr;
    // A creation error is turned into a null context, which the check below reports.
    if (LZ4F_isError(LZ4F_createDecompressionContext(&made, LZ4F_VERSION))) made = nullptr;
    return std::unique_ptr<LZ4F_dctx, decltype(&LZ4F_freeDecompressionContext)>(made, LZ4F_freeDecompressionContext);
  }();
  if (!context) return fail("LZ4 context failed");
  LZ4F_dctx* dctx = context.get();
  LZ4F_resetDecompressionContext(dctx);
  auto out = allocate_output(declared);
  if (!out) return std::unexpected(out.error());
  const uint8_t* in = src.data;
  size_t in_left = static_cast<size_t>(src.size);
  uint8_t* dst = out->data;
  size_t dst_left = static_cast<size_t>(declared);
  for (;;) {
    // Each call is offered all remaining input and all remaining output space; LZ4F_decompress
    // overwrites in_n and out_n with what it consumed and produced.
    size_t in_n = in_left, out_n = dst_left;
    size_t hint = LZ4F_decompress(dctx, dst, &out_n, in, &in_n, nullptr);
    if (LZ4F_isError(hint)) return fail(fmt::format("LZ4 decompression failed: {}", LZ4F_getErrorName(hint)));
    in += in_n;
    in_left -= in_n;
    dst += out_n;
    dst_left -= out_n;
    if (hint == 0) break;  // frame complete
    // No progress on either side means either the input ran out mid-frame or the output is full
    // while the frame wants more. Without this check the loop would spin forever.
    if (in_n == 0 && out_n == 0) return fail("LZ4 frame is truncated or larger than declared");
  }
  // After the frame ends, the output must be exactly full and no input may remain. Trailing bytes,
  // including a second frame, are rejected.
  if (dst_left != 0 || in_left != 0)
    return fail(fmt::format("LZ4 data decompressed to {} bytes, the buffer declares {}",
                            declared - static_cast<int64_t>(dst_left), declared));
  return std::move(*out).freeze();
}

// Below this many decompressed bytes in a batch, handing buffers to other threads costs more than it saves.
constexpr int64_t kParallelDecompressBytes = 256 << 10;

// A batch's body once decoded: compressed buffers at their declared size, bounded as decompression bounds them.
int64_t decoded_size(const fb::RecordBatch& rb, const Body& body) {
  if (!rb.compression() || !rb.buffers()) return body.size();
  int64_t total = 0;
  for (size_t i = 0; i < rb.buffers()->size(); ++i) {
    Pair b = pair_at(*rb.buffers(), i);
    // Same bounds as next_buffer, plus room for the 8-byte prefix. The difference is written as
    // b.second > size - b.first so that offset + length cannot overflow.
    if (b.first < 0 || b.second < 8 || b.first > body.size() || b.second > body.size() - b.first) continue;
    uint8_t prefix[8];
    body.copy_to(b.first, 8, prefix);
    int64_t declared = load<int64_t>(prefix);
    int64_t size = declared < 0 ? b.second : std::min(declared, zstd_max_output(b.second - 8));
    if (__builtin_add_overflow(total, size, &total)) return INT64_MAX;
  }
  return total;
}

// Reads the nodes and buffers of one RecordBatch (or a dictionary's values) in schema order.
class BatchReader {
 public:
  // Holds references to the batch header, body and dictionaries, so it must not outlive them. The
  // expected order of calls is init, then read once per schema field, then finish.
  BatchReader(const fb::RecordBatch& rb, const Body& body, bool v4, const Dictionaries& dicts)
      : rb_(rb), body_(body), v4_(v4), dicts_(dicts) {}

  // Must run before read: it sets codec_. Without it, compressed buffers would be sliced as raw
  // bytes.
  IpcResult<void> init() {
    if (!rb_.nodes()) return fail("record batch without field nodes");
    if (!rb_.buffers()) return fail("record batch without buffers");
    if (const auto* c = rb_.compression()) {
      if (c->method() != fb::BodyCompressionMethod::BUFFER) return fail("unknown body compression method");
      if (c->codec() != fb::CompressionType::LZ4_FRAME && c->codec() != fb::CompressionType::ZSTD)
        return fail("unknown compression codec");
      codec_ = c->codec();
      // Started only after the codec is known, since decompress dispatches on codec_.
      decompress_ahead();
    }
    return {};
  }

  IpcResult<std::shared_ptr<const ArrayData>> read(const Field& f, bool as_values, int depth);

  // Any node, buffer or variadic count left unread means the message and the schema disagree.
  IpcResult<void> finish() {
    size_t variadic = rb_.variadicBufferCounts() ? rb_.variadicBufferCounts()->size() : 0;
    if (node_ != rb_.nodes()->size() || buffer_ != rb_.buffers()->size() || variadic_ != variadic)
      return fail(
          fmt::format("record batch has {} nodes, {} buffers and {} variadic counts; the schema reads {}, {} "
                      "and {}",
                      rb_.nodes()->size(), rb_.buffers()->size(), variadic, node_, buffer_, variadic_));
    return {};
  }

 private:
  struct Node {
    int64_t length, null_count;
  };
  // Consumes the next node in schema order. A null count above the length is rejected, so later
  // checks can rely on 0 <= null_count <= length.
  IpcResult<Node> next_node() {
    if (node_ >= rb_.nodes()->size()) return fail("record batch has fewer field nodes than the schema needs");
    Pair p = pair_at(*rb_.nodes(), node_++);
    Node n{p.first, p.second};
    if (n.length < 0 || n.null_count < 0 || n.null_count > n.length)
      return fail(fmt::format("invalid field node: length {}, null count {}", n.length, n.null_count));
    return n;
  }

  // Consumes the next buffer slot even on failure paths, keeping the cursor in step with the
  // schema. A zero-length buffer is returned as is, even under compression, because it has no
  // prefix to read.
  IpcResult<Buffer> next_buffer(size_t align) {
    if (buffer_ >= rb_.buffers()->size()) return fail("record batch has fewer buffers than the schema needs");
    size_t index = buffer_++;
    Pair b = pair_at(*rb_.buffers(), index);
    int64_t offset = b.first, length = b.second;
    if (offset < 0 || length < 0 || offset > body_.size() || length > body_.size() - offset)
      return fail(
          fmt::format("buffer [{}, +{}) lies outside the message body of {} bytes", offset, length, body_.size()));
    if (!codec_ || length == 0) return body_.slice(offset, length, align);
    // Returns what decompress_ahead stored for this index, errors included, so a failure surfaces
    // at the same buffer as it would without parallel work.
    if (index < ahead_.size() && ahead_[index]) return *ahead_[index];
    return decompress(offset, length, align);
  }

  // A compressed buffer inside the body: its 8-byte length prefix, then the frame (or the bytes as they are when
  // the prefix is -1).
  IpcResult<Buffer> decompress(int64_t offset, int64_t length, size_t align) const {
    if (length < 8) return fail("compressed buffer shorter than its length prefix");
    uint8_t prefix[8];
    body_.copy_to(offset, 8, prefix);
    int64_t declared = load<int64_t>(prefix);
    // A prefix of -1 marks bytes stored uncompressed.
    if (declared == -1) return body_.slice(offset + 8, length - 8, align);
    if (declared < 0) return fail(fmt::format("invalid uncompressed length {}", declared));
    // Alignment 1 is enough here, since the codecs read the input byte by byte.
    auto src = body_.slice(offset + 8, length - 8, 1);
    if (!src) return src;
    // A declared size of 0 gives an empty buffer without running the codec on the frame.
    if (declared == 0) return Buffer{};
    return *codec_ == fb::CompressionType::ZSTD ? zstd_decompress(*src, declared) : lz4_decompress(*src, declared);
  }

  // When the batch is large, decompresses its buffers on several threads before they are read. Each result (an
  // error too) waits in its buffer's place, so reading meets the same errors in the same order.
  void decompress_ahead() {
    const auto& buffers = *rb_.buffers();
    std::vector<size_t> jobs;
    int64_t total = 0;
    for (size_t i = 0; i < buffers.size(); ++i) {
      Pair b = pair_at(buffers, i);
      if (b.first < 0 || b.second < 8 || b.first > body_.size() || b.second > body_.size() - b.first) continue;
      uint8_t prefix[8];
      body_.copy_to(b.first, 8, prefix);
      int64_t declared = load<int64_t>(prefix);
      if (declared <= 0) continue;
      jobs.push_back(i);
      total = std::min(kParallelDecompressBytes, total + std::min(declared, kParallelDecompressBytes));
    }
    if (jobs.size() < 2 || total < kParallelDecompressBytes || helper_count() == 0) return;
    // Sized before run_parallel starts, so the vector never reallocates while jobs write to it.
    // Each job writes only its own slot.
    ahead_.resize(buffers.size());
    run_parallel(jobs.size(), [&](size_t k) {
      Pair b = pair_at(buffers, jobs[k]);
      IpcResult<Buffer> out;
      try {
        out = decompress(b.first, b.second, 8);
      } catch (const std::bad_alloc&) {
        out = fail("out of memory");
      }
      ahead_[jobs[k]] = std::move(out);
    });
  }

  // The slot is consumed even when there are no nulls, because the message still lists it; an
  // empty Buffer is returned then. Otherwise the set bits within the length must add up to exactly
  // length - null_count. Example: 10 values with 7 set bits means 3 nulls.
  IpcResult<Buffer> validity(const Node& n) {
    auto b = next_buffer(1);
    if (!b) return b;
    if (n.null_count == 0) return Buffer{};
    if (b->size < bitmap_bytes(n.length))
      return fail(fmt::format("validity buffer of {} bytes is too short for {} values", b->size, n.length));
    int64_t nulls = n.length - count_set_bits(b->data, n.length);
    if (nulls != n.null_count)
      return fail(fmt::format("null count {} differs from the {} nulls of the validity bitmap", n.null_count, nulls));
    return b;
  }

  IpcResult<Buffer> values(int64_t length, int bits) {
    // Alignment follows the value width: 1 for bit-packed bools, 4 for 32-bit values, and 8 for
    // anything 64 bits or wider, including 128-bit views.
    size_t align = bits >= 64 ? 8 : bits >= 8 ? static_cast<size_t>(bits / 8) : 1;
    auto b = next_buffer(align);
    if (!b) return b;
    int64_t total_bits;
    if (!mul_ok(length, bits, &total_bits)) return fail("array length overflows");
    // The required size is counted in bits, so bools and wide values share one check. Example: 10
    // int32 values need 320 bits, which is 40 bytes.
    if (b->size < bitmap_bytes(total_bits))
      return fail(
          fmt::format("values buffer of {} bytes is too short for {} values of {} bits", b->size, length, bits));
    return b;
  }

  template <class O>
  IpcResult<Buffer> offsets(int64_t length, int64_t limit, const char* what) {
    auto b = next_buffer(sizeof(O));
    if (!b) return b;
    // An empty array may arrive without offsets; it then gets a single zero offset from
    // kZeroOffsets.
    if (length == 0 && b->size < static_cast<int64_t>(sizeof(O))) return Buffer{kZeroOffsets, sizeof(O), nullptr};
    if (b->size / static_cast<int64_t>(sizeof(O)) <= length)
      return fail(fmt::format("offsets buffer of {} bytes is too short for {} values", b->size, length));
    O prev = load<O>(b->data);
    if (prev < 0) return fail(fmt::format("negative first offset {}", prev));
    for (int64_t i = 1; i <= length; ++i) {
      O cur = load<O>(b->data + i * static_cast<int64_t>(sizeof(O)));
      if (cur < prev) return fail(fmt::format("offsets decrease at position {}", i));
      prev = cur;
    }
    if (static_cast<int64_t>(prev) > limit)
      return fail(fmt::format("last offset {} exceeds the {} length {}", static_cast<int64_t>(prev), what, limit));
    return b;
  }

  template <class O>
  IpcResult<void> check_list_views(const Buffer& offs, const Buffer& sizes, int64_t length, int64_t child_length) {
    for (int64_t i = 0; i < length; ++i) {
      int64_t o = load<O>(offs.data + i * static_cast<int64_t>(sizeof(O)));
      int64_t s = load<O>(sizes.data + i * static_cast<int64_t>(sizeof(O)));
      if (o < 0 || s < 0 || o > child_length || s > child_length - o)
        return fail(
            fmt::format("list view {} (offset {}, size {}) exceeds the child length {}", i, o, s, child_length));
    }
    return {};
  }

  template <class R>
  IpcResult<void> check_run_ends(const ArrayData& ends, int64_t length) {
    int64_t prev = 0;
    for (int64_t i = 0; i < ends.length; ++i) {
      int64_t e = load<R>(ends.buffers[1].data + i * static_cast<int64_t>(sizeof(R)));
      if (e <= prev) return fail(fmt::format("run ends must be positive and increasing (position {})", i));
      prev = e;
    }
    if (length > 0 && prev < length) return fail(fmt::format("run ends stop at {} before the length {}", prev, length));
    return {};
  }

  // Children are read one level deeper, in schema order. The first error stops the loop and is
  // returned as is.
  IpcResult<void> read_children(const Field& f, ArrayData& a, int depth) {
    for (const auto& c : f.children) {
      auto child = read(c, false, depth + 1);
      if (!child) return std::unexpected(child.error());
      a.children.push_back(std::move(*child));
    }
    return {};
  }

  // Builds buffers in this order: [0] validity, [1] 16-byte views, then `count` data buffers, then
  // an added buffer holding each data buffer's size as int64. A view of 12 bytes or fewer keeps
  // its bytes inline. A longer view names a data buffer index at byte 8 and an offset at byte 12.
  IpcResult<void> read_views(ArrayData& a) {
    auto views = values(a.length, 128);
    if (!views) return std::unexpected(views.error());
    const auto* counts = rb_.variadicBufferCounts();
    if (!counts || variadic_ >= counts->size()) return fail("missing variadic buffer count of a view field");
    int64_t count = int64_at(*counts, variadic_++);
    // count cannot exceed the buffers still unread, which also keeps count * 8 from overflowing in
    // the allocation below.
    if (count < 0 || count > static_cast<int64_t>(rb_.buffers()->size() - buffer_))
      return fail(fmt::format("invalid variadic buffer count {}", count));
    a.buffers.push_back(std::move(*views));
    auto sizes = allocate(count * 8);
    if (!sizes) return std::unexpected(sizes.error());
    for (int64_t k = 0; k < count; ++k) {
      auto data = next_buffer(1);
      if (!data) return std::unexpected(data.error());
      std::memcpy(sizes->data + k * 8, &data->size, 8);
      a.buffers.push_back(std::move(*data));
    }
    const uint8_t* v = a.buffers[1].data;
    for (int64_t i = 0; i < a.length; ++i) {
      const uint8_t* view = v + i * 16;
      int32_t len = load<int32_t>(view);
      if (len < 0) return fail(fmt::format("negative view length at position {}", i));
      if (len <= 12) continue;
      int32_t index = load<int32_t>(view + 8), offset = load<int32_t>(view + 12);
      if (index < 0 || index >= count) return fail(fmt::format("view {} names data buffer {} of {}", i, index, count));
      // Index 2 + index skips the validity and views buffers.
      const Buffer& data = a.buffers[2 + static_cast<size_t>(index)];
      if (offset < 0 || offset > data.size || len > data.size - offset)
        return fail(fmt::format("view {} exceeds its data buffer", i));
    }
    a.buffers.push_back(std::move(*sizes).freeze());
    return {};
  }

  const fb::RecordBatch& rb_;
  const Body& body_;
  bool v4_;
  const Dictionaries& dicts_;
  std::optional<fb::CompressionType> codec_;
  std::vector<std::optional<IpcResult<Buffer>>> ahead_;  // by buffer index, when decompressed ahead
  // Cursors into the nodes, the buffers and the variadic counts. They only move forward, except
  // where read rewinds buffer_ briefly to check offsets after a later buffer.
  size_t node_ = 0, buffer_ = 0, variadic_ = 0;
};

// Consumes one node for the field, then buffers according to its type. With as_values set, a
// dictionary field is read as its value type, which is how dictionary batches are decoded.
IpcResult<std::shared_ptr<const ArrayData>> BatchReader::read(const Field& f, bool as_values, int depth) {
  if (depth > kMaxDepth) return fail("type nesting too deep");
  auto node = next_node();
  if (!node) return std::unexpected(node.error());
  const Node& n = *node;
  auto a = std::make_shared<ArrayData>();
  a->length = n.length;
  a->null_count = n.null_count;
  // Appends a buffer result, or passes its error on.
  auto push = [&](IpcResult<Buffer> b) -> IpcResult<void> {
    if (!b) return std::unexpected(b.error());
    a->buffers.push_back(std::move(*b));
    return {};
  };
#define KAVELO_TRY(expr)                                           \
  do {                                                             \
    if (auto r_ = (expr); !r_) return std::unexpected(r_.error()); \
  } while (0)

  // A dictionary-encoded column holds a validity buffer and integer indices of the index width. It
  // uses the dictionary current when the batch arrived, and every index is checked against that
  // dictionary's length.
  if (f.dictionary && !as_values) {
    const DataType& index = f.dictionary->index;
    KAVELO_TRY(push(validity(n)));
    KAVELO_TRY(push(values(a->length, index.bit_width)));
    auto it = dicts_.find(f.dictionary->id);
    if (it == dicts_.end()) return fail(fmt::format("no dictionary with id {} before its first use", f.dictionary->id));
    a->dictionary = it->second;
    KAVELO_TRY(check_dictionary_indices(*a, index, it->second->length));
    return a;
  }

  const DataType& t = f.type;
  switch (t.id) {
    case TypeId::Null:
      // Null arrays take no buffers, and every slot counts as null.
      a->null_count = a->length;
      break;
    case TypeId::Bool:
    case TypeId::Int:
    case TypeId::Float:
    case TypeId::Decimal:
    case TypeId::Date:
    case TypeId::Time:
    case TypeId::Timestamp:
    case TypeId::Duration:
    case TypeId::Interval:
    case TypeId::FixedSizeBinary:
      KAVELO_TRY(push(validity(n)));
      KAVELO_TRY(push(values(a->length, t.bit_width)));
      break;
    case TypeId::Binary:
    case TypeId::Utf8:
    case TypeId::LargeBinary:
    case TypeId::LargeUtf8: {
      KAVELO_TRY(push(validity(n)));
      // The data buffer comes after the offsets: find its size first without consuming it.
      if (buffer_ + 1 >= rb_.buffers()->size()) return fail("record batch has fewer buffers than the schema needs");
      size_t offsets_at = buffer_;
      buffer_ += 1;
      auto data = next_buffer(1);
      if (!data) return std::unexpected(data.error());
      size_t after = buffer_;
      buffer_ = offsets_at;
      bool large = t.id == TypeId::LargeBinary || t.id == TypeId::LargeUtf8;
      KAVELO_TRY(push(large ? offsets<int64_t>(a->length, data->size, "data")
                            : offsets<int32_t>(a->length, data->size, "data")));
      buffer_ = after;
      a->buffers.push_back(std::move(*data));
      break;
    }
    case TypeId::BinaryView:
    case TypeId::Utf8View:
      KAVELO_TRY(push(validity(n)));
      KAVELO_TRY(read_views(*a));
      break;
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::Map: {
      KAVELO_TRY(push(validity(n)));
      // The offsets slot comes before the child's nodes and buffers, but it can only be checked
      // once the child length is known. So the slot is skipped, the children are read, and then
      // the cursor rewinds to it.
      size_t offsets_at = buffer_++;
      KAVELO_TRY(read_children(f, *a, depth));
      size_t after = buffer_;
      buffer_ = offsets_at;
      int64_t limit = a->children[0]->length;
      KAVELO_TRY(push(t.id == TypeId::LargeList ? offsets<int64_t>(a->length, limit, "child")
                                                : offsets<int32_t>(a->length, limit, "child")));
      buffer_ = after;
      // Consumers refuse maps whose entries or keys have nulls when they wrap the array, by aborting.
      if (t.id == TypeId::Map) {
        const ArrayData& entries = *a->children[0];
        if (entries.null_count != 0) return fail("map entries must not be null");
        if (entries.children[0]->null_count != 0) return fail("map keys must not be null");
      }
      break;
    }
    case TypeId::ListView:
    case TypeId::LargeListView: {
      KAVELO_TRY(push(validity(n)));
      int width = t.id == TypeId::LargeListView ? 64 : 32;
      KAVELO_TRY(push(values(a->length, width)));
      KAVELO_TRY(push(values(a->length, width)));
      KAVELO_TRY(read_children(f, *a, depth));
      int64_t cl = a->children[0]->length;
      KAVELO_TRY(width == 64 ? check_list_views<int64_t>(a->buffers[1], a->buffers[2], a->length, cl)
                             : check_list_views<int32_t>(a->buffers[1], a->buffers[2], a->length, cl));
      break;
    }
    case TypeId::FixedSizeList: {
      KAVELO_TRY(push(validity(n)));
      KAVELO_TRY(read_children(f, *a, depth));
      int64_t need;
      // Example: 3 lists of fixed size 4 need at least 12 child values.
      if (!mul_ok(a->length, t.fixed_size, &need) || a->children[0]->length < need)
        return fail(fmt::format("fixed-size list child holds {} values, {} needed", a->children[0]->length, need));
      break;
    }
    case TypeId::Struct:
      KAVELO_TRY(push(validity(n)));
      KAVELO_TRY(read_children(f, *a, depth));
      // Each child must be at least as long as the struct; longer children are accepted.
      for (const auto& c : a->children)
        if (c->length < a->length)
          return fail(fmt::format("struct child holds {} values, {} needed", c->length, a->length));
      break;
    case TypeId::SparseUnion:
    case TypeId::DenseUnion: {
      // Unions have no validity bitmap of their own. Metadata V4 still lists one buffer slot for
      // it, which is consumed and discarded.
      a->null_count = 0;
      if (v4_) KAVELO_TRY(next_buffer(1));
      KAVELO_TRY(push(values(a->length, 8)));
      bool dense = t.id == TypeId::DenseUnion;
      if (dense) KAVELO_TRY(push(values(a->length, 32)));
      KAVELO_TRY(read_children(f, *a, depth));
      if (!dense)
        for (const auto& c : a->children)
          if (c->length < a->length)
            return fail(fmt::format("sparse union child holds {} values, {} needed", c->length, a->length));
      // Maps each declared type id to its child index; -1 marks an undeclared id. The 128 entries
      // cover every non-negative int8, and negative ids are rejected before they index the table.
      int child_of[128];
      std::fill(std::begin(child_of), std::end(child_of), -1);
      for (size_t k = 0; k < t.type_ids.size(); ++k) child_of[t.type_ids[k]] = static_cast<int>(k);
      for (int64_t i = 0; i < a->length; ++i) {
        int8_t id = static_cast<int8_t>(a->buffers[0].data[i]);
        if (id < 0 || child_of[id] < 0)
          return fail(fmt::format("union type id {} at position {} is not declared", id, i));
        const ArrayData& child = *a->children[static_cast<size_t>(child_of[id])];
        if (dense) {
          // Each dense offset must point inside the child that its type id selects.
          int32_t o = load<int32_t>(a->buffers[1].data + i * 4);
          if (o < 0 || o >= child.length)
            return fail(fmt::format("dense union offset {} at position {} is out of range", o, i));
        }
      }
      break;
    }
    case TypeId::RunEndEncoded: {
      // Run-end encoded arrays take no buffers: child 0 holds the run ends and child 1 the values.
      a->null_count = 0;
      KAVELO_TRY(read_children(f, *a, depth));
      const ArrayData& ends = *a->children[0];
      if (ends.null_count != 0) return fail("run ends must not be null");
      if (a->children[1]->length < ends.length) return fail("run-end encoded values shorter than the run ends");
      // The run ends' integer width picks the reader; any width other than 16 or 32 is read as
      // 64-bit.
      switch (f.children[0].type.bit_width) {
        case 16:
          KAVELO_TRY(check_run_ends<int16_t>(ends, a->length));
          break;
        case 32:
          KAVELO_TRY(check_run_ends<int32_t>(ends, a->length));
          break;
        default:
          KAVELO_TRY(check_run_ends<int64_t>(ends, a->length));
          break;
      }
      break;
    }
  }
#undef KAVELO_TRY
  return a;
}

}  // namespace

// Maps each dictionary id to its field, at any depth. The pointers point into schema_->fields,
// which schema_ keeps alive. An id used by two fields is rejected.
IpcResult<void> StreamDecoder::register_dictionaries(const std::vector<Field>& fields, int depth) {
  if (depth > kMaxDepth) return fail("type nesting too deep");
  for (const auto& f : fields) {
    if (f.dictionary) {
      if (!dictionary_fields_.emplace(f.dictionary->id, &f).second)
        return fail(fmt::format("dictionary id {} is used by more than one field", f.dictionary->id));
    }
    if (auto r = register_dictionaries(f.children, depth + 1); !r) return r;
  }
  return {};
}

// Decodes the values with the registered field read as values, then requires the batch's stated
// length to match them.
IpcResult<void> StreamDecoder::read_dictionary(const void* batch, const Body& body, bool v4) {
  const auto* db = static_cast<const fb::DictionaryBatch*>(batch);
  auto it = dictionary_fields_.find(db->id());
  if (it == dictionary_fields_.end()) return fail(fmt::format("dictionary batch with unknown id {}", db->id()));
  if (!db->data()) return fail("dictionary batch without data");
  BatchReader reader(*db->data(), body, v4, *dictionaries_);
  if (auto r = reader.init(); !r) return r;
  auto values = reader.read(*it->second, true, 0);
  if (!values) return std::unexpected(values.error());
  if (auto r = reader.finish(); !r) return r;
  if (db->data()->length() != (*values)->length)
    return fail(
        fmt::format("dictionary batch length {} differs from its values' {}", db->data()->length(), (*values)->length));
  // A new map: batches taken before this one keep the dictionaries they arrived with.
  auto next = std::make_shared<Dictionaries>(*dictionaries_);
  auto& slot = (*next)[db->id()];
  // A delta appends to the existing dictionary. A delta with no earlier dictionary, or a non-delta
  // batch, installs the values outright.
  if (db->isDelta() && slot) {
    auto joined = concat(*it->second, true, {{slot.get(), 0, slot->length}, {values->get(), 0, (*values)->length}});
    if (!joined) return std::unexpected(joined.error());
    slot = std::move(*joined);
  } else {
    slot = std::move(*values);
  }
  dictionaries_ = std::move(next);
  return {};
}

// Passes an error from take straight through; a message that yields no batch becomes nullopt.
IpcResult<std::optional<RecordBatch>> run_now(IpcResult<std::optional<BatchJob>> job) {
  if (!job) return std::unexpected(std::move(job.error()));
  if (!*job) return std::nullopt;
  auto batch = (*job)->run();
  if (!batch) return std::unexpected(std::move(batch.error()));
  return std::move(*batch);
}

// Runs each record batch on the calling thread as soon as it is taken.
IpcResult<std::optional<RecordBatch>> StreamDecoder::consume(std::string_view header, const Body& body) {
  return run_now(take(header, body));
}

// Checks the header, then the version (V4 or V5), then the body. A body longer than the message
// declares is cut to the declared length.
IpcResult<std::optional<BatchJob>> StreamDecoder::take(std::string_view header, const Body& body) {
  // The verifier reads the buffer in place; give it storage it can trust to be aligned.
  std::string owned(header);
  flatbuffers::Verifier verifier(reinterpret_cast<const uint8_t*>(owned.data()), owned.size());
  if (owned.empty() || !fb::VerifyMessageBuffer(verifier)) return fail("invalid flatbuffer in the message header");
  const auto* msg = fb::GetMessage(owned.data());
  if (msg->version() < fb::MetadataVersion::V4 || msg->version() > fb::MetadataVersion::V5)
    return fail(fmt::format("metadata version {} is not supported", static_cast<int>(msg->version()) + 1));
  bool v4 = msg->version() == fb::MetadataVersion::V4;
  if (msg->bodyLength() < 0 || msg->bodyLength() > body.size())
    return fail(fmt::format("message declares a body of {} bytes but {} arrived", msg->bodyLength(), body.size()));
  Body own_body = body.sub(0, msg->bodyLength());

  switch (msg->header_type()) {
    case fb::MessageHeader::Schema: {
      // Only one schema per stream is accepted. Dictionary and record batch messages are refused
      // until it has arrived.
      if (schema_) return fail("a second schema message in the stream");
      if (!msg->header_as_Schema()) return fail("schema message without its schema");
      auto schema = decode_schema(*msg->header_as_Schema());
      if (!schema) return std::unexpected(schema.error());
      schema_ = std::make_shared<const Schema>(std::move(*schema));
      if (auto r = register_dictionaries(schema_->fields, 0); !r) return std::unexpected(r.error());
      // Schema and dictionary messages change decoder state and yield no job.
      return std::nullopt;
    }
    case fb::MessageHeader::DictionaryBatch: {
      if (!schema_) return fail("dictionary batch before the schema");
      if (!msg->header_as_DictionaryBatch()) return fail("dictionary message without its batch");
      if (auto r = read_dictionary(msg->header_as_DictionaryBatch(), own_body, v4); !r)
        return std::unexpected(r.error());
      return std::nullopt;
    }
    case fb::MessageHeader::RecordBatch: {
      if (!schema_) return fail("record batch before the schema");
      const auto* rb = msg->header_as_RecordBatch();
      if (!rb) return fail("record batch message without its batch");
      if (rb->length() < 0) return fail("negative record batch length");
      BatchJob job;
      job.decoded_bytes_ = decoded_size(*rb, own_body);  // before `owned` moves: `rb` points into it
      job.compressed_ = rb->compression() != nullptr;
      // The job owns this copy of the verified header, so the pointers run later derives from it
      // stay valid whatever happens to the caller's input.
      job.header_ = std::move(owned);
      job.body_ = std::move(own_body);
      job.v4_ = v4;
      job.schema_ = schema_;
      // Shares the dictionary map as it stands now. Later dictionary messages replace the
      // decoder's pointer, not this map.
      job.dictionaries_ = dictionaries_;
      return job;
    }
    default:
      return fail(fmt::format("unexpected message type {}", static_cast<int>(msg->header_type())));
  }
}

// Reads the RecordBatch again from the job's own header copy, which take already verified. The
// top-level array gets one empty validity buffer and one child per schema field, and each child
// must hold exactly the batch's row count.
IpcResult<RecordBatch> BatchJob::run() const {
  const auto* rb = fb::GetMessage(header_.data())->header_as_RecordBatch();
  BatchReader reader(*rb, body_, v4_, *dictionaries_);
  if (auto r = reader.init(); !r) return std::unexpected(r.error());
  auto top = std::make_shared<ArrayData>();
  top->length = rb->length();
  top->buffers.emplace_back();
  for (const auto& f : schema_->fields) {
    auto column = reader.read(f, false, 0);
    if (!column) return std::unexpected(column.error());
    if ((*column)->length != top->length)
      return fail(fmt::format("column '{}' holds {} values in a batch of {}", f.name, (*column)->length, top->length));
    top->children.push_back(std::move(*column));
  }
  if (auto r = reader.finish(); !r) return std::unexpected(r.error());
  return RecordBatch{schema_, std::move(top)};
}

}  // namespace kavelo::arrow
