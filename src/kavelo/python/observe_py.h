// Shared pieces of the profile-export classes: argument conversions, the poller factory and the gate through
// which runtime threads call into the interpreter.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "kavelo/observe/metrics.h"
#include "kavelo/python/binder.h"

namespace kavelo::python::observe_py {

// A uuid.UUID instance, or false with the binder's TypeError naming the parameter.
bool arg_uuid(const Signature& sig, const char* param, PyObject* value, models::Uuid& out);
// bytes or bytearray (copied), or any other sequence of integers 0 to 255 element by element; a str is refused.
// False with a TypeError naming the parameter.
bool arg_bytes(const Signature& sig, const char* param, PyObject* value, std::string& out);
// The same conversion for a value that is no argument; false with the exception set.
bool to_bytes(PyObject* value, std::string& out);

// A new QueryMetricPoller whose task polls `host` (a new reference is taken). Interpreter lock held.
PyObject* start_poller(observe::ExportChannel::Sender sender, PyObject* host, std::optional<observe::NodeKindMap> kinds,
                       models::Uuid query_id);

// Runtime threads take the interpreter lock only through the gate. Once the interpreter starts to exit (an
// atexit hook closes the gate, waiting for callers inside it) nobody takes the lock again.
class InterpreterGate {
 public:
  static InterpreterGate& get();
  // Runs `f` with the interpreter lock held; false (and `f` not run) once the gate is closed.
  template <class F>
  bool with_gil(F&& f) {
    std::shared_lock lock(mutex_);
    if (closed_) return false;
    PyGILState_STATE g = PyGILState_Ensure();
    f();
    PyGILState_Release(g);
    return true;
  }
  bool closed();
  // Registers the closing hook with `atexit` once. Interpreter lock held; false with an exception set.
  bool install();
  // Closes the gate. Interpreter lock held; it is released while callers inside the gate finish.
  void close();

 private:
  std::shared_mutex mutex_;
  bool closed_ = false;
  bool installed_ = false;
};

}  // namespace kavelo::python::observe_py
