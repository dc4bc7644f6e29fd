// The grammar of `kc`: global options, the command tree and every command's options, parsed into `Cli`.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kavelo/models/uuid.h"

namespace kavelo::cli {

inline constexpr const char* kProgramName = "kc";
inline constexpr const char* kProgramVersion = "0.11.3";

// An existing workspace, named by the user.
struct WorkspaceRef {
  std::optional<std::string> organization_name;
  std::string workspace_name;
};

namespace command {

struct Authenticate {};
struct Login {};

struct OrganizationList {};
struct OrganizationSetup {
  std::optional<std::string> name;
};
struct OrganizationDelete {
  std::string name;
};
struct OrganizationDetails {
  std::string name;
};

struct WorkspaceList {
  std::optional<std::string> organization_name;
};
struct WorkspaceCreate {
  WorkspaceRef workspace;
  bool connect_aws = false;
  bool no_verify = false;
};
struct WorkspaceAwsConnect {
  WorkspaceRef workspace;
  bool no_verify = false;
};
struct WorkspaceAwsDisconnect {
  WorkspaceRef workspace;
};
struct WorkspaceAwsVerify {
  WorkspaceRef workspace;
};
// The deprecated form of WorkspaceAwsVerify.
struct WorkspaceVerify {
  WorkspaceRef workspace;
};
struct WorkspaceDelete {
  WorkspaceRef workspace;
};
struct WorkspaceDetails {
  WorkspaceRef workspace;
};

struct ComputeList {
  std::optional<std::string> organization_name;
  std::optional<std::string> workspace_name;
};
struct ComputeStart {
  WorkspaceRef workspace;
  std::optional<uint32_t> cpus;
  std::optional<uint32_t> memory;
  std::optional<std::string> instance_type;
  std::optional<uint32_t> storage;
  uint32_t cluster_size = 1;
  std::vector<std::pair<std::string, std::string>> env_override;  // in the order given, duplicates kept
  bool wait = false;
};
struct ComputeStop {
  WorkspaceRef workspace;
  models::Uuid id;
};
struct ComputeDetails {
  WorkspaceRef workspace;
  models::Uuid id;
};

struct ServiceAccountCreate {
  WorkspaceRef workspace;
  std::string name;
  std::optional<std::string> description;
};

}  // namespace command

using Command =
    std::variant<command::Authenticate, command::Login, command::OrganizationList, command::OrganizationSetup,
                 command::OrganizationDelete, command::OrganizationDetails, command::WorkspaceList,
                 command::WorkspaceCreate, command::WorkspaceAwsConnect, command::WorkspaceAwsDisconnect,
                 command::WorkspaceAwsVerify, command::WorkspaceVerify, command::WorkspaceDelete,
                 command::WorkspaceDetails, command::ComputeList, command::ComputeStart, command::ComputeStop,
                 command::ComputeDetails, command::ServiceAccountCreate>;

// One parsed command line.
struct Cli {
  bool verbose = false;
  std::optional<std::string> token;
  std::optional<std::string> token_path;
  std::optional<Command> command;  // absent when only global options were given
};

// The parser's own ending: help, version or an error. The texts are written as they are, then the process ends
// with `status` (0 for help and version, 2 for everything else).
struct ParseExit {
  int status = 0;
  std::string out;
  std::string err;
};

// Parses the argument list, the program path first.
std::variant<Cli, ParseExit> parse_command_line(const std::vector<std::string>& args);

// The value of one `--env-override`: key and value split at the first "=", neither empty; else the reason.
std::expected<std::pair<std::string, std::string>, std::string> parse_env_override(std::string_view raw);

}  // namespace kavelo::cli
