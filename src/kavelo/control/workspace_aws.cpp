/*
 * Reads a workspace's AWS connection through any ControlPlaneClient and turns a 404 answer into an
 * empty result instead of a failure; is_connected builds on connection, which builds on
 * http_status.
 */
#include "kavelo/control/workspace_aws.h"

namespace kavelo::control::workspace_aws {

std::optional<uint16_t> http_status(const core::ApiError& e) {
  using K = core::ApiError::Kind;
  if (e.kind() == K::StatusError) return e.get<K::StatusError>().status;
  if (e.kind() == K::HttpError) {
    const auto& http = e.get<K::HttpError>();
    if (http.kind == core::HttpClientError::Kind::Status) return http.status;
  }
  return std::nullopt;
}

core::Task<std::optional<models::WorkspaceAwsConnectionModel>> connection(ControlPlaneClient& client,
                                                                          models::Uuid workspace_id) {
  auto found = co_await client.get_aws_connection(workspace_id);
  if (found) co_return std::optional<models::WorkspaceAwsConnectionModel>(std::move(*found));
  // Only a 404 means "no connection"; a 403, a 500 or a transport failure, where http_status gives
  // another code or nullopt, is passed on unchanged.
  if (http_status(found.error()) == 404) co_return std::optional<models::WorkspaceAwsConnectionModel>();
  co_return std::unexpected(std::move(found.error()));
}

core::Task<bool> is_connected(ControlPlaneClient& client, models::Uuid workspace_id) {
  auto found = co_await connection(client, workspace_id);
  if (!found) co_return std::unexpected(std::move(found.error()));
  // A present connection in any status other than Completed yields false, not an error.
  co_return found->has_value() && (*found)->status == models::AwsConnectionStatusModel::Completed;
}

}  // namespace kavelo::control::workspace_aws
