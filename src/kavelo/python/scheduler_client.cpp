// SchedulerClient: the Python class over scheduler::SchedulerClient. Every method converts its arguments first,
// then waits with the interpreter lock released; the constructor keeps the lock while it connects.
#include "kavelo/python/bridge.h"
#include "kavelo/python/errors.h"
#include "kavelo/python/flight_result_py.h"
#include "kavelo/python/registry.h"
#include "kavelo/python/scheduler_py.h"
#include "kavelo/scheduler/client.h"
#include "kavelo/scheduler/scan_flight.h"

namespace kavelo::python {
namespace {

using scheduler::SchedulerClient;
using Client = std::shared_ptr<const SchedulerClient>;

// Returns a shared_ptr copy, so the client outlives the call even if the Python object is
// deallocated meanwhile.
Client client_of(PyObject* self) { return scheduler_client_of(self); }

// The task keeps the client alive: a call abandoned on an interrupt may still be winding down after the Python
// object is gone.
template <class T>
core::Task<T> holding(Client, core::Task<T> task) {
  // The otherwise unused client parameter lives in the coroutine frame until the task finishes.
  co_return co_await std::move(task);
}

// The result is kept in an optional and moved out only after AllowThreads goes out of scope. The
// caller therefore converts it back to Python with the interpreter lock held again.
template <class T>
core::Result<T> wait(Client client, core::Task<T> task) {
  std::optional<core::Result<T>> r;
  {
    AllowThreads unlocked;
    r.emplace(block_on(holding(std::move(client), std::move(task))));
  }
  return std::move(*r);
}

PyObject* unknown_status() {
  PyErr_SetString(PyExc_RuntimeError, "Server returned unknown query status code");
  return nullptr;
}

// ---- the constructor

constexpr Param kNewParams[] = {{"scheduler"}, {"observatory"}};
constexpr Signature kNewSig{"SchedulerClient", kNewParams};

// Both options must be ClientOptions objects, converted before connecting. A connection error is
// raised as a Python exception. On success, box wraps the shared client in a new instance of the
// requested type.
PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* v[2];
  if (!parse_args(kNewSig, args, kwargs, v)) return nullptr;
  const auto* scheduler = client_options_of(kNewSig, "scheduler", v[0]);
  if (!scheduler) return nullptr;
  const auto* observatory = client_options_of(kNewSig, "observatory", v[1]);
  if (!observatory) return nullptr;
  // The lock stays held while connecting; the bridge still checks for signals.
  auto connected = block_on(SchedulerClient::connect(*scheduler, *observatory));
  if (!connected) return raise(std::move(connected.error()));
  return box(reinterpret_cast<PyObject*>(type), Client(std::move(*connected)));
}

// ---- methods

#define KAVELO_METHOD(name) PyObject* name(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)

bool arg_token(const Signature& sig, PyObject* value, std::optional<std::string>& out) {
  return arg_opt_text(sig, "token", value, out);
}

// Absent or None leaves out empty. A str is refused even though it is a sequence. emplace_back
// creates each string, then arg_text fills it, so a bad item stops the loop.
bool arg_labels(const Signature& sig, PyObject* value, std::vector<std::string>& out) {
  const char* param = "labels";
  if (!value || value == Py_None) return true;
  if (PyUnicode_Check(value) || !PySequence_Check(value))
    return argument_type_error(sig, param, "a sequence of str", value), noted(param);
  Py_ssize_t n = PySequence_Size(value);
  if (n < 0) return noted(param);
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item(PySequence_GetItem(value, i));
    if (!item || !arg_text(sig, param, item.get(), out.emplace_back())) return false;
  }
  return true;
}

// The entries marked false are those the docstring shows with defaults. When they are not passed,
// their slots arrive as null.
constexpr Param kDoQueryParams[] = {{"plan"},
                                    {"settings"},
                                    {"token"},
                                    {"username", false},
                                    {"labels", false},
                                    {"execution_id", false},
                                    {"lineage_context", false}};
constexpr Signature kDoQuerySig{"do_query", kDoQueryParams};

// Arguments are converted in order: plan, settings, token, username, labels, execution_id,
// lineage_context. The first failure returns null. The settings and lineage objects are copied
// into SubmitArgs before the lock is released. Returns the query id as a uuid.UUID.
KAVELO_METHOD(do_query) {
  PyObject* v[7];
  if (!parse_args(kDoQuerySig, args, PyVectorcall_NARGS(nargs), kwnames, v)) return nullptr;
  scheduler::SubmitArgs a;
  if (!arg_bytes(kDoQuerySig, "plan", v[0], a.plan)) return nullptr;
  const auto* settings = query_settings_of(kDoQuerySig, "settings", v[1]);
  // Annotates whatever exception the settings lookup left with the "settings" note.
  if (!settings) return noted("settings"), nullptr;
  a.settings = *settings;
  if (!arg_token(kDoQuerySig, v[2], a.token) || !arg_opt_text(kDoQuerySig, "username", v[3], a.username) ||
      !arg_labels(kDoQuerySig, v[4], a.labels) || !arg_opt_text(kDoQuerySig, "execution_id", v[5], a.execution_id))
    return nullptr;
  if (v[6] && v[6] != Py_None) {
    const auto* lineage = lineage_context_of(kDoQuerySig, "lineage_context", v[6]);
    if (!lineage) return noted("lineage_context"), nullptr;
    a.lineage = *lineage;
  }
  auto client = client_of(self);
  auto r = wait(client, client->do_query(std::move(a)));
  if (!r) return raise(std::move(r.error()));
  return records::to_py_uuid(*r);
}

constexpr Param kIdTokenParams[] = {{"query_id"}, {"token"}};
constexpr Signature kStatusSig{"get_direct_query_status", kIdTokenParams};
constexpr Signature kDetailsSig{"get_query_details", kIdTokenParams};
constexpr Signature kCancelSig{"cancel_direct_query", kIdTokenParams};
constexpr Signature kDeleteSig{"delete_direct_query_result", kIdTokenParams};

// Shared parsing for every method that takes (query_id, token). The chain stops at the first
// failure.
bool id_and_token(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, models::Uuid& id,
                  std::optional<std::string>& token) {
  PyObject* v[2];
  return parse_args(sig, args, PyVectorcall_NARGS(nargs), kwnames, v) && arg_uuid("query_id", v[0], id) &&
         arg_token(sig, v[1], token);
}

KAVELO_METHOD(get_direct_query_status) {
  models::Uuid id;
  std::optional<std::string> token;
  if (!id_and_token(kStatusSig, args, nargs, kwnames, id, token)) return nullptr;
  auto client = client_of(self);
  auto r = wait(client, client->get_query_status(id, std::move(token)));
  if (!r) return raise(std::move(r.error()));
  // An empty mapping means the server's code is unknown, which raises RuntimeError rather than
  // returning an enum member.
  auto status = scheduler::query_status(*r);
  if (!status) return unknown_status();
  return records::enum_member(*status);
}

constexpr Signature kScanSig{"scan_flight", kIdTokenParams};

// The client is passed as a shared_ptr to the free function scan_flight. An empty result becomes
// None.
KAVELO_METHOD(scan_flight) {
  models::Uuid id;
  std::optional<std::string> token;
  if (!id_and_token(kScanSig, args, nargs, kwnames, id, token)) return nullptr;
  auto client = client_of(self);
  auto r = wait(client,
                scheduler::scan_flight(client, id, std::move(token), arrow::FlightOptions{}, flight_interrupt_check()));
  if (!r) return raise(std::move(r.error()));
  if (!*r) Py_RETURN_NONE;
  return make_flight_result(std::move(**r));
}

constexpr Param kPlanParams[] = {{"query_id"}, {"token"}, {"phys", false}, {"ir", false}};
constexpr Signature kPlanSig{"get_direct_query_plan", kPlanParams};

// phys and ir stay False when they are not passed, because their slots are then null and arg_bool
// is skipped.
KAVELO_METHOD(get_direct_query_plan) {
  PyObject* v[4];
  if (!parse_args(kPlanSig, args, PyVectorcall_NARGS(nargs), kwnames, v)) return nullptr;
  models::Uuid id;
  std::optional<std::string> token;
  bool phys = false, ir = false;
  if (!arg_uuid("query_id", v[0], id) || !arg_token(kPlanSig, v[1], token) ||
      (v[2] && !arg_bool(kPlanSig, "phys", v[2], phys)) || (v[3] && !arg_bool(kPlanSig, "ir", v[3], ir)))
    return nullptr;
  auto client = client_of(self);
  auto r = wait(client, client->get_query_plans(id, std::move(token), phys, ir));
  if (!r) return raise(std::move(r.error()));
  return query_plans_to_py(std::move(*r));
}

// A Python callable called from the runtime thread that drives the wait, with the interpreter lock taken.
struct Callable {
  explicit Callable(PyObject* obj) : obj(Py_NewRef(obj)) {}
  ~Callable() {
    if (!Py_IsInitialized()) return;
    try_with_gil([&] { Py_DECREF(obj); });
  }
  PyObject* obj;
};

// The initial error survives only if try_with_gil does not run the lambda. Inside the lambda: None
// gives an empty optional, and a str gives a UTF-8 copy. Any other type raises TypeError. Any
// exception, including one from the call itself, is turned into an ApiError::py_err error.
core::Result<std::optional<std::string>> call_token_factory(const Callable& factory) {
  core::Result<std::optional<std::string>> out = std::unexpected(core::ApiError::other("the interpreter is exiting"));
  try_with_gil([&] {
    out = std::nullopt;
    Ref value(PyObject_CallNoArgs(factory.obj));
    if (value && value.get() != Py_None) {
      Py_ssize_t size;
      const char* text = PyUnicode_Check(value.get()) ? PyUnicode_AsUTF8AndSize(value.get(), &size) : nullptr;
      if (text)
        out = std::string(text, static_cast<size_t>(size));
      else if (!PyErr_Occurred())
        PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'PyString'",
                     Py_TYPE(value.get())->tp_name);
    }
    if (PyErr_Occurred()) out = std::unexpected(core::ApiError::py_err(fetch_exception()));
  });
  return out;
}

constexpr Param kResultParams[] = {{"query_id"}, {"token_factory"}, {"timeout_ms"}};
constexpr Signature kResultSig{"get_direct_query_result", kResultParams};

// token_factory is not checked here. If it is not callable, the error appears when it is first
// called, inside call_token_factory. The shared_ptr lets every copy of the lambda keep the same
// Callable alive.
KAVELO_METHOD(get_direct_query_result) {
  PyObject* v[3];
  if (!parse_args(kResultSig, args, PyVectorcall_NARGS(nargs), kwnames, v)) return nullptr;
  models::Uuid id;
  uint64_t timeout_ms = 0;
  if (!arg_uuid("query_id", v[0], id) || !arg_u64(kResultSig, "timeout_ms", v[2], timeout_ms)) return nullptr;
  auto factory = std::make_shared<Callable>(v[1]);
  auto client = client_of(self);
  auto r = wait(client, client->get_query_result(id, [factory] { return call_token_factory(*factory); }, timeout_ms));
  if (!r) return raise(std::move(r.error()));
  // A status code of 0 is treated as unknown.
  if (r->query_status() == 0) return unknown_status();
  return query_result_to_py(r->query_result(), &r->compute_info(), r->query_status());
}

KAVELO_METHOD(get_query_details) {
  models::Uuid id;
  std::optional<std::string> token;
  if (!id_and_token(kDetailsSig, args, nargs, kwnames, id, token)) return nullptr;
  auto client = client_of(self);
  auto r = wait(client, client->get_query_details(id, std::move(token)));
  if (!r) return raise(std::move(r.error()));
  return query_detail_to_py(std::move(*r));
}

// Cancel and delete report nothing of the call itself; only an exception made on this side (an interrupt, a
// token gRPC cannot carry) reaches the caller.
PyObject* fire_and_forget(core::Result<void> r) {
  if (!r && r.error().kind() == core::ApiError::Kind::PyErr) return raise(std::move(r.error()));
  Py_RETURN_NONE;
}

// The signature and the member function are bound at compile time, giving one instantiation each
// for cancel and delete.
template <const Signature& Sig, core::Task<void> (SchedulerClient::*Op)(models::Uuid, std::optional<std::string>) const>
KAVELO_METHOD(fire_and_forget_method) {
  models::Uuid id;
  std::optional<std::string> token;
  if (!id_and_token(Sig, args, nargs, kwnames, id, token)) return nullptr;
  auto client = client_of(self);
  return fire_and_forget(wait(client, ((*client).*Op)(id, std::move(token))));
}

constexpr Param kVersionsParams[] = {{"token"}};
constexpr Signature kVersionsSig{"get_compute_versions", kVersionsParams};

KAVELO_METHOD(get_compute_versions) {
  PyObject* v[1];
  std::optional<std::string> token;
  if (!parse_args(kVersionsSig, args, PyVectorcall_NARGS(nargs), kwnames, v) || !arg_token(kVersionsSig, v[0], token))
    return nullptr;
  auto client = client_of(self);
  auto r = wait(client, client->get_compute_versions(std::move(token)));
  if (!r) return raise(std::move(r.error()));
  return compute_versions_to_py({r->compute_plane_version(), r->kavelo_python_version(), r->kavelo_rust_revision()});
}

// The cast goes through void(*)() to avoid a function-pointer cast warning. METH_FASTCALL |
// METH_KEYWORDS matches the (self, args, nargs, kwnames) shape of KAVELO_METHOD.
#define FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)), METH_FASTCALL | METH_KEYWORDS

// In the order of the class's documentation.
PyMethodDef kMethods[] = {
    {"do_query", FASTCALL(do_query),
     "do_query($self, plan, settings, token, username=None, labels=None, execution_id=None, "
     "lineage_context=None)\n--\n\n"},
    {"get_direct_query_status", FASTCALL(get_direct_query_status),
     "get_direct_query_status($self, query_id, token)\n--\n\n"},
    {"get_direct_query_plan", FASTCALL(get_direct_query_plan),
     "get_direct_query_plan($self, query_id, token, phys=False, ir=False)\n--\n\n"},
    {"get_direct_query_result", FASTCALL(get_direct_query_result),
     "get_direct_query_result($self, query_id, token_factory, timeout_ms)\n--\n\n"},
    {"scan_flight", FASTCALL(scan_flight), "scan_flight($self, query_id, token)\n--\n\n"},
    {"get_query_details", FASTCALL(get_query_details), "get_query_details($self, query_id, token)\n--\n\n"},
    {"cancel_direct_query", FASTCALL((fire_and_forget_method<kCancelSig, &SchedulerClient::cancel_query>)),
     "cancel_direct_query($self, query_id, token)\n--\n\n"},
    {"delete_direct_query_result",
     FASTCALL((fire_and_forget_method<kDeleteSig, &SchedulerClient::delete_query_result>)),
     "delete_direct_query_result($self, query_id, token)\n--\n\n"},
    {"get_compute_versions", FASTCALL(get_compute_versions), "get_compute_versions($self, token)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr}};

// The type is read before tp_free and released afterwards, as in every heap type's dealloc.
void client_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  release_native(reinterpret_cast<Boxed<Client>*>(self)->value);
  type->tp_free(self);
  Py_DECREF(type);
}

}  // namespace

// Expects a SchedulerClient instance and returns a copy of its shared pointer.
std::shared_ptr<const scheduler::SchedulerClient> scheduler_client_of(PyObject* self) {
  return *reinterpret_cast<Boxed<Client>*>(self)->value;
}

namespace classes {

PyObject* SchedulerClient() {
  static OnceObject cell;
  return cell.get([] {
    PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(client_dealloc)},
                           {Py_tp_doc, const_cast<char*>("SchedulerClient(scheduler, observatory)\n--\n\n")},
                           {Py_tp_new, reinterpret_cast<void*>(client_new)},
                           {Py_tp_methods, kMethods},
                           {0, nullptr}};
    // Instances are sized from Boxed<char> but accessed as Boxed<Client>, which relies on the two
    // sharing one layout. There is no BASETYPE flag, so the class cannot be subclassed.
    PyType_Spec spec{"builtins.SchedulerClient", sizeof(Boxed<char>), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
                     slots};
    return make_class(&spec);
  });
}

}  // namespace classes
}  // namespace kavelo::python
