// Conversions of stored values, enumeration classes, and the module's record and enumeration classes.
#include "kavelo/python/records_py.h"

#include <datetime.h>

#include "kavelo/python/errors.h"
#include "kavelo/python/registry.h"

namespace kavelo::python::records {

using namespace models;

// Builds the string from pointer and length, so embedded NUL bytes are kept; the text is decoded
// as UTF-8, and bytes that do not decode give null with the exception set.
PyObject* str(std::string_view s) { return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }

// Converts through uuid.UUID(int=...): the uuid's bytes become one Python integer, which is passed
// as the keyword int.
PyObject* to_py_uuid(const Uuid& u) {
  // Stays null until both the import and the attribute lookup succeed, so a failed lookup is tried
  // again on the next call.
  static PyObject* uuid_class = nullptr;  // looked up once, kept for the process
  if (!uuid_class) {
    Ref module(PyImport_ImportModule("uuid"));
    if (!module) return nullptr;
    uuid_class = PyObject_GetAttrString(module.get(), "UUID");
    if (!uuid_class) return nullptr;
  }
  // The bytes are read big-endian and unsigned, so the first byte is the most significant, which
  // is the order UUID(int=...) expects.
  Ref value(_PyLong_FromByteArray(u.bytes.data(), u.bytes.size(), /*little_endian=*/0, /*is_signed=*/0));
  if (!value) return nullptr;
  Ref args(PyTuple_New(0));
  Ref kwargs(PyDict_New());
  if (!args || !kwargs || PyDict_SetItemString(kwargs.get(), "int", value.get()) < 0) return nullptr;
  return PyObject_Call(uuid_class, args.get(), kwargs.get());
}

// The datetime C API capsule is imported on first use; PyDateTime_IMPORT leaves PyDateTimeAPI null
// with an exception set when the import fails.
PyObject* to_py_datetime(const Timestamp& t) {
  if (!PyDateTimeAPI) {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) return nullptr;
  }
  CivilTime c = t.civil();
  if (c.second == 60) {
    // datetime has no leap seconds: the instant is shown as second 59 with the leap second's fraction.
    c.second = 59;
    // When a warnings filter turns this warning into an exception, it is reported as unraisable
    // and cleared, so reading the value still succeeds.
    if (PyErr_WarnEx(PyExc_UserWarning, "ignored leap-second, `datetime` does not support leap-seconds", 1) < 0)
      PyErr_WriteUnraisable(nullptr);
  }
  // Nanoseconds are truncated to microseconds, for example 123456789 ns becomes 123456 µs, and the
  // result is always aware in UTC.
  return PyDateTimeAPI->DateTime_FromDateAndTime(
      static_cast<int>(c.year), static_cast<int>(c.month), static_cast<int>(c.day), static_cast<int>(c.hour),
      static_cast<int>(c.minute), static_cast<int>(c.second), static_cast<int>(c.nanos / 1000), PyDateTime_TimeZone_UTC,
      PyDateTimeAPI->DateTimeType);
}

namespace {

// Per-class data for repr: the bare name without the "builtins." prefix, and the member table that
// EnumObject::index points into.
struct EnumClassInfo {
  std::string_view name;
  const EnumMember* members;
};

// The class's own name and member table, kept beside the type for repr.
std::map<PyTypeObject*, EnumClassInfo>& enum_infos() {
  // Heap-allocated and never deleted, so the map outlives static destruction; entries are never
  // removed.
  static auto* infos = new std::map<PyTypeObject*, EnumClassInfo>();
  return *infos;
}

// Gives "<class name>.<member name>", looked up by the member's index rather than its number; at()
// throws for a type that make_enum_class never registered.
PyObject* enum_repr(PyObject* self) {
  const auto& info = enum_infos().at(Py_TYPE(self));
  auto* e = reinterpret_cast<EnumObject*>(self);
  std::string text = std::string(info.name) + "." + std::string(info.members[e->index].name);
  return str(text);
}

// int(member) is the member's number, not its position in the table.
PyObject* enum_int(PyObject* self) { return PyLong_FromLong(reinterpret_cast<EnumObject*>(self)->value); }

// Equal to a member of the same class with the same value, or to anything the interpreter converts to that
// integer; everything else is left to the interpreter.
PyObject* enum_compare(PyObject* self, PyObject* other, int op) {
  // Ordering operators return NotImplemented, so comparisons such as < raise TypeError unless the
  // other operand handles them.
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  long mine = reinterpret_cast<EnumObject*>(self)->value;
  if (Py_TYPE(other) == Py_TYPE(self)) {
    bool eq = mine == reinterpret_cast<EnumObject*>(other)->value;
    return PyBool_FromLong(op == Py_EQ ? eq : !eq);
  }
  // Accepts int and anything with __index__; a float or str fails here, the error is cleared and
  // NotImplemented lets the interpreter decide, so a member with number 2 equals 2 but is not
  // converted from 2.0.
  Ref index(PyNumber_Index(other));
  if (!index) {
    PyErr_Clear();
    Py_RETURN_NOTIMPLEMENTED;
  }
  Ref value(PyLong_FromLong(mine));
  if (!value) return nullptr;
  // Comparing as Python integers makes Py_NE the negation of Py_EQ without a separate branch.
  return PyObject_RichCompare(value.get(), index.get(), op);
}

// Instances of a heap type hold a reference to their type, which is dropped after the memory is
// freed.
void enum_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

}  // namespace

PyObject* make_enum_class(const char* qualified_name, std::string_view name, const EnumMember* members, size_t count,
                          bool comparable, const char* doc, PyMethodDef* methods, PyObject** member_objects) {
  std::vector<PyType_Slot> slots{{Py_tp_dealloc, reinterpret_cast<void*>(enum_dealloc)},
                                 {Py_tp_repr, reinterpret_cast<void*>(enum_repr)},
                                 {Py_nb_int, reinterpret_cast<void*>(enum_int)}};
  // Because __eq__ is replaced, hashing is made unavailable: comparable members cannot be
  // dictionary keys or set elements.
  if (comparable) {
    slots.push_back({Py_tp_richcompare, reinterpret_cast<void*>(enum_compare)});
    slots.push_back({Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)});
  }
  if (doc) slots.push_back({Py_tp_doc, const_cast<char*>(doc)});
  if (methods) slots.push_back({Py_tp_methods, methods});
  slots.push_back({0, nullptr});
  // The slot vector only has to live through make_class; the methods array is referenced by the
  // class afterwards, which the static table from enum_methods satisfies.
  PyType_Spec spec{qualified_name, sizeof(EnumObject), 0, kRecordFlags, slots.data()};
  Ref type(make_class(&spec));
  if (!type) return nullptr;
  auto* tp = reinterpret_cast<PyTypeObject*>(type.get());
  // Registered under the type pointer before any member exists, so repr works for every member.
  enum_infos()[tp] = {name, members};
  // Each member is allocated once with its number and table index, then stored in the class
  // dictionary under its member name; on failure null is returned with the exception from tp_alloc
  // or PyDict_SetItemString set.
  for (size_t i = 0; i < count; ++i) {
    PyObject* m = tp->tp_alloc(tp, 0);
    if (!m) return nullptr;
    reinterpret_cast<EnumObject*>(m)->value = members[i].number;
    reinterpret_cast<EnumObject*>(m)->index = i;
    std::string attr(members[i].name);
    if (PyDict_SetItemString(tp->tp_dict, attr.c_str(), m) < 0) {
      Py_DECREF(m);
      return nullptr;
    }
    // The slot keeps the reference from tp_alloc, and the dictionary holds its own; enum_member
    // hands out new references from this slot.
    member_objects[i] = m;  // the class keeps one reference for the process
  }
  // Needed because tp_dict was changed after creation; it invalidates the interpreter's attribute
  // cache for the type.
  PyType_Modified(tp);
  // The new reference passes to the caller, which is OnceObject inside enum_type.
  return type.release();
}

namespace {

template <class E>
PyObject* as_str_method(PyObject* self, PyObject*) {
  // The stored number is cast back to E to pick its text.
  return str(as_str(static_cast<E>(reinterpret_cast<EnumObject*>(self)->value)));
}

constexpr Param kFromStrParams[] = {{"s"}};

template <class E>
PyObject* from_str_method(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"from_str", kFromStrParams};
  PyObject* v[1];
  // Takes one argument, s, positional or keyword, as parse_args decides.
  if (!parse_args(sig, args, PyVectorcall_NARGS(nargs), kwnames, v)) return nullptr;
  std::optional<std::string_view> text;
  std::string owned;
  // None passes an empty optional to from_str<E>; a non-str value raises TypeError naming the
  // parameter.
  if (v[0] != Py_None) {
    if (!PyUnicode_Check(v[0])) return argument_type_error(sig, "s", "str or None", v[0]), nullptr;
    if (!arg_str(sig, "s", v[0], owned)) return nullptr;
    // The view points into owned, which lives until the function returns.
    text = owned;
  }
  auto member = from_str<E>(text);
  if (!member) {
    std::string message(Enum<E>::invalid_text);
    // The first "{}" in the template is replaced with the given text, which is empty when s was
    // None.
    message.replace(message.find("{}"), 2, owned);
    return raise_text(PyExc_ValueError, message);
  }
  return enum_member(*member);
}

}  // namespace

template <class E>
PyMethodDef* enum_methods() {
  static PyMethodDef methods[] = {
      {"as_str", as_str_method<E>, METH_NOARGS, "as_str($self)\n--\n\n"},
      {"from_str", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(from_str_method<E>)),
       METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "from_str(s)\n--\n\n"},
      {nullptr, nullptr, 0, nullptr}};
  return methods;
}
// Only these explicit instantiations are compiled here, so enum_type for any other enumeration
// with a fallback member finds no definition at link time.
template PyMethodDef* enum_methods<DBClusterModeModel>();
template PyMethodDef* enum_methods<DBCPUArchitectureModel>();
template PyMethodDef* enum_methods<LogLevelModel>();

}  // namespace kavelo::python::records

namespace kavelo::python::classes {

using namespace models;
using records::enum_type;
using records::record_type;

// Each accessor returns the borrowed class, created on the first call, or null with an exception
// set.
PyObject* AwsConnectionStatusModel() { return enum_type<models::AwsConnectionStatusModel>(); }
PyObject* ClusterDeploymentModel() { return enum_type<models::ClusterDeploymentModel>(); }
PyObject* ComputeClusterNodeInfoModel() { return record_type<models::ComputeClusterNodeInfoModel>(); }
PyObject* ComputeClusterPublicInfoModel() { return record_type<models::ComputeClusterPublicInfoModel>(); }
PyObject* ComputeModel() { return record_type<models::ComputeModel>(); }
PyObject* ComputeStatusModel() { return enum_type<models::ComputeStatusModel>(); }
PyObject* ComputeTokenModel() { return record_type<models::ComputeTokenModel>(); }
PyObject* DBCPUArchitectureModel() { return enum_type<models::DBCPUArchitectureModel>(); }
PyObject* DBClusterModeModel() { return enum_type<models::DBClusterModeModel>(); }
PyObject* DeleteWorkspaceModel() { return record_type<models::DeleteWorkspaceModel>(); }
PyObject* FileTypeModel() { return enum_type<models::FileTypeModel>(); }
PyObject* LogLevelModel() { return enum_type<models::LogLevelModel>(); }
PyObject* ManifestModel() { return record_type<models::ManifestModel>(); }
PyObject* OrganizationModel() { return record_type<models::OrganizationModel>(); }
PyObject* OrganizationSubscriptionStateModel() { return enum_type<models::OrganizationSubscriptionStateModel>(); }
PyObject* OrganizationTierModel() { return enum_type<models::OrganizationTierModel>(); }
PyObject* QueryEngineModel() { return enum_type<models::QueryEngineModel>(); }
PyObject* QueryModel() { return record_type<models::QueryModel>(); }
PyObject* QueryStateTimingModel() { return record_type<models::QueryStateTimingModel>(); }
PyObject* QueryStatusCodeModel() { return enum_type<models::QueryStatusCodeModel>(); }
PyObject* QueryTypeModel() { return enum_type<models::QueryTypeModel>(); }
PyObject* QueryWithStateTimingAndResultModel() { return record_type<models::QueryWithStateTimingAndResultModel>(); }
PyObject* ResultModel() { return record_type<models::ResultModel>(); }
PyObject* StatusModel() { return record_type<models::StatusModel>(); }
PyObject* TerminationModel() { return record_type<models::TerminationModel>(); }
PyObject* TerminationReasonModel() { return enum_type<models::TerminationReasonModel>(); }
PyObject* UserModel() { return record_type<models::UserModel>(); }
// The Python name is WorkspaceApiToken, set by the PyName specialization for
// WorkspaceAPITokenModel.
PyObject* WorkspaceApiToken() { return record_type<models::WorkspaceAPITokenModel>(); }
PyObject* WorkspaceApiTokenWithNameModel() { return record_type<models::WorkspaceApiTokenWithNameModel>(); }
PyObject* WorkspaceAwsConnectionModel() { return record_type<models::WorkspaceAwsConnectionModel>(); }
PyObject* WorkspaceAwsStackModel() { return record_type<models::WorkspaceAwsStackModel>(); }
PyObject* WorkspaceClusterDefaultsModel() { return record_type<models::WorkspaceClusterDefaultsModel>(); }
PyObject* WorkspaceDeploymentModel() { return enum_type<models::WorkspaceDeploymentModel>(); }
PyObject* WorkspaceModel() { return record_type<models::WorkspaceModel>(); }
PyObject* WorkspaceSetupUrlModel() { return record_type<models::WorkspaceSetupUrlModel>(); }
PyObject* WorkspaceStateModel() { return enum_type<models::WorkspaceStateModel>(); }
PyObject* WorkspaceWithUrlModel() { return record_type<models::WorkspaceWithUrlModel>(); }

}  // namespace kavelo::python::classes
