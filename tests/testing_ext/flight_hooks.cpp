// Test hooks of result retrieval: the Flight exchange of a query started straight on a channel to a fake Flight
// service, with its pauses scaled down.
#include <chrono>

#include "kavelo/arrow/flight_result.h"
#include "kavelo/net/grpc_channel.h"
#include "kavelo/net/h2_client.h"
#include "kavelo/python/binder.h"
#include "kavelo/python/bridge.h"
#include "kavelo/python/errors.h"
#include "kavelo/python/flight_result_py.h"
#include "kavelo/python/scheduler_py.h"
#include "kavelo/scheduler/channel.h"
#include "kavelo/scheduler/scan_flight.h"

namespace kavelo::python::testing {
namespace {

// Result retrieval's pauses multiplied by `scale`.
arrow::FlightOptions scaled_options(double scale) {
  arrow::FlightOptions options;
  auto scaled = [scale](std::chrono::nanoseconds d) {
    return std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(d.count()) * scale));
  };
  options.retry_min_delay = scaled(options.retry_min_delay);
  options.retry_max_delay = scaled(options.retry_max_delay);
  options.migrate_wait = scaled(options.migrate_wait);
  return options;
}

// The HTTP/2 client of result streams for an "http://host:port" address, as the scheduler client builds it.
std::shared_ptr<net::H2Client> h2_client(const std::string& address, double keepalive) {
  auto endpoint = net::parse_grpc_endpoint(address);
  if (!endpoint) return nullptr;
  net::H2Endpoint ep;
  auto colon = endpoint->target.rfind(':');
  ep.host = endpoint->host;
  ep.port = static_cast<uint16_t>(std::stoi(endpoint->target.substr(colon + 1)));
  ep.tls = endpoint->tls;
  ep.scheme = ep.tls ? "https" : "http";
  ep.authority = endpoint->target;
  ep.tls_name = endpoint->host;
  ep.user_agent = "kavelo-test";
  if (keepalive > 0) {
    ep.keepalive_interval = ep.keepalive_timeout = std::chrono::nanoseconds(static_cast<int64_t>(keepalive * 1e9));
  }
  return std::make_shared<net::H2Client>(std::move(ep));
}

// scan_flight_channel(address, query_id, scale=1.0, transport="h2", keepalive=0.0) -> FlightResult: the first
// poll and the tasks, as SchedulerClient.scan_flight runs them after its status wait; every pause multiplied by
// `scale`. DoGet goes over our HTTP/2 client ("h2", with its keep-alive interval and time-out `keepalive` seconds
// when not 0) or over grpc++ ("grpc").
constexpr Param kScanParams[] = {
    {"address"}, {"query_id"}, {"scale", false}, {"transport", false}, {"keepalive", false}};
constexpr Signature kScan{"scan_flight_channel", kScanParams};
PyObject* scan_flight_channel(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* v[5];
  std::string address, query_id, transport = "h2";
  if (!parse_args(kScan, args, nargs, kwnames, v) || !arg_str(kScan, "address", v[0], address) ||
      !arg_str(kScan, "query_id", v[1], query_id) || (v[3] && !arg_str(kScan, "transport", v[3], transport)))
    return nullptr;
  double scale = v[2] ? PyFloat_AsDouble(v[2]) : 1.0;
  if (scale == -1.0 && PyErr_Occurred()) return nullptr;
  double keepalive = v[4] ? PyFloat_AsDouble(v[4]) : 0.0;
  if (keepalive == -1.0 && PyErr_Occurred()) return nullptr;
  std::shared_ptr<net::H2Client> h2;
  if (transport == "h2") {
    h2 = h2_client(address, keepalive);
    if (!h2) return PyErr_Format(PyExc_ValueError, "bad address %s", address.c_str());
  } else if (transport != "grpc") {
    return PyErr_Format(PyExc_ValueError, "transport must be h2 or grpc");
  }
  auto channel = net::make_grpc_channel(address, net::GrpcChannelOptions{"kavelo-test", std::nullopt});
  if (!channel) return PyErr_Format(PyExc_ValueError, "%s", channel.error().c_str());
  arrow::FlightOptions options = scaled_options(scale);
  core::Result<std::unique_ptr<arrow::RecordBatchStreamReader>> r;
  {
    AllowThreads unlocked;
    r = block_on(arrow::scan_flight_impl(*channel, query_id, options, flight_interrupt_check(), std::move(h2)));
  }
  if (!r) return raise(std::move(r.error()));
  return make_flight_result(std::move(*r));
}

// flight_from_tickets(address, schema, tickets, scale=1.0, keepalive=0.0, fetches=0) -> FlightResult: the fetch of
// the given tickets (bytes) under the IPC schema `schema`, as after a first poll that announced them all, DoGet
// over our HTTP/2 client; for servers without PollFlightInfo (benches, frame-level fakes). Pauses and keep-alive as
// for scan_flight_channel. With `fetches` n > 0: a list of n such fetches started at once on one client.
constexpr Param kTicketsParams[] = {{"address"},      {"schema"},           {"tickets"},
                                    {"scale", false}, {"keepalive", false}, {"fetches", false}};
constexpr Signature kTickets{"flight_from_tickets", kTicketsParams};
PyObject* flight_from_tickets(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* v[6];
  std::string address;
  if (!parse_args(kTickets, args, nargs, kwnames, v) || !arg_str(kTickets, "address", v[0], address)) return nullptr;
  double scale = v[3] ? PyFloat_AsDouble(v[3]) : 1.0;
  if (scale == -1.0 && PyErr_Occurred()) return nullptr;
  double keepalive = v[4] ? PyFloat_AsDouble(v[4]) : 0.0;
  if (keepalive == -1.0 && PyErr_Occurred()) return nullptr;
  char* data;
  Py_ssize_t size;
  if (PyBytes_AsStringAndSize(v[1], &data, &size) < 0) return nullptr;
  arrow::proto::PollInfo first;
  first.mutable_info()->set_schema(data, static_cast<size_t>(size));
  Ref tickets(PySequence_Fast(v[2], "tickets must be a sequence of bytes"));
  if (!tickets) return nullptr;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(tickets.get()); ++i) {
    if (PyBytes_AsStringAndSize(PySequence_Fast_GET_ITEM(tickets.get(), i), &data, &size) < 0) return nullptr;
    first.mutable_info()->add_endpoint()->mutable_ticket()->set_ticket(data, static_cast<size_t>(size));
  }
  long fetches = v[5] ? PyLong_AsLong(v[5]) : 0;
  if (fetches == -1 && PyErr_Occurred()) return nullptr;
  auto h2 = h2_client(address, keepalive);
  if (!h2) return PyErr_Format(PyExc_ValueError, "bad address %s", address.c_str());
  // No descriptor to poll: the poller ends at once and no gRPC channel is needed.
  auto start = [&]() -> PyObject* {
    auto r = arrow::start_flight(nullptr, first, scaled_options(scale), flight_interrupt_check(), h2);
    if (!r) return raise(std::move(r.error()));
    return make_flight_result(std::move(*r));
  };
  if (fetches <= 0) return start();
  Ref list(PyList_New(0));
  if (!list) return nullptr;
  for (long i = 0; i < fetches; ++i) {
    Ref result(start());
    if (!result || PyList_Append(list.get(), result.get()) < 0) return nullptr;
  }
  return list.release();
}

// scan_flight_scaled(client, query_id, token, scale) -> FlightResult | None: SchedulerClient.scan_flight with every
// pause of result retrieval multiplied by `scale`.
constexpr Param kScaledParams[] = {{"client"}, {"query_id"}, {"token"}, {"scale"}};
constexpr Signature kScaled{"scan_flight_scaled", kScaledParams};
PyObject* scan_flight_scaled(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* v[4];
  models::Uuid id;
  std::optional<std::string> token;
  if (!parse_args(kScaled, args, nargs, kwnames, v) || !arg_uuid("query_id", v[1], id) ||
      !arg_opt_text(kScaled, "token", v[2], token))
    return nullptr;
  double scale = PyFloat_AsDouble(v[3]);
  if (scale == -1.0 && PyErr_Occurred()) return nullptr;
  auto client = scheduler_client_of(v[0]);
  core::Result<std::optional<std::unique_ptr<arrow::RecordBatchStreamReader>>> r;
  {
    AllowThreads unlocked;
    r = block_on(scheduler::scan_flight(client, id, std::move(token), scaled_options(scale), flight_interrupt_check()));
  }
  if (!r) return raise(std::move(r.error()));
  if (!*r) Py_RETURN_NONE;
  return make_flight_result(std::move(**r));
}

// connect_scheduler_once(options): one connection attempt of the scheduler channel for these ClientOptions, as
// SchedulerClient makes them (environment included); None on success, else the attempt's error raised.
constexpr Param kOnceParams[] = {{"options"}};
constexpr Signature kOnce{"connect_scheduler_once", kOnceParams};
PyObject* connect_scheduler_once(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* v[1];
  if (!parse_args(kOnce, args, nargs, kwnames, v)) return nullptr;
  const auto* options = client_options_of(kOnce, "options", v[0]);
  if (!options) return nullptr;
  auto endpoint = scheduler::prepare_endpoint(*options);
  if (!endpoint) return raise(std::move(endpoint.error()));
  core::Result<std::shared_ptr<grpc::Channel>> r;
  {
    AllowThreads unlocked;
    r = block_on(scheduler::create_channel(*endpoint));
  }
  if (!r) return raise(std::move(r.error()));
  Py_RETURN_NONE;
}

PyMethodDef flight_methods[] = {
    {"scan_flight_scaled", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(scan_flight_scaled)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"connect_scheduler_once", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(connect_scheduler_once)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"flight_from_tickets", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(flight_from_tickets)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"scan_flight_channel", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(scan_flight_channel)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int add_flight_hooks(PyObject* module) { return PyModule_AddFunctions(module, flight_methods); }

}  // namespace kavelo::python::testing
