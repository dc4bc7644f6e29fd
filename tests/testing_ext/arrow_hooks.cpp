// Test hooks of the Arrow layer: an encapsulated IPC stream (as pyarrow writes it) decoded by our reader and
// handed back as an Arrow C stream capsule.
#include <string>
#include <vector>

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

// Every message of a stream taken before any batch is decoded, then the batches decoded last to first, as a reader
// that decodes ahead may run them; handed out in stream order.
class TakenFirstSource : public arrow::BatchSource {
 public:
  explicit TakenFirstSource(std::shared_ptr<const std::string> bytes) : reader_(*bytes, bytes) {
    std::vector<arrow::BatchJob> jobs;
    for (;;) {
      auto job = reader_.next_job();
      if (!job) {
        error_ = std::move(job.error());
        break;
      }
      if (!*job) break;
      jobs.push_back(std::move(**job));
    }
    for (auto it = jobs.rbegin(); it != jobs.rend(); ++it) batches_.insert(batches_.begin(), it->run());
  }
  std::shared_ptr<const arrow::Schema> schema() override {
    static const auto empty = std::make_shared<const arrow::Schema>();
    return reader_.decoder().schema() ? reader_.decoder().schema() : empty;
  }
  arrow::IpcResult<std::optional<arrow::RecordBatch>> next() override {
    if (next_ < batches_.size()) {
      auto& batch = batches_[next_++];
      if (!batch) return std::unexpected(batch.error());
      return std::move(*batch);
    }
    if (error_) return std::unexpected(std::exchange(error_, std::nullopt).value());
    return std::nullopt;
  }

 private:
  arrow::EncapsulatedReader reader_;
  std::vector<arrow::IpcResult<arrow::RecordBatch>> batches_;
  size_t next_ = 0;
  std::optional<std::string> error_;
};

// ipc_stream_taken_first(data: bytes) -> capsule
PyObject* ipc_stream_taken_first(PyObject*, PyObject* data) {
  char* p;
  Py_ssize_t n;
  if (PyBytes_AsStringAndSize(data, &p, &n) < 0) return nullptr;
  auto bytes = std::make_shared<const std::string>(p, static_cast<size_t>(n));
  return stream_capsule(std::make_unique<TakenFirstSource>(bytes));
}

PyMethodDef arrow_methods[] = {
    {"ipc_stream", ipc_stream, METH_O, nullptr},
    {"ipc_stream_taken_first", ipc_stream_taken_first, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int add_arrow_hooks(PyObject* module) { return PyModule_AddFunctions(module, arrow_methods); }

}  // namespace kavelo::python::testing
