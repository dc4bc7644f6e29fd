// Query settings classes: PyShuffleOpts, PyNumWorkers, PyLineageContext, PyQuerySettings and
// serialize_query_settings. Plain carriers: Python builds them, the submissions read them.
#include "kavelo/python/errors.h"
#include "kavelo/python/registry.h"
#include "kavelo/python/scheduler_py.h"
// After Python.h (through py.h).
#include <datetime.h>

namespace kavelo::python {
namespace {

using namespace scheduler;

// Every carrier type is immutable from Python. The two types that are built only from C++ add the
// flag that forbids instantiation on top of these flags.
constexpr unsigned long kCarrierFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;

// Turns text into a value of the enum E. Unknown text raises ValueError with the message from
// choice_error and leaves out unchanged, so callers return null at once.
template <class E>
bool choice(std::string_view text, E& out) {
  auto v = parse_choice<E>(text);
  if (!v) {
    raise_text(PyExc_ValueError, choice_error<E>(text));
    return false;
  }
  out = *v;
  return true;
}

// Builds a heap type whose slot list always holds the dealloc, then only the doc, tp_new and
// methods that are given. The list ends with the zero slot that a PyType_Spec requires.
PyObject* make_carrier(const char* name, const char* doc, unsigned long flags, void (*dealloc)(PyObject*),
                       newfunc tp_new, PyMethodDef* methods) {
  std::vector<PyType_Slot> slots{{Py_tp_dealloc, reinterpret_cast<void*>(dealloc)}};
  if (doc) slots.push_back({Py_tp_doc, const_cast<char*>(doc)});
  if (tp_new) slots.push_back({Py_tp_new, reinterpret_cast<void*>(tp_new)});
  if (methods) slots.push_back({Py_tp_methods, methods});
  slots.push_back({0, nullptr});
  PyType_Spec spec{name, sizeof(Boxed<char>), 0, static_cast<unsigned>(flags), slots.data()};
  return make_class(&spec);
}

// ---- PyShuffleOpts

constexpr Param kShuffleParams[] = {{"compression"}, {"format"}, {"compression_level"}};
constexpr Signature kShuffleNew{"new", kShuffleParams};

// Vectorcall entry of the static method new. All three arguments are converted before any is
// validated, so a wrong type in any of them is reported before an unknown format or compression
// name. format is checked before compression.
PyObject* shuffle_new(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* v[3];
  if (!parse_args(kShuffleNew, args, PyVectorcall_NARGS(nargs), kwnames, v)) return nullptr;
  std::string compression, format;
  ShuffleOpts opts;
  if (!arg_text(kShuffleNew, "compression", v[0], compression) || !arg_text(kShuffleNew, "format", v[1], format) ||
      !arg_opt_i32(kShuffleNew, "compression_level", v[2], opts.compression_level))
    return nullptr;
  if (!choice(format, opts.format) || !choice(compression, opts.compression)) return nullptr;
  // The object is boxed straight into the class, past its absent tp_new, so this is the only place
  // a PyShuffleOpts comes into being.
  return box(classes::PyShuffleOpts(), std::move(opts));
}

// The double cast passes through a generic function pointer so the fastcall signature can be
// stored in the PyCFunction field. METH_STATIC lets Python call it as PyShuffleOpts.new(...)
// without an instance.
PyMethodDef kShuffleMethods[] = {
    {"new", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(shuffle_new)),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "new(compression, format, compression_level)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr}};

// ---- PyNumWorkers

constexpr Param kWorkersParams[] = {{"min"}, {"max"}};
constexpr Signature kWorkersSig{"PyNumWorkers", kWorkersParams};

// Reads one worker bound. A value of 0 raises ValueError "invalid zero value", noted under the
// parameter's name, while an empty bound passes unchanged. Example: PyNumWorkers(min=0, max=4)
// fails on min before max is read.
bool bound(const char* param, PyObject* value, std::optional<uint32_t>& out) {
  if (!arg_opt_u32(kWorkersSig, param, value, out)) return false;
  if (out && *out == 0) {
    PyErr_SetString(PyExc_ValueError, "invalid zero value");
    return noted(param);
  }
  return true;
}

// tp_new of PyNumWorkers. The bounds are read in order, min then max, the first failure ends
// construction, and the result is boxed into the type being called.
PyObject* workers_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* v[2];
  if (!parse_args(kWorkersSig, args, kwargs, v)) return nullptr;
  NumWorkers w;
  if (!bound("min", v[0], w.min) || !bound("max", v[1], w.max)) return nullptr;
  return box(reinterpret_cast<PyObject*>(type), std::move(w));
}

// ---- PyLineageContext

constexpr Param kLineageParams[] = {{"job_namespace"},
                                    {"job_name"},
                                    {"parent_run_id", false},
                                    {"parent_job_namespace", false},
                                    {"parent_job_name", false}};
constexpr Signature kLineageSig{"PyLineageContext", kLineageParams};

// tp_new of PyLineageContext. The parent run id must parse as a UUID, and conversions run in
// parameter order, so the first bad argument is the one reported.
PyObject* lineage_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* v[5];
  if (!parse_args(kLineageSig, args, kwargs, v)) return nullptr;
  LineageContext l;
  if (!arg_text(kLineageSig, "job_namespace", v[0], l.job_namespace) ||
      !arg_text(kLineageSig, "job_name", v[1], l.job_name) || !arg_opt_uuid("parent_run_id", v[2], l.parent_run_id) ||
      !arg_opt_text(kLineageSig, "parent_job_namespace", v[3], l.parent_job_namespace) ||
      !arg_opt_text(kLineageSig, "parent_job_name", v[4], l.parent_job_name))
    return nullptr;
  return box(reinterpret_cast<PyObject*>(type), std::move(l));
}

// ---- serialize_query_settings

constexpr Param kSerializeParams[] = {
    {"engine", true, true},
    {"plan_dot", true, true},
    {"shuffle_opts", true, true},
    {"n_retries", true, true},
    {"n_workers", true, true},
    {"distributed_settings", true, true},
    {"optimization_flags", true, true},
    {"flight_ttl", true, true},
    {"flight_maintain_order", true, true},
};
constexpr Signature kSerializeSig{"serialize_query_settings", kSerializeParams};
// Every failure while reading the distributed settings object is noted under this name, whichever
// attribute caused it.
constexpr const char* kDistributed = "distributed_settings";

// One attribute of `distributed_settings`; every failure is noted with that argument's name.
Ref attribute(PyObject* obj, const char* name) {
  Ref v(PyObject_GetAttrString(obj, name));
  if (!v) noted(kDistributed);
  return v;
}

// Raises TypeError naming the attribute, the expected type and the actual type, with the type name
// cut to 200 characters. It then notes the error under distributed_settings and returns false.
bool attribute_type_error(const char* name, const char* expected, PyObject* got) {
  PyErr_Format(PyExc_TypeError, "attribute '%s' must be %s, not %.200s", name, expected, Py_TYPE(got)->tp_name);
  return noted(kDistributed);
}

// Only a real bool is accepted. PyBool_Check refuses ints such as 1 or 0.
bool distributed_bool(PyObject* obj, const char* name, bool& out) {
  Ref v = attribute(obj, name);
  if (!v) return false;
  if (!PyBool_Check(v.get())) return attribute_type_error(name, "bool", v.get());
  out = v.get() == Py_True;
  return true;
}

// Reads an attribute as an unsigned integer no larger than limit. With optional set, None leaves
// out empty and succeeds.
bool distributed_int(PyObject* obj, const char* name, unsigned long long limit, bool optional,
                     std::optional<unsigned long long>& out) {
  Ref v = attribute(obj, name);
  if (!v) return false;
  if (optional && v.get() == Py_None) return true;
  if (!PyLong_Check(v.get())) return attribute_type_error(name, "int", v.get());
  unsigned long long n = PyLong_AsUnsignedLongLong(v.get());
  // PyLong_AsUnsignedLongLong returns -1 with an error for negative numbers and for values past 64
  // bits. Those, and any value above limit, all become the same OverflowError once the first error
  // is cleared. Example: partitions_per_worker = 2**32 gives n = 4294967296, which is above
  // 0xFFFFFFFF, so it is refused.
  if ((n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) || n > limit) {
    PyErr_Clear();
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return noted(kDistributed);
  }
  out = n;
  return true;
}

// Reads a str attribute and parses it with choice. A non-str is a TypeError and an unknown name a
// ValueError, and both are noted under distributed_settings.
template <class E>
bool distributed_choice(PyObject* obj, const char* name, E& out) {
  Ref v = attribute(obj, name);
  if (!v) return false;
  if (!PyUnicode_Check(v.get())) return attribute_type_error(name, "str", v.get());
  Py_ssize_t size;
  const char* text = PyUnicode_AsUTF8AndSize(v.get(), &size);
  if (!text) return noted(kDistributed);
  if (!choice(std::string_view(text, static_cast<size_t>(size)), out)) return noted(kDistributed);
  return true;
}

// Reads the attributes in a fixed order and stops at the first failure, so d may be partly filled
// when false is returned. The caller then returns null and discards the whole settings value.
bool read_distributed(PyObject* obj, DistributedSettings& d) {
  std::optional<unsigned long long> limit, per_worker;
  Ref lowering;
  if (!distributed_bool(obj, "sort_partitioned", d.sort_partitioned) ||
      !distributed_bool(obj, "pre_aggregation", d.pre_aggregation))
    return false;
  lowering = attribute(obj, "expression_lowering");
  if (!lowering) return false;
  // None keeps the default expression_lowering of DistributedSettings. Any other value that is not
  // a bool is a TypeError.
  if (lowering.get() != Py_None) {
    if (!PyBool_Check(lowering.get())) return attribute_type_error("expression_lowering", "bool", lowering.get());
    d.expression_lowering = lowering.get() == Py_True;
  }
  // The broadcast limit may be any 64-bit value but not None. partitions_per_worker may be None
  // and is bounded by the largest uint32_t, so the cast below keeps its value.
  if (!distributed_int(obj, "equi_join_broadcast_limit", ~0ull, false, limit) ||
      !distributed_int(obj, "partitions_per_worker", 0xFFFFFFFFull, true, per_worker))
    return false;
  // With optional false, distributed_int succeeds only after setting limit, so this dereference
  // follows from the check above.
  d.equi_join_broadcast_limit = *limit;
  if (per_worker) d.partitions_per_worker = static_cast<uint32_t>(*per_worker);
  return distributed_choice(obj, "single_worker_ops", d.single_worker_ops) &&
         distributed_choice(obj, "planner", d.planner);
}

// None leaves flight untouched. The datetime C API is imported on first use, and if that import
// fails its exception stays set.
bool read_ttl(PyObject* value, std::optional<FlightOptions>& flight) {
  if (value == Py_None) return true;
  if (!PyDateTimeAPI) PyDateTime_IMPORT;
  if (!PyDateTimeAPI) return noted("flight_ttl");
  if (!PyDelta_Check(value))
    return argument_type_error(kSerializeSig, "flight_ttl", "timedelta", value), noted("flight_ttl");
  long long days = PyDateTime_DELTA_GET_DAYS(value);
  long long seconds = PyDateTime_DELTA_GET_SECONDS(value);
  long long micros = PyDateTime_DELTA_GET_MICROSECONDS(value);
  // timedelta keeps seconds within 0..86399 and microseconds within 0..999999, so only days can be
  // negative, and any negative duration is refused. Example: timedelta(hours=1, microseconds=5)
  // gives days 0, seconds 3600 and micros 5, for a ttl of 3600 s plus 5 µs.
  if (days < 0) {
    PyErr_SetString(PyExc_OverflowError, "a negative timedelta cannot be converted to a duration");
    return noted("flight_ttl");
  }
  // Python limits days to 999999999, so the nanoseconds fit in 64 bits.
  flight.emplace().ttl = std::chrono::seconds(days * 86400 + seconds) + std::chrono::microseconds(micros);
  return true;
}

// Arguments are read in signature order, and the first failure returns null with its exception
// set. engine is converted to text first but parsed as an engine name only at the end, so an
// unknown engine is reported only after every other argument has passed.
PyObject* serialize_query_settings_impl(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* v[9];
  if (!parse_args(kSerializeSig, args, PyVectorcall_NARGS(nargs), kwnames, v)) return nullptr;
  QuerySettings s;
  std::string engine;
  if (!arg_text(kSerializeSig, "engine", v[0], engine) || !arg_bool(kSerializeSig, "plan_dot", v[1], s.plan_dot))
    return nullptr;
  // shuffle_opts cannot be None. unbox may set its own error; only when it did not is a TypeError
  // naming PyShuffleOpts raised.
  const auto* shuffle = unbox<ShuffleOpts>(classes::PyShuffleOpts(), v[2]);
  if (!shuffle) {
    if (!PyErr_Occurred()) argument_type_error(kSerializeSig, "shuffle_opts", "PyShuffleOpts", v[2]);
    return noted("shuffle_opts"), nullptr;
  }
  if (!arg_u32(kSerializeSig, "n_retries", v[3], s.n_retries)) return nullptr;
  // None leaves n_workers empty. Anything else must be a PyNumWorkers, whose value is copied into
  // the settings.
  if (v[4] != Py_None) {
    const auto* workers = unbox<NumWorkers>(classes::PyNumWorkers(), v[4]);
    if (!workers) {
      if (!PyErr_Occurred()) argument_type_error(kSerializeSig, "n_workers", "PyNumWorkers", v[4]);
      return noted("n_workers"), nullptr;
    }
    s.n_workers = *workers;
  }
  // The shuffle options are kept only inside the distributed settings. With distributed_settings
  // None they are still checked but not stored.
  if (v[5] != Py_None) {
    auto& d = s.distributed.emplace();
    d.shuffle = *shuffle;
    if (!read_distributed(v[5], d)) return nullptr;
  }
  if (!arg_opt_u32(kSerializeSig, "optimization_flags", v[6], s.optimization_flags) || !read_ttl(v[7], s.flight))
    return nullptr;
  std::optional<bool> maintain_order;
  if (!arg_opt_bool(kSerializeSig, "flight_maintain_order", v[8], maintain_order)) return nullptr;
  // An unset flag leaves flight as read_ttl left it. A set flag creates flight with default fields
  // when no ttl was given, so flight_maintain_order alone still yields flight options.
  if (maintain_order) {
    if (!s.flight) s.flight.emplace();
    s.flight->maintain_order = maintain_order;
  }
  if (!choice(engine, s.engine)) return nullptr;
  return box(classes::PyQuerySettings(), std::move(s));
}

}  // namespace

// Unboxes a PyQuerySettings argument for a call described by sig. A null result always comes with
// a Python exception, either from unbox or a TypeError naming param.
const QuerySettings* query_settings_of(const Signature& sig, const char* param, PyObject* obj) {
  auto* s = unbox<QuerySettings>(classes::PyQuerySettings(), obj);
  if (!s && !PyErr_Occurred()) argument_type_error(sig, param, "PyQuerySettings", obj);
  return s;
}

// Same as query_settings_of, for PyLineageContext arguments.
const LineageContext* lineage_context_of(const Signature& sig, const char* param, PyObject* obj) {
  auto* l = unbox<LineageContext>(classes::PyLineageContext(), obj);
  if (!l && !PyErr_Occurred()) argument_type_error(sig, param, "PyLineageContext", obj);
  return l;
}

namespace classes {

// Each class getter builds its type once through a static OnceObject and returns that same object
// on every later call. PyShuffleOpts has no tp_new, so only its static new method makes instances.
PyObject* PyShuffleOpts() {
  static OnceObject cell;
  return cell.get([] {
    return make_carrier("builtins.PyShuffleOpts", nullptr, kCarrierFlags | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                        boxed_dealloc<ShuffleOpts>, nullptr, kShuffleMethods);
  });
}

PyObject* PyNumWorkers() {
  static OnceObject cell;
  return cell.get([] {
    return make_carrier("builtins.PyNumWorkers", "PyNumWorkers(min, max)\n--\n\n", kCarrierFlags,
                        boxed_dealloc<NumWorkers>, workers_new, nullptr);
  });
}

PyObject* PyLineageContext() {
  static OnceObject cell;
  return cell.get([] {
    return make_carrier("builtins.PyLineageContext",
                        "PyLineageContext(job_namespace, job_name, parent_run_id=None, parent_job_namespace=None, "
                        "parent_job_name=None)\n--\n\n",
                        kCarrierFlags, boxed_dealloc<LineageContext>, lineage_new, nullptr);
  });
}

// There is no tp_new and there are no methods, so instances come only from
// serialize_query_settings.
PyObject* PyQuerySettings() {
  static OnceObject cell;
  return cell.get([] {
    return make_carrier("builtins.PyQuerySettings", nullptr, kCarrierFlags | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                        boxed_dealloc<QuerySettings>, nullptr, nullptr);
  });
}

}  // namespace classes

namespace functions {

// The definition is a function-local static, so the pointer handed out stays valid for the life of
// the process.
PyMethodDef* serialize_query_settings() {
  static PyMethodDef def{"serialize_query_settings",
                         reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(serialize_query_settings_impl)),
                         METH_FASTCALL | METH_KEYWORDS,
                         "serialize_query_settings(*, engine, plan_dot, shuffle_opts, n_retries, n_workers, "
                         "distributed_settings, optimization_flags, flight_ttl, flight_maintain_order)\n--\n\n"};
  return &def;
}

}  // namespace functions
}  // namespace kavelo::python
