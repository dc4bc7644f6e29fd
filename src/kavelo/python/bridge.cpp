/*
 * Support for blocking calls that wait on the shared runtime: RuntimeErrors built under the
 * interpreter lock, a per-thread depth counter that refuses nested blocking calls, signal checks,
 * and a random coin.
 */
#include "kavelo/python/bridge.h"

#include <random>

#include "kavelo/python/errors.h"

namespace kavelo::python::detail {
namespace {

// Counts the BridgeScope objects open on this thread; refuse_nested reads it.
thread_local int t_bridge_depth = 0;

constexpr const char* kNestedBridgeError =
    "Cannot block on the shared runtime from inside another blocking call on the same thread";

core::ApiError runtime_error(const char* text) {
  core::PyException e;
  // The exception is set and fetched under the interpreter lock, turning it into a
  // core::PyException value.
  with_gil([&] {
    PyErr_SetString(PyExc_RuntimeError, text);
    e = fetch_exception();
  });
  return core::ApiError::py_err(std::move(e));
}

}  // namespace

std::optional<core::PyException> check_signals() {
  std::optional<core::PyException> raised;
  with_gil([&] {
    // A signal handler that raises leaves its exception pending, to be fetched and returned.
    if (PyErr_CheckSignals() < 0) raised = fetch_exception();
  });
  return raised;
}

std::optional<core::ApiError> refuse_nested() {
  if (core::on_runtime_thread()) return runtime_error(core::kNestedBlockingError);
  if (t_bridge_depth > 0) return runtime_error(kNestedBridgeError);
  return std::nullopt;
}

BridgeScope::BridgeScope() { ++t_bridge_depth; }
BridgeScope::~BridgeScope() { --t_bridge_depth; }

bool future_first() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  // Takes one bit from the upper half of each output. Each thread seeds its own generator once.
  return ((rng() >> 16) & 1) != 0;
}

}  // namespace kavelo::python::detail

namespace kavelo::python {

core::ApiError forked_child_error() {
  return core::ApiError::py_err({std::string("RuntimeError: ") + core::kForkedChildError, nullptr});
}

}  // namespace kavelo::python
