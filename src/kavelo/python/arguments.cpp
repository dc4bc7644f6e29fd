/*
 * Implements the conversions declared in the header. Each one returns true after filling out, or
 * false with a Python exception set. Scalar conversions check the exact Python type first, then
 * check the range (bounded_int for the integer targets) or the encoding. The container conversions
 * reuse the scalar ones item by item. The enum template is explicitly instantiated here for each
 * model enum the module accepts. note_parameter only tags an exception that a conversion has
 * already set.
 */
#include "kavelo/python/arguments.h"

#include <fmt/format.h>

#include "kavelo/python/errors.h"
#include "kavelo/python/records_py.h"
#include "kavelo/python/scheduler_py.h"

namespace kavelo::python {
namespace {

// Returns false so that a failing check can be written as a single return statement.
bool type_error(const std::string& text) {
  raise_text(PyExc_TypeError, text);
  return false;
}

// Gives the same text for negative and too-large values, whatever the target type.
bool overflow() {
  PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
  return false;
}

// The class uuid.UUID, looked up once for the process.
PyObject* uuid_class() {
  // Null, with the import or attribute error pending, when the uuid module or its UUID attribute
  // cannot be loaded.
  static OnceObject cell;
  return cell.get([]() -> PyObject* {
    Ref module(PyImport_ImportModule("uuid"));
    return module ? PyObject_GetAttrString(module.get(), "UUID") : nullptr;
  });
}

// An int within [0, max].
bool bounded_int(PyObject* value, unsigned long long max, unsigned long long& out) {
  // PyLong_Check admits bool, so True converts as 1.
  if (!PyLong_Check(value))
    return type_error(fmt::format("'{}' object cannot be interpreted as an integer", _PyType_Name(Py_TYPE(value))));
  int overflowed = 0;
  long long v = PyLong_AsLongLongAndOverflow(value, &overflowed);
  // -1 is a valid result, so only a pending error marks failure.
  if (v == -1 && PyErr_Occurred()) return false;
  // With max 0xFFFFFFFF, both 4294967296 and -1 end here with OverflowError. Values beyond long
  // long set overflowed rather than raising.
  if (overflowed || v < 0 || static_cast<unsigned long long>(v) > max) return overflow();
  out = static_cast<unsigned long long>(v);
  return true;
}

}  // namespace

bool note_parameter(const char* param) { return noted(param); }

bool downcast_error(PyObject* got, const char* target) {
  return type_error(fmt::format("'{}' object cannot be converted to '{}'", _PyType_Name(Py_TYPE(got)), target));
}

bool Arg<models::Uuid>::convert(PyObject* value, models::Uuid& out) {
  PyObject* cls = uuid_class();
  if (!cls) return false;
  // isinstance also accepts subclasses, hence the later check that their int attribute is still an
  // int.
  int is = PyObject_IsInstance(value, cls);
  if (is < 0) return false;
  if (!is) return type_error("Expected a `uuid.UUID` instance.");
  Ref number(PyObject_GetAttrString(value, "int"));
  if (!number) return false;
  if (!PyLong_Check(number.get())) return type_error("Expected a `uuid.UUID` instance.");
  // Writes the value into out.bytes unsigned, most significant byte first. An int that does not
  // fit fails here with the error _PyLong_AsByteArray sets.
  return _PyLong_AsByteArray(reinterpret_cast<PyLongObject*>(number.get()), out.bytes.data(), out.bytes.size(),
                             /*little_endian=*/0, /*is_signed=*/0) == 0;
}

bool Arg<std::string>::convert(PyObject* value, std::string& out) {
  if (!PyUnicode_Check(value)) return downcast_error(value, "PyString");
  Py_ssize_t size = 0;
  // Fails for a str holding lone surrogates, and the size keeps any embedded NULs.
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (!data) return false;
  out.assign(data, static_cast<size_t>(size));
  return true;
}

bool Arg<bool>::convert(PyObject* value, bool& out) {
  // Only True and False pass; an int such as 1 is rejected.
  if (!PyBool_Check(value)) return downcast_error(value, "PyBool");
  out = value == Py_True;
  return true;
}

bool Arg<DefaultTrue>::convert(PyObject* value, DefaultTrue& out) {
  // nullptr means the parameter was not given. None counts as given, so it fails the bool check.
  out.value = true;
  return value == nullptr || Arg<bool>::convert(value, out.value);
}

bool Arg<uint32_t>::convert(PyObject* value, uint32_t& out) {
  unsigned long long v = 0;
  if (!bounded_int(value, 0xFFFFFFFFull, v)) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

bool Arg<NonNegativeI32>::convert(PyObject* value, NonNegativeI32& out) {
  unsigned long long v = 0;
  if (!bounded_int(value, 0x7FFFFFFFull, v)) return false;
  out.value = static_cast<int32_t>(v);
  return true;
}

bool Arg<std::map<std::string, std::string>>::convert(PyObject* value, std::map<std::string, std::string>& out) {
  if (!PyDict_Check(value)) return downcast_error(value, "PyDict");
  // Cleared first, so a failed conversion leaves only the pairs converted before the bad one.
  out.clear();
  PyObject *key, *item;
  Py_ssize_t pos = 0;
  // Keys and values must both be str; a non-str on either side stops the whole conversion.
  while (PyDict_Next(value, &pos, &key, &item)) {
    std::string k, v;
    if (!Arg<std::string>::convert(key, k) || !Arg<std::string>::convert(item, v)) return false;
    out.insert_or_assign(std::move(k), std::move(v));
  }
  return true;
}

template <class E>
  requires std::is_enum_v<E>
bool Arg<E>::convert(PyObject* value, E& out) {
  auto member = records::member_of<E>(value);
  // An empty result with an exception pending is a lookup failure passed on. Without one, the
  // value simply is not a member.
  if (!member) {
    if (PyErr_Occurred()) return false;
    return downcast_error(value, std::string(models::Enum<E>::name).c_str());
  }
  out = *member;
  return true;
}

// The template body lives in this file, so each enum used as an argument needs its instantiation
// listed here.
template struct Arg<models::DBCPUArchitectureModel>;
template struct Arg<models::DBClusterModeModel>;
template struct Arg<models::LogLevelModel>;
template struct Arg<models::ComputeStatusModel>;

bool sequence_items(PyObject* value, std::vector<Ref>& items) {
  // A str is a sequence of characters, so it is refused before the sequence check.
  if (PyUnicode_Check(value)) return type_error("Can't extract `str` to `Vec`");
  if (!PySequence_Check(value)) return downcast_error(value, "Sequence");
  Py_ssize_t n = PySequence_Size(value);
  if (n < 0) return false;
  items.clear();
  items.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Each item is a new reference held by its Ref. On failure, the items fetched so far stay in
    // items.
    items.emplace_back(PySequence_GetItem(value, i));
    if (!items.back()) return false;
  }
  return true;
}

}  // namespace kavelo::python
