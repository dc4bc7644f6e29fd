// Test-only hooks for the scheduler's encodings: settings and submissions as bytes, and the result conversion
// from encoded compute-plane messages.
#include "kavelo/python/scheduler_py.h"

namespace kavelo::python::testing {
namespace {

// Uses the explicit length, so encoded messages that contain NUL bytes reach Python whole.
PyObject* bytes(const std::string& s) { return PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }

// The handlers read a null slot in v as "not given". The entries marked false are the ones they
// test that way before using.
constexpr Param kSettingsParams[] = {{"settings"}};
constexpr Signature kSettingsSig{"encode_query_settings", kSettingsParams};

PyObject* encode_query_settings(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* v[1];
  // PyVectorcall_NARGS clears the vectorcall offset flag from nargs, leaving only the count of
  // positional arguments.
  if (!parse_args(kSettingsSig, args, PyVectorcall_NARGS(nargs), kwnames, v)) return nullptr;
  const auto* s = query_settings_of(kSettingsSig, "settings", v[0]);
  if (!s) return nullptr;
  // Converts the settings object to its message form first, then serialises that message to bytes.
  return bytes(scheduler::encode(scheduler::to_message(*s)));
}

constexpr Param kSubmitParams[] = {
    {"plan"}, {"settings"}, {"labels", false}, {"execution_id", false}, {"lineage_context", false}};
constexpr Signature kSubmitSig{"encode_submit_request", kSubmitParams};

// Builds a submit request from plan bytes, settings, and optional labels, execution id and lineage
// context, and returns its encoding as bytes. None counts the same as leaving an optional argument
// out.
PyObject* encode_submit_request(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* v[5];
  if (!parse_args(kSubmitSig, args, PyVectorcall_NARGS(nargs), kwnames, v)) return nullptr;
  std::string plan;
  if (!arg_bytes(kSubmitSig, "plan", v[0], plan)) return nullptr;
  const auto* s = query_settings_of(kSubmitSig, "settings", v[1]);
  if (!s) return nullptr;
  std::vector<std::string> labels;
  if (v[2] && v[2] != Py_None) {
    // PySequence_Fast accepts any sequence or iterable and yields a list or tuple; anything else
    // raises TypeError with the given text. Ref owns that new reference.
    Ref seq(PySequence_Fast(v[2], "labels must be a sequence"));
    if (!seq) return nullptr;
    // emplace_back appends an empty string for arg_text to fill. If one item fails, the whole call
    // fails and the partial labels are dropped.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i)
      if (!arg_text(kSubmitSig, "labels", PySequence_Fast_GET_ITEM(seq.get(), i), labels.emplace_back()))
        return nullptr;
  }
  std::optional<std::string> execution_id;
  if (!arg_opt_text(kSubmitSig, "execution_id", v[3], execution_id)) return nullptr;
  std::optional<scheduler::LineageContext> lineage;
  if (v[4] && v[4] != Py_None) {
    const auto* l = lineage_context_of(kSubmitSig, "lineage_context", v[4]);
    if (!l) return nullptr;
    // Copies the context into this function's own optional before it goes into the query info.
    lineage = *l;
  }
  auto info = scheduler::make_query_info(labels, execution_id, lineage);
  // The plan is moved into the request, so it is not used after this line.
  return bytes(scheduler::encode(scheduler::make_submit_request(*s, std::move(plan), info)));
}

constexpr Param kResultParams[] = {{"result"}, {"compute_info", false}, {"status", false}};
constexpr Signature kResultSig{"query_result_to_py", kResultParams};

// Exposed to Python as query_result_to_py. It parses the serialised result, and optionally compute
// info, before handing them to the converter.
PyObject* result_to_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* v[3];
  if (!parse_args(kResultSig, args, PyVectorcall_NARGS(nargs), kwnames, v)) return nullptr;
  std::string raw;
  if (!arg_bytes(kResultSig, "result", v[0], raw)) return nullptr;
  kavelo_cloud::common::QueryResult result;
  // The comma expression sets ValueError and returns null in one statement.
  if (!result.ParseFromString(raw)) return PyErr_SetString(PyExc_ValueError, "bad QueryResult"), nullptr;
  std::optional<kavelo_cloud::compute_plane::client::v1::ComputeQueryInfo> info;
  if (v[1] && v[1] != Py_None) {
    // Reuses raw as the buffer, since the result has already been parsed out of it.
    if (!arg_bytes(kResultSig, "compute_info", v[1], raw)) return nullptr;
    // emplace() makes info engaged before parsing, so a parse failure returns before info is used.
    if (!info.emplace().ParseFromString(raw)) return PyErr_SetString(PyExc_ValueError, "bad ComputeQueryInfo"), nullptr;
  }
  std::optional<int> status;
  if (v[2] && v[2] != Py_None) status = static_cast<int>(PyLong_AsLong(v[2]));
  // Passes null when compute_info was absent or None, and otherwise a pointer to the parsed
  // message.
  return query_result_to_py(result, info ? &*info : nullptr, status);
}

// Casting through void(*)() lets a fastcall signature sit in the PyCFunction slot. The macro fills
// both the function and flags fields of a PyMethodDef.
#define FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)), METH_FASTCALL | METH_KEYWORDS

// The all-null entry ends the table for PyModule_AddFunctions.
PyMethodDef hooks[] = {
    {"encode_query_settings", FASTCALL(encode_query_settings), nullptr},
    {"encode_submit_request", FASTCALL(encode_submit_request), nullptr},
    {"query_result_to_py", FASTCALL(result_to_py), nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Returns 0 on success, or -1 with a Python error set.
int add_scheduler_hooks(PyObject* module) { return PyModule_AddFunctions(module, hooks); }

}  // namespace kavelo::python::testing
