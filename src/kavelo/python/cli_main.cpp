// `cli_main()`: runs the command line `kc` on `sys.argv` with the interpreter lock released, and ends the way the
// run says: None, SystemExit(message), or the process's end with the parser's status.
#include <unistd.h>

#include <cstdio>

#include "kavelo/cli/main.h"
#include "kavelo/python/registry.h"

namespace kavelo::python {
namespace {

// The elements as bytes; surrogate escapes (the OS's non-UTF-8 bytes) turn back into those bytes, which the parser
// then refuses as it refuses any text that is not UTF-8.
bool to_arguments(PyObject* argv, std::vector<std::string>& out) {
  if (PyUnicode_Check(argv)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return false;
  }
  if (!PySequence_Check(argv)) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'Sequence'", Py_TYPE(argv)->tp_name);
    return false;
  }
  Ref items(PySequence_Fast(argv, "sys.argv must be a sequence"));
  if (!items) return false;
  Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
    if (!PyUnicode_Check(item)) {
      PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'PyString'", Py_TYPE(item)->tp_name);
      return false;
    }
    Ref bytes(PyUnicode_AsEncodedString(item, "utf-8", "surrogateescape"));
    if (!bytes) return false;
    out.emplace_back(PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
  }
  return true;
}

const cli::EntryOptions& process_options() {
  static const auto* options = new cli::EntryOptions(cli::EntryOptions::process());
  return *options;
}

PyObject* cli_main_impl(PyObject*, PyObject*) {
  Ref sys(PyImport_ImportModule("sys"));
  if (!sys) return nullptr;
  Ref argv(PyObject_GetAttrString(sys.get(), "argv"));
  if (!argv) return nullptr;
  std::vector<std::string> args;
  if (!to_arguments(argv.get(), args)) return nullptr;

  cli::RunOutcome outcome;
  {
    AllowThreads unlocked;
    outcome = cli::entrypoint(args, process_options());
  }
  switch (outcome.kind) {
    case cli::RunOutcome::Kind::Success:
      Py_RETURN_NONE;
    case cli::RunOutcome::Kind::Exit:
      // The parser ends the process: nothing of the interpreter's clean-up runs.
      std::fflush(nullptr);
      ::_exit(outcome.status);
    case cli::RunOutcome::Kind::Failure:
      break;
  }
  Ref message(PyUnicode_DecodeUTF8(outcome.message.data(), static_cast<Py_ssize_t>(outcome.message.size()), "replace"));
  if (!message) return nullptr;
  PyErr_SetObject(PyExc_SystemExit, message.get());
  return nullptr;
}

}  // namespace

namespace functions {
PyMethodDef* cli_main() {
  static PyMethodDef def{"cli_main", cli_main_impl, METH_NOARGS, "cli_main()\n--\n\n"};
  return &def;
}
}  // namespace functions

}  // namespace kavelo::python
