// A DoGet-only Flight server for the benches that is never the bottleneck: gRPC over cleartext HTTP/2 (prior
// knowledge) on libnghttp2, serving streams that were encoded ahead of time. A DoGet answer is one contiguous range
// of bytes, sent as DATA frames as large as the client's settings and windows allow, their payload written straight
// from memory (no copy) and many frames gathered into one writev.
//
//     bench_flight_server
//
// Prints "{"port": N}" once listening on 127.0.0.1, then serves until its standard input closes; each connection
// has its own thread. A ticket is the path of a file holding a DoGet answer's gRPC messages as they go on the wire
// (each a 5-byte length prefix and a FlightData); the server loads a file on first use and keeps the most recent
// ones, up to 1.5 GiB, in memory. Any other method is answered UNIMPLEMENTED, an unknown ticket NOT_FOUND.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

constexpr std::string_view kDoGet = "/arrow.flight.protocol.FlightService/DoGet";
constexpr size_t kMaxRequest = 1 << 20;

using Bytes = std::vector<uint8_t>;

// Reads a whole ticket file; null when it is missing or is not a sequence of uncompressed gRPC messages.
std::shared_ptr<const Bytes> load(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  auto bytes = std::make_shared<Bytes>();
  if (::fstat(fd, &st) == 0) bytes->resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < bytes->size()) {
    ssize_t n = ::read(fd, bytes->data() + got, bytes->size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got != bytes->size()) return nullptr;
  for (size_t pos = 0; pos < bytes->size();) {
    if (bytes->size() - pos < 5 || (*bytes)[pos] != 0) return nullptr;
    uint32_t len;
    std::memcpy(&len, bytes->data() + pos + 1, 4);
    pos += 5 + size_t{ntohl(len)};
    if (pos > bytes->size()) return nullptr;
  }
  return bytes;
}

class Cache {
 public:
  std::shared_ptr<const Bytes> get(const std::string& path) {
    std::lock_guard lock(mutex_);
    for (auto& [p, b] : entries_)
      if (p == path) return b;
    auto b = load(path);
    if (!b) return nullptr;
    total_ += b->size();
    entries_.emplace_back(path, b);
    while (entries_.size() > 1 && total_ > kKeptBytes) {
      total_ -= entries_.front().second->size();
      entries_.pop_front();
    }
    return b;
  }

 private:
  static constexpr size_t kKeptBytes = size_t{3} << 29;  // 1.5 GiB
  std::mutex mutex_;
  std::deque<std::pair<std::string, std::shared_ptr<const Bytes>>> entries_;
  size_t total_ = 0;
};

// The Ticket message (field 1, bytes) inside one uncompressed gRPC message; false when it is not that.
bool ticket_of(std::string_view body, std::string& out) {
  if (body.size() < 5 || body[0] != 0) return false;
  uint32_t len;
  std::memcpy(&len, body.data() + 1, 4);
  body.remove_prefix(5);
  if (ntohl(len) != body.size()) return false;
  size_t pos = 0;
  auto varint = [&](uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64 && pos < body.size(); shift += 7) {
      auto b = static_cast<uint8_t>(body[pos++]);
      v |= uint64_t(b & 0x7F) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  };
  uint64_t key, n;
  if (!varint(key) || key != 0x0A || !varint(n) || n > body.size() - pos) return false;
  out = body.substr(pos, n);
  return true;
}

nghttp2_nv header(std::string_view name, std::string_view value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
}

// What waits to be written: small frames copied into `owned_`, DATA payloads referenced where they lie. Filled up to
// a bound, then written with as few writev calls as IOV_MAX allows.
class Outbox {
 public:
  bool full() const { return bytes_ >= kFullBytes || pieces_.size() + 3 >= kMaxPieces; }
  bool empty() const { return pieces_.empty(); }

  void copy(const uint8_t* data, size_t n) {
    if (!pieces_.empty() && pieces_.back().owned) {
      pieces_.back().len += n;
    } else {
      pieces_.push_back({true, owned_.size(), n});
    }
    owned_.insert(owned_.end(), data, data + n);
    bytes_ += n;
  }
  void refer(const uint8_t* data, size_t n) {
    if (n == 0) return;
    pieces_.push_back({false, reinterpret_cast<uintptr_t>(data), n});
    bytes_ += n;
  }

  // Writes what it can; false on a broken connection. Empty afterwards unless the socket is full.
  bool flush(int fd) {
    while (next_ < pieces_.size()) {
      iovec iov[IOV_MAX];
      int count = 0;
      for (size_t i = next_; i < pieces_.size() && count < IOV_MAX; ++i, ++count) {
        const Piece& p = pieces_[i];
        const uint8_t* base = p.owned ? owned_.data() + p.at : reinterpret_cast<const uint8_t*>(p.at);
        size_t skip = i == next_ ? done_ : 0;
        iov[count] = {const_cast<uint8_t*>(base + skip), p.len - skip};
      }
      ssize_t n = ::writev(fd, iov, count);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
      }
      for (auto left = static_cast<size_t>(n); left > 0;) {
        size_t rest = pieces_[next_].len - done_;
        if (left < rest) {
          done_ += left;
          break;
        }
        left -= rest;
        ++next_;
        done_ = 0;
      }
    }
    pieces_.clear();
    owned_.clear();
    next_ = done_ = bytes_ = 0;
    return true;
  }

 private:
  static constexpr size_t kFullBytes = size_t{8} << 20;
  static constexpr size_t kMaxPieces = IOV_MAX;
  struct Piece {
    bool owned;
    uintptr_t at;  // offset into owned_, or the address of referenced bytes
    size_t len;
  };
  std::vector<Piece> pieces_;
  Bytes owned_;
  size_t next_ = 0, done_ = 0, bytes_ = 0;
};

struct Stream {
  std::string path;
  std::string body;
  bool too_large = false;
  std::shared_ptr<const Bytes> answer;
  size_t read = 0, sent = 0;  // bytes handed to the library as frames, bytes of those frames queued for writing
};

class Connection {
 public:
  Connection(int fd, Cache& cache) : fd_(fd), cache_(cache) {
    nghttp2_session_callbacks* cb;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_send_callback(cb, on_send);
    nghttp2_session_callbacks_set_send_data_callback(cb, on_send_data);
    nghttp2_session_callbacks_set_data_source_read_length_callback(cb, on_read_length);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cb, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, on_stream_close);
    nghttp2_session_server_new(&session_, cb, this);
    nghttp2_session_callbacks_del(cb);
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1024},
                                         {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  }
  ~Connection() { nghttp2_session_del(session_); }

  void run() {
    uint8_t in[1 << 16];
    for (;;) {
      ssize_t n = ::recv(fd_, in, sizeof in, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
      if (n > 0 && nghttp2_session_mem_recv(session_, in, static_cast<size_t>(n)) < 0) return;
      if (n > 0) continue;  // take in everything that is there before writing
      if (out_.empty() && nghttp2_session_send(session_) != 0) return;
      if (!out_.flush(fd_)) return;
      if (out_.empty()) pinned_.clear();
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_) && out_.empty()) return;
      if (!out_.empty() || !nghttp2_session_want_write(session_)) {
        pollfd p{fd_, static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
      }
    }
  }

 private:
  static Connection& self(void* user) { return *static_cast<Connection*>(user); }

  static ssize_t on_send(nghttp2_session*, const uint8_t* data, size_t n, int, void* user) {
    Connection& c = self(user);
    if (c.out_.full()) return NGHTTP2_ERR_WOULDBLOCK;
    c.out_.copy(data, n);
    return static_cast<ssize_t>(n);
  }

  static int on_send_data(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd, size_t length,
                          nghttp2_data_source* source, void* user) {
    Connection& c = self(user);
    if (c.out_.full()) return NGHTTP2_ERR_WOULDBLOCK;
    auto& s = *static_cast<Stream*>(source->ptr);
    c.out_.copy(framehd, 9);
    uint8_t pad[256] = {};
    if (frame->data.padlen > 0) {
      pad[0] = static_cast<uint8_t>(frame->data.padlen - 1);
      c.out_.copy(pad, 1);
    }
    c.out_.refer(s.answer->data() + s.sent, length);
    s.sent += length;
    if (frame->data.padlen > 1) c.out_.copy(pad + 1, frame->data.padlen - 1);
    return 0;
  }

  static ssize_t on_read_length(nghttp2_session*, uint8_t, int32_t, int32_t session_window, int32_t stream_window,
                                uint32_t max_frame, void*) {
    return std::max<ssize_t>(1, std::min<ssize_t>({session_window, stream_window, ssize_t{max_frame}}));
  }

  static ssize_t on_read(nghttp2_session* session, int32_t stream_id, uint8_t*, size_t length, uint32_t* flags,
                         nghttp2_data_source* source, void*) {
    auto& s = *static_cast<Stream*>(source->ptr);
    size_t n = std::min(length, s.answer->size() - s.read);
    s.read += n;
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    if (s.read == s.answer->size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
      nghttp2_nv trailers[] = {header("grpc-status", "0")};
      if (nghttp2_submit_trailer(session, stream_id, trailers, std::size(trailers)) != 0)
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    return static_cast<ssize_t>(n);
  }

  static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& s = self(user).streams_[frame->hd.stream_id];
    s = std::make_unique<Stream>();
    nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, s.get());
    return 0;
  }

  static int on_header(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void*) {
    auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
    if (s && std::string_view(reinterpret_cast<const char*>(name), namelen) == ":path")
      s->path.assign(reinterpret_cast<const char*>(value), valuelen);
    return 0;
  }

  static int on_data_chunk(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data, size_t n, void*) {
    auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, stream_id));
    if (!s) return 0;
    if (s->body.size() + n > kMaxRequest)
      s->too_large = true;
    else
      s->body.append(reinterpret_cast<const char*>(data), n);
    return 0;
  }

  static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
      return 0;
    auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
    return s ? self(user).answer(frame->hd.stream_id, *s) : 0;
  }

  static int on_stream_close(nghttp2_session* session, int32_t stream_id, uint32_t, void* user) {
    auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, stream_id));
    if (!s) return 0;
    // Frames of this stream may still wait in the outbox, referring to its answer.
    if (s->answer) self(user).pinned_.push_back(std::move(s->answer));
    nghttp2_session_set_stream_user_data(session, stream_id, nullptr);
    self(user).streams_.erase(stream_id);
    return 0;
  }

  // A trailers-only answer: the status in the response headers, which end the stream.
  int refuse(int32_t stream_id, std::string_view code, std::string_view message) {
    nghttp2_nv headers[] = {header(":status", "200"), header("content-type", "application/grpc"),
                            header("grpc-status", code), header("grpc-message", message)};
    return nghttp2_submit_response(session_, stream_id, headers, std::size(headers), nullptr);
  }

  int answer(int32_t stream_id, Stream& s) {
    if (s.path != kDoGet) return refuse(stream_id, "12", "only DoGet is served");
    if (s.too_large) return refuse(stream_id, "8", "request too large");
    std::string ticket;
    if (!ticket_of(s.body, ticket)) return refuse(stream_id, "3", "ticket");
    s.answer = cache_.get(ticket);
    if (!s.answer) return refuse(stream_id, "5", "no such ticket file");
    nghttp2_nv headers[] = {header(":status", "200"), header("content-type", "application/grpc")};
    nghttp2_data_provider data{};
    data.source.ptr = &s;
    data.read_callback = on_read;
    return nghttp2_submit_response(session_, stream_id, headers, std::size(headers), &data);
  }

  int fd_;
  Cache& cache_;
  nghttp2_session* session_ = nullptr;
  Outbox out_;
  // Streams the library knows, freed when they close or with the connection (which ends without closing them).
  std::unordered_map<int32_t, std::unique_ptr<Stream>> streams_;
  std::vector<std::shared_ptr<const Bytes>> pinned_;  // answers of closed streams the outbox still refers to
};

void serve(int fd, Cache& cache) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  Connection(fd, cache).run();
  ::close(fd);
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);  // a client that goes away is a failed write, not the end of the server
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 64) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("bench_flight_server");
    return 1;
  }
  auto* cache = new Cache;  // outlives the connection threads, which end with the process
  std::thread([listener, cache] {
    for (;;) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) std::thread(serve, fd, std::ref(*cache)).detach();
    }
  }).detach();
  std::printf("{\"port\": %d}\n", ntohs(addr.sin_port));
  std::fflush(stdout);
  std::string rest((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  return 0;
}
