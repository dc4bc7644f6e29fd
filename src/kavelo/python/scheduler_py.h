// The scheduler subsystem's Python classes, as other binding files use them: the settings and lineage a
// submission takes, and the result summary both submission roads return.
//
//   const scheduler::QuerySettings* s = python::query_settings_of(settings_arg);   // null: TypeError set
//   PyObject* info = python::query_result_to_py(result, compute_info, status);     // a new QueryInfoPy
#pragma once

#include <optional>
#include <string>

#include "kavelo/python/binder.h"
#include "kavelo/python/py.h"
#include "kavelo/python/records_py.h"
#include "kavelo/scheduler/client.h"
#include "kavelo/scheduler/endpoint_options.h"
#include "kavelo/scheduler/query_detail.h"
#include "kavelo/scheduler/query_plans.h"
#include "kavelo/scheduler/query_result.h"
#include "kavelo/scheduler/query_settings.h"

namespace kavelo::python {

// The settings held by a `PyQuerySettings`, or null with a TypeError naming `param` of `sig` (no note).
const scheduler::QuerySettings* query_settings_of(const Signature& sig, const char* param, PyObject* obj);
// The lineage held by a `PyLineageContext`, or null with a TypeError naming `param` of `sig` (no note).
const scheduler::LineageContext* lineage_context_of(const Signature& sig, const char* param, PyObject* obj);

// The options held by a `ClientOptions`, or null with a TypeError naming `param` of `sig` (noted).
const scheduler::ClientOptions* client_options_of(const Signature& sig, const char* param, PyObject* obj);

// A new `QueryInfoPy` (result_types::query_result_to_py). The control-plane road passes no cluster details
// and no status.
PyObject* query_result_to_py(const kavelo_cloud::common::QueryResult& result,
                             const kavelo_cloud::compute_plane::client::v1::ComputeQueryInfo* compute_info,
                             std::optional<int> status);
PyObject* query_result_to_py(scheduler::QueryResultInfo info);
// The versions a cluster reports (`ComputeVersionsPy`): three texts.
struct ComputeVersions {
  std::string compute_plane_version;
  std::string kavelo_python_version;
  std::string kavelo_rust_revision;
};
PyObject* compute_versions_to_py(ComputeVersions versions);
// A new `QueryDetailPy`.
PyObject* query_detail_to_py(scheduler::QueryDetail detail);
// A new `QueryPlansPy`.
PyObject* query_plans_to_py(scheduler::QueryPlans plans);

// ---- SchedulerClient

// The client held by a `SchedulerClient` (`self` must be one); the handle keeps it alive for a call.
std::shared_ptr<const scheduler::SchedulerClient> scheduler_client_of(PyObject* self);

// ---- argument conversion shared by the scheduler classes. Each returns false with the exception set and the
// note "while processing '<param>'" added; a null or None value leaves an optional untouched.

bool arg_text(const Signature& sig, const char* param, PyObject* value, std::string& out);
bool arg_opt_text(const Signature& sig, const char* param, PyObject* value, std::optional<std::string>& out);
bool arg_bool(const Signature& sig, const char* param, PyObject* value, bool& out);
bool arg_opt_bool(const Signature& sig, const char* param, PyObject* value, std::optional<bool>& out);
bool arg_u32(const Signature& sig, const char* param, PyObject* value, uint32_t& out);
bool arg_opt_u32(const Signature& sig, const char* param, PyObject* value, std::optional<uint32_t>& out);
bool arg_opt_i32(const Signature& sig, const char* param, PyObject* value, std::optional<int32_t>& out);
bool arg_u64(const Signature& sig, const char* param, PyObject* value, uint64_t& out);
// A `uuid.UUID` (or subclass) instance: its `int` attribute; TypeError "Expected a `uuid.UUID` instance."
bool arg_uuid(const char* param, PyObject* value, models::Uuid& out);
bool arg_opt_uuid(const char* param, PyObject* value, std::optional<models::Uuid>& out);
// bytes, bytearray or any other sequence of integers 0-255; a str is refused.
bool arg_bytes(const Signature& sig, const char* param, PyObject* value, std::string& out);

// ---- small class helpers

// An object owning one C++ value.
template <class T>
struct Boxed {
  PyObject_HEAD T* value;
};

template <class T>
void boxed_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<Boxed<T>*>(self)->value;
  type->tp_free(self);
  Py_DECREF(type);
}

// A new instance of `type` (borrowed, may be null with an exception set) holding `value`.
template <class T>
PyObject* box(PyObject* type, T value) {
  if (!type) return nullptr;
  auto* tp = reinterpret_cast<PyTypeObject*>(type);
  PyObject* obj = tp->tp_alloc(tp, 0);
  if (!obj) return nullptr;
  reinterpret_cast<Boxed<T>*>(obj)->value = new T(std::move(value));
  return obj;
}

// The value of an instance of `type` or a subclass, else null (no exception set).
template <class T>
T* unbox(PyObject* type, PyObject* obj) {
  if (!type || !PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(type))) return nullptr;
  return reinterpret_cast<Boxed<T>*>(obj)->value;
}

// A read-only getter converting one member anew on every read.
template <class V>
PyObject* member_to_py(const V& v) {
  if constexpr (std::is_same_v<V, double>)
    return PyFloat_FromDouble(v);
  else if constexpr (std::is_same_v<V, std::optional<double>>)
    return v ? PyFloat_FromDouble(*v) : Py_NewRef(Py_None);
  else
    return records::to_py(v);
}

template <class T, auto M>
PyObject* member_getter(PyObject* self, void*) {
  return member_to_py(reinterpret_cast<Boxed<T>*>(self)->value->*M);
}

// A class Python code cannot instantiate, without docstring, whose instances own a T and show `getters`.
PyObject* make_value_class(const char* qualified_name, void (*dealloc)(PyObject*), PyGetSetDef* getters);

}  // namespace kavelo::python
