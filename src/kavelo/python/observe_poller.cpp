// QueryMetricPoller: the guard of one query's metric poller, and the host callback the poller makes from a
// runtime thread. Closing takes the final sample and waits for it through the blocking bridge; dropping an
// unclosed guard does the same, except on a runtime thread or while the interpreter exits, where it only cancels.
#include "kavelo/net/trace.h"
#include "kavelo/python/bridge.h"
#include "kavelo/python/errors.h"
#include "kavelo/python/observe_py.h"
#include "kavelo/python/registry.h"

namespace kavelo::python {
namespace observe_py {

namespace {

// The host engine's handle, called with the interpreter lock taken for the call and the conversion only.
class HostMetrics : public observe::MetricsSource {
 public:
  explicit HostMetrics(PyObject* host) : host_(Py_NewRef(host)) {}
  ~HostMetrics() override {
    // Once the interpreter exits the reference is left alone.
    if (Py_IsInitialized()) try_with_gil([&] { Py_DECREF(host_); });
  }

  std::expected<std::string, std::string> snapshot() override {
    std::expected<std::string, std::string> out = std::unexpected(std::string("the interpreter is exiting"));
    try_with_gil([&] {
      Ref result(PyObject_CallMethod(host_, "snapshot_query_metrics", nullptr));
      std::string bytes;
      if (result && to_bytes(result.get(), bytes)) {
        out = std::move(bytes);
        return;
      }
      out = std::unexpected(fetch_exception().text);
    });
    return out;
  }

 private:
  PyObject* host_;
};

}  // namespace
}  // namespace observe_py

namespace {

struct PollerObject {
  PyObject_HEAD std::shared_ptr<observe::MetricPoller>* poller;
  models::Uuid query_id;
  bool closed;
  bool busy;  // a close is waiting
};

PollerObject* as_poller(PyObject* self) { return reinterpret_cast<PollerObject*>(self); }

core::Task<void> wait_ended(std::shared_ptr<observe::MetricPoller> poller) {
  const std::optional<bool> ended = co_await poller->ended()->wait();
  (void)ended;
  co_return core::ok();
}

// Cancels the poller and logs the close; true when this call closed it.
bool begin_close(PollerObject* p) {
  if (p->closed) return false;
  p->closed = true;
  (*p->poller)->cancel();
  trace::event(observe::kMetricsTarget, trace::Level::Info, "close guard called, finishing query",
               {{"query_id", p->query_id.to_string()}});
  return true;
}

// Waits for the final sample with the interpreter lock released; an interrupted wait gives up on a final sample not
// yet queued. Returns the error to raise.
std::optional<core::ApiError> wait_for_end(PollerObject* p) {
  auto poller = *p->poller;
  p->busy = true;
  core::Result<void> r;
  {
    AllowThreads unlocked;
    r = block_on(wait_ended(poller));
  }
  p->busy = false;
  if (r) return std::nullopt;
  poller->abandon();
  return std::move(r.error());
}

PyObject* poller_close(PyObject* self, PyObject*) {
  PollerObject* p = as_poller(self);
  if (p->busy) {
    PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
    return nullptr;
  }
  if (p->closed) Py_RETURN_NONE;
  if (core::forked_after_start()) return raise(forked_child_error());
  if (core::on_runtime_thread()) {
    PyErr_SetString(PyExc_RuntimeError, core::kNestedBlockingError);
    return nullptr;
  }
  begin_close(p);
  if (auto error = wait_for_end(p)) return raise(std::move(*error));
  Py_RETURN_NONE;
}

void poller_dealloc(PyObject* self) {
  PollerObject* p = as_poller(self);
  if (core::forked_after_start()) p->closed = true;  // the poller runs in the parent; left as it is
  if (begin_close(p)) {
    // Waiting on a runtime thread would deadlock, and during exit the final sample can no longer reach the host:
    // there the final sample is left to run on its own.
    if (!core::on_runtime_thread() && !_Py_IsFinalizing()) {
      PyObject *type, *value, *tb;
      PyErr_Fetch(&type, &value, &tb);
      if (auto error = wait_for_end(p)) {
        raise(std::move(*error));
        PyErr_WriteUnraisable(self);
      }
      PyErr_Restore(type, value, tb);
    }
  }
  release_native(p->poller);
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyMethodDef poller_methods[] = {
    {"close", poller_close, METH_NOARGS, "close($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot poller_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(poller_dealloc)},
    {Py_tp_methods, poller_methods},
    {0, nullptr},
};

PyType_Spec poller_spec = {"builtins.QueryMetricPoller", sizeof(PollerObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, poller_slots};

}  // namespace

namespace classes {
PyObject* QueryMetricPoller() {
  static OnceObject cell;
  return cell.get([] { return make_class(&poller_spec); });
}
}  // namespace classes

namespace observe_py {

PyObject* start_poller(observe::ExportChannel::Sender sender, PyObject* host, std::optional<observe::NodeKindMap> kinds,
                       models::Uuid query_id) {
  auto* type = reinterpret_cast<PyTypeObject*>(classes::QueryMetricPoller());
  if (!type) return nullptr;
  auto* self = reinterpret_cast<PollerObject*>(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  self->query_id = query_id;
  self->closed = false;
  self->busy = false;
  self->poller = new std::shared_ptr<observe::MetricPoller>(
      observe::MetricPoller::start(std::move(sender), std::make_shared<HostMetrics>(host), std::move(kinds), query_id));
  return reinterpret_cast<PyObject*>(self);
}

}  // namespace observe_py
}  // namespace kavelo::python
