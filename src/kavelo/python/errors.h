// Python exceptions and core::ApiError: the module's exception types, capturing a raised exception into an
// ApiError, and raising an ApiError as the matching Python exception.
#pragma once

#include <string_view>

#include "kavelo/core/error.h"
#include "kavelo/python/py.h"

namespace kavelo::python {

// The module's exception types, each created once per process (borrowed; null with an exception set when the
// interpreter refuses to create it).
PyObject* not_found_error_type();
PyObject* auth_load_error_type();
PyObject* encoded_kavelo_error_type();
PyObject* compute_cluster_misspecified_type();

// Takes the pending exception out of the interpreter (the error indicator is cleared) into a PyException:
// the exception object with its traceback, and its text "QualName: str(value)". Interpreter lock held.
core::PyException fetch_exception();
// Raises a captured exception again: the same object, class and traceback. Returns null.
PyObject* restore_exception(const core::PyException& e);

// Raises `type` with the whole text as its single argument: NULs included, bytes that are not UTF-8 replaced.
// Interpreter lock held. Returns null. Use it for any text that holds user data (never PyErr_SetString/Format,
// which end a text at its first NUL).
PyObject* raise_text(PyObject* type, std::string_view text);

// Raises the error as its Python exception (a carried exception as itself; the others with the display text as
// the single argument). Interpreter lock held. Returns null, for `return raise(std::move(err));`.
PyObject* raise(core::ApiError error);

}  // namespace kavelo::python
