// A workspace's AWS connection: its state, stack, set-up links and the stack a delete leaves behind.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kavelo/models/uuid.h"

namespace kavelo::models {

enum class AwsConnectionStatusModel { Pending = 0, Completed = 1, Failed = 2, Deleted = 3 };

struct WorkspaceAwsConnectionModel {
  Uuid workspace_id;
  AwsConnectionStatusModel status = AwsConnectionStatusModel::Pending;
  std::optional<std::string> console_url;
  std::optional<std::string> stack_name;
  std::optional<std::string> region;
  std::optional<std::string> account_id;
  std::optional<std::string> worker_role_arn;
  std::optional<std::string> cfn_template_version;
  std::string latest_cfn_template_version;
};

struct WorkspaceAwsStackModel {
  Uuid workspace_id;
  std::string console_url;
};

struct WorkspaceSetupUrlModel {
  std::string full_setup_url;  // key "setup_url", also "full_setup_url"
  std::string barebones_setup_url;
  std::string full_template_url;  // key "template_url", also "full_template_url"
  std::string barebones_template_url;
};

struct DeleteWorkspaceModel {
  std::string stack_name;
  std::string url;
};

// The status's member name ("Completed").
std::string_view to_text(AwsConnectionStatusModel v);

}  // namespace kavelo::models
