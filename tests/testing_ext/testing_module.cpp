// Test-only hooks, built into the test build's extension module and loaded as `_kavelo_testing`, so they share
// every process-wide cell with `kavelo_cloud`. Never installed.
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "kavelo/arrow/helpers.h"
#include "kavelo/core/cpus.h"
#include "kavelo/core/runtime.h"
#include "kavelo/core/settings.h"
#include "kavelo/python/binder.h"
#include "kavelo/python/bridge.h"
#include "kavelo/python/errors.h"

namespace kavelo::python::testing {

// A weak declaration resolves to a null address when nothing linked into the module defines it;
// exec_testing tests each address before calling it.
[[gnu::weak]] int add_record_hooks(PyObject* module);
[[gnu::weak]] int add_arrow_hooks(PyObject* module);
[[gnu::weak]] int add_flight_hooks(PyObject* module);
[[gnu::weak]] int add_scheduler_hooks(PyObject* module);

namespace {

using core::ApiError;

// These are process-wide totals across every sleep call. Started minus finished minus cancelled
// gives the timers still waiting. They are atomic so timer_counts can read them while timers
// update them.
std::atomic<long> g_timers_started{0}, g_timers_finished{0}, g_timers_cancelled{0};

// Counts the start, then waits on the runtime executor. as_tuple turns the wait's outcome into an
// error code instead of an exception, and any error code is counted and reported as a cancelled
// timer.
core::Task<bool> timer(std::chrono::nanoseconds delay) {
  ++g_timers_started;
  asio::steady_timer t(co_await asio::this_coro::executor, delay);
  auto [ec] = co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) {
    ++g_timers_cancelled;
    co_return core::fail(ApiError::other("timer cancelled"));
  }
  ++g_timers_finished;
  co_return true;
}

// A failed result becomes a raised Python exception through raise; a success becomes True or
// False.
PyObject* py_bool_result(core::Result<bool> r) {
  if (!r) return raise(std::move(r.error()));
  return PyBool_FromLong(*r);
}

// PyFloat_AsDouble takes floats and int-like objects. The value is truncated to whole nanoseconds;
// for example, 0.25 becomes 250000000 ns.
bool arg_seconds(const Signature& sig, PyObject* value, std::chrono::nanoseconds& out) {
  double s = PyFloat_AsDouble(value);
  // -1.0 is also a valid number, so only an exception that is set marks a failed conversion.
  if (s == -1.0 && PyErr_Occurred()) return false;
  if (s < 0) return argument_type_error(sig, "seconds", "a non-negative number", value);
  out = std::chrono::nanoseconds(static_cast<long long>(s * 1e9));
  return true;
}

// sleep(seconds, keep_gil=False): a timer through the bridge; True when it ran out.
constexpr Param kSleepParams[] = {{"seconds"}, {"keep_gil", false}};
constexpr Signature kSleep{"sleep", kSleepParams};
PyObject* sleep(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* v[2];
  std::chrono::nanoseconds delay;
  if (!parse_args(kSleep, args, nargs, kwnames, v) || !arg_seconds(kSleep, v[0], delay)) return nullptr;
  // keep_gil counts as set only when it is given and truthy.
  bool keep_gil = v[1] && PyObject_IsTrue(v[1]);
  core::Result<bool> r;
  // With keep_gil the interpreter lock stays held during the whole wait, so other Python threads
  // cannot run until it ends.
  if (keep_gil) {
    r = block_on(timer(delay));
  } else {
    // The lock is released only for this block. It is held again before py_bool_result creates
    // Python objects or raises.
    AllowThreads unlocked;
    r = block_on(timer(delay));
  }
  return py_bool_result(std::move(r));
}

// Returns the tuple (started, finished, cancelled); "l" matches the long counters.
PyObject* timer_counts(PyObject*, PyObject*) {
  return Py_BuildValue("(lll)", g_timers_started.load(), g_timers_finished.load(), g_timers_cancelled.load());
}

// A bridge call made on a runtime worker thread: it must fail instead of deadlocking.
PyObject* block_on_from_runtime_thread(PyObject*, PyObject*) {
  // This coroutine calls the bridge's block_on from inside a task. block_on_plain runs that task,
  // so the inner call happens on a runtime thread.
  auto outer = []() -> core::Task<bool> { co_return block_on(timer(std::chrono::milliseconds(1))); };
  core::Result<bool> r;
  {
    AllowThreads unlocked;
    // The lock is released while waiting, so the runtime task never needs it.
    r = core::block_on_plain(outer());
  }
  return py_bool_result(std::move(r));
}

// raise_error(kind, text="" (str or raw bytes), status=0, code=0, details=b"", exc=None): raises an ApiError of that
// kind through the exception mapping.
constexpr Param kRaiseParams[] = {{"kind"},        {"text", false},    {"status", false},
                                  {"code", false}, {"details", false}, {"exc", false}};
constexpr Signature kRaise{"raise_error", kRaiseParams};
PyObject* raise_error(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* v[6];
  std::string kind, text;
  if (!parse_args(kRaise, args, nargs, kwnames, v) || !arg_str(kRaise, "kind", v[0], kind)) return nullptr;
  // Bytes text is taken as raw bytes and may be invalid UTF-8. A str goes through arg_str instead.
  if (v[1] && PyBytes_Check(v[1]))
    text.assign(PyBytes_AS_STRING(v[1]), static_cast<size_t>(PyBytes_GET_SIZE(v[1])));
  else if (v[1] && !arg_str(kRaise, "text", v[1], text))
    return nullptr;
  // A failed PyLong_AsLong leaves an exception set, so the single check below catches a failure in
  // either conversion.
  long status = v[2] ? PyLong_AsLong(v[2]) : 0;
  long code = v[3] ? PyLong_AsLong(v[3]) : 0;
  if (PyErr_Occurred()) return nullptr;
  std::string details;
  if (v[4]) {
    char* data;
    Py_ssize_t size;
    // details must be bytes; any other type makes PyBytes_AsStringAndSize raise TypeError.
    if (PyBytes_AsStringAndSize(v[4], &data, &size) < 0) return nullptr;
    details.assign(data, static_cast<size_t>(size));
  }
  using HK = core::HttpClientError::Kind;
  if (kind == "http") return raise(ApiError::http({HK::Request, std::nullopt, text, "Connection refused"}));
  if (kind == "middleware") return raise(ApiError::middleware(core::MiddlewareOwnError{text, {}}));
  // The status is cut to 16 bits, so 404 stays 404 but 70000 becomes 4464.
  if (kind == "status") return raise(ApiError::status({static_cast<uint16_t>(status), "http://127.0.0.1/", text}));
  if (kind == "auth_load") return raise(ApiError::auth_load(text));
  if (kind == "compute") return raise(ApiError::compute_misspecified(text));
  if (kind == "grpc_transport")
    return raise(ApiError::grpc_transport({core::GrpcTransportError::Kind::Transport, std::nullopt}));
  if (kind == "grpc") return raise(ApiError::grpc({static_cast<int>(code), text, details, {}, std::nullopt}));
  if (kind == "uuid") return raise(ApiError::uuid(text));
  if (kind == "other") return raise(ApiError::other(text, {"a cause"}));
  // An exception made in C++ without the interpreter, known only by its text.
  if (kind == "py_text") return raise(ApiError::py_err({text, nullptr}));
  if (kind == "py") {
    // There is no exception object to capture without exc, so the call fails with a type error.
    if (!v[5]) return argument_type_error(kRaise, "exc", "an exception", Py_None), nullptr;
    // Makes exc the current exception, as a real raise would, so fetch_exception captures that
    // instance.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(v[5])), v[5]);
    return raise(ApiError::py_err(fetch_exception()));
  }
  // Reached only when kind matched none of the names above.
  PyErr_Format(PyExc_ValueError, "unknown kind %s", kind.c_str());
  return nullptr;
}

PyObject* bytes(const std::string& s) { return PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }

// Builds the tuple (config dir, auth domain, api address). A path becomes bytes so non-UTF-8 paths
// survive, and an error becomes a str. Py_BuildValue's "O" adds its own reference, so Ref d can
// release its reference.
PyObject* settings_tuple(const std::expected<std::filesystem::path, std::string>& dir, const std::string& auth,
                         const std::string& api) {
  Ref d(dir ? bytes(dir->string()) : PyUnicode_FromString(dir.error().c_str()));
  if (!d) return nullptr;
  return Py_BuildValue("(Os#s#)", d.get(), auth.data(), static_cast<Py_ssize_t>(auth.size()), api.data(),
                       static_cast<Py_ssize_t>(api.size()));
}

// compute_settings(environ, user_home): the settings computed from a {bytes: bytes} environment and a user
// database home (bytes or None). Config dir as bytes, or the error text as str.
constexpr Param kComputeParams[] = {{"environ"}, {"user_home"}};
constexpr Signature kCompute{"compute_settings", kComputeParams};
// Works only from the given dictionary and home value, never from the real process environment.
// This lets a test try any set of variables.
PyObject* compute_settings(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* v[2];
  if (!parse_args(kCompute, args, nargs, kwnames, v)) return nullptr;
  if (!PyDict_Check(v[0])) return argument_type_error(kCompute, "environ", "dict", v[0]), nullptr;
  std::map<std::string, std::string> vars;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(v[0], &pos, &key, &value)) {
    if (!PyBytes_Check(key) || !PyBytes_Check(value))
      return argument_type_error(kCompute, "environ", "dict of bytes", key), nullptr;
    // The key is read up to its first NUL byte and the value by its full length, so a key b"A\0B"
    // is stored as "A".
    vars[PyBytes_AS_STRING(key)] = std::string(PyBytes_AS_STRING(value), PyBytes_GET_SIZE(value));
  }
  std::optional<std::string> home;
  // user_home has no default, so an explicit None is what means "no home".
  if (v[1] != Py_None) {
    if (!PyBytes_Check(v[1])) return argument_type_error(kCompute, "user_home", "bytes or None", v[1]), nullptr;
    home = std::string(PyBytes_AS_STRING(v[1]), PyBytes_GET_SIZE(v[1]));
  }
  // The lambdas capture vars and home by reference. env must not outlive this call, and it is used
  // only within the return below.
  core::Environment env{[&vars](const char* name) -> std::optional<std::string> {
                          auto it = vars.find(name);
                          if (it == vars.end()) return std::nullopt;
                          return it->second;
                        },
                        [&home] { return home; }};
  return settings_tuple(core::compute_config_dir(env), core::compute_auth_domain(env), core::compute_api_addr(env));
}

// settings(): the process-wide cached values.
PyObject* settings(PyObject*, PyObject*) {
  // Unlike compute_settings, this reads the values already computed for the real process.
  return settings_tuple(core::config_dir(), core::auth_domain(), core::api_addr());
}

// shared_once(slot, factory): the object in process-wide cell `slot` (0-3), made by factory() on first use.
constexpr Param kOnceParams[] = {{"slot"}, {"factory"}};
constexpr Signature kOnce{"shared_once", kOnceParams};
// The four cells are static, so they persist for the life of the process and are shared by every
// call.
PyObject* shared_once(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static OnceObject cells[4];
  PyObject* v[2];
  if (!parse_args(kOnce, args, nargs, kwnames, v)) return nullptr;
  long slot = PyLong_AsLong(v[0]);
  if (slot == -1 && PyErr_Occurred()) return nullptr;
  // Checks the range before indexing; for example, a slot of 4 fails here instead of reading past
  // cells.
  if (slot < 0 || slot >= 4) return argument_type_error(kOnce, "slot", "0 to 3", v[0]), nullptr;
  PyObject* factory = v[1];
  // Py_XNewRef gives the caller its own reference and passes null through unchanged, for instance
  // when the factory raised.
  return Py_XNewRef(cells[slot].get([factory] { return PyObject_CallNoArgs(factory); }));
}

// error_text(exc): the display text of the exception captured into an ApiError.
PyObject* error_text(PyObject*, PyObject* exc) {
  // Sets exc as the current exception so it is captured exactly as a real raise would be.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
  std::string text = ApiError::py_err(fetch_exception()).display();
  // "replace" turns invalid UTF-8 in the text into U+FFFD instead of raising.
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// thread_counts(): {"processors": ..., "runtime_workers": ..., "decoding_helpers": ...}; the workers are the
// distinct threads that ran 64 short jobs posted at once.
PyObject* thread_counts(PyObject*, PyObject*) {
  // Each job sleeps 2 ms so the 64 jobs overlap and spread over the runtime's threads. The
  // distinct thread ids show how many workers ran, at most 64.
  size_t workers = 0;
  {
    // Released because the wait below can take several milliseconds and the jobs never touch
    // Python.
    AllowThreads unlocked;
    constexpr int kJobs = 64;
    std::mutex mutex;
    std::set<std::thread::id> seen;
    std::latch done(kJobs);
    for (int i = 0; i < kJobs; ++i) {
      // Capturing by reference is sound only because done.wait() blocks until every job has
      // counted down.
      asio::post(core::runtime(), [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        {
          std::lock_guard lock(mutex);
          seen.insert(std::this_thread::get_id());
        }
        done.count_down();
      });
    }
    done.wait();
    workers = seen.size();
  }
  // "n" packs each count as a Py_ssize_t.
  return Py_BuildValue("{sIsnsn}", "processors", core::available_processors(), "runtime_workers",
                       static_cast<Py_ssize_t>(workers), "decoding_helpers",
                       static_cast<Py_ssize_t>(arrow::helper_count()));
}

#define FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)), METH_FASTCALL | METH_KEYWORDS

// METH_NOARGS handlers receive (self, NULL), and METH_O handlers receive the single argument
// directly.
PyMethodDef methods[] = {
    {"sleep", FASTCALL(sleep), nullptr},
    {"timer_counts", timer_counts, METH_NOARGS, nullptr},
    {"block_on_from_runtime_thread", block_on_from_runtime_thread, METH_NOARGS, nullptr},
    {"raise_error", FASTCALL(raise_error), nullptr},
    {"compute_settings", FASTCALL(compute_settings), nullptr},
    {"settings", settings, METH_NOARGS, nullptr},
    {"shared_once", FASTCALL(shared_once), nullptr},
    {"error_text", error_text, METH_O, nullptr},
    {"thread_counts", thread_counts, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Hooks of other areas add themselves here (each defines its function in its own file of tests/testing_ext).
int exec_testing(PyObject* module) {
  // Runs while the module is being executed. Returning -1 makes the import fail with the hook's
  // error.
  if (add_record_hooks && add_record_hooks(module) < 0) return -1;
  if (add_arrow_hooks && add_arrow_hooks(module) < 0) return -1;
  if (add_flight_hooks && add_flight_hooks(module) < 0) return -1;
  if (add_scheduler_hooks && add_scheduler_hooks(module) < 0) return -1;
  return 0;
}

// A Py_mod_exec slot means multi-phase initialisation, with exec_testing run after the module
// object exists.
PyModuleDef_Slot slots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec_testing)}, {0, nullptr}};

// An m_size of 0 means the module keeps no per-module state.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_kavelo_testing", nullptr, 0, methods, slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace kavelo::python::testing

// The function name must be PyInit_ plus the module name for the import system to find it.
// PyModuleDef_Init hands back the definition for multi-phase initialisation.
PyMODINIT_FUNC PyInit__kavelo_testing() { return PyModuleDef_Init(&kavelo::python::testing::module_def); }
