// Test-only hooks of the profile export, loaded as `_kavelo_observe_testing` from the test build's module: a log
// capture whose events (target, level, message, fields) the tests read.
#include <memory>
#include <mutex>

#include "kavelo/net/trace.h"
#include "kavelo/python/py.h"

namespace kavelo::python::observe_testing {
namespace {

// Guards g_capture, which capture_start replaces and capture_events reads. The records are copied
// while the lock is held, so the Python objects are built after it is released.
std::mutex g_mutex;
std::unique_ptr<trace::Capture> g_capture;

// Each call replaces any earlier capture with a fresh one at Trace level. The old Capture is
// destroyed on reassignment, so events captured before this call are no longer returned.
PyObject* capture_start(PyObject*, PyObject*) {
  std::lock_guard lock(g_mutex);
  g_capture = std::make_unique<trace::Capture>(trace::Level::Trace);
  Py_RETURN_NONE;
}

// The "replace" error handler turns invalid UTF-8 into replacement characters instead of raising,
// so any captured text can be read back.
PyObject* text(const std::string& s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

// The alternatives are tried in order: string, then int64_t, then uint64_t. Whatever matched none
// of them is read as bool.
PyObject* value(const trace::Value& v) {
  if (auto* s = std::get_if<std::string>(&v)) return text(*s);
  if (auto* i = std::get_if<int64_t>(&v)) return PyLong_FromLongLong(*i);
  if (auto* u = std::get_if<uint64_t>(&v)) return PyLong_FromUnsignedLongLong(*u);
  return PyBool_FromLong(std::get<bool>(v));
}

// [(target, level, message, {field: value})] of the events captured so far.
PyObject* capture_events(PyObject*, PyObject*) {
  // Indexed by static_cast<int>(r.level), so this order has to match the enumerator values of
  // trace::Level.
  static constexpr const char* kLevels[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
  std::vector<trace::Record> records;
  {
    std::lock_guard lock(g_mutex);
    // Without an earlier capture_start, records stays empty and the result is an empty list.
    if (g_capture) records = g_capture->records();
  }
  Ref out(PyList_New(0));
  if (!out) return nullptr;
  for (const auto& r : records) {
    // Only event records reach the result; records of any other kind are skipped.
    if (r.kind != trace::Record::Kind::Event) continue;
    Ref fields(PyDict_New());
    if (!fields) return nullptr;
    for (const auto& f : r.fields) {
      // A field that has no value maps to None in the dict.
      Ref v(f.value ? value(*f.value) : Py_NewRef(Py_None));
      if (!v || PyDict_SetItemString(fields.get(), f.name.c_str(), v.get()) < 0) return nullptr;
    }
    Ref target(text(r.target)), message(text(r.message));
    // With "O", Py_BuildValue adds its own references, so the Refs still release theirs. The level
    // is passed as a C string taken from kLevels.
    Ref item(Py_BuildValue("(OsOO)", target.get(), kLevels[static_cast<int>(r.level)], message.get(), fields.get()));
    if (!item || PyList_Append(out.get(), item.get()) < 0) return nullptr;
  }
  return out.release();
}

PyMethodDef methods[] = {
    {"capture_start", capture_start, METH_NOARGS, nullptr},
    {"capture_events", capture_events, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot slots[] = {{0, nullptr}};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_kavelo_observe_testing", nullptr, 0, methods, slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace kavelo::python::observe_testing

// The suffix of this entry point's name has to equal the module name in module_def for the import
// to find it.
PyMODINIT_FUNC PyInit__kavelo_observe_testing() {
  return PyModuleDef_Init(&kavelo::python::observe_testing::module_def);
}
