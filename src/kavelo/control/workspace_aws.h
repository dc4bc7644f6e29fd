// A workspace's AWS connection, with the service's 404 read as "no connection".
#pragma once

#include <cstdint>
#include <optional>

#include "kavelo/control/control_plane_client.h"

namespace kavelo::control::workspace_aws {

// The HTTP status an error carries: a status error's, or the HTTP client's own status check's; none otherwise.
std::optional<uint16_t> http_status(const core::ApiError& error);

// The connection, or none when the service answers 404 (as a status error or as the HTTP client's own status
// check); every other failure unchanged.
core::Task<std::optional<models::WorkspaceAwsConnectionModel>> connection(ControlPlaneClient& client,
                                                                          models::Uuid workspace_id);
// True exactly when a connection exists and its status is Completed.
core::Task<bool> is_connected(ControlPlaneClient& client, models::Uuid workspace_id);

}  // namespace kavelo::control::workspace_aws
