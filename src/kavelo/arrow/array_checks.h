// Checks of decoded arrays that more than one step of the reader needs.
#pragma once

#include "kavelo/arrow/array.h"
#include "kavelo/arrow/schema.h"

namespace kavelo::arrow {

// Every valid index of `indices` (validity, then values of `index_type`) lies in [0, dictionary_length).
IpcResult<void> check_dictionary_indices(const ArrayData& indices, const DataType& index_type,
                                         int64_t dictionary_length);

}  // namespace kavelo::arrow
