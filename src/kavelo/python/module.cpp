// The module's entry point: multi-phase initialisation with one exec slot that runs the initialisation step.
#include <exception>

#include "kavelo/python/registry.h"

namespace {

int exec_slot(PyObject* module) {
  try {
    return kavelo::python::exec_module(module);
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_RuntimeError, "kavelo_cloud initialisation failed: %s", e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "kavelo_cloud initialisation failed");
  }
  return -1;
}

PyModuleDef_Slot slots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec_slot)}, {0, nullptr}};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "kavelo_cloud", "", 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_kavelo_cloud() { return PyModuleDef_Init(&module_def); }
