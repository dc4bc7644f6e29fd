// Taking the interpreter lock from a thread: the one way this module does it.
//
// Once the interpreter has begun to finalize, CPython ends every other thread that asks for the lock (daemon threads,
// the runtime's workers) with pthread_exit. Its forced unwinding would run our destructors without the lock and end
// the process at the first noexcept frame ("terminate called without an active exception"). Such a thread parks
// here for good instead: it never touches the interpreter again and never returns to code that expects to hold the
// lock, and the process ends with the status the script gave.
//
// Two guards: a thread that is shut out does not even try (the interpreter may be torn down under it), and one that
// CPython turns away inside the acquisition, or inside Python code called with the lock held, is caught where the
// forced unwinding starts and parks inside the handler (leaving the handler without rethrowing makes glibc abort).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <cxxabi.h>

#include <utility>

namespace kavelo::python {

// Registers the hook that notes which thread finalizes the interpreter (atexit runs on it just before). Once per
// process; interpreter lock held; false with an exception set.
bool install_exit_hook();

// True once the interpreter is finalizing and this is not the thread that finalizes it: CPython would end this
// thread as soon as it asked for the lock. False while the hook has not run (nothing tells the finalizing thread
// apart then, and a thread turned away is still caught).
bool shut_out();

// Never returns: the thread sleeps until the process ends.
[[noreturn]] void park_forever();

// Takes the lock back with a state saved by PyEval_SaveThread, or parks.
void restore_thread(PyThreadState* saved);

// Runs f with the lock held (PyGILState_Ensure: also on threads without a thread state of their own), or parks.
// A forced unwinding out of f is caught: destructors of objects inside f may then have run without the lock.
template <class F>
void with_gil(F&& f) {
  if (shut_out()) park_forever();
  try {
    PyGILState_STATE state = PyGILState_Ensure();
    std::forward<F>(f)();
    PyGILState_Release(state);
  } catch (abi::__forced_unwind&) {
    park_forever();
  }
}

// For threads that can do without the interpreter (the runtime's workers): false, and f not run, once shut out; a
// thread turned away while f runs parks all the same.
template <class F>
bool try_with_gil(F&& f) {
  if (shut_out()) return false;
  with_gil(std::forward<F>(f));
  return true;
}

}  // namespace kavelo::python
