// The REST operations on a client whose credentials are a fixed token, against a given base address.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "kavelo/control/rest_operations.h"
#include "kavelo/net/api_client.h"
#include "kavelo/net/api_error.h"

namespace kavelo::testing {

inline backend::ApiClientConfig test_api_config(std::string base_url) {
  backend::ApiClientConfig config;
  config.base_url = std::move(base_url);
  config.retry_delay = std::chrono::milliseconds(1);
  config.with_versions("0.4.2", "1.20.0");
  return config;
}

class TestControlClient : public control::RestOperations {
 public:
  explicit TestControlClient(std::string base_url) : api_(test_api_config(std::move(base_url))) {}

  // No token: authentication fails as when no credentials can be found.
  std::optional<std::string> token = "t0ken";
  // The method reported after a failure.
  std::optional<auth::AuthMethod> method = auth::AuthMethod::TokenPair;
  std::atomic<int> authorizations = 0;

  using RestOperations::set_max_pages;
  backend::ApiClient& api() { return api_; }

  core::Task<void> login() override { co_return core::fail(core::ApiError::other("not used here")); }
  core::Task<void> authenticate(std::optional<std::string>, std::optional<std::string>, bool) override {
    co_return core::fail(core::ApiError::other("not used here"));
  }
  void clear_authentication() override {}
  core::Task<std::string> get_auth_header() override { co_return api_.auth_cell()->get(); }

 protected:
  core::Task<void> authorize() override {
    ++authorizations;
    if (!token) co_return core::fail(core::ApiError::auth_load("Authentication token was not found."));
    api_.set_auth_header("Bearer " + *token);
    co_return core::ok();
  }
  core::ApiError map_error(backend::ApiError error) const override {
    return core::from_with_auth_method(std::move(error), method);
  }
  backend::ApiClient& api_client() override { return api_; }

 private:
  backend::ApiClient api_;
};

}  // namespace kavelo::testing
