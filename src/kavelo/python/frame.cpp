// The module frame's own Python objects: TraceSpan, flush_traces, kavelo_version and python_version.
// This build exports no traces, so spans and flushing do nothing.
#include <fmt/format.h>

#include "kavelo/core/versions.h"
#include "kavelo/python/binder.h"
#include "kavelo/python/registry.h"

namespace kavelo::python {
namespace {

// Stores only the creating thread. The name argument is checked and then not kept.
struct TraceSpanObject {
  PyObject_HEAD unsigned long thread;  // the creating thread: spans are used only there
};

constexpr Param kSpanParams[] = {{"name"}};
constexpr Signature kSpanNew{"TraceSpan", kSpanParams};

// Requires name to be a str. The thread id is recorded so __enter__ and __exit__ can refuse any
// other thread.
PyObject* span_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* values[1];
  if (!parse_args(kSpanNew, args, kwargs, values)) return nullptr;
  // argument_type_error sets the exception; the comma expression discards its result and returns
  // null.
  if (!PyUnicode_Check(values[0])) return argument_type_error(kSpanNew, "name", "str", values[0]), nullptr;
  auto* self = reinterpret_cast<TraceSpanObject*>(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  self->thread = PyThread_get_thread_ident();
  return reinterpret_cast<PyObject*>(self);
}

// Each instance of a heap type holds a reference to its type, so the type is read first and
// released after the memory is freed.
void span_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// On any other thread, sets RuntimeError and returns false, so each caller only has to return
// null.
bool on_creating_thread(PyObject* self) {
  if (reinterpret_cast<TraceSpanObject*>(self)->thread == PyThread_get_thread_ident()) return true;
  PyErr_SetString(PyExc_RuntimeError, "TraceSpan can only be used on the thread that created it");
  return false;
}

// Returns the span itself, with a new reference, as the value bound by "with ... as".
PyObject* span_enter(PyObject* self, PyObject*) {
  if (!on_creating_thread(self)) return nullptr;
  return Py_NewRef(self);
}

constexpr Param kExitParams[] = {{"exc_type", false}, {"exc_value", false}, {"traceback", false}};
constexpr Signature kSpanExit{"TraceSpan.__exit__", kExitParams};

// The three arguments are parsed only to check them. Returning False lets an exception from the
// with block propagate.
PyObject* span_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* values[3];
  // PyVectorcall_NARGS strips the offset flag from nargs, leaving the plain count of positional
  // arguments.
  if (!parse_args(kSpanExit, args, PyVectorcall_NARGS(nargs), kwnames, values)) return nullptr;
  if (!on_creating_thread(self)) return nullptr;
  Py_RETURN_FALSE;
}

PyMethodDef span_methods[] = {
    {"__enter__", span_enter, METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(span_exit)), METH_FASTCALL | METH_KEYWORDS,
     "__exit__($self, exc_type=None, exc_value=None, traceback=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot span_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(span_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(span_dealloc)},
    {Py_tp_methods, span_methods},
    {Py_tp_doc, const_cast<char*>("TraceSpan(name)\n--\n\n")},
    {0, nullptr},
};

// Default flags only: TraceSpan cannot be subclassed, and TraceSpan(name) works from Python
// through span_new.
PyType_Spec span_spec = {"builtins.TraceSpan", sizeof(TraceSpanObject), 0, Py_TPFLAGS_DEFAULT, span_slots};

// No traces are exported, so there is nothing to flush; the function returns None.
PyObject* flush_traces_impl(PyObject*, PyObject*) { Py_RETURN_NONE; }

PyObject* kavelo_version_impl(PyObject*, PyObject*) {
  // The host version from the shared version record, in its to_string form.
  std::string text = core::version_record().versions.host_version.to_string();
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* python_version_impl(PyObject*, PyObject*) {
  const auto& v = core::version_record().versions.python_version;
  // Joins three numbers with dots: major 3, minor 11 and patch 4 give "3.11.4".
  std::string text = fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

}  // namespace

namespace classes {
// The class is built from span_spec on the first call and then kept in the static cell.
PyObject* TraceSpan() {
  static OnceObject cell;
  return cell.get([] { return make_class(&span_spec); });
}
}  // namespace classes

namespace functions {
// Each PyMethodDef is a function-local static, so the returned pointer stays valid for the life of
// the process.
PyMethodDef* flush_traces() {
  static PyMethodDef def{"flush_traces", flush_traces_impl, METH_NOARGS, "flush_traces()\n--\n\n"};
  return &def;
}
PyMethodDef* kavelo_version() {
  static PyMethodDef def{"kavelo_version", kavelo_version_impl, METH_NOARGS, "kavelo_version()\n--\n\n"};
  return &def;
}
PyMethodDef* python_version() {
  static PyMethodDef def{"python_version", python_version_impl, METH_NOARGS, "python_version()\n--\n\n"};
  return &def;
}
}  // namespace functions

}  // namespace kavelo::python
