#include "kavelo/net/h2_client.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cstring>
#include <map>

#include "kavelo/core/runtime.h"
#include "kavelo/net/grpc_channel.h"
#include "kavelo/net/grpc_interceptors.h"
#include "kavelo/net/h2_blocks.h"
#include "kavelo/net/h2_session.h"
#include "kavelo/net/pem.h"
#include "kavelo/net/tcp_connect.h"

namespace kavelo::net {
namespace {

using asio::ip::tcp;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

constexpr size_t kReadBuffer = 512 * 1024;
constexpr size_t kBlockSize = 8 * 1024 * 1024;
constexpr size_t kKeepBlocks = 48 * 1024 * 1024;
constexpr size_t kWriteBatch = 256 * 1024;

// Connections run on a few threads of their own, each an event loop that reads, frames and copies by itself:
// on the shared runtime, every completion would wake another worker first.
asio::any_io_executor receive_executor() {
  // Leaked on purpose, like the runtime: the threads must outlive interpreter shutdown without being joined.
  static const auto loops = [] {
    auto* out = new std::vector<asio::thread_pool*>;
    size_t n = std::clamp<size_t>(core::available_processors() / 4, 1, 4);
    for (size_t i = 0; i < n; ++i) out->push_back(new asio::thread_pool(1));
    return out;
  }();
  static std::atomic<size_t> next = 0;
  return (*loops)[next.fetch_add(1, std::memory_order_relaxed) % loops->size()]->get_executor();
}

// Headers the transport sends itself: a call's metadata and the endpoint's headers never repeat them (the gRPC
// channel, too, sends its own values of these and drops the application's).
bool reserved_header(std::string_view name) {
  return name.starts_with(':') || name == "te" || name == "content-type" || name == "user-agent";
}

}  // namespace

class H2Connection final : public H2Link, public std::enable_shared_from_this<H2Connection> {
 public:
  explicit H2Connection(const H2Endpoint& endpoint)
      : ep_(endpoint),
        strand_(asio::make_strand(receive_executor())),
        tcp_(strand_),
        timer_(strand_),
        session_(std::make_shared<BlockPool>(kBlockSize, kKeepBlocks, core::executor())) {}

  asio::strand<asio::any_io_executor>& strand() { return strand_; }
  bool usable() const { return !closed_.load() && !goaway_.load(); }

  // TCP (or the proxy's tunnel), TLS and the connection preface of both sides, up to the server's SETTINGS; runs
  // on the strand. An empty text on success, else the failure; a connection that failed is closed.
  asio::awaitable<std::string> connect();
  // Why a connection still being made failed once its time ran out: the step it was in. On the strand.
  std::string timed_out() const;

  void open(std::shared_ptr<H2Stream> s, H2Session::Headers headers, std::string body) {
    asio::post(strand_, [self = shared_from_this(), s = std::move(s), headers = std::move(headers),
                         body = std::move(body)]() mutable {
      if (self->closed_) self->session_.fail_all("the connection is closed");
      self->session_.submit(std::move(s), headers, std::move(body));
      self->flush();
    });
  }
  void cancel(const H2Stream* s) override {
    asio::post(strand_, [self = shared_from_this(), s] {
      self->session_.reset(s);
      self->flush();
    });
  }
  void give_back(const H2Stream* s) override {
    asio::post(strand_, [self = shared_from_this(), s] {
      self->session_.give_back(s);
      self->flush();
    });
  }
  void retire() {
    asio::post(strand_, [self = shared_from_this()] {
      self->retired_ = true;
      self->flush();
    });
  }

 private:
  template <class Buffers>
  asio::awaitable<std::tuple<std::error_code, size_t>> read_some(const Buffers& b) {
    if (tls_) co_return co_await tls_->async_read_some(b, kTuple);
    co_return co_await tcp_.async_read_some(b, kTuple);
  }
  template <class Buffers>
  asio::awaitable<std::tuple<std::error_code, size_t>> write_all(const Buffers& b) {
    if (tls_) co_return co_await asio::async_write(*tls_, b, kTuple);
    co_return co_await asio::async_write(tcp_, b, kTuple);
  }
  tcp::socket& socket() { return tls_ ? tls_->next_layer() : tcp_; }

  enum class Step { Resolve, Connect, Tunnel, Tls, Settings };
  asio::awaitable<std::string> set_up();
  asio::awaitable<void> read_loop(std::shared_ptr<H2Connection> self);
  asio::awaitable<void> write_loop(std::shared_ptr<H2Connection> self);
  asio::awaitable<void> keepalive(std::shared_ptr<H2Connection> self);
  void flush();
  void fail_all(const std::string& why);
  void close();

  H2Endpoint ep_;
  asio::strand<asio::any_io_executor> strand_;
  tcp::socket tcp_;
  std::unique_ptr<asio::ssl::context> ssl_context_;
  std::unique_ptr<asio::ssl::stream<tcp::socket>> tls_;
  asio::steady_timer timer_;
  H2Session session_;
  std::vector<uint8_t> read_buffer_;
  std::string write_buffer_;
  Step step_ = Step::Resolve;
  TunnelStep tunnel_step_ = TunnelStep::Resolve;
  bool connected_ = false;          // the session has started: frames are read and written
  bool awaiting_settings_ = false;  // connect() waits on timer_ for the server's SETTINGS
  bool writing_ = false;
  bool retired_ = false;
  bool closing_ = false;  // GOAWAY said: closed once it is written
  std::chrono::steady_clock::time_point ping_sent_;
  std::atomic<bool> closed_ = false;
  std::atomic<bool> goaway_ = false;
};

asio::awaitable<std::string> H2Connection::connect() {
  std::string failure;
  try {
    failure = co_await set_up();
  } catch (const std::system_error& e) {
    // Given up while a step that takes no cancellation ran (name resolution): the next step refused to start.
    failure = e.code().message();
  }
  if (!failure.empty()) {
    close();
    co_return failure;
  }
  asio::co_spawn(strand_, keepalive(shared_from_this()), asio::detached);
  co_return std::string();
}

asio::awaitable<std::string> H2Connection::set_up() {
  if (ep_.proxy) {
    step_ = Step::Tunnel;
    std::string failure = co_await open_tunnel(tcp_, *ep_.proxy, &tunnel_step_);
    if (!failure.empty()) co_return failure;
  } else {
    tcp::resolver resolver(strand_);
    auto [rerr, results] = co_await resolver.async_resolve(ep_.host, std::to_string(ep_.port), kTuple);
    if (rerr) co_return "cannot resolve " + ep_.host + ": " + rerr.message();
    step_ = Step::Connect;
    std::error_code cerr = co_await connect_cloexec(tcp_, results);
    if (cerr) co_return "failed to connect to " + ep_.host + ":" + std::to_string(ep_.port) + ": " + cerr.message();
    std::error_code ignored;
    tcp_.set_option(tcp::no_delay(true), ignored);
  }
  if (ep_.tls) {
    ssl_context_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    auto& ctx = *ssl_context_;
    ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                    asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    std::error_code ec;
    if (ep_.insecure) {
      ctx.set_verify_mode(asio::ssl::verify_none);
    } else {
      ctx.set_verify_mode(asio::ssl::verify_peer);
      std::string roots = native_root_certificates();
      if (roots.empty())
        ctx.set_default_verify_paths(ec);
      else
        ctx.add_certificate_authority(asio::buffer(roots), ec);
      if (ec) co_return "cannot load the system's root certificates: " + ec.message();
      if (ep_.ca_cert && !add_pem_to_store(SSL_CTX_get_cert_store(ctx.native_handle()), *ep_.ca_cert))
        co_return "cannot add ca_cert to the trusted certificates";
    }
    static const unsigned char kAlpn[] = {2, 'h', '2'};
    SSL_CTX_set_alpn_protos(ctx.native_handle(), kAlpn, sizeof kAlpn);
    tls_ = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(tcp_), ctx);
    std::error_code addr_ec;
    asio::ip::make_address(ep_.tls_name, addr_ec);
    if (addr_ec) SSL_set_tlsext_host_name(tls_->native_handle(), ep_.tls_name.c_str());
    if (!ep_.insecure) tls_->set_verify_callback(asio::ssl::host_name_verification(ep_.tls_name));
    step_ = Step::Tls;
    auto [herr] = co_await tls_->async_handshake(asio::ssl::stream_base::client, kTuple);
    if (herr)
      co_return "TLS handshake with " + ep_.host + ":" + std::to_string(ep_.port) + " failed: " + herr.message();
    const unsigned char* alpn = nullptr;
    unsigned alpn_len = 0;
    SSL_get0_alpn_selected(tls_->native_handle(), &alpn, &alpn_len);
    if (alpn_len != 2 || std::memcmp(alpn, "h2", 2) != 0) co_return "the server did not negotiate HTTP/2 (ALPN h2)";
  }
  std::string failure = session_.start(ep_.read_ahead);
  if (!failure.empty()) co_return failure;
  read_buffer_.resize(kReadBuffer);
  connected_ = true;
  step_ = Step::Settings;
  asio::co_spawn(strand_, read_loop(shared_from_this()), asio::detached);
  flush();
  // Ready once the server's SETTINGS came, as a channel's connection is: read_loop wakes us then, close() when the
  // connection failed first.
  while (!session_.settings_received()) {
    if (closed_) co_return session_.failure().empty() ? "the connection closed" : session_.failure();
    awaiting_settings_ = true;
    timer_.expires_at(std::chrono::steady_clock::time_point::max());
    co_await timer_.async_wait(kTuple);
    awaiting_settings_ = false;
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      co_return "Cancelled";
  }
  co_return std::string();
}

std::string H2Connection::timed_out() const {
  std::string step;
  switch (step_) {
    case Step::Resolve:
      step = "resolving " + ep_.host + " did not complete";
      break;
    case Step::Connect:
      step = "the TCP connection was not established";
      break;
    case Step::Tunnel:
      switch (tunnel_step_) {
        case TunnelStep::Resolve:
          step = "resolving HTTP proxy " + ep_.proxy->proxy + " did not complete";
          break;
        case TunnelStep::Connect:
          step = "the TCP connection to HTTP proxy " + ep_.proxy->proxy + " was not established";
          break;
        case TunnelStep::Answer:
          step = "HTTP proxy " + ep_.proxy->proxy + " did not answer CONNECT " + ep_.proxy->target;
          break;
      }
      break;
    case Step::Tls:
      step = "the TLS handshake did not complete";
      break;
    case Step::Settings:
      step = "the server sent no HTTP/2 SETTINGS frame";
      break;
  }
  auto limit = ep_.connect_timeout;
  std::string within =
      limit % std::chrono::seconds(1) == std::chrono::nanoseconds(0)
          ? std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s"
          : std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()) + " ms";
  return "failed to connect to " + ep_.host + ":" + std::to_string(ep_.port) + " within " + within + ": " + step;
}

void H2Connection::flush() {
  if (closed_) return;
  if (!connected_) {
    // Never connected: the streams opened on it end, and a retired one just closes.
    if (retired_) close();
    return;
  }
  goaway_ = session_.goaway();
  if (writing_) return;
  writing_ = true;
  asio::co_spawn(strand_, write_loop(shared_from_this()), asio::detached);
}

asio::awaitable<void> H2Connection::write_loop(std::shared_ptr<H2Connection> self) {
  for (;;) {
    write_buffer_.clear();
    // A retired connection says GOAWAY once its last stream has closed, also when that happened while writing (a
    // reset stream closes as its RST_STREAM goes out).
    if (retired_ && !closing_ && session_.idle()) {
      closing_ = true;
      session_.terminate();
    }
    if (!session_.output(write_buffer_, kWriteBatch)) {
      writing_ = false;
      fail_all("the HTTP/2 session failed");
      co_return;
    }
    if (write_buffer_.empty() || closed_) break;
    auto [ec, n] = co_await write_all(asio::buffer(write_buffer_));
    if (ec) {
      writing_ = false;
      fail_all("write failed: " + ec.message());
      co_return;
    }
  }
  writing_ = false;
  if (closing_) {
    close();
    co_return;
  }
  if (!closed_ && session_.finished()) fail_all("the HTTP/2 session ended");
}

asio::awaitable<void> H2Connection::read_loop(std::shared_ptr<H2Connection> self) {
  for (;;) {
    auto [ec, n] = co_await read_some(asio::buffer(read_buffer_));
    if (closed_) co_return;
    if (ec) {
      fail_all(ec == asio::error::eof ? std::string("Socket closed") : "read failed: " + ec.message());
      co_return;
    }
    if (!session_.receive(read_buffer_.data(), n)) {
      close();
      co_return;
    }
    if (awaiting_settings_ && session_.settings_received()) timer_.cancel();
    flush();
    if (closed_) co_return;
  }
}

asio::awaitable<void> H2Connection::keepalive(std::shared_ptr<H2Connection> self) {
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    timer_.expires_at(session_.ping_outstanding() ? ping_sent_ + ep_.keepalive_timeout : now + ep_.keepalive_interval);
    co_await timer_.async_wait(kTuple);
    if (closed_) co_return;
    now = std::chrono::steady_clock::now();
    if (session_.ping_outstanding()) {
      if (now - ping_sent_ >= ep_.keepalive_timeout) {
        fail_all("keepalive watchdog timeout: no answer to a ping");
        co_return;
      }
      continue;
    }
    // Pings only while calls are open, as gRPC's keep-alive does unless told to ping while idle.
    if (session_.idle()) continue;
    session_.ping();
    ping_sent_ = now;
    flush();
  }
}

void H2Connection::close() {
  if (closed_.exchange(true)) return;
  std::error_code ignored;
  socket().shutdown(tcp::socket::shutdown_both, ignored);
  socket().close(ignored);
  timer_.cancel();
}

void H2Connection::fail_all(const std::string& why) {
  if (closed_) return;
  close();
  session_.fail_all(why);
}

// A connection being made, which every call that comes meanwhile waits for. It is given up once no call waits
// for it any more (or its client is gone), so that a peer that never answers keeps no socket open; and when its
// time is up, the calls then failing at once, whatever step it is in.
struct H2Connecting : std::enable_shared_from_this<H2Connecting> {
  explicit H2Connecting(std::shared_ptr<H2Connection> conn) : making(std::move(conn)), deadline(making->strand()) {}

  std::shared_ptr<H2Connection> making;
  // On the connection's strand only.
  asio::cancellation_signal give_up;
  asio::steady_timer deadline;
  bool settled = false;  // the calls were told the outcome

  std::mutex mutex;
  core::AsyncCondition done_changed;
  size_t waiting = 0;
  bool done = false;
  std::shared_ptr<H2Connection> connection;  // null on failure
  std::string error;

  void abandon() {
    asio::post(making->strand(), [self = shared_from_this()] { self->give_up.emit(asio::cancellation_type::all); });
  }
};

// What a client shares with the connection it is making, which may finish after the client is gone.
struct H2Client::State {
  std::mutex mutex;
  bool gone = false;
  std::shared_ptr<H2Connection> current;
  std::shared_ptr<H2Connecting> connecting;
};

H2Client::H2Client(H2Endpoint endpoint) : endpoint_(std::move(endpoint)), state_(std::make_shared<State>()) {}

H2Client::~H2Client() {
  std::lock_guard lock(state_->mutex);
  state_->gone = true;
  if (state_->current) state_->current->retire();
  if (state_->connecting) state_->connecting->abandon();
}

asio::awaitable<std::shared_ptr<H2Connection>> H2Client::connection(std::string& error) {
  std::shared_ptr<H2Connecting> attempt;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->current && state_->current->usable()) co_return state_->current;
    attempt = state_->connecting;
    if (!attempt) {
      // The first caller has the connection made, on the connection's own strand; the calls that come meanwhile
      // wait for the same one.
      auto conn = std::make_shared<H2Connection>(endpoint_);
      attempt = state_->connecting = std::make_shared<H2Connecting>(conn);
      // Tells the calls the outcome, the first time only (the time limit and the connection's end may both come);
      // on the strand.
      auto settle = [state = state_, attempt, conn](std::string failure) {
        if (std::exchange(attempt->settled, true)) {
          conn->retire();
          return;
        }
        std::shared_ptr<H2Connection> retired;
        {
          std::lock_guard lock(state->mutex);
          if (state->connecting == attempt) state->connecting.reset();
          if (!failure.empty() || state->gone)
            retired = conn;
          else
            retired = std::exchange(state->current, conn);
        }
        if (retired) retired->retire();
        std::unique_lock lock(attempt->mutex);
        attempt->done = true;
        if (failure.empty()) attempt->connection = conn;
        attempt->error = std::move(failure);
        attempt->done_changed.notify_all(lock);
      };
      auto finished = [settle, attempt](std::exception_ptr ex, std::string failure) {
        attempt->deadline.cancel();
        if (ex && failure.empty()) failure = "the connection could not be made";
        settle(std::move(failure));
      };
      attempt->deadline.expires_after(endpoint_.connect_timeout);
      attempt->deadline.async_wait([settle, attempt](std::error_code ec) {
        if (ec || attempt->settled) return;
        // Stops the step under way, and with it the connection; the calls need not wait for that.
        attempt->give_up.emit(asio::cancellation_type::all);
        settle(attempt->making->timed_out());
      });
      asio::co_spawn(conn->strand(), conn->connect(),
                     asio::bind_cancellation_slot(attempt->give_up.slot(), std::move(finished)));
    }
    std::lock_guard attempt_lock(attempt->mutex);
    ++attempt->waiting;
  }
  // Named first: a lambda holding a shared_ptr in the co_await expression would be destroyed twice by g++ 12.
  auto done = [attempt] { return attempt->done; };
  auto cancelled = [state = state_, attempt] {
    bool last;
    {
      std::lock_guard lock(attempt->mutex);
      last = --attempt->waiting == 0 && !attempt->done;
    }
    if (last) {
      {
        std::lock_guard lock(state->mutex);
        if (state->connecting == attempt) state->connecting.reset();
      }
      attempt->abandon();
    }
    return true;
  };
  bool ok = co_await attempt->done_changed.wait(attempt->mutex, std::move(done), std::move(cancelled));
  if (!ok) {
    error = "Cancelled";
    co_return nullptr;
  }
  std::lock_guard lock(attempt->mutex);
  --attempt->waiting;
  error = attempt->error;
  co_return attempt->connection;
}

asio::awaitable<std::shared_ptr<H2Stream>> H2Client::start(const std::string& path, const std::string& request,
                                                           Metadata metadata, AlignAt align_at) {
  auto s = H2Stream::make(align_at, endpoint_.read_ahead);
  // The channel's layers, outermost first: trace context, version headers (replacing), extra headers (where
  // absent).
  HeaderMap headers(metadata.begin(), metadata.end());
  propagate_trace_context(headers);
  for (const auto& [k, v] : endpoint_.set_headers) {
    headers.erase(k);
    headers.emplace(k, v);
  }
  for (const auto& [k, v] : endpoint_.default_headers)
    if (!headers.contains(k)) headers.emplace(k, v);
  H2Session::Headers sent{{":method", "POST"},
                          {":scheme", endpoint_.scheme},
                          {":path", path},
                          {":authority", endpoint_.authority},
                          {"te", "trailers"},
                          {"content-type", "application/grpc"},
                          {"user-agent", endpoint_.user_agent}};
  for (const auto& [k, v] : headers)
    if (!reserved_header(k)) sent.emplace_back(k, v);

  std::string error;
  auto conn = co_await connection(error);
  if (!conn) {
    grpc::Status status(grpc::StatusCode::UNAVAILABLE, error);
    s->end_ = status;
    s->head_ = H2Head{H2Head::Form::Refused, status};
    co_return s;
  }
  s->link_ = conn;
  std::string body(5, '\0');
  uint32_t n = static_cast<uint32_t>(request.size());
  body[1] = static_cast<char>(n >> 24);
  body[2] = static_cast<char>(n >> 16);
  body[3] = static_cast<char>(n >> 8);
  body[4] = static_cast<char>(n);
  body += request;
  conn->open(s, std::move(sent), std::move(body));
  co_return s;
}

}  // namespace kavelo::net
