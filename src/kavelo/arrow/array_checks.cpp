/*
 * Checks that every non-null dictionary index of a decoded array lies inside its dictionary.
 * check_dictionary_indices picks the integer type from the index type's bit width and signedness,
 * then runs one templated loop. The loop reads each index from the values buffer, starting at the
 * array's offset, and stops with a message at the first index that is out of range.
 */
#include "kavelo/arrow/array_checks.h"

#include <fmt/format.h>

#include <type_traits>

#include "kavelo/arrow/bits.h"

namespace kavelo::arrow {
namespace {

template <class I>
IpcResult<void> check_indices(const ArrayData& a, int64_t dictionary_length) {
  const uint8_t* valid = a.buffers[0].data;
  const uint8_t* v = a.buffers[1].data;
  for (int64_t i = 0; i < a.length; ++i) {
    // Null slots are skipped because their index bytes carry no value. A null validity buffer
    // means every slot is checked.
    if (valid && !bit_set(valid, a.offset + i)) continue;
    I idx = load<I>(v + (a.offset + i) * static_cast<int64_t>(sizeof(I)));
    // Compared as unsigned 64-bit numbers: an unsigned 2^64 - 1 is not -1, and a negative one is out of range.
    uint64_t position = static_cast<uint64_t>(idx);
    // A negative signed index becomes UINT64_MAX, which is at least any int64 dictionary length,
    // so the index is reported.
    if constexpr (std::is_signed_v<I>) position = idx < 0 ? UINT64_MAX : position;
    if (position >= static_cast<uint64_t>(dictionary_length))
      return ipc_fail(fmt::format("dictionary index {} at position {} is outside the dictionary of {} values", idx, i,
                                  dictionary_length));
  }
  return {};
}

}  // namespace

IpcResult<void> check_dictionary_indices(const ArrayData& indices, const DataType& index_type,
                                         int64_t dictionary_length) {
  bool s = index_type.is_signed;
  switch (index_type.bit_width) {
    case 8:
      return s ? check_indices<int8_t>(indices, dictionary_length) : check_indices<uint8_t>(indices, dictionary_length);
    case 16:
      return s ? check_indices<int16_t>(indices, dictionary_length)
               : check_indices<uint16_t>(indices, dictionary_length);
    case 32:
      return s ? check_indices<int32_t>(indices, dictionary_length)
               : check_indices<uint32_t>(indices, dictionary_length);
    // Any width other than 8, 16 or 32 is read as 64-bit indices.
    default:
      return s ? check_indices<int64_t>(indices, dictionary_length)
               : check_indices<uint64_t>(indices, dictionary_length);
  }
}

}  // namespace kavelo::arrow
