// Argument conversion of the scheduler classes.
#include <cstring>

#include "kavelo/python/scheduler_py.h"

namespace kavelo::python {
namespace {

// Sets the same OverflowError message every integer reader uses. It then annotates the error and
// returns false, so callers can return its result directly.
bool overflow(const char* param) {
  PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
  return noted(param);
}

// A negative value or one wider than 64 bits makes PyLong_AsUnsignedLongLong raise. That error is
// cleared and replaced by the uniform overflow error. The -1 comparison plus PyErr_Occurred tells
// that failure apart from the real value 2**64-1.
bool read_u64(const Signature& sig, const char* param, PyObject* value, unsigned long long limit,
              unsigned long long& out) {
  if (!PyLong_Check(value)) return argument_type_error(sig, param, "int", value), noted(param);
  out = PyLong_AsUnsignedLongLong(value);
  if (out == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return overflow(param);
  }
  // With limit 0xFFFFFFFF, 4294967295 passes and 4294967296 raises OverflowError.
  if (out > limit) return overflow(param);
  return true;
}

}  // namespace

// Adds the note "while processing 'param'" to the current exception through add_note. The
// exception is fetched and normalized first so that value is an exception instance. If add_note
// fails, that second error is cleared and the original exception is restored unchanged. Always
// returns false.
bool noted(const char* param) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (value) {
    std::string note = std::string("while processing '") + param + "'";
    Ref r(PyObject_CallMethod(value, "add_note", "s", note.c_str()));
    if (!r) PyErr_Clear();
  }
  PyErr_Restore(type, value, tb);
  return false;
}

// The str check is done here so the error says "str". A failure inside arg_str is annotated too.
bool arg_text(const Signature& sig, const char* param, PyObject* value, std::string& out) {
  if (!PyUnicode_Check(value)) return argument_type_error(sig, param, "str", value), noted(param);
  if (!arg_str(sig, param, value, out)) return noted(param);
  return true;
}

// A null argument (not passed) and None both leave out empty. Otherwise the optional is filled in
// place.
bool arg_opt_text(const Signature& sig, const char* param, PyObject* value, std::optional<std::string>& out) {
  if (!value || value == Py_None) return true;
  return arg_text(sig, param, value, out.emplace());
}

// Only True and False are accepted. 1 and 0 raise TypeError even though bool is a subclass of int.
bool arg_bool(const Signature& sig, const char* param, PyObject* value, bool& out) {
  if (!PyBool_Check(value)) return argument_type_error(sig, param, "bool", value), noted(param);
  out = value == Py_True;
  return true;
}

bool arg_opt_bool(const Signature& sig, const char* param, PyObject* value, std::optional<bool>& out) {
  if (!value || value == Py_None) return true;
  return arg_bool(sig, param, value, out.emplace());
}

bool arg_u32(const Signature& sig, const char* param, PyObject* value, uint32_t& out) {
  unsigned long long v = 0;
  if (!read_u64(sig, param, value, 0xFFFFFFFFull, v)) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

bool arg_opt_u32(const Signature& sig, const char* param, PyObject* value, std::optional<uint32_t>& out) {
  if (!value || value == Py_None) return true;
  return arg_u32(sig, param, value, out.emplace());
}

// Values beyond long long set overflowed instead of raising. For example, 2**31 gives v =
// 2147483648, which fails the INT32_MAX check; -2**31 passes.
bool arg_opt_i32(const Signature& sig, const char* param, PyObject* value, std::optional<int32_t>& out) {
  if (!value || value == Py_None) return true;
  if (!PyLong_Check(value)) return argument_type_error(sig, param, "int", value), noted(param);
  int overflowed = 0;
  long long v = PyLong_AsLongLongAndOverflow(value, &overflowed);
  if (v == -1 && PyErr_Occurred()) return noted(param);
  if (overflowed || v < INT32_MIN || v > INT32_MAX) return overflow(param);
  out = static_cast<int32_t>(v);
  return true;
}

// The limit is all ones, so only negative values or values wider than 64 bits fail.
bool arg_u64(const Signature& sig, const char* param, PyObject* value, uint64_t& out) {
  unsigned long long v = 0;
  if (!read_u64(sig, param, value, ~0ull, v)) return false;
  out = v;
  return true;
}

// The uuid.UUID class is imported on first use and its reference kept in a static for the process.
// Subclass instances are accepted. The integer from .int is written into out.bytes.
bool arg_uuid(const char* param, PyObject* value, models::Uuid& out) {
  static PyObject* uuid_class = nullptr;  // looked up once, kept for the process
  if (!uuid_class) {
    Ref module(PyImport_ImportModule("uuid"));
    if (!module) return noted(param);
    uuid_class = PyObject_GetAttrString(module.get(), "UUID");
    if (!uuid_class) return noted(param);
  }
  int is = PyObject_IsInstance(value, uuid_class);
  if (is < 0) return noted(param);
  if (!is) {
    PyErr_SetString(PyExc_TypeError, "Expected a `uuid.UUID` instance.");
    return noted(param);
  }
  Ref number(PyObject_GetAttrString(value, "int"));
  if (!number) return noted(param);
  if (!PyLong_Check(number.get())) {
    PyErr_SetString(PyExc_TypeError, "Expected a `uuid.UUID` instance.");
    return noted(param);
  }
  // Big-endian and unsigned: the most significant byte of .int goes to bytes[0]. The call fails if
  // the number needs more bytes than the array holds.
  if (_PyLong_AsByteArray(reinterpret_cast<PyLongObject*>(number.get()), out.bytes.data(), out.bytes.size(),
                          /*little_endian=*/0, /*is_signed=*/0) < 0)
    return noted(param);
  return true;
}

bool arg_opt_uuid(const char* param, PyObject* value, std::optional<models::Uuid>& out) {
  if (!value || value == Py_None) return true;
  return arg_uuid(param, value, out.emplace());
}

// bytes and bytearray are copied as they are. Any other non-str sequence must hold ints from 0 to
// 255; for example, [1, 255] gives "\x01\xff". An item of 256 or -1 raises OverflowError.
bool arg_bytes(const Signature& sig, const char* param, PyObject* value, std::string& out) {
  if (PyBytes_Check(value)) {
    out.assign(PyBytes_AS_STRING(value), static_cast<size_t>(PyBytes_GET_SIZE(value)));
    return true;
  }
  if (PyByteArray_Check(value)) {
    out.assign(PyByteArray_AS_STRING(value), static_cast<size_t>(PyByteArray_GET_SIZE(value)));
    return true;
  }
  if (PyUnicode_Check(value) || !PySequence_Check(value))
    return argument_type_error(sig, param, "a sequence of bytes", value), noted(param);
  Py_ssize_t n = PySequence_Size(value);
  if (n < 0) return noted(param);
  out.clear();
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item(PySequence_GetItem(value, i));
    if (!item) return noted(param);
    // The type error reports the whole sequence, not the offending item.
    if (!PyLong_Check(item.get())) return argument_type_error(sig, param, "a sequence of bytes", value), noted(param);
    long v = PyLong_AsLong(item.get());
    if (v == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return overflow(param);
    }
    if (v < 0 || v > 255) return overflow(param);
    out.push_back(static_cast<char>(v));
  }
  return true;
}

}  // namespace kavelo::python
