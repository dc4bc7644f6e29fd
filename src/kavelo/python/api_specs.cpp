/*
 * Exposes two things to Python: DefaultComputeSpecs, a read-only record holding the flat defaults
 * that ApiClient.get_workspace_default_compute_specs returns, and the module function
 * resolve_compute_context_specs. Each record instance owns a heap DefaultComputeSpecs, created in
 * Result::to_python and deleted in defaults_dealloc. Its attributes are served by one getter
 * template per field. The function binds its arguments first, then fetches the process-wide client
 * with the interpreter lock released. It then runs the resolution through the same call pattern
 * that ApiClient's methods use.
 */
#include "kavelo/python/api_specs.h"

#include "kavelo/control/client.h"
#include "kavelo/control/compute_specs.h"
#include "kavelo/python/api_call.h"
#include "kavelo/python/auth_context_specs.h"
#include "kavelo/python/registry.h"

namespace kavelo::python {
namespace api {

// The resolved specs are handed to make_compute_context_specs as they are.
PyObject* Result<control::ComputeContextSpecs>::to_python(control::ComputeContextSpecs&& value) {
  return make_compute_context_specs(value);
}

namespace {

// The record's memory comes from tp_alloc, which runs no C++ constructors. The C++ value therefore
// lives behind a pointer that is set after allocation.
struct DefaultsObject {
  PyObject_HEAD DefaultComputeSpecs* value;
};

// Reads the type before the object is freed, because Py_TYPE(self) cannot be read afterwards. It
// then drops the instance's reference to its heap type.
void defaults_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<DefaultsObject*>(self)->value;
  type->tp_free(self);
  Py_DECREF(type);
}

// One getter per field through a pointer-to-member. records::to_py converts that field's C++ type,
// so an empty optional field can come back as whatever to_py yields for it.
template <auto Member>
PyObject* get(PyObject* self, void*) {
  return records::to_py(reinterpret_cast<DefaultsObject*>(self)->value->*Member);
}

// Every setter slot is nullptr, so all five attributes are read-only from Python. The all-null
// entry ends the list.
PyGetSetDef defaults_getters[] = {
    {"instance_type", get<&DefaultComputeSpecs::instance_type>, nullptr, nullptr, nullptr},
    {"cpus", get<&DefaultComputeSpecs::cpus>, nullptr, nullptr, nullptr},
    {"ram_gb", get<&DefaultComputeSpecs::ram_gb>, nullptr, nullptr, nullptr},
    {"storage", get<&DefaultComputeSpecs::storage>, nullptr, nullptr, nullptr},
    {"cluster_size", get<&DefaultComputeSpecs::cluster_size>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot defaults_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(defaults_dealloc)},
    {Py_tp_getset, defaults_getters},
    {0, nullptr},
};

// The record flags come from records::kRecordFlags, which the other record types also use.
PyType_Spec defaults_spec = {"builtins.DefaultComputeSpecs", sizeof(DefaultsObject), 0, records::kRecordFlags,
                             defaults_slots};

// The resolution over the process-wide client, built here on first use with the interpreter lock released.
core::Task<control::ComputeContextSpecs> resolve(
    control::ControlPlaneClient&, models::Uuid workspace_id, std::optional<uint32_t> cpus,
    std::optional<uint32_t> memory, std::optional<std::vector<models::DBCPUArchitectureModel>> archs,
    std::optional<std::string> instance_type, std::optional<uint32_t> storage,
    std::optional<std::string> big_instance_type, std::optional<uint32_t> big_instance_multiplier,
    std::optional<uint32_t> big_instance_storage, std::optional<uint32_t> cluster_size) {
  // The call passes the shared_ptr returned by global_client(), not the reference that call<>
  // supplies.
  return control::resolve_compute_context_specs(
      control::global_client(), workspace_id,
      {cpus, memory, std::move(archs), std::move(instance_type), storage, std::move(big_instance_type),
       big_instance_multiplier, big_instance_storage, cluster_size});
}

// Every parameter except workspace_id is marked false. These are exactly the ones the docstring
// gives a None default. The order must line up with resolve's parameters after the client.
constexpr Param kResolveParams[] = {
    {"workspace_id"},
    {"cpus", false},
    {"memory", false},
    {"cpu_architectures", false},
    {"instance_type", false},
    {"storage", false},
    {"big_instance_type", false},
    {"big_instance_multiplier", false},
    {"big_instance_storage", false},
    {"cluster_size", false},
};
constexpr Signature kResolve{"resolve_compute_context_specs", kResolveParams};

PyObject* resolve_impl(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // One slot per declared parameter; parse_args fills them from the positional and keyword
  // arguments.
  PyObject* bound[std::size(kResolveParams)];
  if (!parse_args(kResolve, args, nargs, kwnames, bound)) return nullptr;
  control::ControlPlaneClient* client = nullptr;
  {
    // The interpreter lock is released only around fetching the global client. It is taken back
    // when unlocked leaves the block, before call<> converts Python arguments.
    AllowThreads unlocked;
    client = control::global_client().get();
  }
  // call<> converts the bound arguments and runs resolve. The client reference it passes is not
  // used by resolve.
  return call<&resolve>(kResolveParams, *client, bound);
}

}  // namespace

// Builds a DefaultComputeSpecs instance. If the class cannot be made, or allocation fails, nullptr
// is returned.
PyObject* Result<DefaultComputeSpecs>::to_python(DefaultComputeSpecs&& value) {
  auto* type = reinterpret_cast<PyTypeObject*>(classes::DefaultComputeSpecs());
  if (!type) return nullptr;
  PyObject* obj = type->tp_alloc(type, 0);
  if (!obj) return nullptr;
  // The value is moved into a new heap copy that the object owns until defaults_dealloc deletes
  // it.
  reinterpret_cast<DefaultsObject*>(obj)->value = new DefaultComputeSpecs(std::move(value));
  return obj;
}

}  // namespace api

namespace classes {
// The class is made once on first request; later calls return the same class object.
PyObject* DefaultComputeSpecs() {
  static OnceObject cell;
  return cell.get([] { return make_class(&api::defaults_spec); });
}
}  // namespace classes

namespace functions {
// The definition is static, so the returned pointer stays valid for as long as the module uses it.
// The double cast fits the fastcall function into the PyCFunction slot, and the flags tell CPython
// its real signature.
PyMethodDef* resolve_compute_context_specs() {
  static PyMethodDef def{"resolve_compute_context_specs",
                         reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(api::resolve_impl)),
                         METH_FASTCALL | METH_KEYWORDS,
                         "resolve_compute_context_specs(workspace_id, cpus=None, memory=None, cpu_architectures=None, "
                         "instance_type=None, storage=None, big_instance_type=None, big_instance_multiplier=None, "
                         "big_instance_storage=None, cluster_size=None)\n--\n\n"};
  return &def;
}
}  // namespace functions

}  // namespace kavelo::python
