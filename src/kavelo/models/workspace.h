// Workspaces, workspace tokens and the bodies that create them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kavelo/models/timestamp.h"
#include "kavelo/models/uuid.h"

namespace kavelo::models {

enum class WorkspaceStateModel { Uninitialized = 0, Pending = 1, Active = 2, Failed = 3, Deleted = 4 };
enum class WorkspaceDeploymentModel { Aws = 0, OnPrem = 1 };

struct WorkspaceModel {
  Uuid id;
  Uuid organization_id;
  std::string name;
  std::string description;
  WorkspaceDeploymentModel deployment = WorkspaceDeploymentModel::Aws;
  Uuid creator_id;
  WorkspaceStateModel status = WorkspaceStateModel::Uninitialized;
  int32_t idle_timeout_mins = 0;
  Timestamp created_at;
  Timestamp updated_at;
  std::optional<Timestamp> deleted_at;
};

// A workspace created in the customer's AWS account, with the link that starts the account set-up.
struct WorkspaceWithUrlModel {
  WorkspaceModel workspace;  // its keys sit at the top level of the same object
  std::string full_url;      // key "url", also accepted as "full_url"
  std::string barebones_url;
};

struct WorkspaceAPITokenModel {
  Uuid id;
  Uuid username;
  std::string api_secret;
  Uuid workspace_id;
  std::optional<std::string> description;
  Timestamp created_at;
};

struct WorkspaceApiTokenWithNameModel {
  Uuid id;
  Uuid workspace_id;
  std::optional<std::string> description;
  Timestamp created_at;
  std::string name;
};

struct WorkSpaceArgs {
  Uuid organization_id;
  std::string name;
};

struct WorkSpaceTokenBodyArgs {
  std::string name;
  std::optional<std::string> description;
};

}  // namespace kavelo::models
