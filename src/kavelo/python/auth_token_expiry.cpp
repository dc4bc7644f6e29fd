// py_is_token_expired(token, reject_tokens_expiring_in_less_than)
#include <chrono>

#include "kavelo/auth/expiry.h"
#include "kavelo/python/binder.h"
#include "kavelo/python/registry.h"
// After Python.h, which the binder brings in.
#include <datetime.h>

namespace kavelo::python {
namespace {

// Both parameters are positional-or-keyword and required; the second may be None.
constexpr Param kParams[] = {{"token"}, {"reject_tokens_expiring_in_less_than"}};
constexpr Signature kSig{"py_is_token_expired", kParams};

PyObject* py_is_token_expired_impl(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* v[2];
  if (!parse_args(kSig, args, nargs, kwnames, v)) return nullptr;
  std::string token;
  if (!PyUnicode_Check(v[0])) return argument_type_error(kSig, "token", "str", v[0]), nullptr;
  if (!arg_str(kSig, "token", v[0], token)) return nullptr;

  std::optional<std::chrono::nanoseconds> buffer;
  if (v[1] != Py_None) {
    // The datetime C API is imported on first use. A failed import leaves PyDateTimeAPI null with
    // the error pending.
    if (!PyDateTimeAPI) PyDateTime_IMPORT;
    if (!PyDateTimeAPI) return nullptr;
    if (!PyDelta_Check(v[1]))
      return argument_type_error(kSig, "reject_tokens_expiring_in_less_than", "datetime.timedelta or None", v[1]),
             nullptr;
    // For example, timedelta(minutes=5, microseconds=900) gives days 0 and seconds 300, so a
    // 300-second buffer.
    long long days = PyDateTime_DELTA_GET_DAYS(v[1]);
    long long seconds = PyDateTime_DELTA_GET_SECONDS(v[1]);
    // A timedelta keeps seconds in 0..86399 and carries the sign in days, so negative days means a
    // negative duration. timedelta(hours=-1) is days -1, seconds 82800, and is refused.
    if (days < 0) {
      PyErr_SetString(PyExc_ValueError,
                      "py_is_token_expired() argument 'reject_tokens_expiring_in_less_than' must not be a negative "
                      "timedelta");
      return nullptr;
    }
    // Whole seconds only: the microseconds are dropped.
    buffer = std::chrono::seconds(days * 86400 + seconds);
  }
  auto expired = auth::is_token_expired(token, buffer);
  // An empty result means the token could not be parsed, so no expiry is decided.
  if (!expired) {
    PyErr_SetString(PyExc_ValueError, "Failed to parse JWT Token");
    return nullptr;
  }
  return PyBool_FromLong(*expired);
}

}  // namespace

namespace functions {
PyMethodDef* py_is_token_expired() {
  // Static so the definition outlives every reference to it. The cast through void (*)() converts
  // the fastcall signature to PyCFunction.
  static PyMethodDef def{
      "py_is_token_expired", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_is_token_expired_impl)),
      METH_FASTCALL | METH_KEYWORDS, "py_is_token_expired(token, reject_tokens_expiring_in_less_than)\n--\n\n"};
  return &def;
}
}  // namespace functions

}  // namespace kavelo::python
