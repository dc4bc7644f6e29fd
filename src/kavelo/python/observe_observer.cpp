// QueryCloudObserver: the host engine's hooks. Each turns its call into a message on the export channel, waiting
// for a slot through the blocking bridge (a Ctrl-C ends the wait; the message is then dropped with a WARN).
#include "kavelo/control/client.h"
#include "kavelo/net/trace.h"
#include "kavelo/observe/observer.h"
#include "kavelo/python/bridge.h"
#include "kavelo/python/errors.h"
#include "kavelo/python/observe_py.h"
#include "kavelo/python/registry.h"

namespace kavelo::python {
namespace {

using observe::ExportChannel;
using observe::QueryStateMessage;
using observe::SendStatus;

// The Python object owns a heap Sender, created in observer_new and handed to release_native in
// observer_dealloc.
struct ObserverObject {
  PyObject_HEAD ExportChannel::Sender* sender;
};

// Relies on observer_new having set the sender; an instance made through tp_new always has one.
ExportChannel::Sender& sender_of(PyObject* self) { return *reinterpret_cast<ObserverObject*>(self)->sender; }

void debug_hook(const char* message, const models::Uuid& query_id) {
  trace::event(observe::kObserverTarget, trace::Level::Debug, message, {{"query_id", query_id.to_string()}});
}

// The send status is ignored, so a finished wait counts as success. An interrupt appears only as
// the bridge's error.
core::Task<void> wait_queued(ExportChannel::SendOp op) {
  const SendStatus status = co_await op.wait();
  (void)status;
  co_return core::ok();
}

// Puts the message on the channel, waiting for a slot. Interpreter lock released by the caller. An interrupted or
// refused wait withdraws the message (dropped with a WARN) and returns the error to raise.
std::optional<core::ApiError> put(ExportChannel::Sender& sender, QueryStateMessage message) {
  if (core::forked_after_start()) return forked_child_error();  // the handler is the parent's
  const std::string_view name = message.name();
  ExportChannel::SendOp op = sender.send(std::move(message));
  if (op.status() != SendStatus::Full) return std::nullopt;  // queued at once, or the handler is gone
  // The wait runs through the bridge, so an exception from a pending signal handler cancels it and
  // comes back as the error.
  auto waited = block_on(wait_queued(op));
  if (waited) return std::nullopt;
  // The cancelled wait may have withdrawn the message already; either way it never entered the channel.
  op.withdraw();
  // The WARN is logged only when the withdrawal took effect. In every case the error is returned
  // to be raised.
  if (op.status() == SendStatus::Withdrawn) {
    trace::event(observe::kObserverTarget, trace::Level::Warn, "failed to queue message",
                 {{"message_type", std::string(name)}, {"error", waited.error().display()}});
  }
  return std::move(waited.error());
}

// Turns put's result into the hook's return value: None, or the error raised as its Python
// exception.
PyObject* finish(std::optional<core::ApiError> error) {
  if (error) return raise(std::move(*error));
  Py_RETURN_NONE;
}

constexpr Param kNewParams[] = {{"workspace_id"}};
constexpr Signature kNew{"QueryCloudObserver", kNewParams};

// Arguments are checked before anything is allocated, and a forked child is refused before the
// allocation too. The sender is built with the lock released, so other Python threads can run
// meanwhile.
PyObject* observer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* v[1];
  models::Uuid workspace_id;
  // arg_uuid runs only after parse_args succeeds, because of short-circuit evaluation.
  if (!parse_args(kNew, args, kwargs, v) || !observe_py::arg_uuid(kNew, "workspace_id", v[0], workspace_id))
    return nullptr;
  if (core::forked_after_start()) return raise(forked_child_error());
  auto* self = reinterpret_cast<ObserverObject*>(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  {
    AllowThreads unlocked;
    trace::event(observe::kObserverTarget, trace::Level::Debug, "initializing new QueryCloudObserver",
                 {{"workspace_id", workspace_id.to_string()}});
    // start_observer's result moves into a heap Sender that this object owns.
    self->sender = new ExportChannel::Sender(observe::start_observer(control::global_client(), workspace_id));
  }
  return reinterpret_cast<PyObject*>(self);
}

void observer_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  release_native(reinterpret_cast<ObserverObject*>(self)->sender);  // the handler ends once the pollers are done too
  type->tp_free(self);
  Py_DECREF(type);
}

constexpr Param kQueryParams[] = {{"query_id"}};
constexpr Signature kStarted{"QueryCloudObserver.on_query_started", kQueryParams};

// Logs the hook and queues a Started message stamped with the current UTC time, both with the lock
// released. A failed wait is raised only after the lock is held again.
PyObject* on_query_started(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* v[1];
  models::Uuid query_id;
  if (!parse_args(kStarted, args, PyVectorcall_NARGS(nargs), kwnames, v) ||
      !observe_py::arg_uuid(kStarted, "query_id", v[0], query_id))
    return nullptr;
  std::optional<core::ApiError> error;
  {
    AllowThreads unlocked;
    debug_hook("received `on_query_started` hook", query_id);
    error = put(sender_of(self), QueryStateMessage{query_id, observe::now_utc(), QueryStateMessage::Started{}});
  }
  return finish(std::move(error));
}

constexpr Param kFailedParams[] = {{"query_id"}, {"err"}};
constexpr Signature kFailed{"QueryCloudObserver.on_query_failed", kFailedParams};

PyObject* on_query_failed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* v[2];
  models::Uuid query_id;
  std::string err;
  // err must convert through arg_str; its text becomes the payload of the Failed message.
  if (!parse_args(kFailed, args, PyVectorcall_NARGS(nargs), kwnames, v) ||
      !observe_py::arg_uuid(kFailed, "query_id", v[0], query_id) || !arg_str(kFailed, "err", v[1], err))
    return nullptr;
  std::optional<core::ApiError> error;
  {
    AllowThreads unlocked;
    debug_hook("received `on_query_failed` hook", query_id);
    error = put(sender_of(self),
                QueryStateMessage{query_id, observe::now_utc(), QueryStateMessage::Failed{std::move(err)}});
  }
  return finish(std::move(error));
}

constexpr Param kPlannedParams[] = {{"query_id"}, {"metric_exporter_handle"}, {"ir_plan"}, {"physical_plan"}};
constexpr Signature kPlanned{"QueryCloudObserver.on_query_planned", kPlannedParams};

// metric_exporter_handle is not converted here: it passes unchanged to start_poller. ir_plan is
// required, and physical_plan may be None.
PyObject* on_query_planned(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* v[4];
  models::Uuid query_id;
  QueryStateMessage::Planned planned;
  if (!parse_args(kPlanned, args, PyVectorcall_NARGS(nargs), kwnames, v) ||
      !observe_py::arg_uuid(kPlanned, "query_id", v[0], query_id) ||
      !observe_py::arg_bytes(kPlanned, "ir_plan", v[2], planned.ir_plan))
    return nullptr;
  // emplace creates the physical plan only when one is given, so None leaves the optional empty
  // for node_kind_map.
  if (v[3] != Py_None && !observe_py::arg_bytes(kPlanned, "physical_plan", v[3], planned.physical_plan.emplace()))
    return nullptr;
  std::optional<observe::NodeKindMap> kinds;
  std::optional<core::ApiError> error;
  {
    AllowThreads unlocked;
    debug_hook("received `on_query_planned` hook", query_id);
    // The node-kind map is computed before planned is moved into the message.
    kinds = observe::node_kind_map(planned.physical_plan);
    error = put(sender_of(self), QueryStateMessage{query_id, observe::now_utc(), std::move(planned)});
  }
  // When put fails, its error is raised and no poller is started.
  if (error) return raise(std::move(*error));
  // The poller gets its own Sender copied from this object's, so it can keep sending after this
  // call returns.
  return observe_py::start_poller(ExportChannel::Sender(sender_of(self)), v[1], std::move(kinds), query_id);
}

// Casts a fastcall-with-keywords function to PyCFunction through a plain function pointer and
// supplies the matching flags for a method-table entry.
#define FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)), METH_FASTCALL | METH_KEYWORDS

PyMethodDef observer_methods[] = {
    {"on_query_started", FASTCALL(on_query_started), "on_query_started($self, query_id)\n--\n\n"},
    {"on_query_planned", FASTCALL(on_query_planned),
     "on_query_planned($self, query_id, metric_exporter_handle, ir_plan, physical_plan)\n--\n\n"},
    {"on_query_failed", FASTCALL(on_query_failed), "on_query_failed($self, query_id, err)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot observer_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(observer_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(observer_dealloc)},
    {Py_tp_methods, observer_methods},
    {Py_tp_doc, const_cast<char*>("QueryCloudObserver(workspace_id)\n--\n\n")},
    {0, nullptr},
};

// Default flags: Python code can create the class as QueryCloudObserver(workspace_id) through
// observer_new.
PyType_Spec observer_spec = {"builtins.QueryCloudObserver", sizeof(ObserverObject), 0, Py_TPFLAGS_DEFAULT,
                             observer_slots};

}  // namespace

namespace classes {
// The class is built from observer_spec on the first call and then kept in the static cell.
PyObject* QueryCloudObserver() {
  static OnceObject cell;
  return cell.get([] { return make_class(&observer_spec); });
}
}  // namespace classes

}  // namespace kavelo::python
