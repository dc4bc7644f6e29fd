/*
 * Turns each control-plane operation into a WireRequest (method, path, query parameters, optional
 * JSON body) and runs it through call or call_paginated. Both authorize before anything is sent,
 * then build the HTTP request from the wire form and hand the response to a judge. Json decodes a
 * 2xx body, Empty accepts any 2xx, and DeleteWorkspaceJudge applies its own status rules. Every
 * failure, from sending or from judging, leaves through map_error. Paths come from the workspace,
 * cluster and query helpers, and listings are collected page by page, bounded by max_pages_.
 */
#include "kavelo/control/rest_operations.h"

#include <fmt/format.h>

#include <string_view>
#include <type_traits>

#include "kavelo/control/rest_wire.h"
#include "kavelo/models/decode.h"
#include "kavelo/models/json/writer.h"
#include "kavelo/net/api_client.h"
#include "kavelo/net/api_error.h"
#include "kavelo/net/trace.h"

namespace kavelo::control {

namespace {

// Trace target of the span that wraps each paginated listing.
constexpr std::string_view kTarget = "client_core::client_control_plane";

// The shape every judge returns and every send produces, so call can treat both failures alike.
template <class T>
using Judged = backend::ApiResult<T>;

// Method::Delete breaks out of the switch to the final return, which also catches any value
// outside the named cases.
backend::ApiRequestBuilder start(backend::ApiClient& api, Method method, std::string_view path) {
  switch (method) {
    case Method::Get:
      return api.get(path);
    case Method::Post:
      return api.post(path);
    case Method::Put:
      return api.put(path);
    case Method::Patch:
      return api.patch(path);
    case Method::Delete:
      break;
  }
  return api.delete_(path);
}

// Built only now, after authentication, so the request copies the fresh authorization value.
asio::awaitable<Judged<backend::ApiRequestResult>> send(backend::ApiClient& api, WireRequest request) {
  auto builder = start(api, request.method, request.path);
  // Each builder step consumes the builder and returns the next one, hence the move and
  // reassignment; parameters go out in vector order, duplicates included.
  for (auto& [key, value] : request.query) builder = std::move(builder).parameter(key, std::string_view(value));
  // A request without a body gets no JSON content at all, not an empty document.
  if (request.body) builder = std::move(builder).json_text(std::move(*request.body));
  co_return co_await std::move(builder).send();
}

// What the HTTP client reports for a 2xx body that is not the expected record.
backend::ApiError decode_error(std::string url, std::string message) {
  // Marked as a Decode kind, so a malformed 2xx body is reported like any other decode failure of
  // the HTTP client.
  core::HttpClientError error;
  error.kind = core::HttpClientError::Kind::Decode;
  error.url = std::move(url);
  error.cause = std::move(message);
  return backend::ApiError{std::move(error)};
}

// The whole body decoded as T (a JSON null reads as none where T is optional).
template <class T>
Judged<T> decode_body(std::string url, std::string_view body) {
  auto record = models::from_json<T>(body);
  // The decoder's own message becomes the cause, and the URL names the request that produced the
  // body.
  if (!record) return std::unexpected(decode_error(std::move(url), record.error().to_string()));
  return std::move(*record);
}

// Any 2xx: the body decoded as T; any other status: the status error with the body text.
template <class T>
struct Json {
  Judged<T> operator()(backend::ApiRequestResult result) const {
    // The URL must be taken before bytes() consumes the result.
    std::string url = result.url();
    auto body = std::move(result).bytes();
    if (!body) return std::unexpected(std::move(body.error()));
    return decode_body<T>(std::move(url), *body);
  }
};

// Any 2xx: success without reading the body.
struct Empty {
  Judged<void> operator()(backend::ApiRequestResult result) const { return std::move(result).empty(); }
};

// A workspace deletion judges its answer itself: the HTTP client's own status check for 400-599 (the body is not
// read, so its text never reaches the caller), no record for 204, and a DeleteWorkspaceModel for any other
// status (a 3xx or 6xx included).
struct DeleteWorkspaceJudge {
  Judged<std::optional<DeleteWorkspaceModel>> operator()(backend::ApiRequestResult result) const {
    // Bounds are inclusive: 400 and 599 both fail here.
    if (result.status() >= 400 && result.status() <= 599) {
      core::HttpClientError error;
      error.kind = core::HttpClientError::Kind::Status;
      error.status = result.status();
      error.url = result.url();
      return std::unexpected(backend::ApiError{std::move(error)});
    }
    if (result.status() == 204) return std::optional<DeleteWorkspaceModel>();
    std::string url = result.url();
    // Here body() is read without any status check, since the status has already been judged
    // above.
    auto record = decode_body<DeleteWorkspaceModel>(std::move(url), std::move(result).body());
    if (!record) return std::unexpected(std::move(record.error()));
    return std::optional<DeleteWorkspaceModel>(std::move(*record));
  }
};

// Writes text as a quoted JSON string through append_quoted, for the hand-assembled bodies below.
std::string json_string(std::string_view text) {
  std::string out;
  models::json::append_quoted(out, text);
  return out;
}

// Every UUID in a path or parameter is rendered through Uuid::to_string.
std::string text(const Uuid& id) { return id.to_string(); }

// Defaults give a request with no query parameters and no body.
WireRequest request(Method method, std::string path, std::vector<Param> query = {},
                    std::optional<std::string> body = std::nullopt) {
  return WireRequest{method, std::move(path), std::move(query), std::move(body)};
}

// rest is appended verbatim and must be empty or start with "/": workspace_path(w, "/aws") yields
// /api/v1/workspace/<w>/aws.
std::string workspace_path(const Uuid& workspace_id, std::string_view rest = {}) {
  return fmt::format("/api/v1/workspace/{}{}", text(workspace_id), rest);
}

std::string cluster_path(const Uuid& workspace_id, const Uuid& cluster_id, std::string_view rest = {}) {
  return fmt::format("/api/v1/workspace/{}/compute/{}{}", text(workspace_id), text(cluster_id), rest);
}

std::string query_path(const Uuid& workspace_id, const Uuid& query_id, std::string_view rest = {}) {
  return fmt::format("/api/v1/workspace/{}/query/{}{}", text(workspace_id), text(query_id), rest);
}

}  // namespace

// Parameters go out as before, then page, limit and offset=0, then after; a compute listing
// filtered by status thus starts status=..., page=1. Offset is always 0 because paging is by page
// number. The request is always a GET without a body.
WireRequest PageQuery::page(int64_t number, int64_t limit) const {
  WireRequest out{Method::Get, path, before, std::nullopt};
  out.query.emplace_back("page", std::to_string(number));
  out.query.emplace_back("limit", std::to_string(limit));
  out.query.emplace_back("offset", "0");
  out.query.insert(out.query.end(), after.begin(), after.end());
  return out;
}

template <class T, class Judge>
core::Task<T> RestOperations::call(WireRequest wire, Judge judge) {
  // A failed authorization returns before any request is built, so nothing is sent.
  if (auto auth = co_await authorize(); !auth) co_return core::fail(std::move(auth.error()));
  auto response = co_await send(api_client(), std::move(wire));
  // The judge runs only on a received response; a send failure skips it and joins the same error
  // path.
  Judged<T> judged = response ? judge(std::move(*response)) : Judged<T>(std::unexpected(std::move(response.error())));
  if (!judged) co_return core::fail(map_error(std::move(judged.error())));
  // Void operations discard the judged value and report plain success.
  if constexpr (std::is_void_v<T>)
    co_return core::ok();
  else
    co_return std::move(*judged);
}

// Walks pages 1, 2, ... until the answer's total_pages is reached. Authenticates once; any failing page fails the
// whole listing and discards what was collected. A listing longer than the page bound fails rather than coming
// back silently short.
template <class T>
core::Task<std::vector<T>> RestOperations::call_paginated(PageQuery query) {
  // One span covers the whole listing, all its pages included.
  trace::Span span(kTarget, trace::Level::Info, "paginated_request", {});
  if (auto auth = co_await authorize(); !auth) co_return core::fail(std::move(auth.error()));
  std::vector<T> all;
  all.reserve(25);
  for (int64_t page = 1;; ++page) {
    WireRequest wire = query.page(page, kPageLimit);
    auto response = co_await send(api_client(), std::move(wire));
    Judged<Paginated<T>> judged = response ? Json<Paginated<T>>{}(std::move(*response))
                                           : Judged<Paginated<T>>(std::unexpected(std::move(response.error())));
    // A page failure returns at once; the pages already collected in all are dropped with the
    // frame.
    if (!judged) co_return core::fail(map_error(std::move(judged.error())));
    auto& result = judged->result;
    all.insert(all.end(), std::make_move_iterator(result.begin()), std::make_move_iterator(result.end()));
    // A total of zero or less stops the walk after page 1, since page 1 already reaches it.
    const int64_t total = judged->pagination.total_pages;
    if (page >= total) break;
    // The bound is checked after the page is added: with max_pages_ 10 and a total of 12, pages 1
    // to 10 are fetched and the listing then fails. With a total of exactly 10, the break above
    // wins and it succeeds.
    if (page >= max_pages_)
      co_return core::fail(core::ApiError::other(fmt::format(
          "Listing stopped: the server reports {} pages, more than the limit of {} pages", total, max_pages_)));
  }
  co_return all;
}

// Each operation builds its request into a local before awaiting: g++ 12 mishandles temporaries with
// destructors inside a co_await expression (double destruction, or rejected braced lists).

// ---- organizations ----

core::Task<OrganizationModel> RestOperations::get_organization(Uuid organization_id) {
  WireRequest wire = request(Method::Get, fmt::format("/api/v1/organization/{}", text(organization_id)));
  co_return co_await call<OrganizationModel>(std::move(wire), Json<OrganizationModel>{});
}

core::Task<OrganizationModel> RestOperations::create_organization(std::string name) {
  // Doubled braces are fmt escapes for literal braces: name acme gives {"name":"acme"}.
  WireRequest wire =
      request(Method::Post, "/api/v1/organization", {}, fmt::format("{{\"name\":{}}}", json_string(name)));
  co_return co_await call<OrganizationModel>(std::move(wire), Json<OrganizationModel>{});
}

core::Task<void> RestOperations::delete_organization(Uuid organization_id) {
  WireRequest wire = request(Method::Delete, fmt::format("/api/v1/organization/{}", text(organization_id)));
  co_return co_await call<void>(std::move(wire), Empty{});
}

core::Task<std::vector<OrganizationModel>> RestOperations::get_organizations(std::optional<std::string> name) {
  PageQuery query{"/api/v1/organization", {}, {}};
  // Filters go in after, so they follow the paging parameters.
  if (name) query.after.emplace_back("name", std::move(*name));
  co_return co_await call_paginated<OrganizationModel>(std::move(query));
}

// ---- workspaces ----

core::Task<WorkspaceModel> RestOperations::create_workspace(WorkSpaceArgs args) {
  WireRequest wire = request(Method::Post, "/api/v1/workspace", {}, models::to_json(args));
  co_return co_await call<WorkspaceModel>(std::move(wire), Json<WorkspaceModel>{});
}

core::Task<WorkspaceModel> RestOperations::get_workspace(Uuid workspace_id) {
  WireRequest wire = request(Method::Get, workspace_path(workspace_id));
  co_return co_await call<WorkspaceModel>(std::move(wire), Json<WorkspaceModel>{});
}

core::Task<std::optional<DeleteWorkspaceModel>> RestOperations::delete_workspace(Uuid workspace_id) {
  WireRequest wire = request(Method::Delete, workspace_path(workspace_id));
  // The only operation judged by DeleteWorkspaceJudge: a 204 yields no record.
  co_return co_await call<std::optional<DeleteWorkspaceModel>>(std::move(wire), DeleteWorkspaceJudge{});
}

core::Task<std::vector<WorkspaceModel>> RestOperations::get_workspaces(std::optional<std::string> name,
                                                                       std::optional<Uuid> organization_id) {
  PageQuery query{"/api/v1/workspace", {}, {}};
  if (name) query.after.emplace_back("name", std::move(*name));
  if (organization_id) query.after.emplace_back("organization_id", text(*organization_id));
  co_return co_await call_paginated<WorkspaceModel>(std::move(query));
}

// ---- cluster defaults ----

core::Task<std::optional<WorkspaceClusterDefaultsModel>> RestOperations::get_cluster_defaults(Uuid workspace_id) {
  WireRequest wire = request(Method::Get, workspace_path(workspace_id, "/cluster-defaults"));
  // An optional record type lets a JSON null body decode to none rather than fail; get_defaults
  // caches that none.
  co_return co_await call<std::optional<WorkspaceClusterDefaultsModel>>(
      std::move(wire), Json<std::optional<WorkspaceClusterDefaultsModel>>{});
}

core::Task<void> RestOperations::set_cluster_defaults(Uuid workspace_id,
                                                      const WorkspaceClusterDefaultsModel& defaults) {
  WireRequest wire =
      request(Method::Put, workspace_path(workspace_id, "/cluster-defaults"), {}, models::to_json(defaults));
  co_return co_await call<void>(std::move(wire), Empty{});
}

// ---- AWS and on-premises workspaces ----

core::Task<WorkspaceWithUrlModel> RestOperations::create_aws_workspace(WorkSpaceArgs args) {
  WireRequest wire = request(Method::Post, "/api/v1/workspace/aws", {}, models::to_json(args));
  co_return co_await call<WorkspaceWithUrlModel>(std::move(wire), Json<WorkspaceWithUrlModel>{});
}

core::Task<WorkspaceSetupUrlModel> RestOperations::get_aws_workspace_setup_url(Uuid workspace_id) {
  // The AWS setup and stack paths put the id after /aws/ instead of using workspace_path.
  WireRequest wire = request(Method::Get, fmt::format("/api/v1/workspace/aws/{}/setup-url", text(workspace_id)));
  co_return co_await call<WorkspaceSetupUrlModel>(std::move(wire), Json<WorkspaceSetupUrlModel>{});
}

core::Task<WorkspaceAwsStackModel> RestOperations::get_aws_workspace_stack(Uuid workspace_id) {
  WireRequest wire = request(Method::Get, fmt::format("/api/v1/workspace/aws/{}/stack", text(workspace_id)));
  co_return co_await call<WorkspaceAwsStackModel>(std::move(wire), Json<WorkspaceAwsStackModel>{});
}

core::Task<WorkspaceAwsConnectionModel> RestOperations::get_aws_connection(Uuid workspace_id) {
  WireRequest wire = request(Method::Get, workspace_path(workspace_id, "/aws"));
  co_return co_await call<WorkspaceAwsConnectionModel>(std::move(wire), Json<WorkspaceAwsConnectionModel>{});
}

core::Task<DeleteWorkspaceModel> RestOperations::delete_workspace_aws_connection(Uuid workspace_id) {
  WireRequest wire = request(Method::Delete, workspace_path(workspace_id, "/aws"));
  // Judged by plain Json, so any 2xx here must carry a DeleteWorkspaceModel body, unlike
  // delete_workspace.
  co_return co_await call<DeleteWorkspaceModel>(std::move(wire), Json<DeleteWorkspaceModel>{});
}

core::Task<WorkspaceModel> RestOperations::create_on_prem_workspace(WorkSpaceArgs args) {
  WireRequest wire = request(Method::Post, "/api/v1/workspace/on-prem", {}, models::to_json(args));
  co_return co_await call<WorkspaceModel>(std::move(wire), Json<WorkspaceModel>{});
}

core::Task<void> RestOperations::delete_on_prem_workspace(Uuid workspace_id) {
  WireRequest wire = request(Method::Delete, fmt::format("/api/v1/workspace/on-prem/{}", text(workspace_id)));
  co_return co_await call<void>(std::move(wire), Empty{});
}

// ---- compute clusters and manifests ----

core::Task<ManifestModel> RestOperations::find_compute_cluster_manifest(Uuid workspace_id, std::string name) {
  // The manifest name travels as a query parameter, not in the path.
  std::vector<Param> query{Param{"name", std::move(name)}};
  WireRequest wire = request(Method::Get, workspace_path(workspace_id, "/manifest/find"), std::move(query));
  co_return co_await call<ManifestModel>(std::move(wire), Json<ManifestModel>{});
}

core::Task<ComputeModel> RestOperations::get_compute_cluster(Uuid workspace_id, Uuid cluster_id) {
  WireRequest wire = request(Method::Get, cluster_path(workspace_id, cluster_id));
  co_return co_await call<ComputeModel>(std::move(wire), Json<ComputeModel>{});
}

core::Task<void> RestOperations::stop_compute_cluster(Uuid workspace_id, Uuid cluster_id) {
  // A POST without a body; any 2xx counts as success.
  WireRequest wire = request(Method::Post, cluster_path(workspace_id, cluster_id, "/stop"));
  co_return co_await call<void>(std::move(wire), Empty{});
}

core::Task<ComputeClusterPublicInfoModel> RestOperations::get_public_server_info(Uuid workspace_id, Uuid cluster_id) {
  WireRequest wire = request(Method::Get, cluster_path(workspace_id, cluster_id, "/public_info"));
  co_return co_await call<ComputeClusterPublicInfoModel>(std::move(wire), Json<ComputeClusterPublicInfoModel>{});
}

core::Task<ComputeTokenModel> RestOperations::get_compute_cluster_token(Uuid workspace_id, Uuid cluster_id) {
  WireRequest wire = request(Method::Get, cluster_path(workspace_id, cluster_id, "/token"));
  co_return co_await call<ComputeTokenModel>(std::move(wire), Json<ComputeTokenModel>{});
}

core::Task<std::vector<ComputeClusterNodeInfoModel>> RestOperations::get_compute_cluster_nodes(Uuid workspace_id,
                                                                                               Uuid cluster_id) {
  // The node listing has no filters, only the paging parameters.
  PageQuery query{cluster_path(workspace_id, cluster_id, "/node"), {}, {}};
  co_return co_await call_paginated<ComputeClusterNodeInfoModel>(std::move(query));
}

core::Task<ManifestModel> RestOperations::register_compute_cluster_manifest(Uuid workspace_id,
                                                                            RegisterComputeClusterManifestArgs args) {
  WireRequest wire = request(Method::Post, workspace_path(workspace_id, "/manifest"), {}, models::to_json(args));
  co_return co_await call<ManifestModel>(std::move(wire), Json<ManifestModel>{});
}

core::Task<void> RestOperations::unregister_compute_cluster_manifest(Uuid workspace_id, std::string name) {
  std::vector<Param> query{Param{"name", std::move(name)}};
  WireRequest wire = request(Method::Delete, workspace_path(workspace_id, "/manifest"), std::move(query));
  co_return co_await call<void>(std::move(wire), Empty{});
}

core::Task<ComputeModel> RestOperations::start_compute_cluster_manifest(Uuid workspace_id,
                                                                        StartComputeClusterManifestArgs args) {
  WireRequest wire = request(Method::Post, workspace_path(workspace_id, "/manifest/start"), {}, models::to_json(args));
  co_return co_await call<ComputeModel>(std::move(wire), Json<ComputeModel>{});
}

core::Task<ComputeModel> RestOperations::start_compute_cluster(Uuid workspace_id, StartComputeClusterArgs args) {
  WireRequest wire = request(Method::Post, workspace_path(workspace_id, "/compute/start"), {}, models::to_json(args));
  co_return co_await call<ComputeModel>(std::move(wire), Json<ComputeModel>{});
}

core::Task<std::vector<ComputeModel>> RestOperations::get_compute_clusters(Uuid workspace_id,
                                                                           ComputeClusterFilter filter) {
  PageQuery query{workspace_path(workspace_id, "/compute"), {}, {}};
  if (filter.status) {
    // Joined with "," in the caller's order, duplicates kept; an empty list still sends the key.
    std::string joined;
    for (size_t i = 0; i < filter.status->size(); ++i) {
      if (i > 0) joined += ',';
      joined += models::to_text((*filter.status)[i]);
    }
    // The status filter goes in before, so it precedes page, limit and offset.
    query.before.emplace_back("status", std::move(joined));
  }
  co_return co_await call_paginated<ComputeModel>(std::move(query));
}

// ---- queries ----

core::Task<QueryWithStateTimingAndResultModel> RestOperations::get_query(Uuid workspace_id, Uuid query_id) {
  WireRequest wire = request(Method::Get, query_path(workspace_id, query_id));
  co_return co_await call<QueryWithStateTimingAndResultModel>(std::move(wire),
                                                              Json<QueryWithStateTimingAndResultModel>{});
}

core::Task<void> RestOperations::cancel_query(Uuid workspace_id, Uuid query_id) {
  WireRequest wire = request(Method::Post, query_path(workspace_id, query_id, "/cancel"));
  co_return co_await call<void>(std::move(wire), Empty{});
}

core::Task<std::vector<QueryModel>> RestOperations::get_queries(Uuid workspace_id, QueryFilter filter) {
  // The ordering parameter is always sent after the paging ones, listing by request_time
  // ascending.
  PageQuery query{workspace_path(workspace_id, "/query"), {}, {Param{"order", "request_time,asc"}}};
  if (filter.cluster_id) query.after.emplace_back("cluster_id", text(*filter.cluster_id));
  if (filter.user_id) query.after.emplace_back("user_id", text(*filter.user_id));
  // The listing decodes the richer record; only its query member is kept.
  auto listed = co_await call_paginated<QueryWithStateTimingModel>(std::move(query));
  if (!listed) co_return core::fail(std::move(listed.error()));
  std::vector<QueryModel> queries;
  queries.reserve(listed->size());
  for (auto& element : *listed) queries.push_back(std::move(element.query));
  co_return queries;
}

core::Task<void> RestOperations::observe_query_started(Uuid workspace_id, Uuid query_id, Timestamp timestamp) {
  // The timestamp travels as an RFC 3339 string inside a hand-built body.
  std::string body = fmt::format("{{\"timestamp\":{}}}", json_string(timestamp.to_rfc3339()));
  WireRequest wire = request(Method::Post, query_path(workspace_id, query_id, "/started"), {}, body);
  co_return co_await call<void>(std::move(wire), Empty{});
}

core::Task<void> RestOperations::observe_query_update(Uuid workspace_id, Uuid query_id, QueryUpdateArgs args) {
  // Updates are a PUT on the query's own path, not a subpath.
  WireRequest wire = request(Method::Put, query_path(workspace_id, query_id), {}, models::to_json(args));
  co_return co_await call<void>(std::move(wire), Empty{});
}

core::Task<void> RestOperations::observe_query_failed(Uuid workspace_id, Uuid query_id, QueryFailedArgs args) {
  // Both fields go through json_string, so the caller's error text lands as one quoted JSON
  // string.
  std::string body = fmt::format("{{\"timestamp\":{},\"error\":{}}}", json_string(args.timestamp.to_rfc3339()),
                                 json_string(args.error));
  WireRequest wire = request(Method::Post, query_path(workspace_id, query_id, "/failed"), {}, body);
  co_return co_await call<void>(std::move(wire), Empty{});
}

// ---- the logged-in user ----

core::Task<UserModel> RestOperations::get_logged_in_user() {
  WireRequest wire = request(Method::Get, "/api/v1/user/me");
  co_return co_await call<UserModel>(std::move(wire), Json<UserModel>{});
}

core::Task<void> RestOperations::set_default_workspace(Uuid workspace_id) {
  // Only default_workspace_id is set on the body sent as a PATCH.
  UserBodyArgs body;
  body.default_workspace_id = workspace_id;
  WireRequest wire = request(Method::Patch, "/api/v1/user", {}, models::to_json(body));
  co_return co_await call<void>(std::move(wire), Empty{});
}

// ---- workspace tokens ----

core::Task<std::vector<WorkspaceApiTokenWithNameModel>> RestOperations::get_workspace_tokens(Uuid workspace_id) {
  WireRequest wire = request(Method::Get, workspace_path(workspace_id, "/token"));
  // Token listing is not paginated: one GET whose body must decode as a JSON array.
  co_return co_await call<std::vector<WorkspaceApiTokenWithNameModel>>(
      std::move(wire), Json<std::vector<WorkspaceApiTokenWithNameModel>>{});
}

core::Task<WorkspaceAPITokenModel> RestOperations::create_workspace_token(Uuid workspace_id,
                                                                          WorkSpaceTokenBodyArgs args) {
  WireRequest wire = request(Method::Post, workspace_path(workspace_id, "/token"), {}, models::to_json(args));
  co_return co_await call<WorkspaceAPITokenModel>(std::move(wire), Json<WorkspaceAPITokenModel>{});
}

core::Task<void> RestOperations::delete_workspace_token(Uuid workspace_id, Uuid token_id) {
  // The token id becomes the last path segment under the workspace's /token.
  WireRequest wire = request(Method::Delete, workspace_path(workspace_id, fmt::format("/token/{}", text(token_id))));
  co_return co_await call<void>(std::move(wire), Empty{});
}

}  // namespace kavelo::control
