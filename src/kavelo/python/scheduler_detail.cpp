// QueryDetailPy, QueryPlanTimingPy and ComputeVersionsPy: read-only snapshots built by the scheduler client.
#include "kavelo/python/registry.h"
#include "kavelo/python/scheduler_py.h"

namespace kavelo::python {
namespace {

using scheduler::QueryDetail;
using scheduler::QueryPlanTiming;

// Getter for query_plan_timing. box receives the nested QueryPlanTiming by value, so each read
// copies it into a new QueryPlanTimingPy instance, and two reads give two distinct objects. A null
// from class creation or allocation is passed back as the error result.
PyObject* detail_timing(PyObject* self, void*) {
  return box(classes::QueryPlanTimingPy(), reinterpret_cast<Boxed<QueryDetail>*>(self)->value->query_plan_timing);
}

// Builds a read-only attribute entry. The setter slot is null, so assigning from Python raises
// AttributeError, and member_getter converts member M of the boxed QueryDetail anew through
// member_to_py on every read.
template <auto M>
constexpr PyGetSetDef detail(const char* name) {
  return {name, member_getter<QueryDetail, M>, nullptr, nullptr, nullptr};
}
// Same read-only entry shape, for members of QueryPlanTiming.
template <auto M>
constexpr PyGetSetDef timing(const char* name) {
  return {name, member_getter<QueryPlanTiming, M>, nullptr, nullptr, nullptr};
}
// Same read-only entry shape, for members of the ComputeVersions struct declared in
// scheduler_py.h.
template <auto M>
constexpr PyGetSetDef version(const char* name) {
  return {name, member_getter<ComputeVersions, M>, nullptr, nullptr, nullptr};
}

// Attribute table for QueryDetailPy, with every entry read-only. Only query_plan_timing uses
// detail_timing, so that the nested value surfaces as a QueryPlanTimingPy object. Python stops
// scanning at the all-null entry, so it must stay last.
PyGetSetDef kDetailGetters[] = {detail<&QueryDetail::id>("id"),
                                detail<&QueryDetail::user_name>("user_name"),
                                detail<&QueryDetail::status>("status"),
                                detail<&QueryDetail::request_time>("request_time"),
                                detail<&QueryDetail::start_time>("start_time"),
                                detail<&QueryDetail::end_time>("end_time"),
                                {"query_plan_timing", detail_timing, nullptr, nullptr, nullptr},
                                detail<&QueryDetail::total_num_stages>("total_num_stages"),
                                detail<&QueryDetail::failed_stage>("failed_stage"),
                                detail<&QueryDetail::in_progress_stages>("in_progress_stages"),
                                detail<&QueryDetail::finished_stages>("finished_stages"),
                                detail<&QueryDetail::total_bytes_shuffled>("total_bytes_shuffled"),
                                detail<&QueryDetail::total_node_time_ns>("total_node_time_ns"),
                                detail<&QueryDetail::percentage_time_shuffling>("percentage_time_shuffling"),
                                detail<&QueryDetail::total_num_files>("total_num_files"),
                                detail<&QueryDetail::original_num_files>("original_num_files"),
                                detail<&QueryDetail::total_rows_read>("total_rows_read"),
                                detail<&QueryDetail::errors>("errors"),
                                detail<&QueryDetail::engine>("engine"),
                                detail<&QueryDetail::query_type>("query_type"),
                                detail<&QueryDetail::output_location>("output_location"),
                                detail<&QueryDetail::output_files>("output_files"),
                                detail<&QueryDetail::output_rows>("output_rows"),
                                {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Read-only attributes of QueryPlanTimingPy, reached through QueryDetailPy.query_plan_timing.
PyGetSetDef kTimingGetters[] = {timing<&QueryPlanTiming::plan_start_time>("plan_start_time"),
                                timing<&QueryPlanTiming::parse_start_time>("parse_start_time"),
                                timing<&QueryPlanTiming::optimize_start_time>("optimize_start_time"),
                                timing<&QueryPlanTiming::distribute_start_time>("distribute_start_time"),
                                timing<&QueryPlanTiming::distribute_end_time>("distribute_end_time"),
                                timing<&QueryPlanTiming::plan_end_time>("plan_end_time"),
                                {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Read-only attributes of ComputeVersionsPy, one per string member.
PyGetSetDef kVersionGetters[] = {version<&ComputeVersions::compute_plane_version>("compute_plane_version"),
                                 version<&ComputeVersions::kavelo_python_version>("kavelo_python_version"),
                                 version<&ComputeVersions::kavelo_rust_revision>("kavelo_rust_revision"),
                                 {nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

// Moves the detail into a new QueryDetailPy instance. Returns null with an exception set if the
// class cannot be made or allocation fails.
PyObject* query_detail_to_py(scheduler::QueryDetail detail) { return box(classes::QueryDetailPy(), std::move(detail)); }

PyObject* compute_versions_to_py(ComputeVersions versions) {
  return box(classes::ComputeVersionsPy(), std::move(versions));
}

namespace classes {

// The class is built on the first call and kept in the function-local OnceObject, so every
// QueryDetailPy instance shares one type object.
PyObject* QueryDetailPy() {
  static OnceObject cell;
  return cell.get(
      [] { return make_value_class("builtins.QueryDetailPy", boxed_dealloc<QueryDetail>, kDetailGetters); });
}

// Cached the same way as QueryDetailPy.
PyObject* QueryPlanTimingPy() {
  static OnceObject cell;
  return cell.get(
      [] { return make_value_class("builtins.QueryPlanTimingPy", boxed_dealloc<QueryPlanTiming>, kTimingGetters); });
}

PyObject* ComputeVersionsPy() {
  static OnceObject cell;
  return cell.get(
      [] { return make_value_class("builtins.ComputeVersionsPy", boxed_dealloc<ComputeVersions>, kVersionGetters); });
}

}  // namespace classes
}  // namespace kavelo::python
