// Shared pieces of the REST transport tests: running awaitables on the runtime and a small test record.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "kavelo/core/runtime.h"
#include "kavelo/net/api_client.h"

namespace kavelo::testing {

template <class T>
T run(asio::awaitable<T> aw) {
  return asio::co_spawn(core::executor(), std::move(aw), asio::use_future).get();
}

// A loopback port with nothing listening on it.
inline int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

struct Point {
  int64_t x = 0;
};

inline backend::ApiClientConfig test_config(std::string base_url) {
  backend::ApiClientConfig c;
  c.base_url = std::move(base_url);
  c.connect_timeout = std::chrono::milliseconds(1000);
  c.total_timeout = std::chrono::milliseconds(3000);
  c.retry_delay = std::chrono::milliseconds(10);
  c.with_versions("0.1.0", "1.20.0");
  return c;
}

}  // namespace kavelo::testing

// A strict stand-in codec: one JSON value, only white space after it.
template <>
struct kavelo::net::JsonCodec<kavelo::testing::Point> {
  static std::expected<kavelo::testing::Point, std::string> decode(std::string_view body) {
    try {
      auto j = nlohmann::json::parse(body);
      return kavelo::testing::Point{j.at("x").get<int64_t>()};
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  }
  static std::string encode(const kavelo::testing::Point& p) { return nlohmann::json{{"x", p.x}}.dump(); }
};
