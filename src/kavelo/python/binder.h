// The binder: argument parsing with the interpreter's own error texts, class creation and module registration.
//
// Text signatures follow the interpreter's docstring convention: a docstring that starts with
// "name(params)\n--\n\n" gives `__text_signature__` "(params)" and the rest (nothing, here) as `__doc__`.
#pragma once

#include <span>
#include <string>

#include "kavelo/python/py.h"

namespace kavelo::python {

struct Param {
  const char* name;
  bool required = true;
  bool keyword_only = false;
};

// A callable's parameters in order: positional-or-keyword first, then keyword-only.
struct Signature {
  const char* name;  // as it appears in errors: "TraceSpan", "TraceSpan.__exit__", "cli_main"
  std::span<const Param> params;
};

// Matches a vectorcall-style argument list against the signature. `out` gets one borrowed reference per
// parameter, null for an optional parameter not given. On mismatch returns false with the interpreter's
// TypeError texts ("missing 1 required positional argument: 'name'", "got an unexpected keyword argument 'x'",
// "takes 1 positional arguments but 2 were given", "got multiple values for argument 'name'").
bool parse_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);
// The same for a (tuple, dict) call, as type slots receive it.
bool parse_args(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

// TypeError "<callable>() argument '<param>' must be <expected>, not <type>"; returns false.
bool argument_type_error(const Signature& sig, const char* param, const char* expected, PyObject* got);
// Adds the note "while processing '<param>'" to the pending exception (a conversion error); returns false.
bool noted(const char* param);
// A str argument as UTF-8, or false with the TypeError naming the parameter.
bool arg_str(const Signature& sig, const char* param, PyObject* value, std::string& out);

// A heap type from a spec whose name carries its module ("builtins.Name"). A class without a docstring of
// its own gets `__doc__` None, also when its docstring carries a text signature. New reference or null.
PyObject* make_class(PyType_Spec* spec);

// Adds `value` to the module under `name`: appends the name to `__all__` (created empty when missing),
// then sets the attribute. Returns -1 with an exception set on failure.
int register_value(PyObject* module, const char* name, PyObject* value);

}  // namespace kavelo::python
