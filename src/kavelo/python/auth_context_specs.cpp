/*
 * Defines the Python class ComputeContextSpecs as a heap type whose instances own a heap-allocated
 * control::ComputeContextSpecs. Construction parses keyword-only arguments against kSig and
 * converts them one by one in parameter order. It stops at the first failure with a note naming
 * the parameter, and only then allocates the object. Attributes are read-only getters that convert
 * each member through records::to_py. The class is built through classes::ComputeContextSpecs,
 * which make_compute_context_specs also uses to wrap an existing C++ value without the
 * constructor's checks.
 */
#include "kavelo/python/auth_context_specs.h"

#include "kavelo/python/binder.h"
#include "kavelo/python/records_py.h"
#include "kavelo/python/registry.h"

namespace kavelo::python {
namespace {

using control::ComputeContextSpecs;
using models::DBCPUArchitectureModel;

// value is owned by the object: it is set right after allocation and deleted in specs_dealloc.
struct SpecsObject {
  PyObject_HEAD ComputeContextSpecs* value;
};

// Every parameter is keyword-only and cluster_size is the only required one, so v[8] is non-null
// whenever parse_args succeeds.
constexpr Param kParams[] = {
    {"cpus", false, true},
    {"memory", false, true},
    {"cpu_architectures", false, true},
    {"instance_type", false, true},
    {"big_instance_type", false, true},
    {"big_instance_multiplier", false, true},
    {"storage", false, true},
    {"big_instance_storage", false, true},
    {"cluster_size", true, true},
};
constexpr Signature kSig{"ComputeContextSpecs", kParams};

// nullptr or None leaves out empty. A negative int fails inside PyLong_AsUnsignedLongLong with
// OverflowError, and every failure gets the parameter note.
bool arg_u32(const char* param, PyObject* value, std::optional<uint32_t>& out) {
  if (value == nullptr || value == Py_None) return true;
  // The comma operator raises the TypeError first, then adds the note and returns its false.
  if (!PyLong_Check(value)) return argument_type_error(kSig, param, "int", value), noted(param);
  unsigned long long v = PyLong_AsUnsignedLongLong(value);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return noted(param);
  if (v > 0xFFFFFFFFull) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return noted(param);
  }
  out = static_cast<uint32_t>(v);
  return true;
}

bool arg_text(const char* param, PyObject* value, std::optional<std::string>& out) {
  if (value == nullptr || value == Py_None) return true;
  // The type is checked here so the error names str; arg_str can then fail only on encoding.
  if (!PyUnicode_Check(value)) return argument_type_error(kSig, param, "str", value), noted(param);
  if (!arg_str(kSig, param, value, out.emplace())) return noted(param);
  return true;
}

bool arg_architectures(PyObject* value, std::optional<std::vector<DBCPUArchitectureModel>>& out) {
  const char* param = "cpu_architectures";
  if (value == nullptr || value == Py_None) return true;
  // A str would otherwise pass as a sequence of one-character strings.
  if (PyUnicode_Check(value) || !PySequence_Check(value))
    return argument_type_error(kSig, param, "a sequence of DBCPUArchitectureModel", value), noted(param);
  Py_ssize_t n = PySequence_Size(value);
  if (n < 0) return noted(param);
  // An empty sequence gives an engaged empty vector, unlike None, which leaves out empty.
  auto& list = out.emplace();
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item(PySequence_GetItem(value, i));
    if (!item) return noted(param);
    auto member = records::member_of<DBCPUArchitectureModel>(item.get());
    if (!member) {
      // A pending error means the lookup itself failed; otherwise the item just is not a member.
      if (PyErr_Occurred()) return noted(param);
      return argument_type_error(kSig, param, "DBCPUArchitectureModel", item.get()), noted(param);
    }
    list.push_back(*member);
  }
  return true;
}

PyObject* specs_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* v[9];
  if (!parse_args(kSig, args, kwargs, v)) return nullptr;
  // arg_u32 treats None as absent, which would leave cluster_size empty for the dereference below.
  // None is therefore refused here with the int TypeError.
  if (v[8] == Py_None) {
    argument_type_error(kSig, "cluster_size", "int", v[8]);
    noted("cluster_size");
    return nullptr;
  }
  ComputeContextSpecs s;
  std::optional<uint32_t> cluster_size;
  // Short-circuiting means only the first bad argument, in parameter order, is reported.
  if (!arg_u32("cpus", v[0], s.cpus) || !arg_u32("memory", v[1], s.memory) ||
      !arg_architectures(v[2], s.cpu_architectures) || !arg_text("instance_type", v[3], s.instance_type) ||
      !arg_text("big_instance_type", v[4], s.big_instance_type) ||
      !arg_u32("big_instance_multiplier", v[5], s.big_instance_multiplier) || !arg_u32("storage", v[6], s.storage) ||
      !arg_u32("big_instance_storage", v[7], s.big_instance_storage) || !arg_u32("cluster_size", v[8], cluster_size))
    return nullptr;
  s.cluster_size = *cluster_size;
  // Allocation comes after all conversions, so a bad argument never creates an object.
  auto* self = reinterpret_cast<SpecsObject*>(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  self->value = new ComputeContextSpecs(std::move(s));
  return reinterpret_cast<PyObject*>(self);
}

void specs_dealloc(PyObject* self) {
  // The type is read before tp_free and released last, since each instance of a heap type holds a
  // reference to it.
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<SpecsObject*>(self)->value;
  type->tp_free(self);
  Py_DECREF(type);
}

// Requires self to be an instance of this class with value set, as both creators leave it.
const ComputeContextSpecs& value_of(PyObject* self) { return *reinterpret_cast<SpecsObject*>(self)->value; }

// One getter per member, chosen by a pointer-to-member template argument. No setters are given, so
// the attributes are read-only.
template <auto Member>
PyObject* get(PyObject* self, void*) {
  return records::to_py(value_of(self).*Member);
}

PyGetSetDef specs_getters[] = {
    {"cpus", get<&ComputeContextSpecs::cpus>, nullptr, nullptr, nullptr},
    {"memory", get<&ComputeContextSpecs::memory>, nullptr, nullptr, nullptr},
    {"cpu_architectures", get<&ComputeContextSpecs::cpu_architectures>, nullptr, nullptr, nullptr},
    {"instance_type", get<&ComputeContextSpecs::instance_type>, nullptr, nullptr, nullptr},
    {"big_instance_type", get<&ComputeContextSpecs::big_instance_type>, nullptr, nullptr, nullptr},
    {"big_instance_multiplier", get<&ComputeContextSpecs::big_instance_multiplier>, nullptr, nullptr, nullptr},
    {"storage", get<&ComputeContextSpecs::storage>, nullptr, nullptr, nullptr},
    {"big_instance_storage", get<&ComputeContextSpecs::big_instance_storage>, nullptr, nullptr, nullptr},
    {"cluster_size", get<&ComputeContextSpecs::cluster_size>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot specs_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(specs_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(specs_dealloc)},
    {Py_tp_getset, specs_getters},
    {Py_tp_doc,
     const_cast<char*>("ComputeContextSpecs(*, cpus=None, memory=None, cpu_architectures=None, instance_type=None, "
                       "big_instance_type=None, big_instance_multiplier=None, storage=None, big_instance_storage=None, "
                       "cluster_size)\n--\n\n")},
    {0, nullptr},
};

// Py_TPFLAGS_DEFAULT without Py_TPFLAGS_BASETYPE keeps the class from being subclassed. The
// builtins prefix sets the module shown in its name.
PyType_Spec specs_spec = {"builtins.ComputeContextSpecs", sizeof(SpecsObject), 0, Py_TPFLAGS_DEFAULT, specs_slots};

}  // namespace

namespace classes {
PyObject* ComputeContextSpecs() {
  static OnceObject cell;
  return cell.get([] { return make_class(&specs_spec); });
}
}  // namespace classes

PyObject* make_compute_context_specs(const control::ComputeContextSpecs& specs) {
  auto* type = reinterpret_cast<PyTypeObject*>(classes::ComputeContextSpecs());
  if (!type) return nullptr;
  auto* self = reinterpret_cast<SpecsObject*>(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  // Copies specs directly, so none of the checks in specs_new run on it.
  self->value = new control::ComputeContextSpecs(specs);
  return reinterpret_cast<PyObject*>(self);
}

}  // namespace kavelo::python
