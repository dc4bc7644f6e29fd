// The blocking bridge: runs one task on the shared runtime while the calling thread checks for pending Python
// signals at once and then every 100 ms. A signal handler's exception wins: the task is cancelled (its timers,
// requests and streams stop) and the exception comes back as ApiError::PyErr.
//
// The bridge neither releases nor takes the interpreter lock, except inside each signal check. Callers release
// it around the call and convert the result with it held:
//
//   core::Result<Model> r;
//   {
//     python::AllowThreads unlocked;
//     r = python::block_on(fetch_model(client, id));
//   }
//   if (!r) return python::raise(std::move(r.error()));
//
// A caller that keeps the lock still gets the checks but stalls every other Python thread while it waits.
// The task must own everything it uses: it may be dropped at any await point. The span current on the calling
// thread stays current on the task.
#pragma once

#include <chrono>
#include <optional>

#include "kavelo/core/runtime.h"
#include "kavelo/net/trace_task.h"
#include "kavelo/python/py.h"

namespace kavelo::python {

inline constexpr std::chrono::milliseconds kSignalPollInterval{100};

namespace detail {

// One signal check: attaches to the interpreter (taking the lock unless this thread holds it), runs pending
// signal handlers and returns the exception one of them raised.
std::optional<core::PyException> check_signals();
// The error for a call from a runtime worker thread or from inside another bridge call on this thread.
std::optional<core::ApiError> refuse_nested();
// Marks this thread as blocked in the bridge.
class BridgeScope {
 public:
  BridgeScope();
  ~BridgeScope();
  BridgeScope(const BridgeScope&) = delete;
  BridgeScope& operator=(const BridgeScope&) = delete;
};
// A fair coin from a per-thread generator: which branch of the race is polled first in a pass.
bool future_first();

}  // namespace detail

// The error of every call made in a process forked after the runtime started (core::forked_after_start).
core::ApiError forked_child_error();

// Deletes a native object, except in such a child: there it stays, with the connections and tasks it holds, until
// the process ends, as tearing it down would close the parent's connections or post to threads that are not there.
template <class T>
void release_native(T* p) {
  if (!core::forked_after_start()) delete p;
}

template <class T>
core::Result<T> block_on(core::Task<T> task) {
  using Clock = std::chrono::steady_clock;
  if (core::forked_after_start()) return std::unexpected(forked_child_error());
  if (auto refused = detail::refuse_nested()) return std::unexpected(std::move(*refused));
  detail::BridgeScope scope;
  auto span = trace::current_span();
  auto pending = core::Pending<T>::start(span ? trace::in_span(span, std::move(task)) : std::move(task));
  auto next_check = Clock::now();  // the first pass checks at once
  for (;;) {
    bool future_first = detail::future_first();
    if (future_first && pending.wait_for(std::chrono::seconds(0))) return pending.take();
    if (Clock::now() >= next_check) {
      if (auto exc = detail::check_signals()) {
        pending.cancel();
        return std::unexpected(core::ApiError::py_err(std::move(*exc)));
      }
      next_check = Clock::now() + kSignalPollInterval;
    }
    if (!future_first && pending.wait_for(std::chrono::seconds(0))) return pending.take();
    pending.wait_for(next_check - Clock::now());
  }
}

}  // namespace kavelo::python
