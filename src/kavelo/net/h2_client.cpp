#include "kavelo/net/h2_client.h"

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <map>

#include "kavelo/core/runtime.h"
#include "kavelo/net/grpc_call.h"
#include "kavelo/net/grpc_channel.h"
#include "kavelo/net/grpc_interceptors.h"
#include "kavelo/net/h2_blocks.h"

namespace kavelo::net {
namespace {

using asio::ip::tcp;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

constexpr size_t kReadBuffer = 512 * 1024;
constexpr size_t kBlockSize = 8 * 1024 * 1024;
constexpr size_t kKeepBlocks = 48 * 1024 * 1024;
constexpr int32_t kConnectionWindow = 1 << 30;
constexpr uint32_t kMaxFrameSize = 1 << 20;
constexpr size_t kWriteBatch = 256 * 1024;
// Placement looks at a message's first bytes at most this far; beyond, the message goes anywhere.
constexpr size_t kStageLimit = 64 * 1024;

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

grpc::Status make_status(int code, std::string message) {
  return grpc::Status(static_cast<grpc::StatusCode>(code), std::move(message));
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

const std::string* find_header(const HeaderList& h, std::string_view name) {
  for (const auto& [k, v] : h)
    if (k == name) return &v;
  return nullptr;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned value = 0;
    if (s[i] == '%' && i + 2 < s.size() &&
        std::from_chars(s.data() + i + 1, s.data() + i + 3, value, 16).ptr == s.data() + i + 3) {
      out.push_back(static_cast<char>(value));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The status a header block carries ("grpc-status", "grpc-message"); a code that is not a number is UNKNOWN.
std::optional<grpc::Status> grpc_status(const HeaderList& h) {
  const std::string* code = find_header(h, "grpc-status");
  if (!code) return std::nullopt;
  int value = 2;
  auto [end, ec] = std::from_chars(code->data(), code->data() + code->size(), value);
  if (ec != std::errc() || end != code->data() + code->size() || value < 0 || value > 16) value = 2;
  const std::string* message = find_header(h, "grpc-message");
  return make_status(value, message ? percent_decode(*message) : std::string());
}

// gRPC's mapping of an HTTP status that came without a gRPC status.
grpc::Status http_status(int http) {
  int code = 2;
  switch (http) {
    case 400:
      code = 13;
      break;
    case 401:
      code = 16;
      break;
    case 403:
      code = 7;
      break;
    case 404:
      code = 12;
      break;
    case 429:
    case 502:
    case 503:
    case 504:
      code = 14;
      break;
    default:
      break;
  }
  return make_status(code, "Received http2 header with status: " + std::to_string(http));
}

// gRPC's mapping of RST_STREAM error codes.
grpc::Status reset_status(uint32_t error) {
  int code = 13;
  switch (error) {
    case NGHTTP2_REFUSED_STREAM:
      code = 14;
      break;
    case NGHTTP2_CANCEL:
      code = 1;
      break;
    case NGHTTP2_ENHANCE_YOUR_CALM:
      code = 8;
      break;
    case NGHTTP2_INADEQUATE_SECURITY:
      code = 7;
      break;
    default:
      break;
  }
  return make_status(code, "Stream reset with HTTP/2 error code " + std::to_string(error));
}

}  // namespace

class H2Connection : public std::enable_shared_from_this<H2Connection> {
 public:
  explicit H2Connection(const H2Endpoint& endpoint)
      : ep_(endpoint),
        strand_(asio::make_strand(receive_executor())),
        tcp_(strand_),
        timer_(strand_),
        pool_(std::make_shared<BlockPool>(kBlockSize, kKeepBlocks, core::executor())) {}
  ~H2Connection() {
    if (session_) nghttp2_session_del(session_);
  }

  asio::strand<asio::any_io_executor>& strand() { return strand_; }
  bool usable() const { return !closed_.load() && !goaway_.load(); }

  // TCP, TLS and the HTTP/2 preface; runs on the strand. An empty text on success, else the failure.
  asio::awaitable<std::string> connect();

  void open(std::shared_ptr<H2Stream> s, std::string path, const Metadata& metadata, std::string body) {
    asio::post(strand_,
               [self = shared_from_this(), s = std::move(s), path = std::move(path), metadata,
                body = std::move(body)]() mutable { self->submit(std::move(s), path, metadata, std::move(body)); });
  }
  void cancel(const H2Stream* s) {
    asio::post(strand_, [self = shared_from_this(), s] { self->reset(s); });
  }
  void give_back(const H2Stream* s) {
    asio::post(strand_, [self = shared_from_this(), s] {
      if (auto* open = self->find(s)) self->release_window(*open);
      self->flush();
    });
  }
  void retire() {
    asio::post(strand_, [self = shared_from_this()] {
      self->retired_ = true;
      if (self->streams_.empty()) self->drain_and_close();
    });
  }

 private:
  struct Body {
    std::string bytes;
    size_t sent = 0;
  };

  H2Stream* find(const H2Stream* s) {
    for (auto& [id, open] : streams_)
      if (open.get() == s) return open.get();
    return nullptr;
  }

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

  std::string start_session();
  void submit(std::shared_ptr<H2Stream> s, const std::string& path, const Metadata& metadata, std::string body);
  void reset(const H2Stream* s);
  asio::awaitable<void> read_loop(std::shared_ptr<H2Connection> self);
  asio::awaitable<void> write_loop(std::shared_ptr<H2Connection> self);
  asio::awaitable<void> keepalive(std::shared_ptr<H2Connection> self);
  void flush();
  void end_batch();
  void release_window(H2Stream& s);
  void fail_all(const std::string& why);
  // Says GOAWAY and closes once everything queued (a last RST_STREAM) is written.
  void drain_and_close();
  void close();
  void finish(H2Stream& s, uint32_t error_code, const std::string* connection_failure);
  void body_event(H2Stream& s, H2Stream::Event e);
  void decide(H2Stream& s);
  void feed(H2Stream& s, const uint8_t* data, size_t len);
  void push(H2Stream& s);
  void stream_fault(H2Stream& s, grpc::Status status);

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* user);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_data_chunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user);
  static int on_stream_close(nghttp2_session*, int32_t id, uint32_t error_code, void* user);
  static ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source* source, void*);

  H2Endpoint ep_;
  asio::strand<asio::any_io_executor> strand_;
  tcp::socket tcp_;
  std::unique_ptr<asio::ssl::context> ssl_context_;
  std::unique_ptr<asio::ssl::stream<tcp::socket>> tls_;
  asio::steady_timer timer_;
  std::shared_ptr<BlockPool> pool_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<H2Stream>> streams_;
  std::map<int32_t, std::unique_ptr<Body>> bodies_;
  std::vector<uint8_t> read_buffer_;
  std::string write_buffer_;
  uint64_t batch_ = 0;
  bool writing_ = false;
  bool retired_ = false;
  bool closing_ = false;
  bool ping_outstanding_ = false;
  std::chrono::steady_clock::time_point ping_sent_;
  std::atomic<bool> closed_ = false;
  std::atomic<bool> goaway_ = false;
};

asio::awaitable<std::string> H2Connection::connect() {
  tcp::resolver resolver(strand_);
  auto [rerr, results] = co_await resolver.async_resolve(ep_.host, std::to_string(ep_.port), kTuple);
  if (rerr) co_return "cannot resolve " + ep_.host + ": " + rerr.message();
  auto [cerr, peer] = co_await asio::async_connect(tcp_, results, kTuple);
  if (cerr) co_return "failed to connect to " + ep_.host + ":" + std::to_string(ep_.port) + ": " + cerr.message();
  std::error_code ignored;
  tcp_.set_option(tcp::no_delay(true), ignored);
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
      if (ep_.ca_cert) {
        ctx.add_certificate_authority(asio::buffer(*ep_.ca_cert), ec);
        if (ec) co_return "cannot read ca_cert: " + ec.message();
      }
    }
    static const unsigned char kAlpn[] = {2, 'h', '2'};
    SSL_CTX_set_alpn_protos(ctx.native_handle(), kAlpn, sizeof kAlpn);
    tls_ = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(tcp_), ctx);
    std::error_code addr_ec;
    asio::ip::make_address(ep_.tls_name, addr_ec);
    if (addr_ec) SSL_set_tlsext_host_name(tls_->native_handle(), ep_.tls_name.c_str());
    if (!ep_.insecure) tls_->set_verify_callback(asio::ssl::host_name_verification(ep_.tls_name));
    auto [herr] = co_await tls_->async_handshake(asio::ssl::stream_base::client, kTuple);
    if (herr)
      co_return "TLS handshake with " + ep_.host + ":" + std::to_string(ep_.port) + " failed: " + herr.message();
    const unsigned char* alpn = nullptr;
    unsigned alpn_len = 0;
    SSL_get0_alpn_selected(tls_->native_handle(), &alpn, &alpn_len);
    if (alpn_len != 2 || std::memcmp(alpn, "h2", 2) != 0) co_return "the server did not negotiate HTTP/2 (ALPN h2)";
  }
  std::string failure = start_session();
  if (!failure.empty()) co_return failure;
  auto self = shared_from_this();
  asio::co_spawn(strand_, read_loop(self), asio::detached);
  asio::co_spawn(strand_, keepalive(self), asio::detached);
  flush();
  co_return std::string();
}

std::string H2Connection::start_session() {
  nghttp2_session_callbacks* callbacks;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return "out of memory";
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
  nghttp2_option* option;
  nghttp2_option_new(&option);
  // Windows are given back as the consumer takes messages (release_window), not as bytes arrive.
  nghttp2_option_set_no_auto_window_update(option, 1);
  int rv = nghttp2_session_client_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) return nghttp2_strerror(rv);
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, ep_.read_ahead},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kMaxFrameSize},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  read_buffer_.resize(kReadBuffer);
  return {};
}

void H2Connection::submit(std::shared_ptr<H2Stream> s, const std::string& path, const Metadata& metadata,
                          std::string body) {
  if (closed_ || goaway_) {
    finish(*s, NGHTTP2_NO_ERROR, nullptr);
    return;
  }
  std::vector<nghttp2_nv> nva;
  auto add = [&](const std::string& name, const std::string& value) {
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                   NGHTTP2_NV_FLAG_NONE});
  };
  static const std::string kMethod = ":method", kPost = "POST", kScheme = ":scheme", kPath = ":path",
                           kAuthority = ":authority", kTe = "te", kTrailers = "trailers", kContentType = "content-type",
                           kGrpc = "application/grpc", kUserAgent = "user-agent";
  add(kMethod, kPost);
  add(kScheme, ep_.scheme);
  add(kPath, path);
  add(kAuthority, ep_.authority);
  add(kTe, kTrailers);
  add(kContentType, kGrpc);
  add(kUserAgent, ep_.user_agent);
  for (const auto& [k, v] : metadata) add(k, v);
  auto source = std::make_unique<Body>(Body{std::move(body), 0});
  nghttp2_data_provider provider;
  provider.source.ptr = source.get();
  provider.read_callback = read_body;
  int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &provider, s.get());
  if (id < 0) {
    s->failed_ = make_status(kGrpcUnavailable, std::string("cannot start the stream: ") + nghttp2_strerror(id));
    finish(*s, NGHTTP2_NO_ERROR, nullptr);
    return;
  }
  s->id_ = id;
  streams_[id] = std::move(s);
  bodies_[id] = std::move(source);
  flush();
}

ssize_t H2Connection::read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                                nghttp2_data_source* source, void*) {
  auto* body = static_cast<Body*>(source->ptr);
  size_t n = std::min(length, body->bytes.size() - body->sent);
  std::memcpy(buf, body->bytes.data() + body->sent, n);
  body->sent += n;
  if (body->sent == body->bytes.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

void H2Connection::reset(const H2Stream* target) {
  H2Stream* s = find(target);
  if (!s || closed_) return;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id_, NGHTTP2_CANCEL);
  flush();
}

void H2Connection::flush() {
  if (writing_ || closed_ || !session_) return;
  writing_ = true;
  asio::co_spawn(strand_, write_loop(shared_from_this()), asio::detached);
}

asio::awaitable<void> H2Connection::write_loop(std::shared_ptr<H2Connection> self) {
  for (;;) {
    write_buffer_.clear();
    while (write_buffer_.size() < kWriteBatch && !closed_) {
      const uint8_t* data;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        writing_ = false;
        fail_all(nghttp2_strerror(static_cast<int>(n)));
        co_return;
      }
      if (n == 0) break;
      write_buffer_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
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
  if (!closed_ && !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))
    fail_all("the HTTP/2 session ended");
}

void H2Connection::drain_and_close() {
  if (closing_ || closed_) return;
  if (!session_) {  // never connected
    close();
    return;
  }
  closing_ = true;
  nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
  flush();
}

asio::awaitable<void> H2Connection::read_loop(std::shared_ptr<H2Connection> self) {
  for (;;) {
    auto [ec, n] = co_await read_some(asio::buffer(read_buffer_));
    if (closed_) co_return;
    if (ec) {
      fail_all(ec == asio::error::eof ? std::string("Socket closed") : "read failed: " + ec.message());
      co_return;
    }
    ++batch_;
    ssize_t rv = nghttp2_session_mem_recv(session_, read_buffer_.data(), n);
    if (closed_) co_return;
    if (rv < 0) {
      fail_all(std::string("HTTP/2 protocol error: ") + nghttp2_strerror(static_cast<int>(rv)));
      co_return;
    }
    end_batch();
    flush();
    if (closed_) co_return;
  }
}

asio::awaitable<void> H2Connection::keepalive(std::shared_ptr<H2Connection> self) {
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    timer_.expires_at(ping_outstanding_ ? ping_sent_ + ep_.keepalive_timeout : now + ep_.keepalive_interval);
    co_await timer_.async_wait(kTuple);
    if (closed_) co_return;
    now = std::chrono::steady_clock::now();
    if (ping_outstanding_) {
      if (now - ping_sent_ >= ep_.keepalive_timeout) {
        fail_all("keepalive watchdog timeout: no answer to a ping");
        co_return;
      }
      continue;
    }
    // Pings only while calls are open, as gRPC's keep-alive does unless told to ping while idle.
    if (streams_.empty()) continue;
    nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
    ping_outstanding_ = true;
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
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, s] : streams) finish(*s, NGHTTP2_NO_ERROR, &why);
}

void H2Connection::body_event(H2Stream& s, H2Stream::Event e) {
  if (s.first_ == H2Stream::Event::None) {
    s.first_ = e;
    s.first_batch_ = batch_;
  } else if (s.second_ == H2Stream::Event::None) {
    s.second_ = e;
    s.second_batch_ = batch_;
  }
}

// The trailer peek: once the first body frame is in, the head is known from it and from what came right after
// it in the same read.
void H2Connection::decide(H2Stream& s) {
  {
    std::lock_guard lock(s.mutex_);
    if (s.head_) return;
  }
  if (!s.headers_done_ || s.first_ == H2Stream::Event::None) return;
  H2Head head;
  head.form = H2Head::Form::Streaming;
  bool trailers_next = s.first_ == H2Stream::Event::Trailers ||
                       (s.first_ == H2Stream::Event::Data && s.second_ == H2Stream::Event::Trailers &&
                        s.second_batch_ == s.first_batch_);
  if (trailers_next) {
    if (auto status = grpc_status(s.trailers_)) {
      head.form = H2Head::Form::Trailers;
      head.status = *status;
    }
  }
  std::unique_lock lock(s.mutex_);
  s.head_ = head;
  s.head_changed_.notify_all(lock);
}

void H2Connection::end_batch() {
  for (auto& [id, s] : streams_) {
    decide(*s);
    release_window(*s);
    std::unique_lock lock(s->mutex_);
    bool wake = s->consumer_waiting_ && !s->queue_.empty();
    lock.unlock();
    if (wake) s->ready_.notify_one();
  }
}

void H2Connection::release_window(H2Stream& s) {
  if (s.unacked_ == 0) return;
  {
    std::lock_guard lock(s.mutex_);
    if (s.queued_bytes_ >= s.read_ahead_) {
      s.held_ = true;
      return;
    }
  }
  nghttp2_session_consume(session_, s.id_, std::exchange(s.unacked_, 0));
}

void H2Connection::push(H2Stream& s) {
  H2Stream::Message m = std::move(s.assembling_);
  m.size = s.length_;
  s.assembling_ = {};
  s.have_ = 0;
  s.prefix_have_ = 0;
  s.length_ = 0;
  // The consumer is woken once per read (end_batch), not once per message.
  std::lock_guard lock(s.mutex_);
  if (s.cancelled_) return;
  s.queued_bytes_ += m.size;
  s.queue_.push_back(std::move(m));
}

void H2Connection::stream_fault(H2Stream& s, grpc::Status status) {
  if (s.failed_) return;
  s.failed_ = std::move(status);
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id_, NGHTTP2_CANCEL);
}

// Splits the stream's bytes into gRPC messages (a flag byte, a 32-bit big-endian length, the message) and copies
// each into its place in a block.
void H2Connection::feed(H2Stream& s, const uint8_t* data, size_t len) {
  while (len > 0 && !s.failed_) {
    if (s.prefix_have_ < 5) {
      size_t take = std::min(len, 5 - s.prefix_have_);
      std::memcpy(s.prefix_ + s.prefix_have_, data, take);
      s.prefix_have_ += take;
      data += take;
      len -= take;
      if (s.prefix_have_ < 5) return;
      if (s.prefix_[0] != 0) {
        stream_fault(s, make_status(kGrpcInternal, "compressed gRPC message without a grpc-encoding"));
        return;
      }
      s.length_ = (size_t{s.prefix_[1]} << 24) | (size_t{s.prefix_[2]} << 16) | (size_t{s.prefix_[3]} << 8) |
                  size_t{s.prefix_[4]};
      s.staged_.clear();
      s.have_ = 0;
      if (s.length_ == 0) push(s);
      continue;
    }
    if (!s.assembling_.data) {
      // Stage the first bytes until the message says where its aligned part begins; the stage grows by doubling
      // so that little of the body is copied twice.
      size_t step = std::max<size_t>(64, s.staged_.size());
      size_t take = std::min({len, s.length_ - s.staged_.size(), step});
      s.staged_.insert(s.staged_.end(), data, data + take);
      data += take;
      len -= take;
      bool complete = s.staged_.size() == s.length_;
      int64_t at = s.align_at_ ? s.align_at_(s.staged_.data(), s.staged_.size(), complete) : kAnywhere;
      if (at == kNeedMore && !complete && s.staged_.size() < kStageLimit) continue;
      if (at < 0 || static_cast<size_t>(at) > s.length_) at = 0;
      auto place = pool_->place(s.length_, static_cast<size_t>(at));
      if (!place.data) {
        stream_fault(s, make_status(kGrpcResourceExhausted,
                                    "cannot map memory for a message of " + std::to_string(s.length_) + " bytes"));
        return;
      }
      std::memcpy(place.data, s.staged_.data(), s.staged_.size());
      s.assembling_ = H2Stream::Message{place.data, s.length_, std::move(place.owner)};
      s.have_ = s.staged_.size();
      s.staged_.clear();
    } else {
      size_t take = std::min(len, s.length_ - s.have_);
      std::memcpy(const_cast<uint8_t*>(s.assembling_.data) + s.have_, data, take);
      s.have_ += take;
      data += take;
      len -= take;
    }
    if (s.have_ == s.length_) push(s);
  }
}

void H2Connection::finish(H2Stream& s, uint32_t error_code, const std::string* connection_failure) {
  if (s.closed_) return;
  s.closed_ = true;
  if (session_ && s.unacked_ && !closed_) nghttp2_session_consume_connection(session_, std::exchange(s.unacked_, 0));
  bool mid_message = s.prefix_have_ > 0;
  grpc::Status status;
  std::optional<grpc::Status> trailer_status = s.got_trailers_ ? grpc_status(s.trailers_) : std::nullopt;
  if (s.failed_) {
    status = *s.failed_;
  } else if (trailer_status) {
    status = *trailer_status;
  } else if (connection_failure) {
    status = make_status(kGrpcUnavailable, *connection_failure);
  } else if (!s.headers_done_) {
    status = error_code == NGHTTP2_NO_ERROR
                 ? make_status(kGrpcUnavailable, "the stream closed before its response headers")
                 : reset_status(error_code);
  } else if (error_code != NGHTTP2_NO_ERROR) {
    status = reset_status(error_code);
  } else if (s.got_trailers_ || s.first_ == H2Stream::Event::None) {
    // Trailers without a status, or a trailers-only answer (its headers are the trailers).
    auto from_headers = grpc_status(s.headers_);
    status = from_headers            ? *from_headers
             : s.http_status_ != 200 ? http_status(s.http_status_)
                                     : make_status(kGrpcUnknown, "missing grpc-status");
  } else {
    status = s.http_status_ != 200 ? http_status(s.http_status_)
                                   : make_status(kGrpcInternal, "the stream ended without a status");
  }
  if (status.ok() && mid_message) status = make_status(kGrpcInternal, "the stream ended inside a message");

  body_event(s, H2Stream::Event::End);
  decide(s);
  std::unique_lock lock(s.mutex_);
  if (!s.head_) s.head_ = H2Head{H2Head::Form::Refused, status};
  s.end_ = status;
  bool wake = s.consumer_waiting_;
  s.head_changed_.notify_all(lock);
  if (wake) s.ready_.notify_all();
  s.staged_.clear();
  s.assembling_ = {};
}

int H2Connection::on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                            const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto* self = static_cast<H2Connection*>(user);
  auto it = self->streams_.find(frame->hd.stream_id);
  if (it == self->streams_.end()) return 0;
  H2Stream& s = *it->second;
  std::string n(reinterpret_cast<const char*>(name), namelen), v(reinterpret_cast<const char*>(value), valuelen);
  if (frame->headers.cat == NGHTTP2_HCAT_RESPONSE) {
    if (n == ":status") std::from_chars(v.data(), v.data() + v.size(), s.http_status_);
    s.headers_.emplace_back(std::move(n), std::move(v));
  } else {
    s.trailers_.emplace_back(std::move(n), std::move(v));
  }
  return 0;
}

int H2Connection::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<H2Connection*>(user);
  switch (frame->hd.type) {
    case NGHTTP2_GOAWAY:
      self->goaway_ = true;
      return 0;
    case NGHTTP2_PING:
      if (frame->hd.flags & NGHTTP2_FLAG_ACK) self->ping_outstanding_ = false;
      return 0;
    case NGHTTP2_HEADERS:
    case NGHTTP2_DATA:
      break;
    default:
      return 0;
  }
  auto it = self->streams_.find(frame->hd.stream_id);
  if (it == self->streams_.end()) return 0;
  H2Stream& s = *it->second;
  if (frame->hd.type == NGHTTP2_HEADERS) {
    if (frame->headers.cat == NGHTTP2_HCAT_RESPONSE) {
      s.headers_done_ = true;
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
        // Trailers-only: the status is in these headers.
        auto status = grpc_status(s.headers_);
        std::unique_lock lock(s.mutex_);
        s.head_ = H2Head{H2Head::Form::TrailersOnly, status ? *status
                                                     : s.http_status_ != 200
                                                         ? http_status(s.http_status_)
                                                         : make_status(kGrpcUnknown, "missing grpc-status")};
        s.head_changed_.notify_all(lock);
      }
    } else {
      s.got_trailers_ = true;
      self->body_event(s, H2Stream::Event::Trailers);
    }
    return 0;
  }
  if (frame->hd.length > 0) self->body_event(s, H2Stream::Event::Data);
  return 0;
}

int H2Connection::on_data_chunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
  auto* self = static_cast<H2Connection*>(user);
  auto it = self->streams_.find(id);
  if (it == self->streams_.end()) {
    nghttp2_session_consume_connection(self->session_, len);
    return 0;
  }
  H2Stream& s = *it->second;
  if (s.cancelled_ || s.failed_) {
    nghttp2_session_consume(self->session_, id, len);
    return 0;
  }
  s.unacked_ += len;
  self->feed(s, data, len);
  return 0;
}

int H2Connection::on_stream_close(nghttp2_session*, int32_t id, uint32_t error_code, void* user) {
  auto* self = static_cast<H2Connection*>(user);
  self->bodies_.erase(id);
  auto it = self->streams_.find(id);
  if (it == self->streams_.end()) return 0;
  auto s = std::move(it->second);
  self->streams_.erase(it);
  self->finish(*s, error_code, nullptr);
  if (self->retired_ && self->streams_.empty()) self->drain_and_close();
  return 0;
}

asio::awaitable<H2Head> H2Stream::head() {
  bool ok = co_await head_changed_.wait(
      mutex_, [this] { return head_.has_value(); },
      [this] {
        cancel();
        return true;
      });
  if (!ok) co_return H2Head{H2Head::Form::Refused, make_status(kGrpcCancelled, "Cancelled")};
  std::lock_guard lock(mutex_);
  co_return *head_;
}

asio::awaitable<bool> H2Stream::ended() {
  // The end is set where the head's waiters are woken.
  co_return co_await head_changed_.wait(mutex_, [this] { return end_.has_value(); }, [] { return true; });
}

H2Stream::Next H2Stream::next_until(std::chrono::steady_clock::time_point deadline, Message& out, grpc::Status& end) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!queue_.empty()) {
      out = std::move(queue_.front());
      queue_.pop_front();
      queued_bytes_ -= out.size;
      bool give_back = held_ && queued_bytes_ < read_ahead_;
      if (give_back) held_ = false;
      lock.unlock();
      if (give_back && conn_) conn_->give_back(this);
      return Next::Message;
    }
    if (end_) {
      end = *end_;
      return Next::End;
    }
    consumer_waiting_ = true;
    auto woke = ready_.wait_until(lock, deadline);
    consumer_waiting_ = false;
    if (woke == std::cv_status::timeout && queue_.empty() && !end_) return Next::Timeout;
  }
}

void H2Stream::cancel() {
  std::deque<Message> dropped;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    dropped.swap(queue_);
    queued_bytes_ = 0;
    held_ = false;
    if (end_) return;
  }
  if (conn_) conn_->cancel(this);
}

H2Stream::~H2Stream() = default;

H2Client::H2Client(H2Endpoint endpoint) : endpoint_(std::move(endpoint)) {}

H2Client::~H2Client() {
  std::lock_guard lock(mutex_);
  if (current_) current_->retire();
}

asio::awaitable<std::shared_ptr<H2Connection>> H2Client::connection(std::string& error) {
  {
    std::lock_guard lock(mutex_);
    if (current_ && current_->usable()) co_return current_;
  }
  auto conn = std::make_shared<H2Connection>(endpoint_);
  error = co_await asio::co_spawn(conn->strand(), conn->connect(), asio::use_awaitable);
  if (!error.empty()) {
    conn->retire();
    co_return nullptr;
  }
  std::lock_guard lock(mutex_);
  if (current_) current_->retire();
  current_ = conn;
  co_return conn;
}

asio::awaitable<std::shared_ptr<H2Stream>> H2Client::start(const std::string& path, const std::string& request,
                                                           Metadata metadata, AlignAt align_at) {
  auto s = std::shared_ptr<H2Stream>(new H2Stream());
  s->align_at_ = align_at;
  s->read_ahead_ = endpoint_.read_ahead;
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
  Metadata sent(headers.begin(), headers.end());

  std::string error;
  auto conn = co_await connection(error);
  if (!conn) {
    auto status = make_status(kGrpcUnavailable, error);
    s->end_ = status;
    s->head_ = H2Head{H2Head::Form::Refused, status};
    co_return s;
  }
  s->conn_ = conn;
  std::string body(5, '\0');
  uint32_t n = static_cast<uint32_t>(request.size());
  body[1] = static_cast<char>(n >> 24);
  body[2] = static_cast<char>(n >> 16);
  body[3] = static_cast<char>(n >> 8);
  body[4] = static_cast<char>(n);
  body += request;
  conn->open(s, path, sent, std::move(body));
  co_return s;
}

}  // namespace kavelo::net
