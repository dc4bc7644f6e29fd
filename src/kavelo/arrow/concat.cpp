/*
 * Concatenates slices of decoded arrays of one field into one new array. concat hands the pieces
 * (array, start row, row count) to join. join sums their lengths and dispatches on the field's
 * type. Fixed-width values and dictionary indices get a joined validity bitmap and a joined value
 * buffer. Variable-length and nested types get rebased offsets and a recursive join of the child
 * rows the pieces use. Each recursion step raises a depth that is capped at 64. All buffers are
 * freshly allocated, except the data buffers of view types, which stay shared with the pieces.
 */
#include "kavelo/arrow/concat.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "kavelo/arrow/array_checks.h"
#include "kavelo/arrow/bits.h"

// Returns the error of a failing IpcResult from the enclosing function and discards any value.
#define KAVELO_TRY(expr)                                           \
  do {                                                             \
    if (auto r_ = (expr); !r_) return std::unexpected(r_.error()); \
  } while (0)

namespace kavelo::arrow {
namespace {

constexpr int kMaxDepth = 64;

using Pieces = std::vector<Piece>;

std::unexpected<std::string> too_long() { return ipc_fail("the joined dictionary is too long for its type"); }

// Gives the piece's first row within its array's buffers: the array's own offset plus the piece's
// start.
int64_t first(const Piece& p) { return p.data->offset + p.offset; }

// Reads the entry i rows past the piece's first row from buffer `buffer` (1 for offsets, 2 for
// list-view sizes) and widens it to int64.
template <class O>
int64_t offset_at(const Piece& p, int64_t i, size_t buffer = 1) {
  return static_cast<int64_t>(load<O>(p.data->buffers[buffer].data + (first(p) + i) * static_cast<int64_t>(sizeof(O))));
}

IpcResult<std::shared_ptr<const ArrayData>> join(const Field& f, bool as_values, const Pieces& pieces, int depth);

// The validity bitmap of the pieces one after the other (none when no value is null), and the null count.
IpcResult<void> join_validity(const Pieces& pieces, ArrayData& out) {
  out.null_count = 0;
  // Pieces with no rows or no nulls need no bitmap. When no piece has both, the validity slot is a
  // null buffer and the null count stays zero.
  bool any = std::any_of(pieces.begin(), pieces.end(), [](const Piece& p) { return p.length && p.data->null_count; });
  if (!any) {
    out.buffers.emplace_back();
    return {};
  }
  auto bits = allocate(bitmap_bytes(out.length), true);
  if (!bits) return std::unexpected(bits.error());
  int64_t at = 0;
  for (const auto& p : pieces) {
    // A piece without nulls may lack a bitmap. A null source makes copy_bits set all of that
    // piece's bits, marking its rows valid.
    copy_bits(bits->data, at, p.data->null_count ? p.data->buffers[0].data : nullptr, first(p), p.length);
    at += p.length;
  }
  // The null count is recounted from the joined bitmap. If it comes out zero (for example, every
  // null of a piece lies outside its slice), the bitmap is dropped.
  out.null_count = out.length - count_set_bits(bits->data, out.length);
  out.buffers.push_back(out.null_count ? std::move(*bits).freeze() : Buffer{});
  return {};
}

// Fixed-width values of buffer `index`, `bits` wide each.
IpcResult<Buffer> join_values(const Pieces& pieces, int64_t length, size_t index, int bits) {
  int64_t total_bits;
  // Counting in bits guards the multiplication against overflow. The byte count rounds up, so
  // booleans (bits 1) are packed and start zeroed for copy_bits.
  if (__builtin_mul_overflow(length, bits, &total_bits)) return too_long();
  auto out = allocate(bitmap_bytes(total_bits), bits == 1);
  if (!out) return std::unexpected(out.error());
  // For widths of 8 bits or more, each value takes bits / 8 bytes. For example, int32 values of a
  // piece whose first row is 5 are read from byte 20.
  int64_t at = 0, width = bits / 8;
  for (const auto& p : pieces) {
    const uint8_t* src = p.data->buffers[index].data;
    if (bits == 1)
      copy_bits(out->data, at, src, first(p), p.length);
    else if (p.length && width)  // fixed-size binary of width 0 has no bytes at all
      std::memcpy(out->data + at * width, src + first(p) * width, static_cast<size_t>(p.length * width));
    at += p.length;
  }
  return std::move(*out).freeze();
}

template <class O>
IpcResult<void> join_binary(const Pieces& pieces, ArrayData& out) {
  int64_t bytes = 0;
  // The data size is the sum of each piece's span between its first and last offset. It is checked
  // against the offset type's maximum before anything is allocated.
  for (const auto& p : pieces) bytes += offset_at<O>(p, p.length) - offset_at<O>(p, 0);
  if (bytes > std::numeric_limits<O>::max()) return too_long();
  auto offsets = allocate((out.length + 1) * static_cast<int64_t>(sizeof(O)));
  auto data = allocate(bytes);
  if (!offsets || !data) return ipc_fail("out of memory");
  O* o = reinterpret_cast<O*>(offsets->data);
  o[0] = 0;
  int64_t row = 0, at = 0;
  for (const auto& p : pieces) {
    int64_t start = offset_at<O>(p, 0), n = offset_at<O>(p, p.length) - start;
    // Offsets are rebased onto the output position. For example, a piece with offsets 10, 13, 20
    // that lands at data byte 5 writes 8 and 15. o[row] was already written by the previous piece,
    // or set to 0.
    for (int64_t i = 1; i <= p.length; ++i) o[row + i] = static_cast<O>(at + offset_at<O>(p, i) - start);
    if (n) std::memcpy(data->data + at, p.data->buffers[2].data + start, static_cast<size_t>(n));
    row += p.length;
    at += n;
  }
  out.buffers.push_back(std::move(*offsets).freeze());
  out.buffers.push_back(std::move(*data).freeze());
  return {};
}

// Views keep their bytes where they are: every piece's data buffers are appended and its long views renumbered.
IpcResult<void> join_views(const Pieces& pieces, ArrayData& out) {
  auto views = allocate(out.length * 16);
  if (!views) return std::unexpected(views.error());
  std::vector<Buffer> data;
  int64_t at = 0;
  for (const auto& p : pieces) {
    size_t count = p.data->buffers.size() - 3;  // validity, views, data..., sizes
    int64_t base = static_cast<int64_t>(data.size());
    // View buffer indices are int32, so the total count of data buffers must fit in that type.
    if (base + static_cast<int64_t>(count) > std::numeric_limits<int32_t>::max()) return too_long();
    if (p.length)
      std::memcpy(views->data + at * 16, p.data->buffers[1].data + first(p) * 16, static_cast<size_t>(p.length * 16));
    // The first piece keeps its buffer indices (base 0). For later pieces, each view longer than
    // 12 bytes gets the number of data buffers already appended added to its index at bytes 8 to
    // 11. Shorter views hold their bytes inline and are left alone.
    for (int64_t i = 0; base && i < p.length; ++i) {
      uint8_t* view = views->data + (at + i) * 16;
      if (load<int32_t>(view) <= 12) continue;
      int32_t index = load<int32_t>(view + 8) + static_cast<int32_t>(base);
      std::memcpy(view + 8, &index, 4);
    }
    for (size_t k = 0; k < count; ++k) data.push_back(p.data->buffers[2 + k]);
    at += p.length;
  }
  // The trailing buffer gives the int64 size of each data buffer, as the C data interface expects
  // for view types.
  auto sizes = allocate(static_cast<int64_t>(data.size()) * 8);
  if (!sizes) return std::unexpected(sizes.error());
  for (size_t k = 0; k < data.size(); ++k) std::memcpy(sizes->data + k * 8, &data[k].size, 8);
  out.buffers.push_back(std::move(*views).freeze());
  for (auto& b : data) out.buffers.push_back(std::move(b));
  out.buffers.push_back(std::move(*sizes).freeze());
  return {};
}

template <class O>
IpcResult<void> join_lists(const Field& f, const Pieces& pieces, ArrayData& out, int depth) {
  auto offsets = allocate((out.length + 1) * static_cast<int64_t>(sizeof(O)));
  if (!offsets) return std::unexpected(offsets.error());
  O* o = reinterpret_cast<O*>(offsets->data);
  o[0] = 0;
  Pieces children;
  int64_t row = 0, base = 0;
  for (const auto& p : pieces) {
    // Only the child rows between a piece's first and last offset are joined. The piece's offsets
    // are shifted onto `base`, the child rows already gathered.
    int64_t start = offset_at<O>(p, 0), n = offset_at<O>(p, p.length) - start;
    if (n > std::numeric_limits<O>::max() - base) return too_long();
    for (int64_t i = 1; i <= p.length; ++i) o[row + i] = static_cast<O>(base + offset_at<O>(p, i) - start);
    children.push_back({p.data->children[0].get(), start, n});
    row += p.length;
    base += n;
  }
  out.buffers.push_back(std::move(*offsets).freeze());
  auto child = join(f.children[0], false, children, depth + 1);
  if (!child) return std::unexpected(child.error());
  out.children.push_back(std::move(*child));
  return {};
}

template <class O>
IpcResult<void> join_list_views(const Field& f, const Pieces& pieces, ArrayData& out, int depth) {
  // List views may point anywhere in their child, so each piece's whole child is joined. Offsets
  // are shifted by the child rows of earlier pieces, and sizes are copied unchanged.
  auto offsets = allocate(out.length * static_cast<int64_t>(sizeof(O)));
  auto sizes = allocate(out.length * static_cast<int64_t>(sizeof(O)));
  if (!offsets || !sizes) return ipc_fail("out of memory");
  O* o = reinterpret_cast<O*>(offsets->data);
  O* s = reinterpret_cast<O*>(sizes->data);
  Pieces children;
  int64_t row = 0, base = 0;
  for (const auto& p : pieces) {
    const ArrayData& child = *p.data->children[0];
    if (child.length > std::numeric_limits<O>::max() - base) return too_long();
    for (int64_t i = 0; i < p.length; ++i) {
      o[row + i] = static_cast<O>(base + offset_at<O>(p, i, 1));
      s[row + i] = static_cast<O>(offset_at<O>(p, i, 2));
    }
    children.push_back({&child, 0, child.length});
    row += p.length;
    base += child.length;
  }
  out.buffers.push_back(std::move(*offsets).freeze());
  out.buffers.push_back(std::move(*sizes).freeze());
  auto child = join(f.children[0], false, children, depth + 1);
  if (!child) return std::unexpected(child.error());
  out.children.push_back(std::move(*child));
  return {};
}

// Children that line up with their parent row for row (struct, sparse union), or `size` rows per parent row
// (fixed-size list).
IpcResult<void> join_aligned_children(const Field& f, const Pieces& pieces, ArrayData& out, int64_t size, int depth) {
  for (size_t k = 0; k < f.children.size(); ++k) {
    Pieces children;
    // Piece rows map to child rows times `size`. For example, a fixed-size list of 3 whose piece
    // starts at row 4 (offset included) with 2 rows takes child rows 12 to 17.
    for (const auto& p : pieces) children.push_back({p.data->children[k].get(), first(p) * size, p.length * size});
    auto child = join(f.children[k], false, children, depth + 1);
    if (!child) return std::unexpected(child.error());
    out.children.push_back(std::move(*child));
  }
  return {};
}

IpcResult<void> join_dense_union(const Field& f, const Pieces& pieces, ArrayData& out, int depth) {
  auto ids = join_values(pieces, out.length, 0, 8);
  if (!ids) return std::unexpected(ids.error());
  auto offsets = allocate(out.length * 4);
  if (!offsets) return std::unexpected(offsets.error());
  // Maps each type id (0 to 127) to its child position. Ids absent from the type map to child 0.
  int child_of[128];
  std::fill(std::begin(child_of), std::end(child_of), 0);
  for (size_t k = 0; k < f.type.type_ids.size(); ++k) child_of[f.type.type_ids[k]] = static_cast<int>(k);
  std::vector<int64_t> base(f.children.size(), 0);
  int64_t row = 0;
  for (const auto& p : pieces) {
    for (int64_t i = 0; i < p.length; ++i) {
      // Each row's child offset is shifted by the rows that earlier pieces contributed to that
      // child, because every piece's whole child is joined below.
      int k = child_of[ids->data[row + i]];
      int32_t o = static_cast<int32_t>(base[static_cast<size_t>(k)] + offset_at<int32_t>(p, i, 1));
      std::memcpy(offsets->data + (row + i) * 4, &o, 4);
    }
    for (size_t k = 0; k < f.children.size(); ++k) {
      base[k] += p.data->children[k]->length;
      // The offsets are int32, so each child's running row total must fit in that type.
      if (base[k] > std::numeric_limits<int32_t>::max()) return too_long();
    }
    row += p.length;
  }
  out.buffers.push_back(std::move(*ids));
  out.buffers.push_back(std::move(*offsets).freeze());
  for (size_t k = 0; k < f.children.size(); ++k) {
    Pieces children;
    for (const auto& p : pieces) children.push_back({p.data->children[k].get(), 0, p.data->children[k]->length});
    auto child = join(f.children[k], false, children, depth + 1);
    if (!child) return std::unexpected(child.error());
    out.children.push_back(std::move(*child));
  }
  return {};
}

// Each piece keeps the runs that cover its rows, cut to them; the values follow the runs.
template <class R>
IpcResult<void> join_runs(const Field& f, const Pieces& pieces, ArrayData& out, int depth) {
  std::vector<R> ends;
  Pieces values;
  int64_t logical = 0;
  // Run ends are positions within the joined array, so its length must fit the run-end type.
  if (out.length > std::numeric_limits<R>::max()) return too_long();
  for (const auto& p : pieces) {
    if (p.length == 0) continue;
    Piece runs{p.data->children[0].get(), 0, p.data->children[0]->length};
    int64_t begin = first(p), stop = begin + p.length;
    int64_t lo = 0, hi = runs.length;
    while (lo < hi) {  // the first run that ends after `begin`
      int64_t mid = lo + (hi - lo) / 2;
      if (offset_at<R>(runs, mid) > begin)
        hi = mid;
      else
        lo = mid + 1;
    }
    // Runs are kept from lo until one reaches `stop`, each end cut to `stop` and shifted to the
    // joined position. For example, run ends 3, 7, 10 with a slice of rows 5 to 8 (begin 5, stop
    // 9) give lo = 1 and emit logical + 2 and logical + 4.
    int64_t j = lo;
    for (; j < runs.length; ++j) {
      int64_t end = offset_at<R>(runs, j);
      ends.push_back(static_cast<R>(logical + std::min(end, stop) - begin));
      if (end >= stop) break;
    }
    // Running past the last run without reaching `stop` means the piece's run ends cover fewer
    // rows than it has.
    if (j == runs.length) return ipc_fail("run ends stop before the array's length");
    // One value is taken per kept run, starting at the first kept run.
    values.push_back({p.data->children[1].get(), lo, j - lo + 1});
    logical += p.length;
  }
  auto run_ends = std::make_shared<ArrayData>();
  run_ends->length = static_cast<int64_t>(ends.size());
  auto buffer = allocate(run_ends->length * static_cast<int64_t>(sizeof(R)));
  if (!buffer) return std::unexpected(buffer.error());
  if (!ends.empty()) std::memcpy(buffer->data, ends.data(), ends.size() * sizeof(R));
  // The run-ends child has no validity buffer.
  run_ends->buffers = {Buffer{}, std::move(*buffer).freeze()};
  auto joined = join(f.children[1], false, values, depth + 1);
  if (!joined) return std::unexpected(joined.error());
  out.children = {std::move(run_ends), std::move(*joined)};
  return {};
}

IpcResult<std::shared_ptr<const ArrayData>> join(const Field& f, bool as_values, const Pieces& pieces, int depth) {
  if (depth > kMaxDepth) return ipc_fail("type nesting too deep");
  auto out = std::make_shared<ArrayData>();
  for (const auto& p : pieces)
    if (__builtin_add_overflow(out->length, p.length, &out->length)) return too_long();

  // Dictionary indices and fixed-width values: a validity bitmap and one buffer of values.
  const DataType& t = f.type;
  // With as_values, the dictionary's value arrays themselves are joined. Otherwise a
  // dictionary-encoded field joins its fixed-width indices.
  bool indices = f.dictionary && !as_values;
  if (indices || fixed_bit_width(t) > 0 || t.id == TypeId::FixedSizeBinary) {
    KAVELO_TRY(join_validity(pieces, *out));
    auto values = join_values(pieces, out->length, 1, indices ? f.dictionary->index.bit_width : t.bit_width);
    if (!values) return std::unexpected(values.error());
    out->buffers.push_back(std::move(*values));
    if (indices) {
      // Deltas only append, so indices into an earlier state of a nested dictionary stay valid in the latest.
      out->dictionary = pieces.empty() ? nullptr : pieces.back().data->dictionary;
      // The last piece's dictionary is used. Joining fails when there are no pieces or that piece
      // has no dictionary.
      if (!out->dictionary) return ipc_fail("nested dictionary missing");
      KAVELO_TRY(check_dictionary_indices(*out, f.dictionary->index, out->dictionary->length));
    }
    return out;
  }

  switch (t.id) {
    case TypeId::Null:
      // A null array has no buffers, and every row counts as null.
      out->null_count = out->length;
      break;
    case TypeId::Binary:
    case TypeId::Utf8:
      KAVELO_TRY(join_validity(pieces, *out));
      KAVELO_TRY(join_binary<int32_t>(pieces, *out));
      break;
    case TypeId::LargeBinary:
    case TypeId::LargeUtf8:
      KAVELO_TRY(join_validity(pieces, *out));
      KAVELO_TRY(join_binary<int64_t>(pieces, *out));
      break;
    case TypeId::BinaryView:
    case TypeId::Utf8View:
      KAVELO_TRY(join_validity(pieces, *out));
      KAVELO_TRY(join_views(pieces, *out));
      break;
    case TypeId::List:
    case TypeId::Map:
      KAVELO_TRY(join_validity(pieces, *out));
      KAVELO_TRY(join_lists<int32_t>(f, pieces, *out, depth));
      break;
    case TypeId::LargeList:
      KAVELO_TRY(join_validity(pieces, *out));
      KAVELO_TRY(join_lists<int64_t>(f, pieces, *out, depth));
      break;
    case TypeId::ListView:
      KAVELO_TRY(join_validity(pieces, *out));
      KAVELO_TRY(join_list_views<int32_t>(f, pieces, *out, depth));
      break;
    case TypeId::LargeListView:
      KAVELO_TRY(join_validity(pieces, *out));
      KAVELO_TRY(join_list_views<int64_t>(f, pieces, *out, depth));
      break;
    case TypeId::FixedSizeList:
      KAVELO_TRY(join_validity(pieces, *out));
      KAVELO_TRY(join_aligned_children(f, pieces, *out, t.fixed_size, depth));
      break;
    case TypeId::Struct:
      KAVELO_TRY(join_validity(pieces, *out));
      KAVELO_TRY(join_aligned_children(f, pieces, *out, 1, depth));
      break;
    case TypeId::SparseUnion: {
      // A sparse union has no validity buffer. Its 8-bit type ids come first, and its children
      // line up row for row.
      auto ids = join_values(pieces, out->length, 0, 8);
      if (!ids) return std::unexpected(ids.error());
      out->buffers.push_back(std::move(*ids));
      KAVELO_TRY(join_aligned_children(f, pieces, *out, 1, depth));
      break;
    }
    case TypeId::DenseUnion:
      KAVELO_TRY(join_dense_union(f, pieces, *out, depth));
      break;
    case TypeId::RunEndEncoded:
      // The run-end width comes from the first child's type. Any width other than 16 or 32 is read
      // as 64-bit.
      switch (f.children[0].type.bit_width) {
        case 16:
          KAVELO_TRY(join_runs<int16_t>(f, pieces, *out, depth));
          break;
        case 32:
          KAVELO_TRY(join_runs<int32_t>(f, pieces, *out, depth));
          break;
        default:
          KAVELO_TRY(join_runs<int64_t>(f, pieces, *out, depth));
          break;
      }
      break;
    // Fixed-width types were handled before the switch. Any other type yields an array with only
    // its length set.
    default:  // fixed width, above
      break;
  }
  return out;
}

}  // namespace

// as_values selects whether a dictionary-encoded field's values, rather than its indices, are
// joined.
IpcResult<std::shared_ptr<const ArrayData>> concat(const Field& field, bool as_values,
                                                   const std::vector<Piece>& pieces) {
  return join(field, as_values, pieces, 0);
}

}  // namespace kavelo::arrow
