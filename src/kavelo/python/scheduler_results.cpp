// Result classes of the scheduler: QueryInfoPy with StageStatsPy, PlanFormatPy and QueryPlansPy.
#include "kavelo/python/errors.h"
#include "kavelo/python/registry.h"
#include "kavelo/python/scheduler_py.h"
#include "kavelo/scheduler/query_plans.h"

namespace kavelo::models {
// Maps PlanFormat to the Python enum PlanFormatPy with members Dot and Explain. records::enum_type
// and records::enum_member rely on it for the format attribute.
template <>
struct Enum<scheduler::PlanFormat> {
  static constexpr std::string_view name = "PlanFormatPy";
  static constexpr std::array<EnumMember, 2> members{{{"Dot", 0}, {"Explain", 1}}};
};
}  // namespace kavelo::models

namespace kavelo::python {

// Shared by every value class. The basic size fits any Boxed<T>, since only a pointer follows the
// object header. No tp_new slot is given.
PyObject* make_value_class(const char* qualified_name, void (*dealloc)(PyObject*), PyGetSetDef* getters) {
  PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(dealloc)}, {Py_tp_getset, getters}, {0, nullptr}};
  PyType_Spec spec{qualified_name, sizeof(Boxed<char>), 0, static_cast<unsigned>(records::kRecordFlags), slots};
  return make_class(&spec);
}

namespace {

using scheduler::QueryResultInfo;

struct StageStats {
  uint32_t num_workers_used = 0;
};

// The summary with its head bytes made once, so every read returns the same object.
struct QueryInfoValue {
  // head is left as std::monostate once its bytes move into head_bytes.
  QueryResultInfo info;
  // Owned reference to the bytes object; empty when the head is missing or an error.
  Ref head_bytes;
};

// The four plan attributes always read as None on this class.
PyObject* none(PyObject*, void*) { Py_RETURN_NONE; }

template <auto M>
PyObject* info_getter(PyObject* self, void*) {
  return member_to_py(reinterpret_cast<Boxed<QueryInfoValue>*>(self)->value->info.*M);
}

// Builds a new dict on each read, mapping each stage number (a Python int) to a new StageStatsPy.
// Ref frees the partial dict if any conversion or insert fails.
PyObject* info_stages(PyObject* self, void*) {
  const auto& stages = reinterpret_cast<Boxed<QueryInfoValue>*>(self)->value->info.stages_stats;
  if (!stages) Py_RETURN_NONE;
  Ref dict(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [stage, workers] : *stages) {
    Ref key(PyLong_FromUnsignedLong(stage));
    Ref value(box(classes::StageStatsPy(), StageStats{workers}));
    if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
  }
  return dict.release();
}

// None when no status was recorded, otherwise the matching enum member.
PyObject* info_status(PyObject* self, void*) {
  const auto& status = reinterpret_cast<Boxed<QueryInfoValue>*>(self)->value->info.status;
  if (!status) Py_RETURN_NONE;
  return records::enum_member(*status);
}

// Order matters here. A stored HeadError raises RuntimeError on every read of head. Otherwise the
// cached bytes come back with a new reference, so `info.head is info.head` holds, and a missing
// head reads as None.
PyObject* info_head(PyObject* self, void*) {
  auto* v = reinterpret_cast<Boxed<QueryInfoValue>*>(self)->value;
  if (const auto* error = std::get_if<scheduler::HeadError>(&v->info.head)) {
    return raise_text(PyExc_RuntimeError, error->message);
  }
  if (v->head_bytes) return Py_NewRef(v->head_bytes.get());
  Py_RETURN_NONE;
}

// Attribute table of QueryInfoPy; all entries are read-only.
PyGetSetDef kInfoGetters[] = {
    {"total_stages", info_getter<&QueryResultInfo::total_stages>, nullptr, nullptr, nullptr},
    {"finished_stages", info_getter<&QueryResultInfo::finished_stages>, nullptr, nullptr, nullptr},
    {"failed_stages", info_getter<&QueryResultInfo::failed_stages>, nullptr, nullptr, nullptr},
    {"n_rows_result", info_getter<&QueryResultInfo::n_rows_result>, nullptr, nullptr, nullptr},
    {"errors", info_getter<&QueryResultInfo::errors>, nullptr, nullptr, nullptr},
    {"sink_dst", info_getter<&QueryResultInfo::sink_dst>, nullptr, nullptr, nullptr},
    {"file_type_sink", info_getter<&QueryResultInfo::file_type_sink>, nullptr, nullptr, nullptr},
    {"ir_plan_explain", none, nullptr, nullptr, nullptr},
    {"ir_plan_dot", none, nullptr, nullptr, nullptr},
    {"phys_plan_explain", none, nullptr, nullptr, nullptr},
    {"phys_plan_dot", none, nullptr, nullptr, nullptr},
    {"stages_stats", info_stages, nullptr, nullptr, nullptr},
    {"status", info_status, nullptr, nullptr, nullptr},
    {"head", info_head, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyGetSetDef kStageGetters[] = {
    {"num_workers_used", member_getter<StageStats, &StageStats::num_workers_used>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

using scheduler::QueryPlans;

PyObject* plans_format(PyObject* self, void*) {
  return records::enum_member(reinterpret_cast<Boxed<QueryPlans>*>(self)->value->format);
}

PyGetSetDef kPlansGetters[] = {
    {"ir_plan", member_getter<QueryPlans, &QueryPlans::ir_plan>, nullptr, nullptr, nullptr},
    {"phys_plan", member_getter<QueryPlans, &QueryPlans::phys_plan>, nullptr, nullptr, nullptr},
    {"format", plans_format, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

// Converts the head bytes to a Python object once, here, so a 1 MB head is copied one time rather
// than on each read. A failed conversion returns null before any instance is made.
PyObject* query_result_to_py(QueryResultInfo info) {
  QueryInfoValue value{std::move(info), {}};
  if (const auto* bytes = std::get_if<std::string>(&value.info.head)) {
    value.head_bytes = Ref(PyBytes_FromStringAndSize(bytes->data(), static_cast<Py_ssize_t>(bytes->size())));
    if (!value.head_bytes) return nullptr;
    value.info.head = std::monostate{};  // the bytes live in the Python object alone
  }
  return box(classes::QueryInfoPy(), std::move(value));
}

PyObject* query_result_to_py(const kavelo_cloud::common::QueryResult& result,
                             const kavelo_cloud::compute_plane::client::v1::ComputeQueryInfo* compute_info,
                             std::optional<int> status) {
  // The control-plane and cluster fields are first gathered by scheduler::query_result_info, then
  // boxed by the overload above.
  return query_result_to_py(scheduler::query_result_info(result, compute_info, status));
}

// Moves the plans into a new QueryPlansPy. ir_plan and phys_plan are converted on each read, and
// format becomes a PlanFormatPy member.
PyObject* query_plans_to_py(scheduler::QueryPlans plans) { return box(classes::QueryPlansPy(), std::move(plans)); }

namespace classes {

// Cached on first call like the other classes. boxed_dealloc deletes the QueryInfoValue, which
// also drops the head bytes reference.
PyObject* QueryInfoPy() {
  static OnceObject cell;
  return cell.get([] { return make_value_class("builtins.QueryInfoPy", boxed_dealloc<QueryInfoValue>, kInfoGetters); });
}

PyObject* StageStatsPy() {
  static OnceObject cell;
  return cell.get([] { return make_value_class("builtins.StageStatsPy", boxed_dealloc<StageStats>, kStageGetters); });
}

// No OnceObject here; records::enum_type supplies the class.
PyObject* PlanFormatPy() { return records::enum_type<scheduler::PlanFormat>(); }

PyObject* QueryPlansPy() {
  static OnceObject cell;
  return cell.get([] { return make_value_class("builtins.QueryPlansPy", boxed_dealloc<QueryPlans>, kPlansGetters); });
}

}  // namespace classes
}  // namespace kavelo::python
