// The descriptions of every record and enumeration: field tables and member tables. Included by the models'
// sources and the Python layer only.
#pragma once

#include <array>

#include "kavelo/core/version_number.h"
#include "kavelo/core/versions.h"
#include "kavelo/models/aws.h"
#include "kavelo/models/codec.h"
#include "kavelo/models/compute.h"
#include "kavelo/models/compute_config.h"
#include "kavelo/models/decode.h"
#include "kavelo/models/instance_specs.h"
#include "kavelo/models/manifest.h"
#include "kavelo/models/organization.h"
#include "kavelo/models/page.h"
#include "kavelo/models/query.h"
#include "kavelo/models/query_update.h"
#include "kavelo/models/workspace.h"

namespace kavelo::models {

// ---- enumerations

template <>
struct Enum<QueryStatusCodeModel> {
  // Each member pairs a name with the value of the matching enumerator, so the numbers here must
  // track the C++ enum: Queued is 0 and so on up to Canceled at 5.
  static constexpr std::string_view name = "QueryStatusCodeModel";
  static constexpr std::array<EnumMember, 6> members{
      {{"Queued", 0}, {"Scheduled", 1}, {"InProgress", 2}, {"Success", 3}, {"Failed", 4}, {"Canceled", 5}}};
};
template <>
struct Enum<QueryTypeModel> {
  static constexpr std::string_view name = "QueryTypeModel";
  static constexpr std::array<EnumMember, 2> members{{{"Single", 0}, {"Distributed", 1}}};
};
template <>
struct Enum<QueryEngineModel> {
  static constexpr std::string_view name = "QueryEngineModel";
  static constexpr std::array<EnumMember, 2> members{{{"InMemory", 0}, {"Streaming", 1}}};
};
template <>
struct Enum<FileTypeModel> {
  static constexpr std::string_view name = "FileTypeModel";
  static constexpr std::array<EnumMember, 5> members{
      {{"Parquet", 0}, {"IPC", 1}, {"Csv", 2}, {"NDJSON", 3}, {"JSON", 4}}};
};
template <>
struct Enum<QueryPhysNodeKind> {
  static constexpr std::string_view name = "QueryPhysNodeKind";
  // Among these tables only the per-node metrics record uses this enum, for its
  // query_phys_node_kind key.
  static constexpr std::array<EnumMember, 3> members{{{"Other", 0}, {"Scan", 1}, {"Sink", 2}}};
};
template <>
struct Enum<OrganizationSubscriptionStateModel> {
  static constexpr std::string_view name = "OrganizationSubscriptionStateModel";
  static constexpr std::array<EnumMember, 6> members{
      {{"PreTrial", 0}, {"Trial", 1}, {"TrialExpired", 2}, {"Subscribing", 3}, {"Subscribed", 4}, {"Unsubscribed", 5}}};
  // comparable is switched off here and for OrganizationTierModel, the two organization enums; no
  // other table in this file sets it.
  static constexpr bool comparable = false;
  static constexpr std::string_view doc =
      "Superseded by [`OrganizationTierModel`]. Kept only so that clients up to 0.10.x, which\n"
      "deserialize [`OrganizationModel`] strictly, can still parse our responses. None of them\n"
      "read the value.";
};
template <>
struct Enum<OrganizationTierModel> {
  static constexpr std::string_view name = "OrganizationTierModel";
  static constexpr std::array<EnumMember, 2> members{{{"FreeTier", 0}, {"PayAsYouGo", 1}}};
  static constexpr bool comparable = false;
};
template <>
struct Enum<WorkspaceStateModel> {
  static constexpr std::string_view name = "WorkspaceStateModel";
  static constexpr std::array<EnumMember, 5> members{
      {{"Uninitialized", 0}, {"Pending", 1}, {"Active", 2}, {"Failed", 3}, {"Deleted", 4}}};
};
template <>
struct Enum<WorkspaceDeploymentModel> {
  static constexpr std::string_view name = "WorkspaceDeploymentModel";
  static constexpr std::array<EnumMember, 2> members{{{"Aws", 0}, {"OnPrem", 1}}};
};
template <>
struct Enum<AwsConnectionStatusModel> {
  static constexpr std::string_view name = "AwsConnectionStatusModel";
  static constexpr std::array<EnumMember, 4> members{{{"Pending", 0}, {"Completed", 1}, {"Failed", 2}, {"Deleted", 3}}};
  static constexpr std::string_view doc = "Where a workspace's AWS connection is in its lifecycle.";
};
template <>
struct Enum<ComputeStatusModel> {
  static constexpr std::string_view name = "ComputeStatusModel";
  // The numbers skip 5 and 6. Failed has value 7 while sitting at array index 5, so a member's
  // value is always the number given here, never its position.
  static constexpr std::array<EnumMember, 6> members{
      {{"Starting", 0}, {"Idle", 1}, {"Running", 2}, {"Stopping", 3}, {"Stopped", 4}, {"Failed", 7}}};
};
template <>
struct Enum<ConnectionStatusModel> {
  static constexpr std::string_view name = "ConnectionStatusModel";
  static constexpr std::array<EnumMember, 3> members{{{"Connected", 0}, {"Degraded", 1}, {"Unconnected", 2}}};
};
template <>
struct Enum<ClusterDeploymentModel> {
  static constexpr std::string_view name = "ClusterDeploymentModel";
  static constexpr std::array<EnumMember, 2> members{{{"Aws", 0}, {"OnPrem", 1}}};
  static constexpr std::string_view doc = "Where a cluster's compute runs.";
};
template <>
struct Enum<TerminationReasonModel> {
  static constexpr std::string_view name = "TerminationReasonModel";
  static constexpr std::array<EnumMember, 3> members{{{"StoppedByUser", 0}, {"StoppedInactive", 1}, {"Failed", 2}}};
};
template <>
struct Enum<DBClusterModeModel> {
  static constexpr std::string_view name = "DBClusterModeModel";
  // The third entry of each member is the lower-case spelling, the same words the invalid_text
  // message names as expected.
  static constexpr std::array<EnumMember, 2> members{{{"Proxy", 0, "proxy"}, {"Direct", 1, "direct"}}};
  // Four spellings map onto two values: "Proxy" and "proxy" both give 0, and "Direct" and "direct"
  // both give 1. Of the three enums with lower-case names, only this one lists spellings.
  static constexpr std::array<EnumSpelling, 4> spellings{{{"Proxy", 0}, {"proxy", 0}, {"Direct", 1}, {"direct", 1}}};
  // fallback is Direct here, while StartComputeClusterArgs and ManifestModel start their mode
  // member at Proxy.
  static constexpr DBClusterModeModel fallback = DBClusterModeModel::Direct;
  static constexpr std::string_view invalid_text = "Invalid DBClusterModeSchema: '{}'. Expected 'proxy' or 'direct'";
};
template <>
struct Enum<DBCPUArchitectureModel> {
  static constexpr std::string_view name = "DBCPUArchitectureModel";
  static constexpr std::array<EnumMember, 2> members{{{"X86_64", 0, "x86_64"}, {"Arm64", 1, "arm64"}}};
  // fallback is X86_64, the first member of the table.
  static constexpr DBCPUArchitectureModel fallback = DBCPUArchitectureModel::X86_64;
  static constexpr std::string_view invalid_text = "Invalid DBCPUArchitecture: '{}'. Expected 'x86_64' or 'arm64'";
};
template <>
struct Enum<LogLevelModel> {
  static constexpr std::string_view name = "LogLevelModel";
  static constexpr std::array<EnumMember, 3> members{
      {{"Trace", 0, "trace"}, {"Debug", 1, "debug"}, {"Info", 2, "info"}}};
  // fallback is Info, the same value ManifestModel gives log_level by default. The message lists
  // the lower-case names in reverse member order.
  static constexpr LogLevelModel fallback = LogLevelModel::Info;
  static constexpr std::string_view invalid_text =
      "Invalid LogLevelSchema: '{}'. Expected one of {'info','debug','trace'}";
};

// ---- values owned by the module frame

template <>
struct Codec<core::VersionNumber> {
  // Reads a JSON string and parses it, and on a parse error hands r.fail the parser's own message.
  // The dereference below relies on r.fail leaving by an exception, which read_json catches as
  // Failure.
  static void read(Reader& r, core::VersionNumber& out) {
    std::string_view s = r.read_string("a string");
    auto v = core::VersionNumber::parse(s);
    if (!v) r.fail(v.error().to_string());
    out = *v;
  }
  // Written as a JSON string holding to_string's text, so the value is a string on the wire in
  // both directions.
  static void write(Writer& w, const core::VersionNumber& v) { w.string(v.to_string()); }
};

template <>
struct Record<core::PythonVersion> {
  // Written as an object of three required keys: major, minor and patch. The args bodies send
  // python_version in this form, whereas ManifestModel keeps its own python_version as a plain
  // string.
  static constexpr std::string_view name = "PythonVersion";
  static constexpr auto fields =
      std::tuple{req("major", &core::PythonVersion::major), req("minor", &core::PythonVersion::minor),
                 req("patch", &core::PythonVersion::patch)};
};

template <>
struct Codec<RawJson> {
  // Keeps the text capture_value returns for the value, with no decoding into fields.
  static void read(Reader& r, RawJson& out) { out.text = r.capture_value(); }
  // Writer::raw appends the text after any needed comma and checks nothing, so text that is not
  // one complete JSON value corrupts the whole body around it.
  static void write(Writer& w, const RawJson& v) { w.raw(v.text); }
};

// ---- pages and errors

template <>
struct Record<PaginationInfo> {
  static constexpr std::string_view name = "PaginationInfo";
  // All five keys are required. amount is the only unsigned count; the other four are signed.
  static constexpr auto fields = std::tuple{
      req("page", &PaginationInfo::page), req("limit", &PaginationInfo::limit), req("amount", &PaginationInfo::amount),
      req("total_pages", &PaginationInfo::total_pages), req("total_count", &PaginationInfo::total_count)};
};
template <class T>
struct Record<Paginated<T>> {
  // The name is the same for every T. result is read element by element with T's own description,
  // so any described type can be paged.
  static constexpr std::string_view name = "Paginated";
  static constexpr auto fields =
      std::tuple{req("pagination", &Paginated<T>::pagination), req("result", &Paginated<T>::result)};
};
template <>
struct Record<ErrorResponse> {
  static constexpr std::string_view name = "ErrorResponse";
  // Both keys are required: message, and errors mapping each key to its list of messages.
  static constexpr auto fields =
      std::tuple{req("message", &ErrorResponse::message), req("errors", &ErrorResponse::errors)};
};

// ---- queries

inline void fill_canceled(QueryStatusCodeModel& v) { v = QueryStatusCodeModel::Canceled; }
// Timestamp{} is the Unix epoch, the value last_known_status_time gets when its key is absent.
inline void fill_epoch(Timestamp& v) { v = Timestamp{}; }

template <>
struct Record<QueryModel> {
  using T = QueryModel;
  static constexpr std::string_view name = "QueryModel";
  // The opt entries match the struct's optional members one for one: cluster_id, user_id,
  // output_location, query_type, engine, started_at, ended_at and deleted_at. with_doc attaches a
  // description string to an entry.
  static constexpr auto fields =
      std::tuple{req("id", &T::id).with_doc("Query ID"),
                 req("workspace_id", &T::workspace_id).with_doc("The workspace the query is being run in"),
                 opt("cluster_id", &T::cluster_id).with_doc("The cluster its run on, if non-local"),
                 opt("user_id", &T::user_id).with_doc("The user account that started the query"),
                 req("request_time", &T::request_time).with_doc("The time the query was requested"),
                 opt("output_location", &T::output_location).with_doc("The output location for the query"),
                 opt("query_type", &T::query_type).with_doc("The query type (single or distributed)"),
                 opt("engine", &T::engine).with_doc("The engine used for the query"),
                 req("status_code", &T::status_code).with_doc("The status of the query"),
                 req("status_updated_at", &T::status_updated_at).with_doc("The time the status code was updated"),
                 opt("started_at", &T::started_at).with_doc("The time the query was started at"),
                 opt("ended_at", &T::ended_at).with_doc("The time the query reached a done state"),
                 req("created_at", &T::created_at).with_doc("The time the query was created"),
                 req("updated_at", &T::updated_at).with_doc("The time the query was last updated"),
                 opt("deleted_at", &T::deleted_at).with_doc("The time the query was deleted")};
};
template <>
struct Record<QueryStateTimingModel> {
  using T = QueryStateTimingModel;
  static constexpr std::string_view name = "QueryStateTimingModel";
  // Two entries use dflt. If a body lacks both last_known_state and last_known_status_time,
  // reading yields Canceled and the epoch through fill_canceled and fill_epoch. latest_status and
  // latest_status_time have no such fallback and are required.
  static constexpr auto fields = std::tuple{
      opt("final_known_state", &T::final_known_state).with_doc("Last known state for this query"),
      opt("final_status_time", &T::final_status_time).with_doc("Time for the final state for this query"),
      dflt("last_known_state", &T::last_known_state, fill_canceled)
          .with_doc("The last known state that this query has"),
      dflt("last_known_status_time", &T::last_known_status_time, fill_epoch)
          .with_doc("Last known status time for this query, belongs to last_known_state"),
      opt("last_progress_time", &T::last_progress_time).with_doc("Time for the last InProgress time"),
      req("latest_status", &T::latest_status).with_doc("Latest state for this query"),
      req("latest_status_time", &T::latest_status_time).with_doc("Latest state transition time for this query")};
};
template <>
struct Record<ResultModel> {
  using T = ResultModel;
  static constexpr std::string_view name = "ResultModel";
  // Only n_rows_result and file_type_sink are opt; the three stage counts and the errors list are
  // req.
  static constexpr auto fields =
      std::tuple{req("total_stages", &T::total_stages).with_doc("Number of stages for this query"),
                 req("finished_stages", &T::finished_stages).with_doc("Number of finished stages"),
                 req("failed_stages", &T::failed_stages).with_doc("Number of failed stages"),
                 opt("n_rows_result", &T::n_rows_result).with_doc("Number of result rows"),
                 opt("file_type_sink", &T::file_type_sink).with_doc("File type"),
                 req("errors", &T::errors).with_doc("Errors for query")};
};
template <>
struct Record<QueryWithStateTimingModel> {
  using T = QueryWithStateTimingModel;
  static constexpr std::string_view name = "QueryWithStateTimingModel";
  // These entries describe query and state_timing as nested members. Reading, however, goes
  // through the Codec specialisation near the end of this file, which takes both parts' keys from
  // one object level.
  static constexpr auto fields =
      std::tuple{req("query", &T::query), req("state_timing", &T::state_timing), opt("label_ids", &T::label_ids)};
};
template <>
struct Record<QueryWithStateTimingAndResultModel> {
  using T = QueryWithStateTimingAndResultModel;
  static constexpr std::string_view name = "QueryWithStateTimingAndResultModel";
  // Built like the listing element, with an optional result summary in place of label_ids. It is
  // read through its own Codec specialisation below.
  static constexpr auto fields =
      std::tuple{req("query", &T::query), req("state_timing", &T::state_timing), opt("result", &T::result)};
};
template <>
struct Record<StatusModel> {
  using T = StatusModel;
  static constexpr std::string_view name = "StatusModel";
  static constexpr auto fields = std::tuple{req("status_time", &T::status_time).with_doc("Start time for the status"),
                                            req("code", &T::code).with_doc("Status Code")};
};

// ---- query updates (written only)

template <>
struct Record<QueryPlanArgs> {
  static constexpr std::string_view name = "QueryPlanArgs";
  // Both members are optional yet declared with req, as plan and metrics are in QueryUpdateArgs.
  // ManifestModel, by contrast, pairs its optional members with opt.
  static constexpr auto fields =
      std::tuple{req("ir_plan", &QueryPlanArgs::ir_plan), req("phys_plan", &QueryPlanArgs::phys_plan)};
};
template <>
struct Record<QueryPhysNodeMetricsModel> {
  using T = QueryPhysNodeMetricsModel;
  static constexpr std::string_view name = "QueryPhysNodeMetricsModel";
  // Twenty-one required entries, one per struct member and in the same order. query_phys_node_kind
  // goes through the QueryPhysNodeKind member table.
  static constexpr auto fields = std::tuple{req("phys_node_key", &T::phys_node_key),
                                            req("query_phys_node_kind", &T::query_phys_node_kind),
                                            req("total_polls", &T::total_polls),
                                            req("total_stolen_polls", &T::total_stolen_polls),
                                            req("total_poll_time_ns", &T::total_poll_time_ns),
                                            req("max_poll_time_ns", &T::max_poll_time_ns),
                                            req("total_state_updates", &T::total_state_updates),
                                            req("total_state_update_time_ns", &T::total_state_update_time_ns),
                                            req("max_state_update_time_ns", &T::max_state_update_time_ns),
                                            req("morsels_sent", &T::morsels_sent),
                                            req("rows_sent", &T::rows_sent),
                                            req("largest_morsel_sent", &T::largest_morsel_sent),
                                            req("morsels_received", &T::morsels_received),
                                            req("rows_received", &T::rows_received),
                                            req("largest_morsel_received", &T::largest_morsel_received),
                                            req("io_total_active_ns", &T::io_total_active_ns),
                                            req("io_total_bytes_requested", &T::io_total_bytes_requested),
                                            req("io_total_bytes_received", &T::io_total_bytes_received),
                                            req("io_total_bytes_sent", &T::io_total_bytes_sent),
                                            req("total_time_ns", &T::total_time_ns),
                                            req("done", &T::done)};
};
template <>
struct Record<QueryUpdateArgs> {
  using T = QueryUpdateArgs;
  static constexpr std::string_view name = "QueryUpdateArgs";
  // timestamp and is_final are plain members, plan and metrics optional ones, and all four are
  // declared req.
  static constexpr auto fields = std::tuple{req("timestamp", &T::timestamp), req("plan", &T::plan),
                                            req("metrics", &T::metrics), req("is_final", &T::is_final)};
};

// ---- organizations and users

// An empty avatar link is no link.
inline void drop_empty(std::optional<std::string>& v) {
  // Runs on a value already read. A present but empty string becomes no value, so "avatar_url":""
  // and "avatar_url":null both leave the member empty, while a non-empty link is kept.
  if (v && v->empty()) v.reset();
}

template <>
struct Record<OrganizationModel> {
  using T = OrganizationModel;
  static constexpr std::string_view name = "OrganizationModel";
  static constexpr auto fields = std::tuple{req("id", &T::id),
                                            req("name", &T::name),
                                            req("description", &T::description),
                                            key_req("avatar_url", &T::avatar_url).then(drop_empty),
                                            req("creator_id", &T::creator_id),
                                            req("subscription_state", &T::subscription_state),
                                            opt("trial_started_at", &T::trial_started_at),
                                            opt("trial_expires_at", &T::trial_expires_at),
                                            req("tier", &T::tier),
                                            req("created_at", &T::created_at),
                                            req("updated_at", &T::updated_at),
                                            opt("deleted_at", &T::deleted_at)};
};
template <>
struct Record<UserModel> {
  using T = UserModel;
  static constexpr std::string_view name = "UserModel";
  // avatar_url follows the same key_req then drop_empty rule as in OrganizationModel; email and
  // the two names are plain opt entries.
  static constexpr auto fields = std::tuple{req("id", &T::id),
                                            opt("email", &T::email),
                                            opt("first_name", &T::first_name),
                                            opt("last_name", &T::last_name),
                                            key_req("avatar_url", &T::avatar_url).then(drop_empty),
                                            opt("default_workspace_id", &T::default_workspace_id),
                                            req("newsletter_updates", &T::newsletter_updates),
                                            req("personal_emails", &T::personal_emails)};
};
template <>
struct Record<UserBodyArgs> {
  using T = UserBodyArgs;
  static constexpr std::string_view name = "UserBodyArgs";
  // All five entries are opt, so a body can carry any subset of the user settings.
  static constexpr auto fields =
      std::tuple{opt("first_name", &T::first_name), opt("last_name", &T::last_name),
                 opt("default_workspace_id", &T::default_workspace_id),
                 opt("newsletter_updates", &T::newsletter_updates), opt("personal_emails", &T::personal_emails)};
};

// ---- workspaces

template <>
struct Record<WorkspaceModel> {
  using T = WorkspaceModel;
  static constexpr std::string_view name = "WorkspaceModel";
  // idle_timeout_mins is required here, whereas ManifestModel reads its own idle_timeout_mins with
  // opt. Only deleted_at is optional.
  static constexpr auto fields =
      std::tuple{req("id", &T::id).with_doc("Workspace ID -> UUID v7"),
                 req("organization_id", &T::organization_id).with_doc("Organization ID"),
                 req("name", &T::name).with_doc("Workspace Name"),
                 req("description", &T::description).with_doc("Workspace Description"),
                 req("deployment", &T::deployment),
                 req("creator_id", &T::creator_id).with_doc("User who owns the Workspace"),
                 req("status", &T::status),
                 req("idle_timeout_mins", &T::idle_timeout_mins)
                     .with_doc("The time a cluster can be idle before it will be automatically killed"),
                 req("created_at", &T::created_at).with_doc("Creation timestamp"),
                 req("updated_at", &T::updated_at).with_doc("Last update timestamp"),
                 opt("deleted_at", &T::deleted_at)};
};
template <>
struct Record<WorkspaceWithUrlModel> {
  using T = WorkspaceWithUrlModel;
  static constexpr std::string_view name = "WorkspaceWithUrlModel";
  // The member full_url is tied to the key url, with full_url given as its alias and as its Python
  // name. barebones_url keeps its own name with no alias.
  static constexpr auto fields =
      std::tuple{req("workspace", &T::workspace), req("url", &T::full_url).with_alias("full_url").python("full_url"),
                 req("barebones_url", &T::barebones_url)};
};
template <>
struct Record<WorkspaceAPITokenModel> {
  using T = WorkspaceAPITokenModel;
  static constexpr std::string_view name = "WorkspaceAPITokenModel";
  // description is the only optional entry; api_secret is required like the rest.
  static constexpr auto fields = std::tuple{req("id", &T::id),
                                            req("username", &T::username),
                                            req("api_secret", &T::api_secret),
                                            req("workspace_id", &T::workspace_id),
                                            opt("description", &T::description),
                                            req("created_at", &T::created_at)};
};
template <>
struct Record<WorkspaceApiTokenWithNameModel> {
  using T = WorkspaceApiTokenWithNameModel;
  static constexpr std::string_view name = "WorkspaceApiTokenWithNameModel";
  // Unlike WorkspaceAPITokenModel, this table has no username or api_secret entries and adds a
  // required name at the end.
  static constexpr auto fields = std::tuple{
      req("id", &T::id).with_doc("Workspace token id"), req("workspace_id", &T::workspace_id).with_doc("Workspace ID"),
      opt("description", &T::description).with_doc("Description given to token"),
      req("created_at", &T::created_at).with_doc("Creation date of token"), req("name", &T::name).with_doc("Name")};
};
template <>
struct Record<WorkSpaceArgs> {
  static constexpr std::string_view name = "WorkSpaceArgs";
  static constexpr auto fields =
      std::tuple{req("organization_id", &WorkSpaceArgs::organization_id), req("name", &WorkSpaceArgs::name)};
};
template <>
struct Record<WorkSpaceTokenBodyArgs> {
  static constexpr std::string_view name = "WorkSpaceTokenBodyArgs";
  // name is required and description may be left out of the body.
  static constexpr auto fields =
      std::tuple{req("name", &WorkSpaceTokenBodyArgs::name), opt("description", &WorkSpaceTokenBodyArgs::description)};
};

// ---- AWS connections

template <>
struct Record<WorkspaceAwsConnectionModel> {
  using T = WorkspaceAwsConnectionModel;
  static constexpr std::string_view name = "WorkspaceAwsConnectionModel";
  static constexpr std::string_view doc =
      "A workspace's AWS connection as one resource. The fields are filled in as the\n"
      "CloudFormation stack progresses, so everything except the status is optional.";
  // Three entries are required: workspace_id, status and latest_cfn_template_version. All but
  // status and console_url are marked not_shown.
  static constexpr auto fields =
      std::tuple{req("workspace_id", &T::workspace_id).not_shown(),
                 req("status", &T::status),
                 opt("console_url", &T::console_url),
                 opt("stack_name", &T::stack_name).not_shown(),
                 opt("region", &T::region).not_shown(),
                 opt("account_id", &T::account_id).not_shown(),
                 opt("worker_role_arn", &T::worker_role_arn).not_shown(),
                 opt("cfn_template_version", &T::cfn_template_version).not_shown(),
                 req("latest_cfn_template_version", &T::latest_cfn_template_version).not_shown()};
};
template <>
struct Record<WorkspaceAwsStackModel> {
  static constexpr std::string_view name = "WorkspaceAwsStackModel";
  static constexpr auto fields = std::tuple{req("workspace_id", &WorkspaceAwsStackModel::workspace_id),
                                            req("console_url", &WorkspaceAwsStackModel::console_url)};
};
template <>
struct Record<WorkspaceSetupUrlModel> {
  using T = WorkspaceSetupUrlModel;
  static constexpr std::string_view name = "WorkspaceSetupUrlModel";
  // Uses the same alias pattern as WorkspaceWithUrlModel, twice: setup_url and template_url are
  // the wire keys of the full_setup_url and full_template_url members.
  static constexpr auto fields =
      std::tuple{req("setup_url", &T::full_setup_url).with_alias("full_setup_url").python("full_setup_url"),
                 req("barebones_setup_url", &T::barebones_setup_url),
                 req("template_url", &T::full_template_url).with_alias("full_template_url").python("full_template_url"),
                 req("barebones_template_url", &T::barebones_template_url)};
};
template <>
struct Record<DeleteWorkspaceModel> {
  static constexpr std::string_view name = "DeleteWorkspaceModel";
  static constexpr std::string_view doc =
      "The CloudFormation stack a delete leaves behind. Remove it to finish the teardown.";
  // Both the stack name and its link are required keys.
  static constexpr auto fields =
      std::tuple{req("stack_name", &DeleteWorkspaceModel::stack_name), req("url", &DeleteWorkspaceModel::url)};
};

// ---- compute clusters

template <>
struct Record<TerminationModel> {
  using T = TerminationModel;
  static constexpr std::string_view name = "TerminationModel";
  static constexpr auto fields =
      std::tuple{req("termination_reason", &T::termination_reason), req("termination_time", &T::termination_time),
                 opt("termination_message", &T::termination_message)};
};
template <>
struct Record<ComputeModel> {
  using T = ComputeModel;
  static constexpr std::string_view name = "ComputeModel";
  // Five entries are marked not_shown: storage_gb, connection_status, last_heartbeat_time,
  // cluster_id and label_ids. The rest carry no such mark.
  static constexpr auto fields = std::tuple{req("id", &T::id),
                                            req("user_id", &T::user_id),
                                            req("workspace_id", &T::workspace_id),
                                            opt("name", &T::name),
                                            opt("instance_type", &T::instance_type),
                                            opt("cpu_architectures", &T::cpu_architectures),
                                            opt("req_ram_gb", &T::req_ram_gb),
                                            opt("req_cpu_cores", &T::req_cpu_cores),
                                            opt("req_storage", &T::req_storage),
                                            opt("big_instance_type", &T::big_instance_type),
                                            opt("req_big_instance_multiplier", &T::req_big_instance_multiplier),
                                            opt("req_big_instance_storage", &T::req_big_instance_storage),
                                            opt("ram_mib", &T::ram_mib),
                                            opt("vcpus", &T::vcpus),
                                            opt("storage_gb", &T::storage_gb).not_shown(),
                                            req("cluster_size", &T::cluster_size),
                                            opt("termination", &T::termination),
                                            req("gc_inactive_hours", &T::gc_inactive_hours),
                                            req("request_time", &T::request_time),
                                            req("mode", &T::mode),
                                            req("deployment_type", &T::deployment_type),
                                            req("kavelo_version", &T::kavelo_version),
                                            opt("compute_plane_version", &T::compute_plane_version),
                                            req("status", &T::status),
                                            req("connection_status", &T::connection_status).not_shown(),
                                            opt("last_heartbeat_time", &T::last_heartbeat_time).not_shown(),
                                            req("log_level", &T::log_level),
                                            opt("tunnel_addr", &T::tunnel_addr),
                                            opt("cluster_id", &T::cluster_id).not_shown(),
                                            opt("label_ids", &T::label_ids).not_shown()};
};
template <>
struct Record<ComputeClusterNodeInfoModel> {
  using T = ComputeClusterNodeInfoModel;
  static constexpr std::string_view name = "ComputeClusterNodeInfoModel";
  // Only cluster_id is required; the address and the three resource sizes may all be missing.
  static constexpr auto fields =
      std::tuple{req("cluster_id", &T::cluster_id), opt("private_address", &T::private_address), opt("cpus", &T::cpus),
                 opt("memory_mb", &T::memory_mb), opt("storage_mb", &T::storage_mb)};
};
template <>
struct Record<ComputeClusterPublicInfoModel> {
  using T = ComputeClusterPublicInfoModel;
  static constexpr std::string_view name = "ComputeClusterPublicInfoModel";
  static constexpr auto fields =
      std::tuple{req("cluster_id", &T::cluster_id), req("public_address", &T::public_address),
                 req("public_server_key", &T::public_server_key)};
};
template <>
struct Record<ComputeTokenModel> {
  static constexpr std::string_view name = "ComputeTokenModel";
  static constexpr auto fields = std::tuple{req("id", &ComputeTokenModel::id), req("token", &ComputeTokenModel::token)};
};

// ---- instance specifications and cluster defaults

template <>
struct Record<InstanceTypeSpecs> {
  static constexpr std::string_view name = "InstanceType";
  // expecting names the variant of InstanceSpecsModel this record is read as, alongside the short
  // name InstanceType.
  static constexpr std::string_view expecting = "struct variant InstanceSpecsModel::InstanceType";
  static constexpr auto fields =
      std::tuple{req("standard", &InstanceTypeSpecs::standard), opt("big", &InstanceTypeSpecs::big)};
};
// Used by dflt in the Specs table: a body without cpu_architectures gets the list
// default_cpu_architectures returns, not an empty one.
inline void fill_default_architectures(std::vector<DBCPUArchitectureModel>& v) { v = default_cpu_architectures(); }
template <>
struct Record<ResourceSpecs> {
  static constexpr std::string_view name = "Specs";
  static constexpr std::string_view expecting = "struct variant InstanceSpecsModel::Specs";
  static constexpr auto fields =
      std::tuple{req("cpus", &ResourceSpecs::cpus), req("ram_gb", &ResourceSpecs::ram_gb),
                 dflt("cpu_architectures", &ResourceSpecs::cpu_architectures, fill_default_architectures),
                 opt("multiplier", &ResourceSpecs::multiplier)};
};

// Externally tagged: {"instance_type": {...}} or {"specs": {...}}.
template <>
struct Codec<InstanceSpecsModel> {
  // kTags serves only the unknown-variant message, where one_of turns the two names into the
  // expected list.
  static constexpr std::array<EnumMember, 2> kTags{{{"instance_type", 0}, {"specs", 1}}};
  static void read(Reader& r, InstanceSpecsModel& out) {
    Reader::EnumForm form;
    // begin_enum returns the tag and reports through form how it was written; EnumForm::String
    // marks a bare string.
    std::string_view tag = r.begin_enum(form);
    // Maps the tag to a variant index: "instance_type" gives 0, "specs" gives 1, and anything else
    // gives 2, which is rejected next.
    size_t which = tag == "instance_type" ? 0 : tag == "specs" ? 1 : 2;
    if (which == 2)
      r.fail("unknown variant `" + std::string(tag) + "`, expected " +
             one_of(kTags, [](const EnumMember& m) { return m.name; }));
    // A bare string such as "specs" carries no record, yet both variants need one, so that form is
    // rejected before any field is read.
    if (form == Reader::EnumForm::String) fail_unplaced("invalid type: unit variant, expected struct variant");
    r.colon();
    // emplace switches out to the chosen alternative, default-constructed, and the record is read
    // straight into it.
    if (which == 0)
      read_record(r, out.emplace<InstanceTypeSpecs>());
    else
      read_record(r, out.emplace<ResourceSpecs>());
    // finish_enum is handed the same form that begin_enum reported.
    r.finish_enum(form);
  }
  // Writes the tag key and its record with no enclosing braces, into an object the caller already
  // has open; Writer's comma flag puts the separator before the key. This is the shape a flattened
  // instance_specs entry needs.
  static void write_flat(Writer& w, const InstanceSpecsModel& v) {
    if (const auto* t = std::get_if<InstanceTypeSpecs>(&v)) {
      w.key("instance_type");
      write_record(w, *t);
    } else {
      w.key("specs");
      write_record(w, std::get<ResourceSpecs>(v));
    }
  }
  // The standalone form wraps the same output in braces, as in {"specs":{"cpus":...}}.
  static void write(Writer& w, const InstanceSpecsModel& v) {
    w.begin_object();
    write_flat(w, v);
    w.end_object();
  }
};

template <>
struct Record<WorkspaceClusterDefaultsModel> {
  using T = WorkspaceClusterDefaultsModel;
  static constexpr std::string_view name = "WorkspaceClusterDefaultsModel";
  // instance_specs is not flattened here, so it stays a nested object:
  // {"instance_specs":{"specs":{...}},"cluster_size":...}.
  static constexpr auto fields =
      std::tuple{req("instance_specs", &T::instance_specs).with_doc("Instance specifications"),
                 opt("storage", &T::storage).with_doc("Amount of disk storage (in GiB)"),
                 req("cluster_size", &T::cluster_size).with_doc("Number of compute nodes")};
};

// ---- manifests and compute bodies

template <>
struct Record<ManifestModel> {
  using T = ManifestModel;
  static constexpr std::string_view name = "ManifestModel";
  // python_order below has one entry per field here and moves five of them. Positions 4 to 8 hold
  // indices 6, 7, 4, 8 and 5, that is req_ram_gb, req_cpu_cores, cpu_architectures, req_storage
  // and big_instance_type. Every other position holds its own index, so the order is unchanged
  // from req_big_instance_multiplier on.
  static constexpr auto fields = std::tuple{req("id", &T::id),
                                            req("workspace_id", &T::workspace_id),
                                            req("name", &T::name),
                                            opt("instance_type", &T::instance_type),
                                            opt("cpu_architectures", &T::cpu_architectures),
                                            opt("big_instance_type", &T::big_instance_type),
                                            opt("req_ram_gb", &T::req_ram_gb),
                                            opt("req_cpu_cores", &T::req_cpu_cores),
                                            opt("req_storage", &T::req_storage),
                                            opt("req_big_instance_multiplier", &T::req_big_instance_multiplier),
                                            opt("req_big_instance_storage", &T::req_big_instance_storage),
                                            req("cluster_size", &T::cluster_size),
                                            req("mode", &T::mode),
                                            opt("idle_timeout_mins", &T::idle_timeout_mins),
                                            req("kavelo_version", &T::kavelo_version),
                                            req("python_version", &T::python_version),
                                            req("log_level", &T::log_level),
                                            opt("requirements_txt", &T::requirements_txt),
                                            req("env_vars", &T::env_vars),
                                            opt("live_cluster_id", &T::live_cluster_id)};
  // Python shows the attributes in this order (field indices).
  static constexpr std::array<size_t, 20> python_order{0,  1,  2,  3,  6,  7,  4,  8,  5,  9,
                                                       10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
};
template <>
struct Record<StartComputeClusterArgs> {
  using T = StartComputeClusterArgs;
  static constexpr std::string_view name = "StartComputeClusterArgs";
  // The flattened instance_specs puts "instance_type" or "specs" directly among these keys instead
  // of nesting it.
  static constexpr auto fields = std::tuple{req("instance_specs", &T::instance_specs).flattened(),
                                            opt("storage", &T::storage),
                                            opt("big_instance_storage", &T::big_instance_storage),
                                            req("cluster_size", &T::cluster_size),
                                            req("mode", &T::mode),
                                            req("python_version", &T::python_version),
                                            req("kavelo_version", &T::kavelo_version),
                                            opt("labels", &T::labels),
                                            opt("log_level", &T::log_level),
                                            opt("idle_timeout_mins", &T::idle_timeout_mins),
                                            opt("requirements_txt", &T::requirements_txt),
                                            req("env_vars", &T::env_vars)};
};
template <>
struct Codec<StartComputeClusterArgs> {
  // Reading goes through the record table as usual; only writing needs two forms.
  static void read(Reader& r, StartComputeClusterArgs& out) { read_record(r, out); }
  // write_fields emits just this record's keys with no braces. That lets
  // RegisterComputeClusterManifestArgs place them beside its own key, as in
  // {"name":...,"specs":{...},"cluster_size":...}.
  static void write_flat(Writer& w, const StartComputeClusterArgs& v) { write_fields(w, v); }
  static void write(Writer& w, const StartComputeClusterArgs& v) { write_record(w, v); }
};
template <>
struct Record<RegisterComputeClusterManifestArgs> {
  using T = RegisterComputeClusterManifestArgs;
  static constexpr std::string_view name = "RegisterComputeClusterManifestArgs";
  static constexpr auto fields = std::tuple{req("name", &T::name), req("cluster", &T::cluster).flattened()};
};
template <>
struct Record<StartComputeClusterManifestArgs> {
  using T = StartComputeClusterManifestArgs;
  static constexpr std::string_view name = "StartComputeClusterManifestArgs";
  // python_version goes out as the PythonVersion object and kavelo_version as a string through its
  // codec.
  static constexpr auto fields = std::tuple{req("name", &T::name), req("python_version", &T::python_version),
                                            req("kavelo_version", &T::kavelo_version)};
};

// Reads exactly one value of T from the whole text (the implementation of from_json, for any described type).
template <class T>
std::expected<T, JsonError> read_json(std::string_view text) {
  // The reader spans the whole text, and r.end after the value is what makes trailing content a
  // failure.
  Reader r(text);
  try {
    // T must be default-constructible; the codec fills the value in place.
    T value{};
    Codec<T>::read(r, value);
    r.end();
    return value;
  } catch (Failure& f) {
    // A failure raised with no position takes the reader's current index, so every error can be
    // placed in the text.
    if (f.index == kNoPosition) f.index = r.index();
    // json::locate turns the failure and its index into the returned JsonError using text. Only
    // Failure is caught; any other exception propagates to the caller.
    return std::unexpected(json::locate(text, f));
  }
}

template <class T>
std::string write_json(const T& value) {
  // A fresh Writer per call, so the comma flag starts cleared; take moves the finished text out.
  Writer w;
  Codec<T>::write(w, value);
  return w.take();
}

// ---- records carrying another record's keys at their own level (read in decode.cpp)

template <>
struct Codec<QueryWithStateTimingModel> {
  // Only read is declared, so write_json cannot be instantiated for this type. The record's two
  // parts are read from one level of keys.
  static void read(Reader& r, QueryWithStateTimingModel& out);
};
template <>
struct Codec<QueryWithStateTimingAndResultModel> {
  static void read(Reader& r, QueryWithStateTimingAndResultModel& out);
};
template <>
struct Codec<WorkspaceWithUrlModel> {
  // Read only, like the two query records; the url entry in its table carries the full_url alias.
  static void read(Reader& r, WorkspaceWithUrlModel& out);
};

}  // namespace kavelo::models
