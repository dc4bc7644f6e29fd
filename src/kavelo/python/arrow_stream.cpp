#include "kavelo/python/arrow_stream.h"

#include "kavelo/python/bridge.h"
#include "kavelo/python/gil.h"

namespace kavelo::python {
namespace {

constexpr const char* kCapsuleName = "arrow_array_stream";

// The source as the process's life allows. Once the interpreter finalizes, a consumer on another thread (a daemon
// thread reading into pyarrow) gets no batch back: it would build its arrays from libraries whose static objects
// the exit handlers are about to destroy. It parks instead, also after a wait that a batch ended, as the module's
// threads do when they would take the interpreter lock then; the finalizing thread itself goes on. In a forked
// child the source is neither read (its tasks ran in the parent) nor torn down.
class ProcessBoundSource final : public arrow::BatchSource {
 public:
  explicit ProcessBoundSource(std::unique_ptr<arrow::BatchSource> source) : source_(std::move(source)) {}
  ~ProcessBoundSource() override {
    if (core::forked_after_start()) (void)source_.release();
  }

  std::shared_ptr<const arrow::Schema> schema() override { return source_->schema(); }

  arrow::IpcResult<std::optional<arrow::RecordBatch>> next() override {
    if (core::forked_after_start()) return std::unexpected(std::string(core::kForkedChildError));
    if (shut_out()) park_forever();
    auto item = source_->next();
    if (shut_out()) park_forever();
    return item;
  }

 private:
  std::unique_ptr<arrow::BatchSource> source_;
};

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
  arrow::export_stream(std::make_unique<ProcessBoundSource>(std::move(source)), stream);
  PyObject* capsule = PyCapsule_New(stream, kCapsuleName, destroy_capsule);
  if (!capsule) {
    stream->release(stream);
    delete stream;
  }
  return capsule;
}

}  // namespace kavelo::python
