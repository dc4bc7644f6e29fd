// The control plane's gRPC channel: lazily connected to API_ADDR, version and trace interceptors, 10 MiB
// message limits each way, no retries. A channel that could not be built fails every call with its cause.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "kavelo/core/task.h"

namespace grpc {
class Channel;
}

namespace kavelo::control {

inline constexpr size_t kGrpcMessageLimit = 10 * 1024 * 1024;
inline constexpr const char* kSubmitQueryPath = "/kavelo_cloud.control_plane.client.v1.ClientService/SubmitQuery";
inline constexpr const char* kGetQueryResultPath = "/kavelo_cloud.control_plane.client.v1.ClientService/GetQueryResult";

class ControlPlaneGrpc {
 public:
  ControlPlaneGrpc(const std::string& address, std::optional<std::pair<std::string, std::string>> version_headers);

  // A unary call carrying `authorization` as its one "authorization" entry.
  core::Task<std::string> call(std::string method, std::string request, std::string authorization) const;

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::string build_error_;
};

}  // namespace kavelo::control
