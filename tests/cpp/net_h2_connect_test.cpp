// DoGet's connection set-up under one time limit: TCP (or the proxy's tunnel), TLS and the server's first SETTINGS
// must all be done within the endpoint's connect_timeout (shortened here), past which the attempt is a transport
// failure that the retry layer retries. Real loopback peers: a listener that holds the connections it takes and
// never writes (forwarding later ones to a real Flight server), the CONNECT proxy fake, the scheduler fake's Flight
// service over h2c and TLS.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "fake_process.h"
#include "kavelo/arrow/flight_client.h"
#include "kavelo/core/runtime.h"
#include "kavelo/net/h2_client.h"
#include "net_fake_rest.h"

namespace kavelo::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Takes connections on 127.0.0.1 and holds the first `held` of them without a word (reading what the client
// sends); later ones are forwarded to `forward_port`, or held too when it is 0.
class HoldingPeer {
 public:
  explicit HoldingPeer(int held, int forward_port = 0) : held_(held), forward_port_(forward_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~HoldingPeer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listener_);
  }
  HoldingPeer(const HoldingPeer&) = delete;
  HoldingPeer& operator=(const HoldingPeer&) = delete;

  int port() const { return port_; }
  int accepted() {
    std::lock_guard lock(mutex_);
    return accepted_;
  }
  // True once the client has closed `n` of the held connections.
  bool wait_closed(int n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return closed_ >= n; });
  }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
  }
  void accept_loop() {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::unique_lock lock(mutex_);
      fds_.push_back(fd);
      if (++accepted_ <= held_ || forward_port_ == 0) {
        threads_.emplace_back([this, fd] { hold(fd); });
        continue;
      }
      int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      fds_.push_back(up);
      lock.unlock();
      sockaddr_in addr = loopback(forward_port_);
      if (::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::shutdown(fd, SHUT_RDWR);
        continue;
      }
      threads_.emplace_back(pump, fd, up);
      threads_.emplace_back(pump, up, fd);
    }
  }
  void hold(int fd) {
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    std::lock_guard lock(mutex_);
    if (!stopping_) ++closed_;
    changed_.notify_all();
  }
  static void pump(int from, int to) {
    char buf[65536];
    for (ssize_t n; (n = ::read(from, buf, sizeof buf)) > 0;) {
      for (ssize_t done = 0; done < n;) {
        ssize_t w = ::send(to, buf + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);  // a closed peer: no SIGPIPE
        if (w <= 0) return;
        done += w;
      }
    }
    ::shutdown(to, SHUT_WR);
  }

  int held_;
  int forward_port_;
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> threads_;  // the acceptor's, until it has been joined
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> fds_;
  int accepted_ = 0;
  int closed_ = 0;
  bool stopping_ = false;
};

// The scheduler fake's Flight service, on h2c or (self-signed) TLS.
struct FlightServer {
  explicit FlightServer(bool tls) : process(argv(tls)) { port = json::parse(process.line().value())["port"]; }
  static std::vector<std::string> argv(bool tls) {
    std::vector<std::string> a{KAVELO_TEST_PYTHON, std::string(KAVELO_TEST_FAKES_DIR) + "/fakes/scheduler.py"};
    if (tls) {
      char dir[] = "/tmp/kavelo-h2-connect-XXXXXX";
      if (::mkdtemp(dir)) a.insert(a.end(), {"--self-signed", dir});
    }
    return a;
  }
  json command(const json& cmd) {
    process.send(cmd.dump());
    return json::parse(process.line().value());
  }
  FakeProcess process;
  int port = 0;
};

// How the connection is made: straight to the peer (h2c or TLS), or through a CONNECT proxy.
struct Shape {
  const char* name;
  bool tls;
  bool proxy;
};
const Shape kShapes[] = {
    {"h2c", false, false},
    {"TLS", true, false},
    {"CONNECT proxy", false, true},
};

net::H2Endpoint endpoint(int port, bool tls, std::optional<int> proxy_port, std::chrono::nanoseconds limit) {
  net::H2Endpoint ep;
  ep.host = "127.0.0.1";
  ep.port = static_cast<uint16_t>(port);
  ep.authority = "127.0.0.1:" + std::to_string(port);
  if (proxy_port) ep.proxy = net::ProxyRoute{"127.0.0.1:" + std::to_string(*proxy_port), ep.authority, std::nullopt};
  ep.tls = tls;
  ep.scheme = tls ? "https" : "http";
  ep.tls_name = "127.0.0.1";
  ep.insecure = true;
  ep.user_agent = "kavelo-test";
  ep.connect_timeout = limit;
  return ep;
}

arrow::FlightOptions fast_retries() {
  arrow::FlightOptions o;
  o.retry_min_delay = 10ms;
  o.retry_max_delay = 40ms;
  o.retry_jitter = 0;
  return o;
}

using DoGet = std::expected<arrow::H2DoGet, grpc::Status>;

// DoGet of ticket "t" with the retry layer's attempts (6 at most); nothing when it has not ended within `bound`
// (it is cancelled then).
std::optional<DoGet> do_get(net::H2Endpoint ep, std::chrono::seconds bound = 20s) {
  arrow::FlightClient client(nullptr, fast_retries(), std::make_shared<net::H2Client>(std::move(ep)));
  arrow::proto::Ticket ticket;
  ticket.set_ticket("t");
  // An optional for the runtime, which needs a value it can make empty.
  auto task = [](arrow::FlightClient& c, const arrow::proto::Ticket& t) -> core::Task<std::optional<DoGet>> {
    DoGet r = co_await c.do_get_h2(t);
    co_return std::optional<DoGet>(std::move(r));
  };
  auto pending = core::Pending<std::optional<DoGet>>::start(task(client, ticket));
  if (!pending.wait_for(bound)) {
    pending.cancel();
    pending.wait();
    return std::nullopt;
  }
  return std::move(*pending.take());
}

const auto kLimit = 200ms;

// A peer that never answers: every attempt ends once the limit is up, as a transport failure that names the step
// and the target, and is retried; each attempt's connection is closed.
TEST(H2ConnectLimit, SilentPeersFailEachAttemptAfterTheLimit) {
  for (const auto& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    HoldingPeer peer(1000);
    std::optional<FakeConnectProxy> proxy;
    if (shape.proxy) {
      proxy.emplace();
      proxy->answer({{"mode", "hold"}});
    }
    auto started = Clock::now();
    auto r = do_get(endpoint(peer.port(), shape.tls, proxy ? std::optional(proxy->port()) : std::nullopt, kLimit));
    auto elapsed = Clock::now() - started;
    ASSERT_TRUE(r.has_value()) << "DoGet was still connecting";
    ASSERT_FALSE(r->has_value());
    const grpc::Status& status = r->error();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
    std::string target = "127.0.0.1:" + std::to_string(peer.port());
    std::string step =
        shape.proxy ? "HTTP proxy 127.0.0.1:" + std::to_string(proxy->port()) + " did not answer CONNECT " + target
        : shape.tls ? "the TLS handshake did not complete"
                    : "the server sent no HTTP/2 SETTINGS frame";
    EXPECT_EQ(status.error_message(), "failed to connect to " + target + " within 200 ms: " + step);
    EXPECT_GE(elapsed, 6 * kLimit);
    EXPECT_LT(elapsed, 6 * kLimit + 5s);
    if (shape.proxy) {
      EXPECT_EQ(proxy->requests().size(), 6u);
      EXPECT_TRUE(proxy->wait_closed(6));
    } else {
      EXPECT_EQ(peer.accepted(), 6);
      EXPECT_TRUE(peer.wait_closed(6));
    }
  }
}

// The first attempt meets a silent peer, the next one a real Flight server, whose answer then streams for longer
// than the limit: the limit ends with the server's SETTINGS. (A longer limit here, so that a loaded machine still
// sets up the real connection within it.)
TEST(H2ConnectLimit, AHeldAttemptIsRetriedAndTheNextOneStreams) {
  const auto limit = 1s;
  const std::string header = "aGVhZGVy", body = "Ym9keQ==";  // base64 of "header" and "body"
  for (const auto& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    FlightServer server(shape.tls);
    server.command(
        {{"op", "flight.ticket"},
         {"ticket", "dA=="},  // "t"
         {"answers", json::array({{{"messages", json::array({{header, body}, {header, body}, {header, body}})},
                                   {"delay_each", 0.4}}})}});
    HoldingPeer peer(1, server.port);
    std::optional<FakeConnectProxy> proxy;
    if (shape.proxy) {
      proxy.emplace();
      proxy->answer({{"mode", "hold"}, {"times", 1}});
    }
    int port = shape.proxy ? server.port : peer.port();
    auto r = do_get(endpoint(port, shape.tls, proxy ? std::optional(proxy->port()) : std::nullopt, limit));
    ASSERT_TRUE(r.has_value()) << "DoGet was still connecting";
    ASSERT_TRUE(r->has_value()) << r->error().error_message();
    const auto& stream = (*r)->stream();
    int messages = 0;
    grpc::Status end;
    for (;;) {
      net::H2Stream::Message message;
      auto next = stream->next_until(Clock::now() + 10s, message, end);
      ASSERT_NE(next, net::H2Stream::Next::Timeout);
      if (next == net::H2Stream::Next::End) break;
      ++messages;
    }
    EXPECT_TRUE(end.ok()) << end.error_message();
    EXPECT_EQ(messages, 3);
    if (shape.proxy) {
      EXPECT_EQ(proxy->requests().size(), 2u);
      EXPECT_TRUE(proxy->wait_closed(1));  // the held one
    } else {
      EXPECT_EQ(peer.accepted(), 2);
      EXPECT_TRUE(peer.wait_closed(1));
    }
  }
}

// One limit for all the steps together: a proxy that answers late leaves the server less time for its SETTINGS.
TEST(H2ConnectLimit, OneLimitForAllSteps) {
  HoldingPeer peer(1000);
  FakeConnectProxy proxy;
  proxy.answer({{"mode", "tunnel"}, {"delay", 0.8}});
  auto ep = endpoint(peer.port(), false, proxy.port(), 1s);
  net::H2Client client(ep);
  auto started = Clock::now();
  auto task = [](net::H2Client& c) -> core::Task<net::H2Head> {
    auto stream = co_await c.start("/arrow.flight.protocol.FlightService/DoGet", "", {}, nullptr);
    co_return co_await stream->head();
  };
  auto pending = core::Pending<net::H2Head>::start(task(client));
  if (!pending.wait_for(10s)) {
    pending.cancel();
    pending.wait();
    FAIL() << "still connecting";
  }
  auto elapsed = Clock::now() - started;
  auto head = pending.take();
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->form, net::H2Head::Form::Refused);
  EXPECT_EQ(head->status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(head->status.error_message(), "failed to connect to 127.0.0.1:" + std::to_string(peer.port()) +
                                              " within 1 s: the server sent no HTTP/2 SETTINGS frame");
  EXPECT_GE(elapsed, 1s);
  EXPECT_LT(elapsed, 1700ms);  // 0.8 s for the proxy and a limit of its own for the rest would be 1.8 s
  EXPECT_EQ(peer.accepted(), 1);
}

}  // namespace
}  // namespace kavelo::testing
