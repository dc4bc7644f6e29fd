// Argument conversions of the profile-export classes.
#include <cstring>

#include "kavelo/python/observe_py.h"

namespace kavelo::python::observe_py {
namespace {

// uuid.UUID, looked up on the first call and kept in the cell. The result is null with an
// exception set when the import or the attribute lookup fails.
PyObject* uuid_class() {
  static OnceObject cell;
  return cell.get([]() -> PyObject* {
    Ref module(PyImport_ImportModule("uuid"));
    return module ? PyObject_GetAttrString(module.get(), "UUID") : nullptr;
  });
}

// The outcome of convert. WrongType and BadElement let each caller word its own TypeError. Raised
// means the interpreter has already set an exception.
enum class BytesError { None, WrongType, BadElement, Raised };

// Accepts bytes, bytearray, or any sequence that is not a str and holds ints from 0 to 255. For
// example, [104, 105] gives "hi", while [256] or [-1] gives BadElement. A str is refused even
// though it is a sequence.
BytesError convert(PyObject* value, std::string& out) {
  if (PyBytes_Check(value)) {
    out.assign(PyBytes_AS_STRING(value), static_cast<size_t>(PyBytes_GET_SIZE(value)));
    return BytesError::None;
  }
  if (PyByteArray_Check(value)) {
    out.assign(PyByteArray_AS_STRING(value), static_cast<size_t>(PyByteArray_GET_SIZE(value)));
    return BytesError::None;
  }
  if (PyUnicode_Check(value) || !PySequence_Check(value)) return BytesError::WrongType;
  Ref seq(PySequence_Fast(value, ""));
  if (!seq) return BytesError::Raised;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  // Cleared because out may already hold text. On BadElement, out is left partly filled.
  out.clear();
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), i);
    if (!PyLong_Check(item)) return BytesError::BadElement;
    int overflow = 0;
    // The overflow flag catches ints too large for a long before the range check sees them.
    const long v = PyLong_AsLongAndOverflow(item, &overflow);
    if (overflow || v < 0 || v > 255) return BytesError::BadElement;
    out.push_back(static_cast<char>(v));
  }
  return BytesError::None;
}

}  // namespace

// Accepts instances of uuid.UUID and its subclasses, and copies their 16-byte bytes attribute. Any
// other value, or a bytes attribute that is not 16 bytes long, is a type error naming uuid.UUID.
bool arg_uuid(const Signature& sig, const char* param, PyObject* value, models::Uuid& out) {
  PyObject* cls = uuid_class();
  if (!cls) return false;
  const int is_uuid = PyObject_IsInstance(value, cls);
  if (is_uuid < 0) return false;
  if (!is_uuid) return argument_type_error(sig, param, "uuid.UUID", value);
  Ref raw(PyObject_GetAttrString(value, "bytes"));
  if (!raw) return false;
  if (!PyBytes_Check(raw.get()) || PyBytes_GET_SIZE(raw.get()) != 16)
    return argument_type_error(sig, param, "uuid.UUID", value);
  std::memcpy(out.bytes.data(), PyBytes_AS_STRING(raw.get()), 16);
  return true;
}

bool arg_bytes(const Signature& sig, const char* param, PyObject* value, std::string& out) {
  switch (convert(value, out)) {
    case BytesError::None:
      return true;
    case BytesError::Raised:
      return false;
    case BytesError::WrongType:
      return argument_type_error(sig, param, "bytes", value);
    case BytesError::BadElement:
      // The value was a sequence but one of its elements failed, so the message names both
      // accepted forms.
      PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be bytes or a sequence of integers in range(0, 256)",
                   sig.name, param);
      return false;
  }
  return false;
}

// The same conversion as arg_bytes, with messages that name no function or parameter.
bool to_bytes(PyObject* value, std::string& out) {
  switch (convert(value, out)) {
    case BytesError::None:
      return true;
    case BytesError::Raised:
      return false;
    case BytesError::WrongType:
      PyErr_Format(PyExc_TypeError, "expected bytes, got %s", Py_TYPE(value)->tp_name);
      return false;
    case BytesError::BadElement:
      PyErr_SetString(PyExc_TypeError, "expected bytes or a sequence of integers in range(0, 256)");
      return false;
  }
  return false;
}

}  // namespace kavelo::python::observe_py
