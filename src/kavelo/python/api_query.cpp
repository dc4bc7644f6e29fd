/*
 * Converts the query-specific arguments of ApiClient.submit_query from Python and runs the two
 * query operations against the control plane's gRPC service. The Arg specializations turn the
 * plan, the settings and the lineage context into C++ values while arguments are bound. After
 * binding, submit_query builds and size-checks a protobuf request. get_query_result wraps one id
 * into a request and turns the reply into a QueryResultInfo, which Result::to_python hands back to
 * Python. Neither operation uses the client reference it receives; both go through
 * control::global_client().
 */
#include "kavelo/python/api_query.h"

#include <fmt/format.h>

#include "control_plane.pb.h"
#include "kavelo/control/client.h"
#include "kavelo/control/control_grpc.h"
#include "kavelo/control/control_messages.h"
#include "kavelo/python/api_call.h"
#include "kavelo/python/scheduler_py.h"

namespace kavelo::python {
namespace {

// These parameters are listed in the same order as ApiClient's kSubmitQuery. kSubmit is used here
// only to name the method and the parameter in the errors raised by query_settings_of and
// lineage_context_of.
constexpr Param kSubmitParams[] = {{"compute_id"}, {"plan"}, {"settings"}, {"labels"}, {"lineage_context"}};
constexpr Signature kSubmit{"ApiClient.submit_query", kSubmitParams};

}  // namespace

bool Arg<PlanBytes>::convert(PyObject* value, PlanBytes& out) {
  // A bytes or bytearray value is read through one PyBUF_SIMPLE buffer view. Every other value
  // falls through to the integer-sequence path below.
  if (PyBytes_Check(value) || PyByteArray_Check(value)) {
    Py_buffer view;
    if (PyObject_GetBuffer(value, &view, PyBUF_SIMPLE) < 0) return false;
    // The data is copied before PyBuffer_Release, because view.buf may only be read while the view
    // is held.
    out.bytes.assign(static_cast<const char*>(view.buf), static_cast<size_t>(view.len));
    PyBuffer_Release(&view);
    return true;
  }
  std::vector<uint32_t> items;
  // Any other value must convert as a sequence of unsigned integers. For example, [1, 255] becomes
  // the two bytes 0x01 and 0xFF.
  if (!Arg<std::vector<uint32_t>>::convert(value, items)) return false;
  out.bytes.clear();
  out.bytes.reserve(items.size());
  for (uint32_t v : items) {
    // Each item must fit in one byte. With [0, 300], the 0 is pushed and then 300 raises
    // OverflowError, so binding fails.
    if (v > 255) {
      PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
      return false;
    }
    out.bytes.push_back(static_cast<char>(v));
  }
  return true;
}

bool Arg<scheduler::QuerySettings>::convert(PyObject* value, scheduler::QuerySettings& out) {
  // The lookup yields a pointer to the settings the Python object holds, and they are copied into
  // out. Failures have already set a Python error, so false is passed straight up.
  const auto* settings = query_settings_of(kSubmit, "settings", value);
  if (!settings) return false;
  out = *settings;
  return true;
}

// Same pattern as the settings: the lineage context held by the Python object is looked up and
// copied, and a failed lookup returns false.
bool Arg<scheduler::LineageContext>::convert(PyObject* value, scheduler::LineageContext& out) {
  const auto* lineage = lineage_context_of(kSubmit, "lineage_context", value);
  if (!lineage) return false;
  out = *lineage;
  return true;
}

namespace api {

// The client argument is unnamed and ignored; the request is sent through the process-wide client
// instead.
core::Task<models::Uuid> submit_query(control::ControlPlaneClient&, models::Uuid compute_id, PlanBytes plan,
                                      scheduler::QuerySettings settings, std::optional<std::vector<std::string>> labels,
                                      std::optional<scheduler::LineageContext> lineage_context) {
  control::cp::SubmitQueryRequest request;
  request.mutable_compute_id()->set_compute_id(compute_id.to_string());
  // The settings are converted to their message form and encoded, so the request carries them as
  // serialized bytes rather than as a nested field.
  request.set_settings(scheduler::encode(scheduler::to_message(settings)));
  request.set_plan(std::move(plan.bytes));
  *request.mutable_query_info() =
      scheduler::make_query_info(labels.value_or(std::vector<std::string>{}), std::nullopt, lineage_context);
  // The limit applies to the whole encoded request: plan, settings and query info together. A plan
  // just under the limit can therefore still be refused, and then nothing is sent.
  if (request.ByteSizeLong() > control::kGrpcMessageLimit)
    co_return std::unexpected(
        carried_error("ValueError", fmt::format("Query plan exceeds limit of {} MiB", kMaxQueryPlanMib)));
  auto response = co_await control::submit_query(*control::global_client(), request);
  if (!response) co_return std::unexpected(std::move(response.error()));
  // A reply without a query id becomes a RuntimeError rather than an empty id.
  if (!response->has_query_id())
    co_return std::unexpected(carried_error("RuntimeError", "The SubmitQuery response carries no query id"));
  // The id comes back as text and is parsed. Text that does not parse becomes an ApiError::uuid
  // error.
  auto id = models::Uuid::parse(response->query_id().query_id());
  if (!id) co_return std::unexpected(core::ApiError::uuid(std::move(id.error())));
  co_return *id;
}

// Looks up one query result through the process-wide client; the client argument is ignored here
// too.
core::Task<scheduler::QueryResultInfo> get_query_result(control::ControlPlaneClient&, models::Uuid query_id) {
  control::cp::GetQueryResultRequest request;
  request.mutable_query_id()->set_query_id(query_id.to_string());
  auto response = co_await control::get_query_result(*control::global_client(), request);
  if (!response) co_return std::unexpected(std::move(response.error()));
  // A reply with no result field is a RuntimeError.
  if (!response->has_result())
    co_return std::unexpected(carried_error("RuntimeError", "The GetQueryResult response carries no result"));
  // The reply is converted with a null pointer and nullopt for query_result_info's last two
  // parameters.
  co_return scheduler::query_result_info(response->result(), nullptr, std::nullopt);
}

// The move hands the result to query_result_to_py, which builds the Python object.
PyObject* Result<scheduler::QueryResultInfo>::to_python(scheduler::QueryResultInfo&& value) {
  return query_result_to_py(std::move(value));
}

}  // namespace api
}  // namespace kavelo::python
