// Queries through the control plane's gRPC service: submit_query and get_query_result of ApiClient, with the
// conversions of their query-specific arguments and result.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kavelo/control/control_plane_client.h"
#include "kavelo/python/arguments.h"
#include "kavelo/scheduler/query_result.h"
#include "kavelo/scheduler/query_settings.h"

namespace kavelo::python {

// A serialized plan: bytes and bytearray are taken through the buffer protocol in one copy; any other sequence
// of integers 0 to 255 item by item; a str is refused.
struct PlanBytes {
  std::string bytes;
};

template <>
struct Arg<PlanBytes> {
  static bool convert(PyObject* value, PlanBytes& out);
};
// A copy of the settings a `PyQuerySettings` holds.
template <>
struct Arg<scheduler::QuerySettings> {
  static bool convert(PyObject* value, scheduler::QuerySettings& out);
};
template <>
struct Arg<scheduler::LineageContext> {
  static bool convert(PyObject* value, scheduler::LineageContext& out);
};

namespace api {

inline constexpr int kMaxQueryPlanMib = 10;

// Builds the SubmitQuery request, refuses one whose encoding exceeds 10 MiB before anything is sent, and sends it
// over the process-wide client's gRPC channel.
core::Task<models::Uuid> submit_query(control::ControlPlaneClient&, models::Uuid compute_id, PlanBytes plan,
                                      scheduler::QuerySettings settings, std::optional<std::vector<std::string>> labels,
                                      std::optional<scheduler::LineageContext> lineage_context);
core::Task<scheduler::QueryResultInfo> get_query_result(control::ControlPlaneClient&, models::Uuid query_id);

template <class T>
struct Result;
// A new QueryInfoPy.
template <>
struct Result<scheduler::QueryResultInfo> {
  static PyObject* to_python(scheduler::QueryResultInfo&& value);
};

}  // namespace api
}  // namespace kavelo::python
