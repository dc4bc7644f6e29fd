// Python classes of the REST records and enumerations, generated from their field and member tables.
//
// A record class is a read-only, non-constructible, non-subclassable class whose instances own one record
// value; its getters convert the stored value on every read. An enumeration class holds one shared member
// object per member, created with the class. Both live for the process.
#pragma once

#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kavelo/models/schema.h"
#include "kavelo/python/binder.h"
#include "kavelo/python/py.h"

namespace kavelo::python::records {

// The Python name of a record class ("builtins.<name>"), when it differs from the record's name.
template <class T>
struct PyName {
  static std::string get() { return "builtins." + std::string(models::Record<T>::name); }
};
template <>
struct PyName<models::WorkspaceAPITokenModel> {
  static std::string get() { return "builtins.WorkspaceApiToken"; }
};

// ---- conversions of stored values (new references, null with an exception set)

PyObject* to_py_uuid(const models::Uuid& u);
PyObject* to_py_datetime(const models::Timestamp& t);
PyObject* to_py_specs(const models::InstanceSpecsModel& v);
PyObject* str(std::string_view s);

template <class E>
PyObject* enum_member(E v);
template <class T>
PyObject* wrap(const T& value);

template <class M>
PyObject* to_py(const std::optional<M>& v);
template <class M>
PyObject* to_py(const std::vector<M>& v);
PyObject* to_py(const std::map<std::string, std::string>& v);

template <class M>
PyObject* to_py(const M& v) {
  if constexpr (std::is_same_v<M, std::string>) {
    return str(v);
  } else if constexpr (std::is_same_v<M, bool>) {
    return PyBool_FromLong(v);
  } else if constexpr (std::is_integral_v<M> && std::is_unsigned_v<M>) {
    return PyLong_FromUnsignedLongLong(v);
  } else if constexpr (std::is_integral_v<M>) {
    return PyLong_FromLongLong(v);
  } else if constexpr (std::is_same_v<M, models::Uuid>) {
    return to_py_uuid(v);
  } else if constexpr (std::is_same_v<M, models::Timestamp>) {
    return to_py_datetime(v);
  } else if constexpr (std::is_same_v<M, core::VersionNumber> || std::is_same_v<M, models::SemVer>) {
    return str(v.to_string());
  } else if constexpr (std::is_same_v<M, models::InstanceSpecsModel>) {
    return to_py_specs(v);
  } else if constexpr (std::is_enum_v<M>) {
    return enum_member(v);
  } else {
    return wrap(v);
  }
}

template <class M>
PyObject* to_py(const std::optional<M>& v) {
  if (!v) Py_RETURN_NONE;
  return to_py(*v);
}

template <class M>
PyObject* to_py(const std::vector<M>& v) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(v.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < v.size(); ++i) {
    PyObject* e = to_py(v[i]);
    if (!e) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), e);
  }
  return list.release();
}

inline PyObject* to_py(const std::map<std::string, std::string>& v) {
  Ref dict(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [k, e] : v) {
    Ref key(str(k));  // with its length: a key may hold NUL
    Ref value(str(e));
    if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
  }
  return dict.release();
}

// ---- record classes

template <class T>
struct RecordObject {
  PyObject_HEAD T* value;
};

template <class T>
void record_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<RecordObject<T>*>(self)->value;
  type->tp_free(self);
  Py_DECREF(type);
}

template <class T, size_t I>
PyObject* record_get(PyObject* self, void*) {
  const auto& f = std::get<I>(models::Record<T>::fields);
  return to_py(reinterpret_cast<RecordObject<T>*>(self)->value->*(f.member));
}

template <class T, size_t... I>
std::vector<PyGetSetDef> record_getters(std::index_sequence<I...>) {
  std::array<PyGetSetDef, sizeof...(I)> all{PyGetSetDef{
      std::get<I>(models::Record<T>::fields).attribute().data(), record_get<T, I>, nullptr,
      std::get<I>(models::Record<T>::fields).doc.empty() ? nullptr : std::get<I>(models::Record<T>::fields).doc.data(),
      nullptr}...};
  std::array<bool, sizeof...(I)> hidden{std::get<I>(models::Record<T>::fields).hidden...};
  std::vector<PyGetSetDef> out;
  if constexpr (requires { models::Record<T>::python_order; }) {
    for (size_t i : models::Record<T>::python_order) out.push_back(all[i]);
  } else {
    for (size_t i = 0; i < all.size(); ++i)
      if (!hidden[i]) out.push_back(all[i]);
  }
  out.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
  return out;
}

constexpr unsigned long kRecordFlags =
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE;

// The record's class: borrowed, null with an exception set.
template <class T>
PyObject* record_type() {
  static OnceObject cell;
  return cell.get([] {
    static std::string name = PyName<T>::get();
    static std::vector<PyGetSetDef> getters = record_getters<T>(std::make_index_sequence<models::field_count<T>()>{});
    static std::vector<PyType_Slot> slots = [] {
      std::vector<PyType_Slot> s{{Py_tp_dealloc, reinterpret_cast<void*>(record_dealloc<T>)},
                                 {Py_tp_getset, getters.data()}};
      if constexpr (requires { models::Record<T>::doc; })
        s.push_back({Py_tp_doc, const_cast<char*>(models::Record<T>::doc.data())});
      s.push_back({0, nullptr});
      return s;
    }();
    static PyType_Spec spec{name.c_str(), sizeof(RecordObject<T>), 0, kRecordFlags, slots.data()};
    return make_class(&spec);
  });
}

// A new instance holding `value` (moved in).
template <class T>
PyObject* adopt(T value) {
  auto* type = reinterpret_cast<PyTypeObject*>(record_type<T>());
  if (!type) return nullptr;
  PyObject* obj = type->tp_alloc(type, 0);
  if (!obj) return nullptr;
  reinterpret_cast<RecordObject<T>*>(obj)->value = new T(std::move(value));
  return obj;
}

// A new instance holding a copy of `value`.
template <class T>
PyObject* wrap(const T& value) {
  return adopt(T(value));
}

// ---- enumeration classes

struct EnumObject {
  PyObject_HEAD int value;
  size_t index;
};

// Creates the class and its members; the members are kept in `members` for the process.
PyObject* make_enum_class(const char* qualified_name, std::string_view name, const models::EnumMember* members,
                          size_t count, bool comparable, const char* doc, PyMethodDef* methods,
                          PyObject** member_objects);

template <class E>
struct EnumState {
  static inline std::array<PyObject*, models::Enum<E>::members.size()> members{};
};

template <class E>
PyMethodDef* enum_methods();  // text methods of the compute configuration enumerations, else null

template <class E>
PyObject* enum_type() {
  static OnceObject cell;
  return cell.get([] {
    using Info = models::Enum<E>;
    static std::string name = "builtins." + std::string(Info::name);
    bool comparable = true;
    if constexpr (requires { Info::comparable; }) comparable = Info::comparable;
    const char* doc = nullptr;
    if constexpr (requires { Info::doc; }) doc = Info::doc.data();
    PyMethodDef* methods = nullptr;
    if constexpr (requires { Info::fallback; }) methods = enum_methods<E>();
    return make_enum_class(name.c_str(), Info::name, Info::members.data(), Info::members.size(), comparable, doc,
                           methods, EnumState<E>::members.data());
  });
}

template <class E>
PyObject* enum_member(E v) {
  if (!enum_type<E>()) return nullptr;
  return Py_NewRef(EnumState<E>::members[models::member_index(v)]);
}

// The member held by a Python object of E's class, or nothing.
template <class E>
std::optional<E> member_of(PyObject* obj) {
  PyObject* type = enum_type<E>();
  if (!type || Py_TYPE(obj) != reinterpret_cast<PyTypeObject*>(type)) return std::nullopt;
  return static_cast<E>(reinterpret_cast<EnumObject*>(obj)->value);
}

// ---- the instance specifications classes

PyObject* instance_specs_type();
PyObject* instance_type_class();
PyObject* specs_class();
// The specifications held by an instance of a variant class, or nothing.
std::optional<models::InstanceSpecsModel> specs_of(PyObject* obj);

}  // namespace kavelo::python::records
