// The client's connections are not handed to programs the process starts.
#include <gtest/gtest.h>

#include <filesystem>

#include "auth_tokens_util.h"
#include "fd_listing.h"
#include "kavelo/net/http.h"
#include "net_fake_rest.h"
#include "net_rest_support.h"

namespace kavelo::net {
namespace {

// One request leaves its connection in the client's pool. A child started afterwards lists its
// open descriptors, and none of them may point at that pooled socket.
TEST(HttpDescriptors, PooledConnectionsAreClosedOnExec) {
  kavelo::testing::FakeRest rest;
  rest.script("GET", "/x", nlohmann::json::array({{{"status", 200}, {"body", "ok"}}}));
  HttpClient client(HttpClientOptions{});
  HttpRequest request;
  request.url = rest.base_url() + "/x";
  auto answer = kavelo::testing::run(client.send(request));
  ASSERT_TRUE(answer.has_value()) << answer.error().error.description();
  ASSERT_EQ(answer->status, 200);
  // The sockets that are connected to the fake's port, which makes them the client's pooled
  // connections.
  auto pooled = kavelo::testing::sockets_connected_to(rest.port());
  ASSERT_FALSE(pooled.empty());  // the connection waits in the pool

  auto dir = kavelo::testing::make_temp_dir("kavelo-fds");
  kavelo::testing::write_fd_lister(dir / "lister");
  auto seen = kavelo::testing::descriptors_of_plain_child(dir / "lister", dir / "fds");
  std::filesystem::remove_all(dir);
  // An empty listing would pass the loop below without checking anything.
  ASSERT_FALSE(seen.empty());
  for (const auto& [fd, target] : seen)
    for (const auto& socket : pooled) EXPECT_NE(target, socket) << "descriptor " << fd;
}

}  // namespace
}  // namespace kavelo::net
