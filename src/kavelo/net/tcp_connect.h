// TCP connections of our own (DoGet's HTTP/2 client and its proxy tunnel), opened close-on-exec so that programs
// the process starts do not inherit them, as the REST client's and gRPC's connections are.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <system_error>

namespace kavelo::net {

// Connects `socket` to the first of `endpoints` that accepts, trying them in order as asio::async_connect does,
// each on a fresh close-on-exec descriptor. The last attempt's error when none accepts; stops at a cancellation.
asio::awaitable<std::error_code> connect_cloexec(asio::ip::tcp::socket& socket,
                                                 const asio::ip::tcp::resolver::results_type& endpoints);

}  // namespace kavelo::net
