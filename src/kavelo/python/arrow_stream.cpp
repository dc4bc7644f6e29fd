#include "kavelo/python/arrow_stream.h"

namespace kavelo::python {
namespace {

constexpr const char* kCapsuleName = "arrow_array_stream";

void destroy_capsule(PyObject* capsule) {
  auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, kCapsuleName));
  if (!stream) {
    PyErr_WriteUnraisable(capsule);
    return;
  }
  if (stream->release) {
    // Releasing may wait for nothing but memory frees; no Python object is touched.
    stream->release(stream);
  }
  delete stream;
}

}  // namespace

PyObject* stream_capsule(std::unique_ptr<arrow::BatchSource> source) {
  auto* stream = new ArrowArrayStream{};
  arrow::export_stream(std::move(source), stream);
  PyObject* capsule = PyCapsule_New(stream, kCapsuleName, destroy_capsule);
  if (!capsule) {
    stream->release(stream);
    delete stream;
  }
  return capsule;
}

}  // namespace kavelo::python
