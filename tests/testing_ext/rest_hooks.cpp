// Test-only hooks of the REST transport, loaded as `_kavelo_rest_testing` from the test build's module: one
// request through a freshly built client, the blocking bridge and the exception mapping.
#include <memory>
#include <string>
#include <vector>

#include "kavelo/net/api_error.h"
#include "kavelo/python/binder.h"
#include "kavelo/python/bridge.h"
#include "kavelo/python/errors.h"

namespace kavelo::python::rest_testing {
namespace {

using core::ApiError;

// One request as parsed from rest_call's arguments. auth_method is used only when a failure is
// mapped to an exception.
struct Call {
  std::string method, path;
  std::vector<std::pair<std::string, std::string>> params;
  std::optional<std::string> body;
  std::optional<auth::AuthMethod> auth_method;
};

// The method string must match exactly: anything other than GET, POST, PUT or PATCH, lowercase
// "get" included, sends a DELETE. Parameters are added in the order given. A transport failure and
// a failed empty() check are mapped in the same way.
core::Task<int> send(std::shared_ptr<backend::ApiClient> client, Call call) {
  auto builder = call.method == "GET"     ? client->get(call.path)
                 : call.method == "POST"  ? client->post(call.path)
                 : call.method == "PUT"   ? client->put(call.path)
                 : call.method == "PATCH" ? client->patch(call.path)
                                          : client->delete_(call.path);
  for (const auto& [k, v] : call.params) builder = std::move(builder).parameter(k, std::string_view(v));
  if (call.body) builder = std::move(builder).json_text(*call.body);
  auto answer = co_await std::move(builder).send();
  if (!answer) co_return core::fail(core::from_with_auth_method(std::move(answer.error()), call.auth_method));
  int status = answer->status();
  // The status is read first because the answer is moved into empty(). Whatever empty() reports as
  // a failure becomes the exception instead of the status.
  auto checked = std::move(*answer).empty();
  if (!checked) co_return core::fail(core::from_with_auth_method(std::move(checked.error()), call.auth_method));
  co_return status;
}

// rest_call(base_url, method, path, params=[], body=None, authorization=None, auth_method=None, retry_ms=10):
// the status of a 2xx answer, or the mapped exception. auth_method: 0..3 in AuthMethod order, or None.
constexpr Param kCallParams[] = {{"base_url"},           {"method"},         {"path"},
                                 {"params", false},      {"body", false},    {"authorization", false},
                                 {"auth_method", false}, {"retry_ms", false}};
constexpr Signature kCall{"rest_call", kCallParams};
PyObject* rest_call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* v[8];
  std::string base_url;
  Call call;
  if (!parse_args(kCall, args, nargs, kwnames, v) || !arg_str(kCall, "base_url", v[0], base_url) ||
      !arg_str(kCall, "method", v[1], call.method) || !arg_str(kCall, "path", v[2], call.path))
    return nullptr;
  // Each item must be a (str, str) tuple. A non-tuple or a tuple of the wrong size raises
  // TypeError, while an error already set by arg_str is kept.
  if (v[3]) {
    Ref seq(PySequence_Fast(v[3], "params must be a sequence of pairs"));
    if (!seq) return nullptr;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
      std::string k, val;
      PyObject* pair = PySequence_Fast_GET_ITEM(seq.get(), i);
      if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2 ||
          !arg_str(kCall, "params", PyTuple_GET_ITEM(pair, 0), k) ||
          !arg_str(kCall, "params", PyTuple_GET_ITEM(pair, 1), val))
        return PyErr_Occurred() ? nullptr : (PyErr_SetString(PyExc_TypeError, "params: (str, str) pairs"), nullptr);
      call.params.emplace_back(std::move(k), std::move(val));
    }
  }
  // Passing None is the same as omitting the argument, and the request is then sent without a
  // body.
  if (v[4] && v[4] != Py_None) {
    std::string body;
    if (!arg_str(kCall, "body", v[4], body)) return nullptr;
    call.body = std::move(body);
  }
  std::optional<std::string> authorization;
  if (v[5] && v[5] != Py_None) {
    std::string a;
    if (!arg_str(kCall, "authorization", v[5], a)) return nullptr;
    authorization = std::move(a);
  }
  // The integer is cast straight to AuthMethod, so 0 is the first enumerator, 1 the second, and so
  // on.
  if (v[6] && v[6] != Py_None) {
    long m = PyLong_AsLong(v[6]);
    if (m == -1 && PyErr_Occurred()) return nullptr;
    call.auth_method = static_cast<auth::AuthMethod>(m);
  }
  // Defaults to 10 ms of delay between retries when the argument is omitted.
  long retry_ms = v[7] ? PyLong_AsLong(v[7]) : 10;
  if (retry_ms == -1 && PyErr_Occurred()) return nullptr;

  // Each call gets a new client with a fixed 1 s connect timeout and a 10 s total timeout. Only
  // the retry delay comes from the caller.
  backend::ApiClientConfig config;
  config.base_url = base_url;
  config.retry_delay = std::chrono::milliseconds(retry_ms);
  config.connect_timeout = std::chrono::milliseconds(1000);
  config.total_timeout = std::chrono::milliseconds(10000);
  config.with_versions("0.1.0", "1.20.0");
  auto client = std::make_shared<backend::ApiClient>(config);
  // Without this header the request carries no authorization set by the hook.
  if (authorization) client->set_auth_header(*authorization);
  core::Result<int> r;
  {
    // The GIL is released while block_on waits, so Python threads such as a test server can run.
    // It is taken back before the result is converted.
    AllowThreads unlocked;
    r = block_on(send(client, std::move(call)));
  }
  // The error becomes the Python exception that the exception mapping chooses for it.
  if (!r) return raise(std::move(r.error()));
  return PyLong_FromLong(*r);
}

#define FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)), METH_FASTCALL | METH_KEYWORDS

PyMethodDef methods[] = {
    {"rest_call", FASTCALL(rest_call), nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot slots[] = {{0, nullptr}};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_kavelo_rest_testing", nullptr, 0, methods, slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace kavelo::python::rest_testing

// The suffix of this entry point's name has to equal "_kavelo_rest_testing" in module_def for the
// import to find it.
PyMODINIT_FUNC PyInit__kavelo_rest_testing() { return PyModuleDef_Init(&kavelo::python::rest_testing::module_def); }
