/*
 * Opens TCP connections on close-on-exec descriptors and connects them with Asio, trying each
 * resolved endpoint in turn. Each descriptor is made with ::socket and handed to the Asio socket
 * with assign, so Asio never opens one itself. The first endpoint that connects returns an empty
 * error code.
 */
#include "kavelo/net/tcp_connect.h"

#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>

namespace kavelo::net {

asio::awaitable<std::error_code> connect_cloexec(asio::ip::tcp::socket& socket,
                                                 const asio::ip::tcp::resolver::results_type& endpoints) {
  // With no endpoints, the result stays not_found.
  std::error_code last = asio::error::not_found;
  for (const auto& entry : endpoints) {
    const auto endpoint = entry.endpoint();
    std::error_code ec;
    socket.close(ec);
    // Asio would open the descriptor without SOCK_CLOEXEC: a child spawned meanwhile could inherit it.
    int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, endpoint.protocol().protocol());
    if (fd < 0) {
      last = std::error_code(errno, std::system_category());
      continue;
    }
    socket.assign(endpoint.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      last = ec;
      continue;
    }
    auto [cerr] = co_await socket.async_connect(endpoint, asio::experimental::as_tuple(asio::use_awaitable));
    if (!cerr) co_return std::error_code();
    last = cerr;
    if (cerr == asio::error::operation_aborted) break;
  }
  co_return last;
}

}  // namespace kavelo::net
