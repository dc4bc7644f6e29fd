/*
 * Converts between Python exceptions and core::ApiError. The four module exception types are made
 * lazily by new_exception_type behind static cells. fetch_exception takes the pending exception
 * out of the interpreter and puts the object in a shared_ptr whose deleter takes the lock again to
 * drop it, so a PyException can be copied and freed on any thread. restore_exception raises such
 * an object again, or rebuilds an exception from its text when none was captured. raise maps each
 * ApiError kind to an exception type and raises the display text through raise_text.
 */
#include "kavelo/python/errors.h"

#include <string>
#include <string_view>
#include <utility>

namespace kavelo::python {
namespace {

// Makes a subclass of Exception under the given dotted name. On failure the interpreter's own
// error becomes the __cause__ of a RuntimeError that replaces it, and null is returned.
PyObject* new_exception_type(const char* qualified_name) {
  PyObject* type = PyErr_NewExceptionWithDoc(qualified_name, nullptr, PyExc_Exception, nullptr);
  if (!type) {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    PyErr_SetString(PyExc_RuntimeError, "Failed to initialize new exception type.");
    // The RuntimeError is fetched and normalized too, because PyException_SetCause needs an
    // instance and not a type paired with a raw value.
    PyObject *t2, *v2, *tb2;
    PyErr_Fetch(&t2, &v2, &tb2);
    PyErr_NormalizeException(&t2, &v2, &tb2);
    if (v) PyException_SetCause(v2, v);  // steals v
    // Of the original error only its value lives on, as the cause, so its type and traceback
    // references are dropped here.
    Py_XDECREF(t);
    Py_XDECREF(tb);
    PyErr_Restore(t2, v2, tb2);
  }
  return type;
}

// The exception's text: "QualName: str(value)".
std::string exception_text(PyObject* value) {
  std::string text;
  // If the qualified name or its UTF-8 form fails, that error is cleared and the name part stays
  // empty, so the text then starts with ": ".
  Ref qualname(PyType_GetQualName(Py_TYPE(value)));
  Py_ssize_t qualname_size = 0;
  const char* q = qualname ? PyUnicode_AsUTF8AndSize(qualname.get(), &qualname_size) : nullptr;
  if (q) text.assign(q, static_cast<size_t>(qualname_size));
  PyErr_Clear();
  Ref str(PyObject_Str(value));
  Py_ssize_t size = 0;
  const char* s = str ? PyUnicode_AsUTF8AndSize(str.get(), &size) : nullptr;
  if (s) {
    text += ": ";
    text.append(s, static_cast<size_t>(size));
  } else {
    // A raising str() is not passed on: its error is dropped and a fixed placeholder stands in, so
    // building the text never fails. For ValueError("bad id") the text is "ValueError: bad id".
    PyErr_Clear();
    text += ": <exception str() failed>";
  }
  return text;
}

// Drops the reference with the interpreter lock taken, from whichever thread the last owner is on.
void release_object(void* p) {
  if (!p || !Py_IsInitialized()) return;  // finalizing or gone: nothing can be released any more
  // try_with_gil skips the decref on a thread shut out during finalization, and the reference is
  // then kept.
  try_with_gil([&] { Py_DECREF(static_cast<PyObject*>(p)); });
}

}  // namespace

PyObject* raise_text(PyObject* type, std::string_view message) {
  // A null type means creating the type failed with its exception already set, and that exception
  // is passed on unchanged.
  if (!type) return nullptr;
  // With "replace", each invalid UTF-8 sequence becomes U+FFFD rather than an error. The length is
  // passed, so NULs stay in the text.
  Ref text(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (!text) return nullptr;
  PyErr_SetObject(type, text.get());
  return nullptr;
}

PyObject* not_found_error_type() {
  static OnceObject cell;
  return cell.get([] { return new_exception_type("kavelo_cloud.NotFoundError"); });
}
PyObject* auth_load_error_type() {
  static OnceObject cell;
  return cell.get([] { return new_exception_type("kavelo_cloud.AuthLoadError"); });
}
PyObject* encoded_kavelo_error_type() {
  static OnceObject cell;
  return cell.get([] { return new_exception_type("kavelo_cloud.EncodedKaveloError"); });
}
PyObject* compute_cluster_misspecified_type() {
  static OnceObject cell;
  return cell.get([] { return new_exception_type("kavelo_cloud.ComputeClusterMisspecified"); });
}

// When nothing is pending, a SystemError "no exception set" is made and fetched instead, so the
// result always holds an exception object.
core::PyException fetch_exception() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (!type) {
    PyErr_SetString(PyExc_SystemError, "no exception set");
    PyErr_Fetch(&type, &value, &tb);
  }
  // Normalizing turns a type-plus-raw-value error into an instance. The traceback is then stored
  // on that instance, so the type and traceback references can be dropped and the value carries
  // all three.
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  std::string text = exception_text(value);
  // The value's single reference moves into the shared_ptr. release_object drops it under the lock
  // on whichever thread frees the last copy.
  return core::PyException{std::move(text), std::shared_ptr<void>(value, release_object)};
}

PyObject* restore_exception(const core::PyException& e) {
  auto* value = static_cast<PyObject*>(e.object.get());
  if (!value) {
    // Made in C++ without the interpreter (an argument check of an operation): raise it by its class name.
    const std::pair<std::string_view, PyObject*> kinds[] = {{"ValueError: ", PyExc_ValueError},
                                                            {"RuntimeError: ", PyExc_RuntimeError},
                                                            {"TimeoutError: ", PyExc_TimeoutError},
                                                            {"TypeError: ", PyExc_TypeError}};
    const std::string_view text = e.text;
    // The first matching prefix picks the class, and the rest becomes the message: "ValueError:
    // bad id" raises ValueError("bad id"). Text with no known prefix is raised whole as
    // SystemError.
    for (const auto& [prefix, type] : kinds) {
      if (text.starts_with(prefix)) return raise_text(type, text.substr(prefix.size()));
    }
    return raise_text(PyExc_SystemError, text);
  }
  // PyErr_Restore steals all three references, so the type and value get new ones and the
  // PyException keeps its own. PyException_GetTraceback already returns a new reference or null.
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value))), Py_NewRef(value),
                PyException_GetTraceback(value));
  return nullptr;
}

// A 404 status raises NotFoundError and any other status raises ValueError. A gRPC error raises
// EncodedKaveloError when it carries an encoded error, and RuntimeError otherwise.
PyObject* raise(core::ApiError error) {
  using K = core::ApiError::Kind;
  switch (error.kind()) {
    case K::PyErr:
      return restore_exception(error.get<K::PyErr>());
    case K::StatusError:
      return raise_text(error.get<K::StatusError>().status == 404 ? not_found_error_type() : PyExc_ValueError,
                        error.display());
    case K::AuthLoadError:
      return raise_text(auth_load_error_type(), error.display());
    case K::ComputeClusterMisspecified:
      return raise_text(compute_cluster_misspecified_type(), error.display());
    case K::GRPCError: {
      bool encoded = error.get<K::GRPCError>()->is_encoded_error();
      return raise_text(encoded ? encoded_kavelo_error_type() : PyExc_RuntimeError, error.display());
    }
    case K::HttpError:
    case K::MiddlewareError:
    case K::GRPCTransportError:
      return raise_text(PyExc_RuntimeError, error.display());
    case K::UuidParsingError:
    case K::Other:
      return raise_text(PyExc_ValueError, error.display());
  }
  // Reached only for a kind value the switch does not name; such a value raises RuntimeError.
  return raise_text(PyExc_RuntimeError, error.display());
}

}  // namespace kavelo::python
