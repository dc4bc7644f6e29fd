// Joining decoded arrays end to end: a dictionary and its deltas.
#pragma once

#include <memory>
#include <vector>

#include "kavelo/arrow/array.h"
#include "kavelo/arrow/schema.h"

namespace kavelo::arrow {

// Values [offset, offset + length) of one decoded array.
struct Piece {
  const ArrayData* data;
  int64_t offset, length;
};

// The pieces' values one after the other, as one array of the field's type (its value type when `as_values`,
// else its dictionary indices for a dictionary-encoded field). The pieces must be decoded and checked arrays of
// that type; children longer than their parent keep only the part the parent uses. Nested dictionary-encoded
// children take the last piece's dictionary, which every index must fit.
IpcResult<std::shared_ptr<const ArrayData>> concat(const Field& field, bool as_values,
                                                   const std::vector<Piece>& pieces);

}  // namespace kavelo::arrow
