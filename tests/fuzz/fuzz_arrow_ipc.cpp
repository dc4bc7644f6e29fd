// The IPC reader on arbitrary encapsulated streams (flatbuffer metadata and bodies): never crashes, and every
// batch it accepts holds what its layout promises. The walk below knows the columnar layout on its own: it reads
// every byte a consumer may read of every buffer, follows every offset, view, dictionary index, union offset and
// run end, and checks null counts against the bitmaps. A batch that breaks the layout aborts (a finding), and a
// buffer shorter than its size shows up under AddressSanitizer.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "kavelo/arrow/c_export.h"
#include "kavelo/arrow/ipc_stream.h"

namespace {

using kavelo::arrow::ArrayData;
using kavelo::arrow::Buffer;
using kavelo::arrow::DataType;
using kavelo::arrow::Field;
using kavelo::arrow::TypeId;

// Prints which layout rule failed and for which field, then aborts so that the fuzzer keeps the
// input as a finding.
[[noreturn]] void broken(const char* what, const Field& f) {
  std::fprintf(stderr, "exported batch breaks the layout: %s (field '%s')\n", what, f.name.c_str());
  std::abort();
}

// Reads element i of type T through memcpy, so buffer data need not be aligned for T; it checks no
// bounds, so callers first make buffer() prove the buffer holds the element.
template <class T>
T at(const Buffer& b, int64_t i) {
  T v;
  std::memcpy(&v, b.data + i * static_cast<int64_t>(sizeof(T)), sizeof(T));
  return v;
}

// Walks one batch column by column, recursing into children and dictionaries. Every byte it reads
// is added to sum, so the loads cannot be dropped and AddressSanitizer sees any over-read.
class Walker {
 public:
  uint64_t sum = 0;

  // as_values is true when a dictionary's values are walked with the field's value type. Otherwise
  // a dictionary field is read as its indices.
  void walk(const Field& f, bool as_values, const ArrayData& a, int depth) {
    // Bounds the recursion, so a deeply nested schema ends in a finding rather than a stack
    // overflow.
    if (depth > 200) broken("nesting", f);
    if (a.length < 0 || a.offset < 0 || a.null_count < 0 || a.null_count > a.length) broken("length", f);
    // Buffers are indexed from slot 0, so a slice with offset 2 and length 3 needs slots up to end
    // 5.
    const int64_t end = a.offset + a.length;
    const DataType& t = f.type;
    bool indices = f.dictionary && !as_values;
    // Fixed-width values and dictionary indices share this path: validity first, then end * bits
    // of buffer 1, rounded up to bytes.
    if (indices || kavelo::arrow::fixed_bit_width(t) > 0 || t.id == TypeId::FixedSizeBinary) {
      int bits = indices ? f.dictionary->index.bit_width : t.bit_width;
      validity(f, a);
      buffer(f, a, 1, bytes_for(f, end, bits));
      if (!indices) return;
      if (!a.dictionary) broken("dictionary missing", f);
      // Only non-null indices must fall below the dictionary length. A negative signed index comes
      // back as UINT64_MAX and always fails this test.
      for (int64_t i = a.offset; i < end; ++i) {
        if (!valid(a, i)) continue;
        uint64_t idx = index(a.buffers[1], i, bits, f.dictionary->index.is_signed);
        if (idx >= static_cast<uint64_t>(a.dictionary->length)) broken("dictionary index", f);
      }
      // insert reports true only the first time, so a dictionary reached from several places is
      // walked once per batch.
      if (seen_.insert(a.dictionary.get()).second) walk(f, true, *a.dictionary, depth + 1);
      return;
    }
    switch (t.id) {
      case TypeId::Null:
        // A Null column has every slot null and carries no buffers at all.
        if (a.null_count != a.length || !a.buffers.empty()) broken("null array", f);
        break;
      case TypeId::Binary:
      case TypeId::Utf8:
        validity(f, a);
        binary<int32_t>(f, a);
        break;
      case TypeId::LargeBinary:
      case TypeId::LargeUtf8:
        validity(f, a);
        binary<int64_t>(f, a);
        break;
      case TypeId::BinaryView:
      case TypeId::Utf8View:
        validity(f, a);
        views(f, a);
        break;
      case TypeId::List:
      case TypeId::Map:
        validity(f, a);
        list<int32_t>(f, a, depth);
        // list<int32_t> has already required exactly one child, so children[0] exists. The entries
        // struct needs two children, and neither the entries nor the keys may hold nulls.
        if (t.id == TypeId::Map) {
          const ArrayData& entries = *a.children[0];
          if (entries.null_count != 0 || entries.children.size() != 2 || entries.children[0]->null_count != 0)
            broken("map entries or keys with nulls", f);
        }
        break;
      case TypeId::LargeList:
        validity(f, a);
        list<int64_t>(f, a, depth);
        break;
      case TypeId::ListView:
        validity(f, a);
        list_view<int32_t>(f, a, depth);
        break;
      case TypeId::LargeListView:
        validity(f, a);
        list_view<int64_t>(f, a, depth);
        break;
      case TypeId::FixedSizeList: {
        validity(f, a);
        children(f, a, 1);
        int64_t need;
        // The child needs end * fixed_size values, for example end 5 and size 3 need 15. A product
        // that overflows counts as broken.
        if (__builtin_mul_overflow(end, static_cast<int64_t>(t.fixed_size), &need) || a.children[0]->length < need)
          broken("fixed-size list child", f);
        walk(f.children[0], false, *a.children[0], depth + 1);
        break;
      }
      case TypeId::Struct:
        validity(f, a);
        children(f, a, f.children.size());
        for (size_t k = 0; k < f.children.size(); ++k) {
          // Each struct child must cover every slot of the parent up to end.
          if (a.children[k]->length < end) broken("struct child", f);
          walk(f.children[k], false, *a.children[k], depth + 1);
        }
        break;
      case TypeId::SparseUnion:
      case TypeId::DenseUnion:
        union_(f, a, depth);
        break;
      case TypeId::RunEndEncoded:
        runs(f, a, depth);
        break;
      // Fixed-width types returned in the branch above. Any other type is not checked.
      default:  // fixed width, above
        break;
    }
  }

 private:
  // Dictionaries already walked in this batch, keyed by address.
  std::set<const ArrayData*> seen_;

  // Rounds values * bits up to whole bytes. For example, 10 values of 1 bit give 10 bits, which is
  // 1 byte plus 1 for the remainder, so 2 bytes.
  static int64_t bytes_for(const Field& f, int64_t values, int bits) {
    int64_t total;
    if (__builtin_mul_overflow(values, static_cast<int64_t>(bits), &total)) broken("size overflows", f);
    return total / 8 + (total % 8 != 0);
  }

  // Reads every byte of buffer i up to `bytes`; it must hold them.
  void buffer(const Field& f, const ArrayData& a, size_t i, int64_t bytes) {
    // The slot must exist even when no bytes are needed. With bytes 0, a null data pointer is
    // accepted.
    if (i >= a.buffers.size()) broken("buffer missing", f);
    const Buffer& b = a.buffers[i];
    if (bytes == 0) return;
    if (!b.data || b.size < bytes) broken("buffer too short", f);
    for (int64_t k = 0; k < bytes; ++k) sum += b.data[k];
  }

  // A slot counts as valid when there is no bitmap or no nulls. Otherwise bit i is read least
  // significant first: slot 10 is byte 1, bit 2.
  static bool valid(const ArrayData& a, int64_t i) {
    const uint8_t* bits = a.buffers.empty() ? nullptr : a.buffers[0].data;
    return !bits || a.null_count == 0 || ((bits[i >> 3] >> (i & 7)) & 1);
  }

  // A missing bitmap is allowed only when null_count is 0. Otherwise the nulls counted from offset
  // to end must match null_count exactly.
  void validity(const Field& f, const ArrayData& a) {
    if (a.buffers.empty()) broken("no validity slot", f);
    if (a.null_count == 0 && !a.buffers[0].data) return;
    if (!a.buffers[0].data) broken("nulls without a bitmap", f);
    buffer(f, a, 0, bytes_for(f, a.offset + a.length, 1));
    int64_t nulls = 0;
    for (int64_t i = a.offset; i < a.offset + a.length; ++i) nulls += !((a.buffers[0].data[i >> 3] >> (i & 7)) & 1);
    if (nulls != a.null_count) broken("null count differs from the bitmap", f);
  }

  // Widths 8, 16 and 32 are read as such, and any other width is read as 64 bits. A negative
  // signed value maps to UINT64_MAX, which fails every length test and casts back to -1 in runs().
  static uint64_t index(const Buffer& b, int64_t i, int bits, bool is_signed) {
    int64_t v = 0;
    uint64_t u = 0;
    switch (bits) {
      case 8:
        v = at<int8_t>(b, i), u = at<uint8_t>(b, i);
        break;
      case 16:
        v = at<int16_t>(b, i), u = at<uint16_t>(b, i);
        break;
      case 32:
        v = at<int32_t>(b, i), u = at<uint32_t>(b, i);
        break;
      default:
        v = at<int64_t>(b, i), u = at<uint64_t>(b, i);
        break;
    }
    if (!is_signed) return u;
    return v < 0 ? UINT64_MAX : static_cast<uint64_t>(v);
  }

  static void children(const Field& f, const ArrayData& a, size_t n) {
    if (a.children.size() != n) broken("children", f);
  }

  // The offsets of buffer 1, which must not decrease from a first one >= 0; the last one.
  template <class O>
  int64_t offsets(const Field& f, const ArrayData& a) {
    int64_t end = a.offset + a.length;
    // Slots offset to end need end + 1 offsets. Offset 2 and length 3 need 6 int32 values, which
    // is 24 bytes.
    buffer(f, a, 1, (end + 1) * static_cast<int64_t>(sizeof(O)));
    // Only offsets from a.offset on are checked. The value returned is the last offset, which is
    // how many data bytes the slots reach.
    int64_t prev = at<O>(a.buffers[1], a.offset);
    if (prev < 0) broken("negative offset", f);
    for (int64_t i = a.offset + 1; i <= end; ++i) {
      int64_t cur = at<O>(a.buffers[1], i);
      if (cur < prev) broken("offsets decrease", f);
      prev = cur;
    }
    return prev;
  }

  // Three buffers are required: validity, offsets and data. The data buffer must hold every byte
  // up to the last offset.
  template <class O>
  void binary(const Field& f, const ArrayData& a) {
    if (a.buffers.size() != 3) broken("binary buffers", f);
    buffer(f, a, 2, offsets<O>(f, a));
  }

  void views(const Field& f, const ArrayData& a) {
    int64_t end = a.offset + a.length;
    // Each view is 16 bytes (128 bits). The buffers are validity, views, count variadic data
    // buffers, and a last buffer that holds each data buffer's size as int64.
    buffer(f, a, 1, bytes_for(f, end, 128));
    if (a.buffers.size() < 3) broken("view buffers", f);
    size_t count = a.buffers.size() - 3;
    const Buffer& sizes = a.buffers.back();
    buffer(f, a, a.buffers.size() - 1, static_cast<int64_t>(count) * 8);
    for (size_t k = 0; k < count; ++k)
      if (at<int64_t>(sizes, static_cast<int64_t>(k)) != a.buffers[2 + k].size) broken("variadic buffer size", f);
    for (int64_t i = a.offset; i < end; ++i) {
      const uint8_t* view = a.buffers[1].data + i * 16;
      int32_t len, index, offset;
      std::memcpy(&len, view, 4);
      std::memcpy(&index, view + 8, 4);
      std::memcpy(&offset, view + 12, 4);
      if (len < 0) broken("negative view length", f);
      // A view of at most 12 bytes keeps its data inline and refers to no data buffer.
      if (len <= 12) continue;
      if (index < 0 || static_cast<size_t>(index) >= count) broken("view buffer index", f);
      const Buffer& data = a.buffers[2 + static_cast<size_t>(index)];
      // The range check is written as len > size - offset so that offset + len cannot overflow.
      if (offset < 0 || offset > data.size || len > data.size - offset) broken("view range", f);
      for (int32_t k = 0; k < len; ++k) sum += data.data[offset + k];
    }
  }

  // The last offset may not pass the child length, so every list stays inside the child.
  template <class O>
  void list(const Field& f, const ArrayData& a, int depth) {
    children(f, a, 1);
    if (offsets<O>(f, a) > a.children[0]->length) broken("offset past the child", f);
    walk(f.children[0], false, *a.children[0], depth + 1);
  }

  template <class O>
  void list_view(const Field& f, const ArrayData& a, int depth) {
    int64_t end = a.offset + a.length;
    // Offsets sit in buffer 1 and sizes in buffer 2, with one of each per slot.
    buffer(f, a, 1, end * static_cast<int64_t>(sizeof(O)));
    buffer(f, a, 2, end * static_cast<int64_t>(sizeof(O)));
    children(f, a, 1);
    int64_t child = a.children[0]->length;
    for (int64_t i = a.offset; i < end; ++i) {
      int64_t o = at<O>(a.buffers[1], i), s = at<O>(a.buffers[2], i);
      // Null slots are checked too. The test s > child - o keeps o + s within the child without
      // overflowing.
      if (o < 0 || s < 0 || o > child || s > child - o) broken("list view range", f);
    }
    walk(f.children[0], false, *a.children[0], depth + 1);
  }

  // A union has no bitmap, so null_count must be 0. Buffer 0 holds one type id byte per slot, and
  // a dense union adds an int32 offset per slot in buffer 1.
  void union_(const Field& f, const ArrayData& a, int depth) {
    bool dense = f.type.id == TypeId::DenseUnion;
    int64_t end = a.offset + a.length;
    if (a.null_count != 0) broken("union null count", f);
    buffer(f, a, 0, end);
    if (dense) buffer(f, a, 1, end * 4);
    children(f, a, f.children.size());
    for (int64_t i = a.offset; i < end; ++i) {
      int8_t id = static_cast<int8_t>(a.buffers[0].data[i]);
      size_t k = 0;
      while (k < f.type.type_ids.size() && f.type.type_ids[k] != id) ++k;
      if (k == f.type.type_ids.size()) broken("union type id", f);
      if (dense) {
        int32_t o = at<int32_t>(a.buffers[1], i);
        if (o < 0 || o >= a.children[k]->length) broken("dense union offset", f);
      }
    }
    for (size_t k = 0; k < f.children.size(); ++k) {
      // A sparse union needs every child to cover all slots. A dense union relies on the offset
      // check above.
      if (!dense && a.children[k]->length < end) broken("sparse union child", f);
      walk(f.children[k], false, *a.children[k], depth + 1);
    }
  }

  void runs(const Field& f, const ArrayData& a, int depth) {
    children(f, a, 2);
    // The parent of a run-end encoded array owns no buffers. Child 0 holds the run ends and child
    // 1 holds the values.
    if (a.null_count != 0 || !a.buffers.empty()) broken("run-end encoded parent", f);
    const ArrayData& ends = *a.children[0];
    // Walking the run ends first proves that their buffer 1 is long enough for the reads in the
    // loop below.
    walk(f.children[0], false, ends, depth + 1);
    walk(f.children[1], false, *a.children[1], depth + 1);
    if (ends.null_count != 0) broken("null run end", f);
    if (a.children[1]->length < ends.length) broken("fewer values than runs", f);
    int bits = f.children[0].type.bit_width;
    int64_t prev = 0;
    for (int64_t i = ends.offset; i < ends.offset + ends.length; ++i) {
      int64_t e = static_cast<int64_t>(index(ends.buffers[1], i, bits, true));
      // Run ends must rise strictly from above 0.
      if (e <= prev) broken("run ends not increasing", f);
      prev = e;
    }
    // The last run must reach the end of the slice. Ends 3, 5, 9 cover offset 2 with length 6,
    // because 9 ≥ 8.
    if (a.length > 0 && prev < a.offset + a.length) broken("runs end early", f);
  }
};

// The C export of the batch: one array per node with the buffer count of its type, pointing at the decoded
// buffers.
void check_export(const ArrowArray& c, const ArrayData& a) {
  // The node counts, lengths and release callback must match the decoded tree node for node.
  if (c.length != a.length || c.null_count != a.null_count || c.n_buffers != static_cast<int64_t>(a.buffers.size()) ||
      c.n_children != static_cast<int64_t>(a.children.size()) || !c.release)
    std::abort();
  for (int64_t i = 0; i < c.n_buffers; ++i)
    if (c.buffers[i] != a.buffers[static_cast<size_t>(i)].data) std::abort();
  for (int64_t i = 0; i < c.n_children; ++i) check_export(*c.children[i], *a.children[static_cast<size_t>(i)]);
  // A dictionary must be present on both sides or on neither.
  if ((c.dictionary != nullptr) != (a.dictionary != nullptr)) std::abort();
  if (c.dictionary) check_export(*c.dictionary, *a.dictionary);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input is handed to the reader both as a view and as a shared owner.
  auto bytes = std::make_shared<const std::string>(reinterpret_cast<const char*>(data), size);
  (void)kavelo::arrow::decode_schema_message(*bytes);
  kavelo::arrow::EncapsulatedReader reader(*bytes, bytes);
  volatile uint64_t sink = 0;
  // At most 64 items are read from each input.
  for (int i = 0; i < 64; ++i) {
    auto item = reader.next();
    // Reading stops at the first item that is absent or null.
    if (!item || !*item) break;
    const auto& batch = **item;
    Walker walker;
    const auto& fields = batch.schema->fields;
    // Each schema field has one child of the top-level array, and every child has the batch's
    // length.
    if (batch.data->children.size() != fields.size()) std::abort();
    for (size_t k = 0; k < fields.size(); ++k) {
      if (batch.data->children[k]->length != batch.data->length) std::abort();
      walker.walk(fields[k], false, *batch.data->children[k], 0);
    }
    // Writing to a volatile keeps the walk's reads from being optimized away.
    sink = sink + walker.sum;
    ArrowArray array;
    // The exported array is checked against the tree, then released. The schema is exported and
    // released as well.
    kavelo::arrow::export_batch(batch, &array);
    check_export(array, *batch.data);
    array.release(&array);
    ArrowSchema schema;
    kavelo::arrow::export_schema(*batch.schema, &schema);
    schema.release(&schema);
  }
  return 0;
}
