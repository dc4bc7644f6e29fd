#include "kavelo/net/h2_session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "kavelo/net/grpc_call.h"
#include "kavelo/net/grpc_metadata.h"

namespace kavelo::net {
namespace {

constexpr int32_t kConnectionWindow = 1 << 30;
constexpr uint32_t kMaxFrameSize = 1 << 20;
// Placement looks at a message's first bytes at most this far; beyond, the message goes anywhere.
constexpr size_t kStageLimit = 64 * 1024;

grpc::Status make_status(int code, std::string message) {
  return grpc::Status(static_cast<grpc::StatusCode>(code), std::move(message));
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

const std::string* find_header(const HeaderList& h, std::string_view name) {
  for (const auto& [k, v] : h)
    if (k == name) return &v;
  return nullptr;
}

// The status a header block carries ("grpc-status", "grpc-message"): none, or the status; a code that is not a
// number is UNKNOWN, and a block that names more than one status is malformed.
std::optional<grpc::Status> grpc_status(const HeaderList& h) {
  const std::string* code = nullptr;
  for (const auto& [k, v] : h) {
    if (k != "grpc-status") continue;
    if (code) return make_status(kGrpcInternal, "the answer carries more than one grpc-status");
    code = &v;
  }
  if (!code) return std::nullopt;
  int value = 2;
  auto [end, ec] = std::from_chars(code->data(), code->data() + code->size(), value);
  if (ec != std::errc() || end != code->data() + code->size() || value < 0 || value > 16) value = 2;
  const std::string* message = find_header(h, "grpc-message");
  return make_status(value, message ? percent_decode(*message) : std::string());
}

// gRPC's mapping of an HTTP status that came without a gRPC status.
grpc::Status http_status(int http) {
  int code = kGrpcUnknown;
  switch (http) {
    case 400:
      code = kGrpcInternal;
      break;
    case 401:
      code = 16;  // UNAUTHENTICATED
      break;
    case 403:
      code = 7;  // PERMISSION_DENIED
      break;
    case 404:
      code = 12;  // UNIMPLEMENTED
      break;
    case 429:
    case 502:
    case 503:
    case 504:
      code = kGrpcUnavailable;
      break;
    default:
      break;
  }
  return make_status(code, "Received http2 header with status: " + std::to_string(http));
}

// "application/grpc", alone or with a subtype ("+proto") or parameters.
bool grpc_content_type(const std::string* type) {
  if (!type) return false;
  std::string_view t = *type;
  constexpr std::string_view kGrpc = "application/grpc";
  if (t.size() < kGrpc.size() ||
      !std::equal(kGrpc.begin(), kGrpc.end(), t.begin(), [](char a, char b) { return a == (b | 0x20); }))
    return false;
  return t.size() == kGrpc.size() || t[kGrpc.size()] == '+' || t[kGrpc.size()] == ';';
}

// gRPC's mapping of RST_STREAM error codes.
grpc::Status reset_status(uint32_t error) {
  int code = kGrpcInternal;
  switch (error) {
    case NGHTTP2_REFUSED_STREAM:
      code = kGrpcUnavailable;
      break;
    case NGHTTP2_CANCEL:
      code = kGrpcCancelled;
      break;
    case NGHTTP2_ENHANCE_YOUR_CALM:
      code = kGrpcResourceExhausted;
      break;
    case NGHTTP2_INADEQUATE_SECURITY:
      code = 7;  // PERMISSION_DENIED
      break;
    default:
      break;
  }
  return make_status(code, "Stream reset with HTTP/2 error code " + std::to_string(error));
}

}  // namespace

struct H2Session::Body {
  std::string bytes;
  size_t sent = 0;
};

namespace {

ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags, nghttp2_data_source* source,
                  void*) {
  auto* body = static_cast<H2Session::Body*>(source->ptr);
  size_t n = std::min(length, body->bytes.size() - body->sent);
  std::memcpy(buf, body->bytes.data() + body->sent, n);
  body->sent += n;
  if (body->sent == body->bytes.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

uint32_t big_endian(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

// ---- the consumer's side

std::shared_ptr<H2Stream> H2Stream::make(AlignAt align_at, size_t read_ahead, std::shared_ptr<H2Link> link) {
  auto s = std::shared_ptr<H2Stream>(new H2Stream());
  s->align_at_ = align_at;
  s->read_ahead_ = read_ahead;
  s->link_ = std::move(link);
  return s;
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
      Entry& e = queue_.front();
      size_t wire;
      if (e.packed) {
        const uint8_t* at = e.data + e.taken;
        size_t size = big_endian(at + 1);
        wire = 5 + size;
        e.taken += wire;
        out = Message{at + 5, size, e.taken == e.size ? std::move(e.owner) : e.owner};
        if (e.taken == e.size) queue_.pop_front();
      } else {
        out = Message{e.data, e.size, std::move(e.owner)};
        wire = e.wire;
        queue_.pop_front();
      }
      queued_wire_ -= wire;
      freed_ += wire;
      // The session is told once enough is freed for a window update to be worth it, or all of it.
      bool tell = withheld_ && (freed_ >= read_ahead_ / 8 || queue_.empty());
      if (tell) {
        withheld_ = false;
        freed_ = 0;
      }
      lock.unlock();
      if (tell && link_) link_->give_back(this);
      return Next::Message;
    }
    if (end_) {
      end = *end_;
      return Next::End;
    }
    consumer_waiting_ = true;
    if (withheld_ && link_ && deadline > std::chrono::steady_clock::now()) {
      // Waiting for the message in assembly: its bytes may have to pass the read-ahead.
      withheld_ = false;
      freed_ = 0;
      lock.unlock();
      link_->give_back(this);
      lock.lock();
      continue;
    }
    auto woke = ready_.wait_until(lock, deadline);
    consumer_waiting_ = false;
    if (woke == std::cv_status::timeout && queue_.empty() && !end_) return Next::Timeout;
  }
}

void H2Stream::cancel() {
  std::deque<Entry> dropped;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    dropped.swap(queue_);
    queued_wire_ = 0;
    withheld_ = false;
    if (end_) return;
  }
  if (link_) link_->cancel(this);
}

H2Stream::Held H2Stream::held() {
  std::lock_guard lock(mutex_);
  return Held{queued_wire_, assembly_held_, queue_.size()};
}

H2Stream::~H2Stream() = default;

// ---- the session

H2Session::H2Session(std::shared_ptr<BlockPool> pool) : pool_(std::move(pool)) {}

H2Session::~H2Session() {
  if (session_) nghttp2_session_del(session_);
}

std::string H2Session::start(uint32_t read_ahead) {
  nghttp2_session_callbacks* callbacks;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return "out of memory";
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
  nghttp2_option* option;
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return "out of memory";
  }
  // Windows are given back as the consumer takes messages (release_window), not as bytes arrive.
  nghttp2_option_set_no_auto_window_update(option, 1);
  int rv = nghttp2_session_client_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) return nghttp2_strerror(rv);
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, read_ahead},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kMaxFrameSize},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(kMaxHeaderList)},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  return {};
}

bool H2Session::receive(const uint8_t* data, size_t size) {
  if (failed_) return false;
  ++batch_;
  ssize_t rv = nghttp2_session_mem_recv(session_, data, size);
  if (failed_) return false;
  if (rv < 0) {
    fail_all(std::string("HTTP/2 protocol error: ") + nghttp2_strerror(static_cast<int>(rv)));
    return false;
  }
  end_batch();
  return true;
}

bool H2Session::output(std::string& out, size_t max) {
  while (!failed_ && out.size() < max) {
    const uint8_t* data;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      fail_all(nghttp2_strerror(static_cast<int>(n)));
      return false;
    }
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  return !failed_;
}

bool H2Session::finished() const {
  return failed_ || !session_ || (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_));
}

H2Stream* H2Session::find(const H2Stream* s) {
  for (auto& [id, open] : streams_)
    if (open.get() == s) return open.get();
  return nullptr;
}

void H2Session::submit(std::shared_ptr<H2Stream> s, const Headers& headers, std::string body) {
  if (failed_ || goaway_) {
    finish(*s, NGHTTP2_NO_ERROR, nullptr);
    return;
  }
  std::vector<nghttp2_nv> nva;
  nva.reserve(headers.size());
  for (const auto& [name, value] : headers)
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                   NGHTTP2_NV_FLAG_NONE});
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
}

void H2Session::reset(const H2Stream* target) {
  H2Stream* s = find(target);
  if (!s || failed_) return;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id_, NGHTTP2_CANCEL);
}

void H2Session::give_back(const H2Stream* target) {
  if (H2Stream* s = find(target)) release_window(*s);
}

void H2Session::terminate() {
  if (session_ && !failed_) nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
}

void H2Session::ping() {
  if (!session_ || failed_) return;
  nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
  ping_outstanding_ = true;
}

void H2Session::fail_all(const std::string& why) {
  if (failed_) return;
  failed_ = true;
  failure_ = why;
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, s] : streams) finish(*s, NGHTTP2_NO_ERROR, &why);
}

void H2Session::body_event(H2Stream& s, H2Stream::Event e) {
  if (s.first_ == H2Stream::Event::None) {
    s.first_ = e;
    s.first_batch_ = batch_;
  } else if (s.second_ == H2Stream::Event::None) {
    s.second_ = e;
    s.second_batch_ = batch_;
  }
}

void H2Session::set_head(H2Stream& s, H2Head head) {
  std::unique_lock lock(s.mutex_);
  if (s.head_) return;
  s.head_ = std::move(head);
  s.head_changed_.notify_all(lock);
}

// The trailer peek: once the first body frame is in, the head is known from it and from what came right after
// it in the same read.
void H2Session::decide(H2Stream& s) {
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
  set_head(s, std::move(head));
}

void H2Session::end_batch() {
  for (auto& [id, s] : streams_) {
    decide(*s);
    release_window(*s);
    std::unique_lock lock(s->mutex_);
    bool wake = s->consumer_waiting_ && !s->queue_.empty();
    lock.unlock();
    if (wake) s->ready_.notify_one();
  }
}

// Gives back the window of every received byte that no longer counts against the read-ahead: of messages the
// consumer took, and of the message in assembly while the consumer waits for it with nothing else queued.
void H2Session::release_window(H2Stream& s) {
  if (s.unacked_ == 0 || failed_) return;
  size_t give;
  {
    std::lock_guard lock(s.mutex_);
    bool large = s.prefix_have_ == 5 && !s.packed_;
    if (large && s.consumer_waiting_ && s.queue_.empty()) s.assembly_held_ = 0;
    size_t held = s.queued_wire_ + s.assembly_held_;
    give = s.unacked_ > held ? s.unacked_ - held : 0;
    s.withheld_ = held > 0;
    if (!s.withheld_) s.freed_ = 0;
  }
  if (give == 0) return;
  nghttp2_session_consume(session_, s.id_, give);
  s.unacked_ -= give;
}

void H2Session::stream_fault(H2Stream& s, grpc::Status status) {
  if (s.failed_) return;
  s.failed_ = std::move(status);
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id_, NGHTTP2_CANCEL);
}

// Whether the stream's consumer keeps up: then a growing pool prepares blocks ahead, for results kept whole. Not
// while received messages wait: memory that waits is bounded by the read-ahead alone.
bool H2Session::growing(H2Stream& s) {
  std::lock_guard lock(s.mutex_);
  return s.queued_wire_ + s.assembly_held_ < s.read_ahead_ / 4;
}

void H2Session::start_message(H2Stream& s) {
  s.length_ = big_endian(s.prefix_ + 1);
  s.have_ = 0;
  s.staged_.clear();
  s.packed_ = s.length_ < kPackedBelow;
  if (!s.packed_) return;
  // Stored in the run with its prefix: its place is known at once and costs what it costs on the wire.
  size_t need = 5 + s.length_;
  if (!s.run_.data || !pool_->extend(s.run_, s.run_used_, need)) {
    s.run_ = pool_->place(need, 0, false, growing(s));
    s.run_used_ = 0;
    s.run_entry_ = nullptr;
    if (!s.run_.data) {
      stream_fault(s, make_status(kGrpcResourceExhausted, "cannot map memory for received messages"));
      return;
    }
  }
  s.assembling_ = BlockPool::Place{s.run_.data + s.run_used_, nullptr, s.run_.block};
  s.run_used_ += need;
  std::memcpy(const_cast<uint8_t*>(s.assembling_.data), s.prefix_, 5);
}

void H2Session::publish_small(H2Stream& s) {
  size_t wire = 5 + s.length_;
  const uint8_t* at = s.assembling_.data;
  s.assembling_ = {};
  s.prefix_have_ = 0;
  s.assembly_held_ -= std::min(s.assembly_held_, wire);
  std::lock_guard lock(s.mutex_);
  if (s.cancelled_) return;
  s.queued_wire_ += wire;
  if (!s.queue_.empty() && s.queue_.back().packed && s.queue_.back().data == s.run_entry_ &&
      s.run_entry_ + s.queue_.back().size == at) {
    s.queue_.back().size += wire;
    return;
  }
  s.queue_.push_back(H2Stream::Entry{at, wire, s.run_.owner, 0, true, 0});
  s.run_entry_ = at;
}

bool H2Session::place_large(H2Stream& s, const uint8_t* data, size_t take) {
  // Stage the first bytes until the message says where its aligned part begins; the stage grows by doubling
  // so that little of the body is copied twice.
  s.staged_.insert(s.staged_.end(), data, data + take);
  bool complete = s.staged_.size() == s.length_;
  int64_t at = s.align_at_ ? s.align_at_(s.staged_.data(), s.staged_.size(), complete) : kAnywhere;
  if (at == kNeedMore && !complete && s.staged_.size() < kStageLimit) return true;
  if (at < 0 || static_cast<size_t>(at) > s.length_) at = 0;
  auto place = pool_->place(s.length_, static_cast<size_t>(at), true, growing(s));
  size_t writable = place.data ? pool_->writable(place, s.staged_.size()) : 0;
  if (writable == 0) {
    stream_fault(s, make_status(kGrpcResourceExhausted,
                                "cannot map memory for a message of " + std::to_string(s.length_) + " bytes"));
    return false;
  }
  std::memcpy(place.data, s.staged_.data(), s.staged_.size());
  s.assembling_ = std::move(place);
  s.have_ = s.staged_.size();
  s.writable_ = writable;
  s.staged_.clear();
  s.staged_.shrink_to_fit();
  return true;
}

void H2Session::push_large(H2Stream& s) {
  H2Stream::Entry e{s.assembling_.data, s.length_, std::move(s.assembling_.owner), s.assembly_held_, false, 0};
  s.assembling_ = {};
  s.have_ = 0;
  s.prefix_have_ = 0;
  s.assembly_held_ = 0;
  pool_->arrived(s.length_);
  // The consumer is woken once per read (end_batch), not once per message.
  std::lock_guard lock(s.mutex_);
  if (s.cancelled_) return;
  s.queued_wire_ += e.wire;
  s.queue_.push_back(std::move(e));
}

// Splits the stream's bytes into gRPC messages (a flag byte, a 32-bit big-endian length, the message) and copies
// each into its place.
void H2Session::feed(H2Stream& s, const uint8_t* data, size_t len) {
  while (len > 0 && !s.failed_) {
    if (s.prefix_have_ < 5) {
      size_t take = std::min(len, 5 - s.prefix_have_);
      std::memcpy(s.prefix_ + s.prefix_have_, data, take);
      s.prefix_have_ += take;
      s.assembly_held_ += take;
      data += take;
      len -= take;
      if (s.prefix_have_ < 5) return;
      if (s.prefix_[0] != 0) {
        stream_fault(s, make_status(kGrpcInternal, "compressed gRPC message without a grpc-encoding"));
        return;
      }
      start_message(s);
      if (s.failed_) return;
      if (s.length_ == 0) publish_small(s);
      continue;
    }
    if (!s.packed_ && !s.assembling_.data) {
      size_t take = std::min({len, s.length_ - s.staged_.size(), std::max<size_t>(64, s.staged_.size())});
      if (!place_large(s, data, take)) return;
      s.assembly_held_ += take;
      data += take;
      len -= take;
      if (s.have_ == s.length_) push_large(s);
      continue;
    }
    size_t take = std::min(len, s.length_ - s.have_);
    if (!s.packed_ && s.have_ + take > s.writable_) {
      // Committed as the bytes arrive: an announced length commits nothing by itself.
      s.writable_ = pool_->writable(s.assembling_, s.have_ + take);
      if (s.writable_ == 0) {
        stream_fault(s, make_status(kGrpcResourceExhausted,
                                    "cannot commit memory for a message of " + std::to_string(s.length_) + " bytes"));
        return;
      }
    }
    std::memcpy(const_cast<uint8_t*>(s.assembling_.data) + (s.packed_ ? 5 : 0) + s.have_, data, take);
    s.have_ += take;
    s.assembly_held_ += take;
    data += take;
    len -= take;
    if (s.have_ == s.length_) {
      if (s.packed_)
        publish_small(s);
      else
        push_large(s);
    }
  }
}

void H2Session::finish(H2Stream& s, uint32_t error_code, const std::string* connection_failure) {
  if (s.closed_) return;
  s.closed_ = true;
  if (session_ && s.unacked_ && !failed_) nghttp2_session_consume_connection(session_, std::exchange(s.unacked_, 0));
  bool mid_message = s.prefix_have_ > 0;
  grpc::Status status;
  if (s.failed_) {
    status = *s.failed_;
  } else if (s.got_trailers_) {
    // A call's status is its trailers', not what its response headers may have said.
    auto from_trailers = grpc_status(s.trailers_);
    status = from_trailers ? *from_trailers : make_status(kGrpcUnknown, "missing grpc-status");
  } else if (connection_failure) {
    status = make_status(kGrpcUnavailable, *connection_failure);
  } else if (!s.headers_done_) {
    status = error_code == NGHTTP2_NO_ERROR
                 ? make_status(kGrpcUnavailable, "the stream closed before its response headers")
                 : reset_status(error_code);
  } else if (error_code != NGHTTP2_NO_ERROR) {
    status = reset_status(error_code);
  } else if (s.head_status_) {
    status = *s.head_status_;  // a trailers-only answer
  } else {
    status = make_status(kGrpcInternal, "the stream ended without a status");
  }
  if (status.ok() && mid_message) status = make_status(kGrpcInternal, "the stream ended inside a message");

  body_event(s, H2Stream::Event::End);
  decide(s);
  std::unique_lock lock(s.mutex_);
  // An answer that failed before it streamed (a header list too long) failed with its status, as a trailers-only
  // answer would have; nothing answered is a refused stream.
  if (!s.head_) s.head_ = H2Head{s.failed_ ? H2Head::Form::TrailersOnly : H2Head::Form::Refused, status};
  s.end_ = status;
  bool wake = s.consumer_waiting_;
  s.head_changed_.notify_all(lock);
  if (wake) s.ready_.notify_all();
  s.staged_.clear();
  s.assembling_ = {};
  s.run_ = {};
}

// Checks the response headers once they are complete: a gRPC answer has ":status" 200 and a gRPC content type, or
// carries its status; anything else (a proxy's error page) gets gRPC's mapping of the HTTP status and its body is
// not read.
void H2Session::response_headers(H2Stream& s, bool end_stream) {
  s.headers_done_ = true;
  auto status = grpc_status(s.headers_);
  if (status) {
    if (!end_stream) return;  // a status in the headers of an answer that goes on is not the call's
    s.head_status_ = *status;
    set_head(s, H2Head{H2Head::Form::TrailersOnly, *status});
    return;
  }
  std::optional<grpc::Status> not_grpc;
  const std::string* type = find_header(s.headers_, "content-type");
  if (s.http_status_ != 200)
    not_grpc = http_status(s.http_status_);
  else if (!grpc_content_type(type))
    not_grpc = make_status(kGrpcUnknown, "Received http2 header with status: 200 and content-type: " +
                                             (type ? *type : std::string("(none)")));
  if (not_grpc) {
    if (end_stream)
      s.failed_ = *not_grpc;
    else
      stream_fault(s, *not_grpc);
    set_head(s, H2Head{H2Head::Form::TrailersOnly, *not_grpc});
    return;
  }
  if (end_stream) {
    s.head_status_ = make_status(kGrpcUnknown, "missing grpc-status");
    set_head(s, H2Head{H2Head::Form::TrailersOnly, *s.head_status_});
  }
}

int H2Session::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<H2Session*>(user);
  auto it = self->streams_.find(frame->hd.stream_id);
  if (it != self->streams_.end()) it->second->header_bytes_ = 0;
  return 0;
}

int H2Session::on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                         const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto* self = static_cast<H2Session*>(user);
  auto it = self->streams_.find(frame->hd.stream_id);
  if (it == self->streams_.end()) return 0;
  H2Stream& s = *it->second;
  if (s.failed_) return 0;
  bool response = frame->headers.cat == NGHTTP2_HCAT_RESPONSE;
  s.header_bytes_ += namelen + valuelen + 32;
  if (s.header_bytes_ > kMaxHeaderList) {
    // HPACK lets a few bytes on the wire name a long header again and again: the decoded list is what is bounded.
    // The stream is reset and the rest of the block decoded without being kept.
    s.failed_ = make_status(kGrpcResourceExhausted, std::string("received ") + (response ? "initial" : "trailing") +
                                                        " metadata size exceeds limit (" +
                                                        std::to_string(kMaxHeaderList) + " bytes)");
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  std::string n(reinterpret_cast<const char*>(name), namelen), v(reinterpret_cast<const char*>(value), valuelen);
  if (response) {
    if (n == ":status") std::from_chars(v.data(), v.data() + v.size(), s.http_status_);
    s.headers_.emplace_back(std::move(n), std::move(v));
  } else {
    s.trailers_.emplace_back(std::move(n), std::move(v));
  }
  return 0;
}

int H2Session::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<H2Session*>(user);
  switch (frame->hd.type) {
    case NGHTTP2_GOAWAY:
      self->goaway_ = true;
      return 0;
    case NGHTTP2_SETTINGS:
      if (!(frame->hd.flags & NGHTTP2_FLAG_ACK)) self->settings_received_ = true;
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
    if (s.failed_) return 0;
    if (frame->headers.cat == NGHTTP2_HCAT_RESPONSE) {
      if (s.http_status_ >= 100 && s.http_status_ < 200) {
        // An informational answer: the real one follows.
        s.headers_.clear();
        s.http_status_ = 0;
        return 0;
      }
      self->response_headers(s, frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
    } else {
      s.got_trailers_ = true;
      self->body_event(s, H2Stream::Event::Trailers);
    }
    return 0;
  }
  if (frame->hd.length > 0) self->body_event(s, H2Stream::Event::Data);
  return 0;
}

int H2Session::on_data_chunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
  auto* self = static_cast<H2Session*>(user);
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

int H2Session::on_stream_close(nghttp2_session*, int32_t id, uint32_t error_code, void* user) {
  auto* self = static_cast<H2Session*>(user);
  self->bodies_.erase(id);
  auto it = self->streams_.find(id);
  if (it == self->streams_.end()) return 0;
  auto s = std::move(it->second);
  self->streams_.erase(it);
  self->finish(*s, error_code, nullptr);
  return 0;
}

}  // namespace kavelo::net
