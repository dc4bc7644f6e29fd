/*
 * Implements the binder. It holds a parser that matches positional and keyword arguments against a
 * Signature and reports mismatches with the interpreter's TypeError texts, plus helpers that raise
 * or annotate conversion errors, and class creation and module registration. The tuple-and-dict
 * parse_args flattens its input into the vectorcall layout and forwards to the vectorcall one, so
 * both forms give the same errors. Errors are checked in a fixed order: keyword problems, then too
 * many positional arguments, then missing positional, then missing keyword-only parameters.
 */
#include "kavelo/python/binder.h"

#include <fmt/format.h>

#include <string_view>
#include <vector>

#include "kavelo/python/errors.h"

namespace kavelo::python {
namespace {

// 'a'; 'a' and 'b'; 'a', 'b', and 'c' (the interpreter's own listing).
std::string name_list(const std::vector<const char*>& names) {
  // Example: one name gives 'a'; two give 'a' and 'b'; three give 'a', 'b', and 'c'.
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += fmt::format("'{}'", names[i]);
  }
  return out;
}

bool type_error(std::string_view text) {
  raise_text(PyExc_TypeError, text);
  return false;
}

}  // namespace

bool noted(const char* param) {
  PyObject *type, *value, *tb;
  // Normalizing turns a pending type-and-value pair into an exception instance so add_note can be
  // called. With no exception pending, value is null and nothing is added.
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (value) {
    std::string note = std::string("while processing '") + param + "'";
    Ref r(PyObject_CallMethod(value, "add_note", "s", note.c_str()));
    // A failed add_note is cleared so that the original exception is restored unchanged.
    if (!r) PyErr_Clear();
  }
  PyErr_Restore(type, value, tb);
  return false;
}

bool parse_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  const auto& params = sig.params;
  size_t n_positional = 0, n_required_positional = 0;
  // n_required_positional becomes the position of the last required positional parameter, not a
  // count of required ones. For (a required, b optional) it is 1, with n_positional 2.
  for (const auto& p : params) {
    if (p.keyword_only) continue;
    ++n_positional;
    if (p.required) n_required_positional = n_positional;
  }
  for (size_t i = 0; i < params.size(); ++i) out[i] = nullptr;
  // Extra positional arguments are not copied; they are reported below, after the keyword checks.
  for (Py_ssize_t i = 0; i < nargs && static_cast<size_t>(i) < n_positional; ++i) out[i] = args[i];

  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    if (!PyUnicode_Check(key)) return type_error(fmt::format("{}() keywords must be strings", sig.name));
    // Compared with its full length: a name may hold NUL, and one with lone surrogates names no parameter.
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(key, &size);
    // A key that cannot be encoded matches no parameter and so gets the unexpected-keyword error.
    if (!data) PyErr_Clear();
    const std::string_view kname = data ? std::string_view(data, static_cast<size_t>(size)) : std::string_view();
    size_t idx = 0;
    while (data && idx < params.size() && kname != params[idx].name) ++idx;
    if (!data || idx == params.size()) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.name, key);
      return false;
    }
    // Also catches a keyword naming a parameter that a positional argument already filled.
    if (out[idx])
      return type_error(fmt::format("{}() got multiple values for argument '{}'", sig.name, params[idx].name));
    // Keyword values follow the positional ones in args, in kwnames order.
    out[idx] = args[nargs + k];
  }

  // With (a required, b optional) and three arguments, the text is "takes from 1 to 2 positional
  // arguments but 3 were given".
  if (static_cast<size_t>(nargs) > n_positional) {
    // "arguments" whatever the count: callers match on these exact texts.
    std::string takes = n_required_positional == n_positional
                            ? fmt::format("{} positional arguments", n_positional)
                            : fmt::format("from {} to {} positional arguments", n_required_positional, n_positional);
    return type_error(
        fmt::format("{}() takes {} but {} {} given", sig.name, takes, nargs, nargs == 1 ? "was" : "were"));
  }

  // Positional parameters are checked first, so a single call never reports both kinds.
  for (bool keyword_only : {false, true}) {
    std::vector<const char*> missing;
    for (size_t i = 0; i < params.size(); ++i)
      if (params[i].keyword_only == keyword_only && params[i].required && !out[i]) missing.push_back(params[i].name);
    if (!missing.empty())
      return type_error(fmt::format("{}() missing {} required {} argument{}: {}", sig.name, missing.size(),
                                    keyword_only ? "keyword-only" : "positional", missing.size() == 1 ? "" : "s",
                                    name_list(missing)));
  }
  return true;
}

bool parse_args(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
  // args may be null for a call with no positional arguments.
  Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
  std::vector<PyObject*> flat;
  for (Py_ssize_t i = 0; i < nargs; ++i) flat.push_back(PyTuple_GET_ITEM(args, i));
  Ref kwnames;
  if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
    // kwnames holds new references to the keys and lives until the forwarded call returns. The
    // values stay borrowed from kwargs.
    kwnames = Ref(PyTuple_New(PyDict_GET_SIZE(kwargs)));
    if (!kwnames) return false;
    PyObject *key, *value;
    Py_ssize_t pos = 0, i = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      PyTuple_SET_ITEM(kwnames.get(), i++, Py_NewRef(key));
      flat.push_back(value);
    }
  }
  // The references put in out are borrowed from args and kwargs, so they stay valid only while the
  // caller holds those.
  return parse_args(sig, flat.data(), nargs, kwnames.get(), out);
}

bool argument_type_error(const Signature& sig, const char* param, const char* expected, PyObject* got) {
  // Uses the type's tp_name, as in "must be str, not int".
  return type_error(
      fmt::format("{}() argument '{}' must be {}, not {}", sig.name, param, expected, Py_TYPE(got)->tp_name));
}

bool arg_str(const Signature& sig, const char* param, PyObject* value, std::string& out) {
  if (!PyUnicode_Check(value)) return argument_type_error(sig, param, "str", value);
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (!data) return false;
  out.assign(data, static_cast<size_t>(size));
  return true;
}

PyObject* make_class(PyType_Spec* spec) {
  Ref type(PyType_FromSpec(spec));
  if (!type) return nullptr;
  // A docstring that is only a text signature leaves "" behind; a class without a docstring shows None.
  PyObject* dict = reinterpret_cast<PyTypeObject*>(type.get())->tp_dict;
  // A borrowed reference from the type's dict; null when no __doc__ key exists.
  PyObject* doc = PyDict_GetItemString(dict, "__doc__");
  if (!doc || (PyUnicode_Check(doc) && PyUnicode_GET_LENGTH(doc) == 0)) {
    if (PyDict_SetItemString(dict, "__doc__", Py_None) < 0) return nullptr;
    // The dict was changed directly, so the type's attribute cache has to be invalidated.
    PyType_Modified(reinterpret_cast<PyTypeObject*>(type.get()));
  }
  return type.release();
}

int register_value(PyObject* module, const char* name, PyObject* value) {
  Ref all(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    // An AttributeError means there is no __all__ yet; any other error is passed on.
    all = Ref(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  }
  Ref key(PyUnicode_FromString(name));
  if (!key) return -1;
  // A list is appended directly; any other __all__ object has its append method called.
  if (PyList_Check(all.get())) {
    if (PyList_Append(all.get(), key.get()) < 0) return -1;
  } else {
    Ref r(PyObject_CallMethod(all.get(), "append", "O", key.get()));
    if (!r) return -1;
  }
  // The name stays in __all__ even if setting the attribute then fails.
  return PyObject_SetAttr(module, key.get(), value);
}

}  // namespace kavelo::python
