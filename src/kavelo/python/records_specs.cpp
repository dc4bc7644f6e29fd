// The instance specifications union in Python: a base class with one constructible subclass per variant.
#include <cstring>

#include "kavelo/python/records_py.h"

namespace kavelo::python::records {

using models::DBCPUArchitectureModel;
using models::InstanceSpecsModel;
using models::InstanceTypeSpecs;
using models::ResourceSpecs;

namespace {

// One layout serves the base class and both variant classes: the object header, then a heap-owned
// pointer to the variant value. That shared layout is why as_type, as_specs, specs_of and
// specs_dealloc can cast any of them to SpecsObject.
struct SpecsObject {
  PyObject_HEAD InstanceSpecsModel* value;
};

// The type is read before the memory is freed because tp_free belongs to it. It is released
// afterwards because each instance of a heap type holds a reference to its type.
void specs_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<SpecsObject*>(self)->value;
  type->tp_free(self);
  Py_DECREF(type);
}

// std::get throws std::bad_variant_access on the other alternative. Each class's getters call only
// the accessor for the alternative that the class's constructor stores.
const InstanceTypeSpecs& as_type(PyObject* self) {
  return std::get<InstanceTypeSpecs>(*reinterpret_cast<SpecsObject*>(self)->value);
}
const ResourceSpecs& as_specs(PyObject* self) {
  return std::get<ResourceSpecs>(*reinterpret_cast<SpecsObject*>(self)->value);
}

// Every entry has a null setter, so the attributes are read-only and a value never changes after
// construction. The all-null entry ends the table.
PyGetSetDef type_getters[] = {
    {"standard", [](PyObject* self, void*) { return to_py(as_type(self).standard); }, nullptr, nullptr, nullptr},
    {"big", [](PyObject* self, void*) { return to_py(as_type(self).big); }, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Same read-only pattern as type_getters, over the ResourceSpecs fields in constructor order.
PyGetSetDef specs_getters[] = {
    {"cpus", [](PyObject* self, void*) { return to_py(as_specs(self).cpus); }, nullptr, nullptr, nullptr},
    {"ram_gb", [](PyObject* self, void*) { return to_py(as_specs(self).ram_gb); }, nullptr, nullptr, nullptr},
    {"cpu_architectures", [](PyObject* self, void*) { return to_py(as_specs(self).cpu_architectures); }, nullptr,
     nullptr, nullptr},
    {"multiplier", [](PyObject* self, void*) { return to_py(as_specs(self).multiplier); }, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// If tp_alloc fails, it returns null with its exception and the model is not built. Otherwise the
// object takes ownership of a heap copy moved from value, which specs_dealloc deletes.
PyObject* new_holding(PyTypeObject* type, InstanceSpecsModel value) {
  PyObject* obj = type->tp_alloc(type, 0);
  if (!obj) return nullptr;
  reinterpret_cast<SpecsObject*>(obj)->value = new InstanceSpecsModel(std::move(value));
  return obj;
}

constexpr Param kTypeParams[] = {{"standard"}, {"big"}};
constexpr Signature kTypeSig{"InstanceType", kTypeParams};

// standard must be a str. big may be None, which leaves the optional empty, or a str. For example,
// InstanceType("m5", None) yields standard "m5" and no big.
PyObject* type_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* v[2];
  if (!parse_args(kTypeSig, args, kwargs, v)) return nullptr;
  InstanceTypeSpecs specs;
  if (!arg_str(kTypeSig, "standard", v[0], specs.standard)) return nullptr;
  if (v[1] != Py_None) {
    // The str check is done here, not left to arg_str, so the error names "str or None". The comma
    // expression returns null after the error is set.
    if (!PyUnicode_Check(v[1])) return argument_type_error(kTypeSig, "big", "str or None", v[1]), nullptr;
    if (!arg_str(kTypeSig, "big", v[1], specs.big.emplace())) return nullptr;
  }
  return new_holding(type, std::move(specs));
}

constexpr Param kSpecsParams[] = {{"cpus"}, {"ram_gb"}, {"cpu_architectures"}, {"multiplier"}};
constexpr Signature kSpecsSig{"Specs", kSpecsParams};

// bool passes PyLong_Check, so True converts to 1. A negative int makes PyLong_AsUnsignedLongLong
// raise OverflowError. The -1 comparison plus PyErr_Occurred tells that failure apart from a real
// 2**64-1.
bool arg_u32(const char* param, PyObject* value, uint32_t& out) {
  if (!PyLong_Check(value)) return argument_type_error(kSpecsSig, param, "int", value);
  unsigned long long v = PyLong_AsUnsignedLongLong(value);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  // The 32-bit range is checked here: 4294967295 is accepted, and 4294967296 raises OverflowError.
  if (v > 0xFFFFFFFFull) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  out = static_cast<uint32_t>(v);
  return true;
}

// Items are converted one by one with member_of and appended in order. An empty sequence gives an
// empty vector. A failure returns false partway, leaving earlier items in out.
bool arg_architectures(PyObject* value, std::vector<DBCPUArchitectureModel>& out) {
  // A str is refused first because it is itself a sequence, of one-character strings.
  if (PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError,
                    "Specs() argument 'cpu_architectures' must be a sequence, not str (a str is not taken as a list)");
    return false;
  }
  if (!PySequence_Check(value)) return argument_type_error(kSpecsSig, "cpu_architectures", "a sequence", value);
  Py_ssize_t n = PySequence_Size(value);
  if (n < 0) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item(PySequence_GetItem(value, i));
    if (!item) return false;
    auto member = member_of<DBCPUArchitectureModel>(item.get());
    // member_of can fail in two ways. With an exception set, that exception propagates. Without
    // one, the item had the wrong type and a TypeError is raised.
    if (!member) {
      if (PyErr_Occurred()) return false;
      return argument_type_error(kSpecsSig, "cpu_architectures", "a sequence of DBCPUArchitectureModel", item.get());
    }
    out.push_back(*member);
  }
  return true;
}

// The || chain stops at the first bad argument, so cpus is reported before ram_gb, and ram_gb
// before cpu_architectures. multiplier accepts None, which leaves it empty.
PyObject* specs_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* v[4];
  if (!parse_args(kSpecsSig, args, kwargs, v)) return nullptr;
  ResourceSpecs specs;
  // Architectures are appended from an empty vector, whatever ResourceSpecs holds after default
  // construction.
  specs.cpu_architectures.clear();
  if (!arg_u32("cpus", v[0], specs.cpus) || !arg_u32("ram_gb", v[1], specs.ram_gb) ||
      !arg_architectures(v[2], specs.cpu_architectures))
    return nullptr;
  if (v[3] != Py_None && !arg_u32("multiplier", v[3], specs.multiplier.emplace())) return nullptr;
  return new_holding(type, std::move(specs));
}

// A variant class: its qualified name shows it inside the union, and pattern matching binds its fields.
PyObject* make_variant(const char* name, const char* qualname, const char* doc, newfunc constructor,
                       PyGetSetDef* getters, std::initializer_list<const char*> match_args) {
  // Each variant derives from the base and is stored as an attribute of it, so the base must exist
  // first. Its failure propagates as null.
  PyObject* base = instance_specs_type();
  if (!base) return nullptr;
  PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(specs_dealloc)},
                         {Py_tp_new, reinterpret_cast<void*>(constructor)},
                         {Py_tp_getset, getters},
                         {Py_tp_doc, const_cast<char*>(doc)},
                         {0, nullptr}};
  // The spec has no Py_TPFLAGS_BASETYPE, so the variants cannot be subclassed. Their own tp_new
  // makes them constructible even though the base is not.
  PyType_Spec spec{name, sizeof(SpecsObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
  Ref bases(PyTuple_Pack(1, base));
  if (!bases) return nullptr;
  Ref type(PyType_FromSpecWithBases(&spec, bases.get()));
  if (!type) return nullptr;
  // The qualified name is written straight into the heap type, and Py_SETREF drops the previous
  // one. The repr then shows InstanceSpecsModel.Specs rather than just Specs.
  auto* ht = reinterpret_cast<PyHeapTypeObject*>(type.get());
  PyObject* q = PyUnicode_FromString(qualname);
  if (!q) return nullptr;
  Py_SETREF(ht->ht_qualname, q);
  // PyTuple_SET_ITEM steals s. If a later string fails, the Ref releases the tuple, together with
  // the items already placed.
  Ref match(PyTuple_New(static_cast<Py_ssize_t>(match_args.size())));
  if (!match) return nullptr;
  Py_ssize_t i = 0;
  for (const char* a : match_args) {
    PyObject* s = PyUnicode_FromString(a);
    if (!s) return nullptr;
    PyTuple_SET_ITEM(match.get(), i++, s);
  }
  auto* tp = reinterpret_cast<PyTypeObject*>(type.get());
  // The dicts are written directly because an immutable type refuses attribute assignment. strrchr
  // returns a pointer to the last '.', so "InstanceSpecsModel.Specs" becomes the name "Specs" on
  // the base. This requires a dotted qualname.
  if (PyDict_SetItemString(tp->tp_dict, "__match_args__", match.get()) < 0 ||
      PyDict_SetItemString(tp->tp_dict, "__doc__", Py_None) < 0 ||
      PyDict_SetItemString(reinterpret_cast<PyTypeObject*>(base)->tp_dict, std::strrchr(qualname, '.') + 1,
                           type.get()) < 0)
    return nullptr;
  // Both types are marked modified because their dicts changed behind the attribute cache.
  PyType_Modified(tp);
  PyType_Modified(reinterpret_cast<PyTypeObject*>(base));
  // Ownership of the new type passes to the caller.
  return type.release();
}

}  // namespace

// The base can be subclassed but not instantiated. Every instance is therefore a variant, made by
// a variant constructor or by to_py_specs.
PyObject* instance_specs_type() {
  static OnceObject cell;
  return cell.get([] {
    static PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(specs_dealloc)}, {0, nullptr}};
    static PyType_Spec spec{
        "builtins.InstanceSpecsModel", sizeof(SpecsObject), 0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE, slots};
    return make_class(&spec);
  });
}

// The __match_args__ order matches the getters and the constructor, so a class pattern with two
// positional captures binds standard, then big.
PyObject* instance_type_class() {
  static OnceObject cell;
  return cell.get([] {
    return make_variant("builtins.InstanceType", "InstanceSpecsModel.InstanceType",
                        "InstanceType(standard, big)\n--\n\n", type_new, type_getters, {"standard", "big"});
  });
}

// Positional captures in a class pattern bind cpus, ram_gb, cpu_architectures, multiplier, in that
// order.
PyObject* specs_class() {
  static OnceObject cell;
  return cell.get([] {
    return make_variant("builtins.Specs", "InstanceSpecsModel.Specs",
                        "Specs(cpus, ram_gb, cpu_architectures, multiplier)\n--\n\n", specs_new, specs_getters,
                        {"cpus", "ram_gb", "cpu_architectures", "multiplier"});
  });
}

PyObject* to_py_specs(const InstanceSpecsModel& v) {
  // Both variant classes exist as soon as either is handed out, so the union's attributes are complete.
  PyObject* type_class = instance_type_class();
  PyObject* resource_class = specs_class();
  if (!type_class || !resource_class) return nullptr;
  // Any alternative other than InstanceTypeSpecs is given the Specs class. v is copied into the
  // new object.
  PyObject* cls = std::holds_alternative<InstanceTypeSpecs>(v) ? type_class : resource_class;
  return new_holding(reinterpret_cast<PyTypeObject*>(cls), v);
}

// Returns a copy of the held value. nullopt covers three cases: obj is not an instance (no
// exception), PyObject_IsInstance failed (is < 0, exception set), or the value pointer is null.
// Callers check PyErr_Occurred to tell these apart.
std::optional<InstanceSpecsModel> specs_of(PyObject* obj) {
  PyObject* base = instance_specs_type();
  if (!base) return std::nullopt;
  int is = PyObject_IsInstance(obj, base);
  if (is <= 0) return std::nullopt;
  auto* value = reinterpret_cast<SpecsObject*>(obj)->value;
  if (!value) return std::nullopt;
  return *value;
}

}  // namespace kavelo::python::records
