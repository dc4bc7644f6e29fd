// Test hooks of the Arrow layer: an encapsulated IPC stream (as pyarrow writes it) decoded by our reader and
// handed back as an Arrow C stream capsule.
#include "kavelo/arrow/ipc_stream.h"
#include "kavelo/python/arrow_stream.h"
#include "kavelo/python/binder.h"

namespace kavelo::python::testing {
namespace {

class EncapsulatedSource : public arrow::BatchSource {
 public:
  explicit EncapsulatedSource(std::shared_ptr<const std::string> bytes) : reader_(*bytes, bytes) {
    first_ = reader_.next();
  }
  std::shared_ptr<const arrow::Schema> schema() override {
    static const auto empty = std::make_shared<const arrow::Schema>();
    return reader_.decoder().schema() ? reader_.decoder().schema() : empty;
  }
  arrow::IpcResult<std::optional<arrow::RecordBatch>> next() override {
    if (first_) return std::exchange(first_, std::nullopt).value();
    return reader_.next();
  }
  bool failed() const { return first_ && !*first_; }
  std::string error() const { return first_->error(); }

 private:
  arrow::EncapsulatedReader reader_;
  std::optional<arrow::IpcResult<std::optional<arrow::RecordBatch>>> first_;
};

// ipc_stream(data: bytes) -> capsule; ValueError "Ipc error: ..." when the schema cannot be read.
PyObject* ipc_stream(PyObject*, PyObject* data) {
  char* p;
  Py_ssize_t n;
  if (PyBytes_AsStringAndSize(data, &p, &n) < 0) return nullptr;
  // Copied once into storage aligned like a received buffer would be.
  auto bytes = std::make_shared<const std::string>(p, static_cast<size_t>(n));
  auto source = std::make_unique<EncapsulatedSource>(bytes);
  if (source->failed()) return PyErr_Format(PyExc_ValueError, "Ipc error: %s", source->error().c_str());
  return stream_capsule(std::move(source));
}

PyMethodDef arrow_methods[] = {
    {"ipc_stream", ipc_stream, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int add_arrow_hooks(PyObject* module) { return PyModule_AddFunctions(module, arrow_methods); }

}  // namespace kavelo::python::testing
