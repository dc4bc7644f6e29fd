/*
 * Reads the installed versions of the host and client packages by running a short Python script,
 * combines them with the running interpreter's version, and stores the result in the process-wide
 * version record. get_versions does the probing and parsing, and fill_versions calls it only while
 * the record is still empty. Every failure returns with a Python exception set.
 */
#include "kavelo/python/versions_probe.h"

#include <fmt/format.h>

#include <string>

#include "kavelo/python/errors.h"

namespace kavelo::python {
namespace {

// Names it binds stay in its own locals; __main__ is only read.
constexpr const char kProbeScript[] =
    "\n"
    "from importlib.metadata import version\n"
    "kv_version = version(\"kavelo\")\n"
    "kc_version = version(\"kavelo_cloud\")\n"
    "            ";
static_assert(sizeof(kProbeScript) - 1 == 120);

// Looks up name in the locals the script filled. A missing name raises KeyError with that name,
// and a value that is not a str raises TypeError.
std::optional<std::string> take_str(PyObject* locals, const char* name) {
  PyObject* value = PyDict_GetItemString(locals, name);  // borrowed
  if (!value) {
    PyErr_SetString(PyExc_KeyError, name);
    return std::nullopt;
  }
  if (!PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'str'", Py_TYPE(value)->tp_name);
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (!data) return std::nullopt;
  return std::string(data, static_cast<size_t>(size));
}

std::optional<core::VersionNumber> parse_or_raise(const std::string& text, const char* package) {
  auto v = core::VersionNumber::parse(text);
  if (!v) {
    raise_text(PyExc_RuntimeError, fmt::format("Unsupported version of {}: {}", package, text));
    return std::nullopt;
  }
  return *v;
}

}  // namespace

// The script runs with __main__'s dict as globals and a fresh dict as locals, so its assignments
// land in locals and are read from there.
std::optional<core::versions::Versions> get_versions() {
  Ref locals(PyDict_New());
  if (!locals) return std::nullopt;
  Ref code(Py_CompileString(kProbeScript, "<string>", Py_file_input));
  if (!code) return std::nullopt;
  PyObject* main = PyImport_AddModule("__main__");  // borrowed
  if (!main) return std::nullopt;
  Ref globals(PyObject_GetAttrString(main, "__dict__"));
  if (!globals) return std::nullopt;
  if (!PyDict_Check(globals.get())) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'dict'", Py_TYPE(globals.get())->tp_name);
    return std::nullopt;
  }
  int has_builtins = PyDict_Contains(globals.get(), Ref(PyUnicode_FromString("__builtins__")).get());
  if (has_builtins < 0) return std::nullopt;
  // __builtins__ is added when missing, because the script's import statement is resolved through
  // it.
  if (!has_builtins) {
    Ref builtins(PyImport_ImportModule("builtins"));
    if (!builtins || PyDict_SetItemString(globals.get(), "__builtins__", builtins.get()) < 0) return std::nullopt;
  }
  Ref result(PyEval_EvalCode(code.get(), globals.get(), locals.get()));
  if (!result) return std::nullopt;

  auto kc_text = take_str(locals.get(), "kc_version");
  if (!kc_text) return std::nullopt;
  auto kv_text = take_str(locals.get(), "kv_version");
  if (!kv_text) return std::nullopt;

  // Py_Version packs major, minor and micro into its top three bytes. For 3.12.1 those bytes read
  // 3, 12 and 1.
  core::PythonVersion python{static_cast<uint8_t>((Py_Version >> 24) & 0xFF),
                             static_cast<uint8_t>((Py_Version >> 16) & 0xFF),
                             static_cast<uint8_t>((Py_Version >> 8) & 0xFF)};
  auto host = parse_or_raise(*kv_text, "kavelo");
  if (!host) return std::nullopt;
  auto client = parse_or_raise(*kc_text, "kavelo_cloud");
  if (!client) return std::nullopt;
  return core::versions::Versions{*client, *host, python};
}

// Returns 0 without probing when the record already holds versions, so a filled record is never
// probed again.
int fill_versions() {
  if (core::try_version_record()) return 0;
  auto v = get_versions();
  if (!v) return -1;
  core::fill_version_record(*v);
  return 0;
}

}  // namespace kavelo::python
