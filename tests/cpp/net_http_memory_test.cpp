// A response body larger than the memory the process may take is that request's error, for every client that
// collects bodies: the control plane's REST transport, the identity provider's grants and the observatory.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "fake_process.h"
#include "kavelo/auth/idp.h"
#include "kavelo/net/api_error.h"
#include "kavelo/scheduler/client.h"
#include "net_rest_support.h"

namespace kavelo::testing {
namespace {

constexpr const char* kPortVariable = "KAVELO_TEST_ENDLESS_BODY_PORT";

// The process's mapped address space in bytes.
uint64_t address_space() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  return 0;
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// Run by the test below in a child process, which a fault here may end without harm to the test run.
TEST(HttpBodyOutOfMemory, DISABLED_ChildUnderAnAddressSpaceLimit) {
  const char* port = std::getenv(kPortVariable);
  if (!port) GTEST_SKIP() << "run by HttpBodyOutOfMemory.IsTheRequestsErrorAndTheProcessLivesOn";
  const std::string base = std::string("http://127.0.0.1:") + port;

  backend::ApiClient rest(test_config(base));
  net::Chain idp_chain(net::HttpClientOptions{}, {});
  scheduler::ClientOptions observatory_options;
  observatory_options.uri = scheduler::parse_uri(base).value();
  auto observatory = scheduler::ObservatoryRestClient::build(observatory_options).value();
  auto id = models::Uuid::parse("0b9a3c52-8f3e-4a34-9d7e-2f0c3f3f1a11").value();
  run([]() -> asio::awaitable<void> { co_return; }());  // the runtime's threads exist before the limit

  // Room for the runtime and the requests, not for a body of gigabytes.
  rlimit limit{address_space() + (768ull << 20), RLIM_INFINITY};
  ASSERT_EQ(setrlimit(RLIMIT_AS, &limit), 0);

  auto sent = run(rest.get("/api/v1/user/me").send());
  ASSERT_TRUE(sent.has_value());
  auto read = std::move(*sent).bytes();
  ASSERT_FALSE(read.has_value());
  std::cout << "case rest: " << first_line(core::from_with_auth_method(std::move(read.error()), std::nullopt).display())
            << std::endl;

  auto token = run(auth::get_access_token_for_service_account(idp_chain, auth::Idp{base}, "id", "secret"));
  ASSERT_FALSE(token.has_value());
  std::cout << "case idp: " << token.error().display() << std::endl;

  auto detail = run(observatory->get_query_details(id, std::nullopt));
  ASSERT_FALSE(detail.has_value());
  std::cout << "case observatory: " << detail.error().display() << std::endl;
  std::cout << "survived" << std::endl;
}

TEST(HttpBodyOutOfMemory, IsTheRequestsErrorAndTheProcessLivesOn) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "ASan reports a failed allocation instead of throwing, and its shadow needs more address space";
#endif
#endif
  FakeProcess server({KAVELO_TEST_PYTHON, std::string(KAVELO_TEST_FAKES_DIR) + "/fakes/endless_body.py"});
  auto port = nlohmann::json::parse(server.line().value()).at("port").get<int>();
  FakeProcess child({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                     "--gtest_filter=HttpBodyOutOfMemory.DISABLED_ChildUnderAnAddressSpaceLimit"},
                    {std::string(kPortVariable) + "=" + std::to_string(port)});
  std::map<std::string, std::string> cases;
  bool survived = false;
  while (auto line = child.line(std::chrono::seconds(60))) {
    if (*line == "survived") survived = true;
    if (line->starts_with("case ")) {
      auto colon = line->find(": ");
      cases[line->substr(5, colon - 5)] = line->substr(colon + 2);
    }
  }
  EXPECT_TRUE(survived);
  const std::string body_error = "request or response body error for url (http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(cases["rest"], "Error calling REST endpoint: " + body_error + "/api/v1/user/me)");
  EXPECT_EQ(cases["idp"].rfind("Error parsing access token JSON: " + body_error, 0), 0u) << cases["idp"];
  EXPECT_EQ(cases["observatory"].rfind("RuntimeError: " + body_error, 0), 0u) << cases["observatory"];
}

}  // namespace
}  // namespace kavelo::testing
