// The call pattern of the control-plane methods: convert the bound arguments in parameter order (the first failure
// raised with the note naming its parameter), release the interpreter lock, run the operation on the shared
// runtime through the bridge, retake the lock, and convert the outcome. An operation is a function or a member of
// ControlPlaneClient whose parameters after the client are the converted argument types; its result type picks the
// conversion back to Python.
#pragma once

#include <span>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "kavelo/control/context.h"
#include "kavelo/control/control_plane_client.h"
#include "kavelo/core/type_traits.h"
#include "kavelo/python/arguments.h"
#include "kavelo/python/binder.h"
#include "kavelo/python/bridge.h"
#include "kavelo/python/errors.h"
#include "kavelo/python/records_py.h"

namespace kavelo::python {

// An error decided in C++ that reaches Python as a built-in exception of the named kind ("ValueError",
// "RuntimeError") with `text`; it needs no interpreter to be made.
inline core::ApiError carried_error(std::string_view kind, std::string_view text) {
  return core::ApiError::py_err(core::PyException{std::string(kind) + ": " + std::string(text), nullptr});
}

namespace api {

template <class F>
struct OpTraits;
template <class R, class... A>
struct OpTraits<core::Task<R> (*)(control::ControlPlaneClient&, A...)> {
  using Result = R;
  using Args = std::tuple<std::decay_t<A>...>;
  static constexpr bool kTask = true;
};
template <class R, class... A>
struct OpTraits<core::Task<R> (control::ControlPlaneClient::*)(A...)> {
  using Result = R;
  using Args = std::tuple<std::decay_t<A>...>;
  static constexpr bool kTask = true;
};
template <class... A>
struct OpTraits<void (control::ControlPlaneClient::*)(A...)> {
  using Result = void;
  using Args = std::tuple<std::decay_t<A>...>;
  static constexpr bool kTask = false;
};

using core::IsOptional;
using core::IsVector;

// The Python object of a result that is not a REST record: specialized beside its class.
template <class T>
struct Result {
  static PyObject* to_python(T&& value) { return records::adopt(std::move(value)); }
};
template <>
struct Result<control::ComputeContextSpecs> {
  static PyObject* to_python(control::ComputeContextSpecs&& value);
};

// A result as a new Python object: None, str, uuid.UUID, a record's class taking the record over, None or the
// value, a list of exactly the records returned.
template <class R>
PyObject* to_python(R&& value) {
  using T = std::decay_t<R>;
  if constexpr (std::is_same_v<T, std::string>) {
    return records::str(value);
  } else if constexpr (std::is_same_v<T, models::Uuid>) {
    return records::to_py_uuid(value);
  } else if constexpr (IsOptional<T>::value) {
    if (!value) Py_RETURN_NONE;
    return to_python(std::move(*value));
  } else if constexpr (IsVector<T>::value) {
    Ref list(PyList_New(static_cast<Py_ssize_t>(value.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < value.size(); ++i) {
      PyObject* item = to_python(std::move(value[i]));
      if (!item) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
  } else {
    return Result<T>::to_python(std::move(value));
  }
}

// Converts args[0..n) into the operation's argument tuple; false with the noted exception set.
template <class Tuple, size_t... I>
bool convert_all([[maybe_unused]] std::span<const Param> params, [[maybe_unused]] PyObject* const* args, Tuple& values,
                 std::index_sequence<I...>) {
  return (convert_noted(params[I].name, args[I], std::get<I>(values)) && ...);
}

// Runs one operation with the converted arguments; `kNone` returns None whatever the operation yields.
template <auto Op, bool kNone = false>
PyObject* call(std::span<const Param> params, control::ControlPlaneClient& client, PyObject* const* args) {
  using Traits = OpTraits<decltype(Op)>;
  using Args = typename Traits::Args;
  if (params.size() != std::tuple_size_v<Args>) {
    PyErr_SetString(PyExc_SystemError, "a method's parameters do not match its operation");
    return nullptr;
  }
  Args values;
  if (!convert_all(params, args, values, std::make_index_sequence<std::tuple_size_v<Args>>{})) return nullptr;
  auto invoke = [&] {
    return std::apply([&](auto&... a) { return std::invoke(Op, client, std::move(a)...); }, values);
  };
  if constexpr (!Traits::kTask) {
    // Its locks may have been held by a thread of the parent at the fork.
    if (core::forked_after_start()) return raise(forked_child_error());
    {
      AllowThreads unlocked;
      invoke();
    }
    Py_RETURN_NONE;
  } else {
    core::Result<typename Traits::Result> outcome;
    {
      AllowThreads unlocked;
      outcome = block_on(invoke());
    }
    if (!outcome) return raise(std::move(outcome.error()));
    if constexpr (kNone || std::is_void_v<typename Traits::Result>) {
      Py_RETURN_NONE;
    } else {
      return to_python(std::move(*outcome));
    }
  }
}

using Runner = PyObject* (*)(std::span<const Param>, control::ControlPlaneClient&, PyObject* const*);

// One entry of a table of methods: its name, its docstring (text signature first), its parameters, its runner.
struct Entry {
  const char* name;
  const char* doc;
  std::span<const Param> params;
  Runner run;
};

}  // namespace api
}  // namespace kavelo::python
