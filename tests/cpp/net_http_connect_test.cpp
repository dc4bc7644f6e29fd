// The proxy choice from a table of environments (the behaviour of the installed grpc++ 1.51, as the Python tests
// check it case by case against a real channel), the CONNECT request, the parsing of the proxy's answer, and the
// handshake on a socket: nothing of what follows the answer's head is taken from the socket.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/read.hpp>
#include <map>
#include <thread>

#include "kavelo/net/http_connect.h"
#include "net_rest_support.h"

namespace kavelo::testing {
namespace {

using net::ConnectAnswer;
using net::ProxyRoute;
using Env = std::map<std::string, std::string>;

// Absent names give no value, so a variable set to the empty string stays distinct from an unset
// one, as the "an empty value decides" cases need. The lambda holds the map by reference: the map
// must outlive the returned function, which holds here because every map lives in the static
// kChoices table.
net::Getenv from(const Env& env) {
  return [&env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// One row of the proxy table. An empty `proxy` means choose_proxy must return no route, and
// `credentials` left at its default means the route must carry none, which differs from an empty
// string (see "empty user information").
struct ChoiceCase {
  const char* name;
  Env env;
  std::string target;
  std::optional<std::string> proxy;  // none: a direct connection
  std::optional<std::string> credentials = std::nullopt;
};

const std::string kTarget = "127.0.0.1:443";

const ChoiceCase kChoices[] = {
    {"no variables", {}, kTarget, std::nullopt},
    {"grpc_proxy", {{"grpc_proxy", "http://g:1"}}, kTarget, "g:1"},
    {"https_proxy", {{"https_proxy", "http://s:1"}}, kTarget, "s:1"},
    {"http_proxy", {{"http_proxy", "http://h:1"}}, kTarget, "h:1"},
    {"grpc_proxy first", {{"grpc_proxy", "http://g:1"}, {"https_proxy", "http://s:1"}}, kTarget, "g:1"},
    {"https_proxy before http_proxy", {{"https_proxy", "http://s:1"}, {"http_proxy", "http://h:1"}}, kTarget, "s:1"},
    {"upper-case names are not read",
     {{"GRPC_PROXY", "http://g:1"}, {"HTTPS_PROXY", "http://s:1"}},
     kTarget,
     std::nullopt},
    {"an empty value decides: none", {{"grpc_proxy", ""}, {"https_proxy", "http://s:1"}}, kTarget, std::nullopt},
    {"a value that takes no proxy decides",
     {{"grpc_proxy", "https://g:1"}, {"https_proxy", "http://s:1"}},
     kTarget,
     std::nullopt},
    {"scheme case", {{"grpc_proxy", "HTTP://g:1"}}, kTarget, std::nullopt},
    {"no authority", {{"grpc_proxy", "http:g:1"}}, kTarget, std::nullopt},
    {"one slash", {{"grpc_proxy", "http:/g:1"}}, kTarget, std::nullopt},
    {"empty authority", {{"grpc_proxy", "http:///g:1"}}, kTarget, std::nullopt},
    {"a name and port without scheme", {{"grpc_proxy", "g:1"}}, kTarget, std::nullopt},
    {"an address without scheme", {{"grpc_proxy", "127.0.0.1:3128"}}, kTarget, std::nullopt},
    {"a space before the scheme", {{"grpc_proxy", " http://g:1"}}, kTarget, std::nullopt},
    {"path, query and fragment", {{"grpc_proxy", "http://g:1/p?a=b&c#f"}}, kTarget, "g:1"},
    {"the path is not checked", {{"grpc_proxy", "http://g:1/a b\x01"}}, kTarget, "g:1"},
    {"an empty query does not parse", {{"grpc_proxy", "http://g:1?"}}, kTarget, std::nullopt},
    {"an empty query before a fragment", {{"grpc_proxy", "http://g:1?#f"}}, kTarget, std::nullopt},
    {"query characters", {{"grpc_proxy", "http://g:1?a/b?c:d@e!$&'()*+,;=-._~%zz"}}, kTarget, "g:1"},
    {"a space in the query", {{"grpc_proxy", "http://g:1?a b"}}, kTarget, std::nullopt},
    {"a bracket in the query", {{"grpc_proxy", "http://g:1?a[b"}}, kTarget, std::nullopt},
    {"non-ASCII in the query", {{"grpc_proxy", "http://g:1?\xc3\xa9"}}, kTarget, std::nullopt},
    {"an empty fragment", {{"grpc_proxy", "http://g:1#"}}, kTarget, "g:1"},
    {"a second # in the fragment", {{"grpc_proxy", "http://g:1#a#b"}}, kTarget, std::nullopt},
    {"a backslash in the fragment", {{"grpc_proxy", "http://g:1#a\\b"}}, kTarget, std::nullopt},
    {"credentials", {{"grpc_proxy", "http://u:pw@g:1"}}, kTarget, "g:1", "u:pw"},
    {"a user alone", {{"grpc_proxy", "http://u@g:1"}}, kTarget, "g:1", "u"},
    {"empty user information", {{"grpc_proxy", "http://@g:1"}}, kTarget, "g:1", ""},
    {"control bytes in the credentials", {{"grpc_proxy", "http://u\x01:p q@g:1"}}, kTarget, "g:1", "u\x01:p q"},
    {"percent-decoded", {{"grpc_proxy", "http://us%65r:p%3As@%67:%31"}}, kTarget, "g:1", "user:p:s"},
    {"percent signs kept", {{"grpc_proxy", "http://u%2:p%zz%4@g:1"}}, kTarget, "g:1", "u%2:p%zz%4"},
    {"a decoded @ makes three parts", {{"grpc_proxy", "http://u%40v:p@g:1"}}, kTarget, std::nullopt},
    {"two @", {{"grpc_proxy", "http://a@b@g:1"}}, kTarget, std::nullopt},
    {"a decoded NUL ends the authority", {{"grpc_proxy", "http://u%00x:pw@g:1"}}, kTarget, "u"},
    {"no port", {{"grpc_proxy", "http://g"}}, kTarget, "g"},
    {"no host", {{"grpc_proxy", "http://u:p@"}}, kTarget, "", "u:p"},
    // Exceptions.
    {"no_proxy suffix", {{"grpc_proxy", "http://g:1"}, {"no_proxy", "example.com,0.0.1"}}, kTarget, std::nullopt},
    {"no_proxy not at the end", {{"grpc_proxy", "http://g:1"}, {"no_proxy", "127.0.0"}}, kTarget, "g:1"},
    {"no_proxy case",
     {{"grpc_proxy", "http://g:1"}, {"no_proxy", "sched.INTERNAL"}},
     "Sched.Internal:443",
     std::nullopt},
    {"no_proxy not trimmed", {{"grpc_proxy", "http://g:1"}, {"no_proxy", "x, 127.0.0.1"}}, kTarget, "g:1"},
    {"no_proxy empty entries", {{"grpc_proxy", "http://g:1"}, {"no_proxy", ",,"}}, kTarget, "g:1"},
    {"no_proxy empty", {{"grpc_proxy", "http://g:1"}, {"no_proxy", ""}}, kTarget, "g:1"},
    {"no_proxy no wildcard", {{"grpc_proxy", "http://g:1"}, {"no_proxy", "*"}}, kTarget, "g:1"},
    {"no_proxy no range", {{"grpc_proxy", "http://g:1"}, {"no_proxy", "127.0.0.0/8"}}, kTarget, "g:1"},
    {"no_proxy compares the host only", {{"grpc_proxy", "http://g:1"}, {"no_proxy", "127.0.0.1:443"}}, kTarget, "g:1"},
    {"no_proxy IPv6 without brackets", {{"grpc_proxy", "http://g:1"}, {"no_proxy", "::1"}}, "[::1]:443", std::nullopt},
    {"no_proxy IPv6 in brackets", {{"grpc_proxy", "http://g:1"}, {"no_proxy", "[::1]"}}, "[::1]:443", "g:1"},
    {"NO_PROXY is not read", {{"grpc_proxy", "http://g:1"}, {"NO_PROXY", "127.0.0.1"}}, kTarget, "g:1"},
    {"no_grpc_proxy", {{"grpc_proxy", "http://g:1"}, {"no_grpc_proxy", "127.0.0.1"}}, kTarget, std::nullopt},
    {"no_grpc_proxy first",
     {{"grpc_proxy", "http://g:1"}, {"no_grpc_proxy", "x"}, {"no_proxy", "127.0.0.1"}},
     kTarget,
     "g:1"},
    {"an empty no_grpc_proxy decides",
     {{"grpc_proxy", "http://g:1"}, {"no_grpc_proxy", ""}, {"no_proxy", "127.0.0.1"}},
     kTarget,
     "g:1"},
};

TEST(ProxyChoice, FollowsTheChannel) {
  for (const auto& c : kChoices) {
    SCOPED_TRACE(c.name);
    auto route = net::choose_proxy(c.target, from(c.env));
    ASSERT_EQ(route.has_value(), c.proxy.has_value());
    if (!route) continue;
    EXPECT_EQ(route->proxy, *c.proxy);
    EXPECT_EQ(route->target, c.target);
    EXPECT_EQ(route->credentials, c.credentials);
  }
}

// Brackets are taken only around a host that has a colon in it ("[h]:1" fails), a bare "::1" is
// all host, a trailing colon leaves the port empty, and the empty string splits without error.
// Host and port stay empty when the split fails.
TEST(ProxyChoice, SplitsNamesAsGrpc) {
  struct Case {
    const char* name;
    bool ok;
    const char* host;
    const char* port;
  };
  const Case cases[] = {
      {"h:1", true, "h", "1"}, {"[::1]:2", true, "::1", "2"}, {"[::1]", true, "::1", ""},  {"::1", true, "::1", ""},
      {"h", true, "h", ""},    {"h:", true, "h", ""},         {"[::1]:", true, "::1", ""}, {"[h]:1", false, "", ""},
      {"[::1", false, "", ""}, {"[::1]x", false, "", ""},     {"", true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string host, port;
    EXPECT_EQ(net::split_host_port(c.name, host, port), c.ok);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }
}

// Host repeats the target and the User-Agent is fixed. Credentials become a Basic header of their
// base64 form, for example "user:p:s" gives dXNlcjpwOnM=.
TEST(ProxyChoice, ConnectRequestAsTheChannelSendsIt) {
  ProxyRoute route{"g:1", "[::1]:443", std::nullopt};
  EXPECT_EQ(net::connect_request(route),
            "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\nUser-Agent: grpc-httpcli/0.0\r\n\r\n");
  route.credentials = "user:p:s";
  EXPECT_EQ(net::connect_request(route),
            "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\nUser-Agent: grpc-httpcli/0.0\r\n"
            "Proxy-Authorization: Basic dXNlcjpwOnM=\r\n\r\n");
  // An empty credential string still sends the header with nothing after "Basic ", while no
  // credentials at all leave the header out.
  route.credentials = "";
  EXPECT_EQ(net::connect_request(route),
            "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\nUser-Agent: grpc-httpcli/0.0\r\n"
            "Proxy-Authorization: Basic \r\n\r\n");
}

TEST(ConnectAnswerParse, Table) {
  using State = ConnectAnswer::State;
  // 3 bytes of "X: ", then kMaxAnswerLine - 5 x's, then 2 bytes of CRLF: exactly kMaxAnswerLine
  // bytes, so the limit counts the line ending.
  const std::string long_line = "X: " + std::string(net::kMaxAnswerLine - 5, 'x') + "\r\n";  // the longest line
  // The loop adds lines only while 2 bytes stay free for the blank line that ends the head.
  std::string many_lines = "HTTP/1.1 200 OK\r\n";
  while (many_lines.size() + long_line.size() + 2 <= net::kMaxAnswerHead) many_lines += long_line;
  const std::string filler(net::kMaxAnswerHead - many_lines.size() - 2 - 4, 'y');
  // Its size is many_lines + 3 + (filler - 1) + 4 = many_lines + filler + 6, which is
  // kMaxAnswerHead, because filler was cut 6 bytes short of the remaining room. The "a head too
  // long" row uses the whole filler and so is one byte over.
  const std::string longest_head = many_lines + "Y: " + filler.substr(1) + "\r\n\r\n";
  ASSERT_EQ(longest_head.size(), net::kMaxAnswerHead);

  struct Case {
    const char* name;
    std::string bytes;
    State state;
    size_t head_size = 0;
    int status = 0;
  };
  // head_size counts through the blank line and no further: "HTTP/1.1 200 OK\r\n\r\n" is 19,
  // whatever follows it. A line or head that reaches its bound without ending is Malformed, while
  // one byte less is still Incomplete. A non-HTTP prefix is rejected before its line ends.
  const Case cases[] = {
      {"nothing yet", "", State::Incomplete},
      {"a status line", "HTTP/1.1 200 OK\r\n", State::Incomplete},
      {"a tunnel", "HTTP/1.1 200 Connection established\r\n\r\n", State::Complete, 39, 200},
      {"bytes after the head", "HTTP/1.1 200 OK\r\n\r\nPRI * HTTP/2.0", State::Complete, 19, 200},
      {"HTTP/1.0 with headers", "HTTP/1.0 204 No Content\r\nVia: 1.1 p\r\nX:\r\n\r\n", State::Complete, 43, 204},
      {"LF line ends", "HTTP/1.1 200 OK\nA: b\n\n", State::Complete, 22, 200},
      {"an empty reason", "HTTP/1.1 200 \r\n\r\n", State::Complete, 17, 200},
      {"a refusal", "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n", State::Complete,
       73, 407},
      {"not HTTP, before its line ends", "SSH-2.0", State::Malformed},
      {"HTTP/1.2, before its line ends", "HTTP/1.2", State::Malformed},
      {"lower case", "http/1.1 200 OK\r\n\r\n", State::Malformed},
      {"HTTP/2", "HTTP/2 200\r\n\r\n", State::Malformed},
      {"no reason", "HTTP/1.1 200\r\n\r\n", State::Malformed},
      {"a leading zero", "HTTP/1.1 0200 OK\r\n\r\n", State::Malformed},
      {"two digits", "HTTP/1.1 20 OK\r\n\r\n", State::Malformed},
      {"two spaces", "HTTP/1.1  200 OK\r\n\r\n", State::Malformed},
      {"a header without colon", "HTTP/1.1 200 OK\r\nbad\r\n\r\n", State::Malformed},
      {"a continued header", "HTTP/1.1 200 OK\r\nA: b\r\n\tc\r\n\r\n", State::Malformed},
      {"the longest line", "HTTP/1.1 200 OK\r\n" + long_line + "\r\n", State::Complete, 17 + long_line.size() + 2, 200},
      {"a line too long", "HTTP/1.1 200 OK\r\nX" + long_line, State::Malformed},
      {"an unfinished line at the bound", "HTTP/1.1 200 OK\r\n" + long_line.substr(0, long_line.size() - 1) + "x",
       State::Malformed},
      {"an unfinished line below the bound", "HTTP/1.1 200 OK\r\n" + long_line.substr(0, long_line.size() - 1),
       State::Incomplete},
      {"the longest head", longest_head + "after", State::Complete, net::kMaxAnswerHead, 200},
      {"a head too long", many_lines + "Y: " + filler + "\r\n\r\n", State::Malformed},
      {"an unfinished head at the bound", longest_head.substr(0, longest_head.size() - 1) + "x", State::Malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = net::parse_connect_answer(c.bytes);
    EXPECT_EQ(a.state, c.state) << a.fault;
    // Only a complete head has a size and a status to compare.
    if (c.state != State::Complete) continue;
    EXPECT_EQ(a.head_size, c.head_size);
    EXPECT_EQ(a.status, c.status);
  }
}

// A proxy on a loopback socket: takes one connection, reads the request head, writes the scripted pieces (pausing
// between them), then closes.
class ScriptedProxy {
 public:
  // Binding port 0 lets the kernel choose a free loopback port, which getsockname then reads back.
  explicit ScriptedProxy(std::vector<std::string> pieces) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener_, 1);
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The request is read one byte at a time and stops at the first blank line, so the proxy takes
    // the request head and nothing after it.
    thread_ = std::thread([this, pieces = std::move(pieces)] {
      int conn = accept(listener_, nullptr, nullptr);
      char c;
      while (!request_.ends_with("\r\n\r\n") && read(conn, &c, 1) == 1) request_.push_back(c);
      for (const auto& piece : pieces) {
        (void)!write(conn, piece.data(), piece.size());
        // The pause gives the client a chance to receive each piece in its own read, so the parser
        // meets heads split inside the status line and between "\r" and "\n".
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      // Closing after the last piece is what produces the "closed the connection" failures when
      // the script stops early or is empty.
      close(conn);
    });
  }
  // The thread waits in accept, so each ScriptedProxy has to be connected to, or this join does
  // not return.
  ~ScriptedProxy() {
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Once the script has run.
  const std::string& request() {
    // Joining first means request_ is complete and no longer written by the thread when it is
    // read.
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string request_;
};

// open_tunnel must stop reading at the end of the answer's head, so the 8 bytes sent after it are
// still in the socket, whether they come in the same write as the head or after a split one.
TEST(Tunnel, WhatFollowsTheHeadStaysInTheSocket) {
  const std::vector<std::vector<std::string>> scripts = {
      {"HTTP/1.1 200 Connection established\r\n\r\nSETTINGS"},
      {"HTTP/1.0 2", "00 OK\r\nVia: 1.1 p\r", "\n\r\nSETT", "INGS"},
  };
  for (const auto& script : scripts) {
    SCOPED_TRACE(script[0]);
    ScriptedProxy proxy(script);
    ProxyRoute route{proxy.address(), "scheduler.internal:443", "u:p"};
    asio::ip::tcp::socket socket(core::executor());
    // run gives the empty string when the tunnel is open.
    EXPECT_EQ(run(net::open_tunnel(socket, route)), "");
    std::string rest(8, '\0');
    asio::read(socket, asio::buffer(rest));
    EXPECT_EQ(rest, "SETTINGS");
    // The proxy must have received exactly the request connect_request builds, including the
    // Proxy-Authorization line for "u:p".
    EXPECT_EQ(proxy.request(), net::connect_request(route));
  }
}

TEST(Tunnel, FailuresNameTheProxyAndItsAnswerNeverTheCredentials) {
  struct Case {
    std::vector<std::string> script;
    std::string error;  // after "HTTP proxy 127.0.0.1:PORT "
  };
  const Case cases[] = {
      {{"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n"},
       "refused CONNECT t:1: \"HTTP/1.1 407 Proxy Authentication Required\""},
      {{"HTTP/1.1 200 OK\r\n"},
       "closed the connection in the middle of its answer to CONNECT t:1: \"HTTP/1.1 200 OK\""},
      {{}, "closed the connection before answering CONNECT t:1"},
      {{"\x16\x03\x01garbage\r\n\r\n"},
       "answered CONNECT t:1 with not an HTTP/1.0 or HTTP/1.1 status line: \"\\u{16}\\u{3}\\u{1}garbage\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    ScriptedProxy proxy(c.script);
    ProxyRoute route{proxy.address(), "t:1", "user:secret"};
    asio::ip::tcp::socket socket(core::executor());
    std::string error = run(net::open_tunnel(socket, route));
    EXPECT_EQ(error, "HTTP proxy " + proxy.address() + " " + c.error);
    // Checks only the raw credential text in the message.
    EXPECT_EQ(error.find("secret"), std::string::npos);
  }
}

// The first part expects a failure to connect to the proxy address. "[bad" has an unclosed
// bracket, so the route fails at the host and port split, before any connection.
TEST(Tunnel, AProxyThatCannotBeReached) {
  ProxyRoute route{"127.0.0.1:" + std::to_string(closed_port()), "t:1", std::nullopt};
  asio::ip::tcp::socket socket(core::executor());
  EXPECT_TRUE(run(net::open_tunnel(socket, route)).starts_with("failed to connect to HTTP proxy " + route.proxy));
  route.proxy = "[bad";
  asio::ip::tcp::socket other(core::executor());
  EXPECT_EQ(run(net::open_tunnel(other, route)), "cannot resolve HTTP proxy \"[bad\": not a host and port");
}

}  // namespace
}  // namespace kavelo::testing
