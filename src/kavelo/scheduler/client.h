// The scheduler client: one compute cluster's scheduler (gRPC) and observatory (REST). Built connected; after
// that it only reads its fields, so any number of calls may run on it at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compute_plane.pb.h"
#include "kavelo/core/task.h"
#include "kavelo/models/uuid.h"
#include "kavelo/net/middleware.h"
#include "kavelo/scheduler/endpoint_options.h"
#include "kavelo/scheduler/query_detail.h"
#include "kavelo/scheduler/query_plans.h"
#include "kavelo/scheduler/query_settings.h"

namespace grpc {
class Channel;
}
namespace kavelo::net {
class H2Client;
}

namespace kavelo::scheduler {

inline constexpr const char* kServicePath = "/kavelo_cloud.compute_plane.client.v1.ClientService/";

// The observatory's REST client: the base URL (host replaced by the domain name when one is given, every trailing
// "/" removed) and an HTTP client behind the tracing middleware alone.
class ObservatoryRestClient {
 public:
  // Errors: ValueError for a URL the parser refuses or an authority that must be an IP socket address;
  // core::ApiError::HttpError when the HTTP client cannot be built.
  static core::Result<std::unique_ptr<ObservatoryRestClient>> build(const ClientOptions& options);

  const std::string& base_url() const { return base_url_; }
  // GET "{base}/api/v1/query/{id}". Every failure is a RuntimeError with the texts users see.
  core::Task<QueryDetail> get_query_details(models::Uuid query_id, std::optional<std::string> token) const;

 private:
  ObservatoryRestClient(std::string base_url, net::HttpClientOptions http);
  std::string base_url_;
  std::shared_ptr<net::Chain> chain_;
};

struct SubmitArgs {
  std::string plan;
  QuerySettings settings;
  std::optional<std::string> token;
  std::optional<std::string> username;
  std::vector<std::string> labels;
  std::optional<std::string> execution_id;
  std::optional<LineageContext> lineage;
};

// Called before each attempt of the result wait for a fresh token (nothing: send none). Its error ends the wait.
using TokenFactory = std::function<core::Result<std::optional<std::string>>()>;

namespace cp = kavelo_cloud::compute_plane::client::v1;

class SchedulerClient {
 public:
  // Builds the observatory client (not contacted), then connects the scheduler channel with retries.
  static core::Task<std::shared_ptr<SchedulerClient>> connect(ClientOptions scheduler, ClientOptions observatory);
  // Over a channel already connected (tests); result streams go over `flight` when given, else over `channel`.
  SchedulerClient(std::shared_ptr<grpc::Channel> channel, std::unique_ptr<ObservatoryRestClient> observatory,
                  std::shared_ptr<net::H2Client> flight = nullptr);

  core::Task<models::Uuid> do_query(SubmitArgs args) const;
  // The first status message's code: 0 to 6, anything else 0.
  core::Task<int> get_query_status(models::Uuid query_id, std::optional<std::string> token) const;
  // Retries UNAVAILABLE without limit: 50, 100, 200, then 250 ms apart, each retry a WARN event "Retrying".
  core::Task<QueryPlans> get_query_plans(models::Uuid query_id, std::optional<std::string> token, bool phys,
                                         bool ir) const;
  core::Task<cp::GetQueryResultResponse> get_query_result(models::Uuid query_id, TokenFactory token_factory,
                                                          uint64_t timeout_ms) const;
  // The call's outcome, for the caller to discard.
  core::Task<void> cancel_query(models::Uuid query_id, std::optional<std::string> token) const;
  core::Task<void> delete_query_result(models::Uuid query_id, std::optional<std::string> token) const;
  core::Task<cp::ComputeVersions> get_compute_versions(std::optional<std::string> token) const;
  core::Task<QueryDetail> get_query_details(models::Uuid query_id, std::optional<std::string> token) const;

  // The channel the Arrow Flight calls share.
  std::shared_ptr<grpc::Channel> channel() const { return channel_; }
  // The HTTP/2 client of DoGet's result streams: the same endpoint and settings, a connection of its own.
  std::shared_ptr<net::H2Client> flight_transport() const { return flight_; }

  // Pause between result-wait attempts answered UNAVAILABLE (at most; shorter when less time is left).
  std::chrono::nanoseconds result_retry_pause = std::chrono::seconds(1);

 private:
  // A unary call whose request holds the query id alone and whose answer is discarded.
  template <class Request>
  core::Task<void> unary_by_id(std::string_view name, models::Uuid query_id, std::optional<std::string> token) const;

  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<const ObservatoryRestClient> observatory_;
  std::shared_ptr<net::H2Client> flight_;
};

// "authorization" "Bearer {}" when a token is given; ValueError when gRPC cannot carry it.
core::Result<void> insert_auth_token(std::vector<std::pair<std::string, std::string>>& metadata,
                                     const std::optional<std::string>& token);

// The first 64 characters of the name; ValueError "Invalid username" when a byte cannot be sent.
core::Result<std::string> username_metadata(std::string_view username);

}  // namespace kavelo::scheduler
