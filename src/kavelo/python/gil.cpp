#include "kavelo/python/gil.h"

#include <unistd.h>

#include <atomic>
#include <thread>

#include "kavelo/python/py.h"

namespace kavelo::python {
namespace {

std::atomic<bool> g_exit_noted{false};
std::atomic<std::thread::id> g_exit_thread{};

PyObject* note_exit(PyObject*, PyObject*) {
  g_exit_thread.store(std::this_thread::get_id());
  g_exit_noted.store(true);
  Py_RETURN_NONE;
}

PyMethodDef note_exit_def = {"_note_interpreter_exit", note_exit, METH_NOARGS, nullptr};

}  // namespace

bool install_exit_hook() {
  static bool installed = false;  // under the interpreter lock
  if (installed) return true;
  Ref atexit(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  Ref hook(PyCFunction_New(&note_exit_def, nullptr));
  if (!hook) return false;
  Ref done(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  if (!done) return false;
  installed = true;
  return true;
}

bool shut_out() {
  // Only the finalization shuts threads out: atexit callbacks registered before ours still run after it and may use
  // other threads.
  return g_exit_noted.load() && _Py_IsFinalizing() && g_exit_thread.load() != std::this_thread::get_id();
}

void park_forever() {
  for (;;) ::pause();
}

void restore_thread(PyThreadState* saved) {
  if (shut_out()) park_forever();
  try {
    PyEval_RestoreThread(saved);
  } catch (abi::__forced_unwind&) {
    park_forever();
  }
}

}  // namespace kavelo::python
