// Hands a batch source to Python as an Arrow PyCapsule ("arrow_array_stream").
#pragma once

#include <memory>

#include "kavelo/arrow/c_export.h"
#include "kavelo/python/py.h"

namespace kavelo::python {

// A new capsule owning the exported stream; the stream is released when the capsule dies unless a consumer took
// it over. Null with an exception set (the source released) when the capsule cannot be made.
PyObject* stream_capsule(std::unique_ptr<arrow::BatchSource> source);

}  // namespace kavelo::python
