// Test-only hooks for the records: decode any record or body by name into its Python object (or raise
// ValueError with the decoding error's text), and write any request body from values given as JSON.
#include <map>
#include <string>

#include "kavelo/models/schema.h"
#include "kavelo/python/binder.h"
#include "kavelo/python/records_py.h"

namespace kavelo::python::testing {
namespace {

using namespace models;
using records::to_py;

// Types with a Record<T>::fields member are moved into a records object by adopt, and every other
// type goes through to_py. The argument is left moved-from in the first case.
template <class T>
PyObject* as_python(T& v) {
  if constexpr (requires { Record<T>::fields; })
    return records::adopt(std::move(v));
  else
    return to_py(v);
}
// Records that never reach Python show as what their users hand on.
PyObject* as_python(QueryWithStateTimingModel& v) { return records::adopt(std::move(v.query)); }
// A page becomes a plain list of its result entries, each converted by the overloads here; its
// other members are not passed on. An empty page gives [], and on failure the partial list is
// released and null is returned with the error set.
template <class T>
PyObject* as_python(Paginated<T>& v) {
  Ref list(PyList_New(0));
  if (!list) return nullptr;
  for (auto& e : v.result) {
    Ref item(as_python(e));
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}
// The result is a tuple (message, {key: list}). s# takes the message with its explicit length, so
// it need not be NUL-terminated.
PyObject* as_python(ErrorResponse& v) {
  Ref errors(PyDict_New());
  if (!errors) return nullptr;
  for (const auto& [k, list] : v.errors) {
    Ref l(to_py(list));
    if (!l || PyDict_SetItemString(errors.get(), k.c_str(), l.get()) < 0) return nullptr;
  }
  return Py_BuildValue("(s#O)", v.message.data(), static_cast<Py_ssize_t>(v.message.size()), errors.get());
}

// A parse failure becomes a ValueError carrying the decoding error's text, which tests can match.
// Otherwise the parsed value is moved into its Python form.
template <class T>
PyObject* decode_as(std::string_view text) {
  auto value = read_json<T>(text);
  if (!value) {
    PyErr_SetString(PyExc_ValueError, value.error().to_string().c_str());
    return nullptr;
  }
  return as_python(*value);
}

// The text is parsed into T and written again by write_json. The returned string is therefore what
// T serialises for those values, not the input text.
template <class T>
PyObject* write_as(std::string_view text) {
  auto value = read_json<T>(text);
  if (!value) {
    PyErr_SetString(PyExc_ValueError, value.error().to_string().c_str());
    return nullptr;
  }
  std::string out = write_json(*value);
  return PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

using Handler = PyObject* (*)(std::string_view);

// Built once on first use. std::less<> lets find take other string types without a copy. Some keys
// differ from the type they decode: "WorkspaceApiToken" reads WorkspaceAPITokenModel,
// "WorkspaceApiTokenWithNameModel" reads a vector of them, and "WorkspaceClusterDefaultsModel"
// reads an optional.
const std::map<std::string, Handler, std::less<>>& decoders() {
  static const std::map<std::string, Handler, std::less<>> table{
      {"ComputeModel", decode_as<ComputeModel>},
      {"ComputeClusterNodeInfoModel", decode_as<ComputeClusterNodeInfoModel>},
      {"ComputeClusterPublicInfoModel", decode_as<ComputeClusterPublicInfoModel>},
      {"ComputeTokenModel", decode_as<ComputeTokenModel>},
      {"DeleteWorkspaceModel", decode_as<DeleteWorkspaceModel>},
      {"ErrorResponse", decode_as<ErrorResponse>},
      {"ManifestModel", decode_as<ManifestModel>},
      {"OrganizationModel", decode_as<OrganizationModel>},
      {"Paginated<ComputeModel>", decode_as<Paginated<ComputeModel>>},
      {"Paginated<ComputeClusterNodeInfoModel>", decode_as<Paginated<ComputeClusterNodeInfoModel>>},
      {"Paginated<OrganizationModel>", decode_as<Paginated<OrganizationModel>>},
      {"Paginated<QueryWithStateTimingModel>", decode_as<Paginated<QueryWithStateTimingModel>>},
      {"Paginated<WorkspaceModel>", decode_as<Paginated<WorkspaceModel>>},
      {"QueryWithStateTimingAndResultModel", decode_as<QueryWithStateTimingAndResultModel>},
      {"TerminationModel", decode_as<TerminationModel>},
      {"UserModel", decode_as<UserModel>},
      {"WorkspaceApiToken", decode_as<WorkspaceAPITokenModel>},
      {"WorkspaceApiTokenWithNameModel", decode_as<std::vector<WorkspaceApiTokenWithNameModel>>},
      {"WorkspaceAwsConnectionModel", decode_as<WorkspaceAwsConnectionModel>},
      {"WorkspaceAwsStackModel", decode_as<WorkspaceAwsStackModel>},
      {"WorkspaceClusterDefaultsModel", decode_as<std::optional<WorkspaceClusterDefaultsModel>>},
      {"WorkspaceModel", decode_as<WorkspaceModel>},
      {"WorkspaceSetupUrlModel", decode_as<WorkspaceSetupUrlModel>},
      {"WorkspaceWithUrlModel", decode_as<WorkspaceWithUrlModel>},
  };
  return table;
}

// "WorkspaceClusterDefaultsModel" is also a key of decoders(), where it reads an optional. Here
// the plain model is parsed and written.
const std::map<std::string, Handler, std::less<>>& writers() {
  static const std::map<std::string, Handler, std::less<>> table{
      {"QueryUpdateArgs", write_as<QueryUpdateArgs>},
      {"RegisterComputeClusterManifestArgs", write_as<RegisterComputeClusterManifestArgs>},
      {"StartComputeClusterArgs", write_as<StartComputeClusterArgs>},
      {"StartComputeClusterManifestArgs", write_as<StartComputeClusterManifestArgs>},
      {"UserBodyArgs", write_as<UserBodyArgs>},
      {"WorkSpaceArgs", write_as<WorkSpaceArgs>},
      {"WorkSpaceTokenBodyArgs", write_as<WorkSpaceTokenBodyArgs>},
      {"WorkspaceClusterDefaultsModel", write_as<WorkspaceClusterDefaultsModel>},
  };
  return table;
}

// Bytes are copied as they are, without decoding. Any other object must pass arg_str under the
// parameter name "text".
bool text_arg(const Signature& sig, PyObject* value, std::string& out) {
  if (PyBytes_Check(value)) {
    out.assign(PyBytes_AS_STRING(value), static_cast<size_t>(PyBytes_GET_SIZE(value)));
    return true;
  }
  return arg_str(sig, "text", value, out);
}

// Shared by decode and write_body. An unknown name raises KeyError, which stays distinct from the
// ValueError of text that fails to parse.
PyObject* run(const Signature& sig, const std::map<std::string, Handler, std::less<>>& table, PyObject* const* args,
              Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* v[2];
  std::string name, text;
  if (!parse_args(sig, args, nargs, kwnames, v) || !arg_str(sig, "name", v[0], name) || !text_arg(sig, v[1], text))
    return nullptr;
  auto it = table.find(name);
  if (it == table.end()) {
    PyErr_Format(PyExc_KeyError, "no record named %s", name.c_str());
    return nullptr;
  }
  return it->second(text);
}

// decode and write_body take the same two parameters, name and text, in that order.
constexpr Param kParams[] = {{"name"}, {"text"}};

// decode(name, text): the record (or page, list, defaults) read from text (str or bytes).
PyObject* decode(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Built on the first call and reused afterwards.
  static const Signature sig{"decode", kParams};
  return run(sig, decoders(), args, nargs, kwnames);
}

// write_body(name, text): the body described by text (its fields as a JSON object, the instance
// specifications nested under "instance_specs", the register body's cluster under "cluster"), as sent.
PyObject* write_body(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"write_body", kParams};
  return run(sig, writers(), args, nargs, kwnames);
}

// write_defaults(instance_specs, storage, cluster_size): the cluster-defaults body holding a specifications
// object built in Python.
constexpr Param kDefaultsParams[] = {{"instance_specs"}, {"storage"}, {"cluster_size"}};
// A None storage leaves the field nullopt, and cluster_size is required. A failing PyLong_AsLong
// leaves an exception set, so a single PyErr_Occurred check covers both conversions.
PyObject* write_defaults(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"write_defaults", kDefaultsParams};
  PyObject* v[3];
  if (!parse_args(sig, args, nargs, kwnames, v)) return nullptr;
  auto specs = records::specs_of(v[0]);
  // The comma operator lets argument_type_error set the TypeError before null is returned.
  if (!specs) return argument_type_error(sig, "instance_specs", "InstanceSpecsModel", v[0]), nullptr;
  WorkspaceClusterDefaultsModel d{*specs, std::nullopt, 0};
  if (v[1] != Py_None) d.storage = static_cast<int32_t>(PyLong_AsLong(v[1]));
  d.cluster_size = static_cast<int32_t>(PyLong_AsLong(v[2]));
  if (PyErr_Occurred()) return nullptr;
  std::string out = write_json(d);
  return PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

// Fastcall-with-keywords functions have a different signature from PyCFunction, so the pointer is
// cast through void (*)() to pass it in a PyMethodDef.
#define FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)), METH_FASTCALL | METH_KEYWORDS

PyMethodDef hooks[] = {
    {"decode", FASTCALL(decode), nullptr},
    {"write_body", FASTCALL(write_body), nullptr},
    {"write_defaults", FASTCALL(write_defaults), nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Adds the three hooks to a module that already exists and returns PyModule_AddFunctions' 0 or -1.
int add_record_hooks(PyObject* module) { return PyModule_AddFunctions(module, hooks); }

}  // namespace kavelo::python::testing
