/*
 * Implements the FlightResult Python class. make_flight_result builds an instance around a
 * record-batch reader. __arrow_c_stream__ moves the reader out under the object's mutex and wraps
 * it in a stream capsule, so a second call finds it gone and raises RuntimeError. dealloc destroys
 * whatever reader is left. flight_interrupt_check gives the reader the bridge's nesting refusal
 * and signal check as one callback.
 */
#include "kavelo/python/flight_result_py.h"

#include <mutex>
#include <new>

#include "kavelo/python/arrow_stream.h"
#include "kavelo/python/binder.h"
#include "kavelo/python/bridge.h"
#include "kavelo/python/registry.h"

namespace kavelo::python {
namespace {

// The object has a Python layout. Its C++ members are built by placement new in make_flight_result
// and destroyed by an explicit destructor call in dealloc.
struct FlightResultObject {
  PyObject_HEAD;
  // Guards the hand-off, so two threads calling __arrow_c_stream__ at once cannot both take the
  // reader.
  std::mutex mutex;
  std::unique_ptr<arrow::RecordBatchStreamReader> reader;
};

constexpr Param kStreamParams[] = {{"schema", false}};
constexpr Signature kStream{"FlightResult.__arrow_c_stream__", kStreamParams};

PyObject* arrow_c_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* v[1];
  if (!parse_args(kStream, args, nargs, kwnames, v)) return nullptr;
  // A requested schema is accepted but not read: the stream always carries the result's own.
  if (v[0] && v[0] != Py_None && !PyCapsule_CheckExact(v[0])) {
    argument_type_error(kStream, "schema", "PyCapsule", v[0]);
    return nullptr;
  }
  auto* obj = reinterpret_cast<FlightResultObject*>(self);
  std::unique_ptr<arrow::RecordBatchStreamReader> reader;
  {
    std::lock_guard lock(obj->mutex);
    // Only the move happens under the lock; the capsule is built after the lock is released.
    reader = std::move(obj->reader);
  }
  if (!reader) {
    PyErr_SetString(PyExc_RuntimeError, "__arrow_c_stream called more than once on FlightResult");
    return nullptr;
  }
  return stream_capsule(std::move(reader));
}

void dealloc(PyObject* self) {
  auto* obj = reinterpret_cast<FlightResultObject*>(self);
  // The type is read before the memory is freed, because the heap type's reference must be dropped
  // afterwards.
  PyTypeObject* type = Py_TYPE(self);
  // Dropping a reader still held aborts its tasks; in a forked child they and their connection are the parent's.
  if (core::forked_after_start()) (void)obj->reader.release();
  obj->~FlightResultObject();
  type->tp_free(self);
  Py_DECREF(type);
}

PyMethodDef methods[] = {
    {"__arrow_c_stream__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(arrow_c_stream)),
     METH_FASTCALL | METH_KEYWORDS, "__arrow_c_stream__($self, schema=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

// Instantiation is disallowed, so Python code cannot call FlightResult(); instances come only from
// make_flight_result.
PyType_Spec spec = {"builtins.FlightResult", sizeof(FlightResultObject), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};

}  // namespace

PyObject* make_flight_result(std::unique_ptr<arrow::RecordBatchStreamReader> reader) {
  auto* type = reinterpret_cast<PyTypeObject*>(classes::FlightResult());
  // If the class cannot be made, the reader argument is destroyed on return, with the exception
  // already set.
  if (!type) return nullptr;
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  auto* obj = reinterpret_cast<FlightResultObject*>(self);
  new (&obj->mutex) std::mutex;
  new (&obj->reader) std::unique_ptr<arrow::RecordBatchStreamReader>(std::move(reader));
  return self;
}

arrow::InterruptCheck flight_interrupt_check() {
  return []() -> std::optional<core::ApiError> {
    // The refusal on a runtime worker or inside a nested bridge call is checked before the signal
    // check, which attaches to the interpreter.
    if (auto refused = detail::refuse_nested()) return refused;
    if (auto exc = detail::check_signals()) return core::ApiError::py_err(std::move(*exc));
    return std::nullopt;
  };
}

namespace classes {
PyObject* FlightResult() {
  static OnceObject cell;
  return cell.get([] { return make_class(&spec); });
}
}  // namespace classes

}  // namespace kavelo::python
