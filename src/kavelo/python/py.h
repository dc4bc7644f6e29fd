// Small owners and guards over the CPython C API.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

#include "kavelo/python/gil.h"

namespace kavelo::python {

// An owned reference.
class Ref {
 public:
  Ref() = default;
  // Takes ownership of a new reference (may be null).
  explicit Ref(PyObject* owned) : p_(owned) {}
  static Ref borrow(PyObject* p) { return Ref(Py_XNewRef(p)); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      Py_XDECREF(p_);
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// Releases the interpreter lock for a scope (around blocking C++ work that touches no Python object). A thread that
// the exiting interpreter shuts out parks at the end of the scope (gil.h).
class AllowThreads {
 public:
  AllowThreads() : state_(PyEval_SaveThread()) {}
  ~AllowThreads() { restore_thread(state_); }
  AllowThreads(const AllowThreads&) = delete;
  AllowThreads& operator=(const AllowThreads&) = delete;

 private:
  PyThreadState* state_;
};

// A process-wide object (a type object, an exception type) created on first use and kept for the process.
// Concurrent first users get the one object: a thread that finds another thread creating it waits with the
// interpreter lock released, so the creator can proceed.
class OnceObject {
 public:
  // `create` runs with the interpreter lock held and returns a new reference or null with an exception set
  // (then nothing is stored and a later call tries again). Returns a borrowed reference.
  template <class F>
  PyObject* get(F&& create) {
    for (;;) {
      if (PyObject* v = value_.load(std::memory_order_acquire)) return v;
      std::unique_lock lock(mutex_, std::try_to_lock);
      if (lock.owns_lock()) {
        if (PyObject* v = value_.load(std::memory_order_acquire)) return v;
        creator_ = std::this_thread::get_id();
        PyObject* v = create();
        creator_ = std::thread::id{};
        if (v) value_.store(v, std::memory_order_release);
        return v;
      }
      if (creator_ == std::this_thread::get_id()) {
        PyErr_SetString(PyExc_RuntimeError, "recursive initialisation of a process-wide object");
        return nullptr;
      }
      // Waits for the creator, then looks again (it may have failed). The interpreter lock is taken back with the
      // mutex free: a thread parked there must not keep it.
      AllowThreads unlocked;
      std::lock_guard wait(mutex_);
    }
  }

 private:
  std::atomic<PyObject*> value_{nullptr};
  std::mutex mutex_;
  std::atomic<std::thread::id> creator_{};
};

}  // namespace kavelo::python
