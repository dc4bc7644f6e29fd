// Conversions of Python arguments into C++ values, chosen by the target type. Each `Arg<T>::convert` either
// fills `out` and returns true, or sets a Python exception and returns false; `convert_noted` adds the note
// "while processing '<param>'" to that exception. All run with the interpreter lock held and never iterate a
// buffer byte by byte.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kavelo/models/compute.h"
#include "kavelo/models/compute_config.h"
#include "kavelo/models/uuid.h"
#include "kavelo/python/py.h"

namespace kavelo::python {

// A signed 32-bit value that can always be read back by a reader of the same field: 0 to 2,147,483,647.
struct NonNegativeI32 {
  int32_t value = 0;
};

// A bool parameter that defaults to true when not given; given, it must be a bool (None included).
struct DefaultTrue {
  bool value = true;
};

// Adds the note naming the parameter to the pending exception (a failure to add it is ignored). Returns false.
bool note_parameter(const char* param);

// TypeError "'<type>' object cannot be converted to '<target>'"; returns false.
bool downcast_error(PyObject* got, const char* target);

template <class T>
struct Arg;

template <>
struct Arg<models::Uuid> {
  static bool convert(PyObject* value, models::Uuid& out);
};
template <>
struct Arg<std::string> {
  static bool convert(PyObject* value, std::string& out);
};
template <>
struct Arg<bool> {
  static bool convert(PyObject* value, bool& out);
};
template <>
struct Arg<DefaultTrue> {
  static bool convert(PyObject* value, DefaultTrue& out);
};
template <>
struct Arg<uint32_t> {
  static bool convert(PyObject* value, uint32_t& out);
};
template <>
struct Arg<NonNegativeI32> {
  static bool convert(PyObject* value, NonNegativeI32& out);
};
template <>
struct Arg<std::map<std::string, std::string>> {
  static bool convert(PyObject* value, std::map<std::string, std::string>& out);
};

// A member of one of the module's enumeration classes (not its integer value).
template <class E>
  requires std::is_enum_v<E>
struct Arg<E> {
  static bool convert(PyObject* value, E& out);
};

// None means absent.
template <class T>
struct Arg<std::optional<T>> {
  static bool convert(PyObject* value, std::optional<T>& out) {
    if (value == nullptr || value == Py_None) {
      out.reset();
      return true;
    }
    return Arg<T>::convert(value, out.emplace());
  }
};

// Any sequence but a str, item by item.
bool sequence_items(PyObject* value, std::vector<Ref>& items);

template <class T>
struct Arg<std::vector<T>> {
  static bool convert(PyObject* value, std::vector<T>& out) {
    std::vector<Ref> items;
    if (!sequence_items(value, items)) return false;
    out.clear();
    out.reserve(items.size());
    for (auto& item : items)
      if (!Arg<T>::convert(item.get(), out.emplace_back())) return false;
    return true;
  }
};

template <class T>
bool convert_noted(const char* param, PyObject* value, T& out) {
  return Arg<T>::convert(value, out) || note_parameter(param);
}

}  // namespace kavelo::python
