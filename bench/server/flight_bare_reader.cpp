// The least a DoGet client can do, to measure what a Flight server gives: one cleartext HTTP/2 connection on
// libnghttp2, all tickets asked for at once, every gRPC message counted and dropped where it lies in the read buffer.
//
//     bench_flight_bare PORT TICKET...
//
// Prints {"seconds": S, "first": S, "bytes": N, "messages": M}: the time from the requests to the end of the last
// stream and to the first whole message, and the FlightData bytes and messages received. Exits 1 when a stream
// ends with a status other than OK.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Per-stream state: the request body being sent and the parse position inside the gRPC messages
// coming back.
struct Call {
  std::string request;  // the Ticket as one gRPC message
  // Bytes of `request` already handed to the library; on_read_request moves it forward until it
  // reaches the end.
  size_t sent = 0;
  // The 5-byte gRPC prefix (flag byte, then big-endian length), gathered here because it can be
  // split across DATA chunks.
  uint8_t prefix[5];
  size_t prefix_len = 0;  // bytes of the next message's prefix seen so far
  // Body bytes of the current message still to come; zero means the next byte starts a prefix.
  uint64_t body_left = 0;
  // Taken from trailers; an empty status after the stream closes counts as a failure in main.
  std::string status, message;
  bool closed = false;
};

// Session-wide totals shared by the callbacks through the session's user pointer.
struct Reader {
  nghttp2_session* session = nullptr;
  std::vector<Call> calls;
  // Streams not yet closed; main loops until on_stream_close brings it to zero.
  size_t open = 0;
  uint64_t bytes = 0, messages = 0;
  Clock::time_point start, first;
  bool any = false;

  // Records the time of the first whole message only once, then counts every message.
  void message_done() {
    if (!any) first = Clock::now(), any = true;
    ++messages;
  }
};

Reader& self(void* user) { return *static_cast<Reader*>(user); }

Call* call_of(nghttp2_session* session, int32_t stream_id) {
  return static_cast<Call*>(nghttp2_session_get_stream_user_data(session, stream_id));
}

// Counts messages without copying them. For example, a chunk of 3 bytes stores 3 prefix bytes and
// breaks; the next chunk takes 2 bytes to finish the prefix, then counts body bytes. `bytes`
// counts message bodies only, not prefixes.
int on_data_chunk(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data, size_t n, void* user) {
  Call* c = call_of(session, stream_id);
  if (!c) return 0;
  Reader& r = self(user);
  while (n > 0) {
    if (c->body_left == 0) {
      size_t take = std::min(n, 5 - c->prefix_len);
      std::memcpy(c->prefix + c->prefix_len, data, take);
      c->prefix_len += take;
      data += take, n -= take;
      if (c->prefix_len < 5) break;
      uint32_t len;
      std::memcpy(&len, c->prefix + 1, 4);
      c->prefix_len = 0;
      c->body_left = ntohl(len);
      // A zero-length message has no body bytes to wait for, so it is counted as soon as its
      // prefix is complete.
      if (c->body_left == 0) r.message_done();
      continue;
    }
    // Takes no more than the current message's remainder, so one chunk can finish a message and go
    // on to the next prefix.
    size_t take = std::min<uint64_t>(n, c->body_left);
    c->body_left -= take;
    r.bytes += take;
    data += take, n -= take;
    if (c->body_left == 0) r.message_done();
  }
  return 0;
}

// Keeps only the grpc-status and grpc-message values of the call, from whichever header block
// carries them.
int on_header(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
              const uint8_t* value, size_t valuelen, uint8_t, void*) {
  Call* c = call_of(session, frame->hd.stream_id);
  std::string_view key(reinterpret_cast<const char*>(name), namelen);
  std::string_view text(reinterpret_cast<const char*>(value), valuelen);
  if (c && key == "grpc-status") c->status = text;
  if (c && key == "grpc-message") c->message = text;
  return 0;
}

int on_stream_close(nghttp2_session* session, int32_t stream_id, uint32_t error, void* user) {
  Call* c = call_of(session, stream_id);
  if (!c) return 0;
  c->closed = true;
  // A reset without a grpc-status gets a reason in `message`; the status stays empty, so main
  // reports it and exits 1.
  if (error != NGHTTP2_NO_ERROR && c->status.empty()) c->message = "stream reset " + std::to_string(error);
  --self(user).open;
  return 0;
}

// Supplies the request body from `request` in pieces of at most `length` bytes; the EOF flag,
// without NO_END_STREAM, also ends the request stream.
ssize_t on_read_request(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                        nghttp2_data_source* source, void*) {
  auto& c = *static_cast<Call*>(source->ptr);
  size_t n = std::min(length, c.request.size() - c.sent);
  std::memcpy(buf, c.request.data() + c.sent, n);
  c.sent += n;
  if (c.sent == c.request.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

// Encodes the Ticket protobuf (tag 0x0A for field 1, length-delimited), then the gRPC prefix. For
// example, a 300-byte ticket has the varint length 0xAC 0x02, so the protobuf is 303 bytes and the
// message 308.
std::string ticket_message(std::string_view ticket) {
  std::string proto(1, '\x0A');
  for (uint64_t v = ticket.size();; v >>= 7) {
    proto.push_back(static_cast<char>((v & 0x7F) | (v >= 0x80 ? 0x80 : 0)));
    if (v < 0x80) break;
  }
  proto.append(ticket);
  uint32_t len = htonl(static_cast<uint32_t>(proto.size()));
  std::string message(1, '\0');
  message.append(reinterpret_cast<const char*>(&len), 4);
  return message + proto;
}

nghttp2_nv header(std::string_view name, std::string_view value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
}

// Writes everything the session has queued, looping until nghttp2_session_mem_send returns 0; a
// library error or a failed send returns false.
bool send_all(int fd, nghttp2_session* session) {
  for (;;) {
    const uint8_t* data;
    ssize_t n = nghttp2_session_mem_send(session, &data);
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t done = 0; done < n;) {
      // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
      ssize_t w = ::send(fd, data + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return false;
      done += w;
    }
  }
}

int fail(const char* what) {
  std::fprintf(stderr, "bench_flight_bare: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return fail("usage: bench_flight_bare PORT TICKET...");
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("cannot connect");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  Reader r;
  // Sized once and never resized afterwards, so the Call pointers given to the library as stream
  // and data-source data stay valid.
  r.calls.resize(static_cast<size_t>(argc - 2));
  nghttp2_session_callbacks* cb;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, on_data_chunk);
  nghttp2_session_callbacks_set_on_header_callback(cb, on_header);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, on_stream_close);
  nghttp2_session_client_new(&r.session, cb, &r);
  nghttp2_session_callbacks_del(cb);
  // Windows and frames as large as the protocol allows: the reader never holds the server back.
  constexpr int32_t kWindow = 1 << 30;
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kWindow},
                                       {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, (1 << 24) - 1}};
  nghttp2_submit_settings(r.session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  // The initial window setting applies to streams only; this raises the connection-level window
  // (stream 0) as well.
  nghttp2_session_set_local_window_size(r.session, NGHTTP2_FLAG_NONE, 0, kWindow);

  std::string authority = std::string("127.0.0.1:") + argv[1];
  // The clock starts before the requests are submitted, so both printed times include sending
  // them.
  r.start = Clock::now();
  for (size_t i = 0; i < r.calls.size(); ++i) {
    Call& c = r.calls[i];
    c.request = ticket_message(argv[i + 2]);
    nghttp2_nv headers[] = {header(":method", "POST"),
                            header(":scheme", "http"),
                            header(":authority", authority),
                            header(":path", "/arrow.flight.protocol.FlightService/DoGet"),
                            header("content-type", "application/grpc"),
                            header("te", "trailers")};
    nghttp2_data_provider body{};
    body.source.ptr = &c;
    body.read_callback = on_read_request;
    if (nghttp2_submit_request(r.session, nullptr, headers, std::size(headers), &body, &c) < 0)
      return fail("cannot submit the request");
  }
  // Set after every submission; on_stream_close counts it down.
  r.open = r.calls.size();

  std::vector<uint8_t> in(1 << 20);
  // Each round flushes pending frames (settings, requests, window updates), waits up to 60 s for
  // input and feeds it to the session, whose callbacks do the counting.
  while (r.open > 0) {
    if (!send_all(fd, r.session)) return fail("cannot send");
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60'000) <= 0) return fail("no answer for 60 s");
    ssize_t n = ::recv(fd, in.data(), in.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("connection closed");
    if (nghttp2_session_mem_recv(r.session, in.data(), static_cast<size_t>(n)) < 0) return fail("protocol error");
  }
  auto end = Clock::now();
  nghttp2_session_del(r.session);
  ::close(fd);
  // Any status other than "0", empty included, makes the run fail with that call's status and
  // message.
  for (const Call& c : r.calls)
    if (c.status != "0") {
      std::fprintf(stderr, "bench_flight_bare: status %s %s\n", c.status.c_str(), c.message.c_str());
      return 1;
    }
  // Both times run from `start`; when no whole message arrived, `first` is printed as 0.
  std::chrono::duration<double> seconds = end - r.start, first = r.first - r.start;
  std::printf("{\"seconds\": %.6f, \"first\": %.6f, \"bytes\": %llu, \"messages\": %llu}\n", seconds.count(),
              r.any ? first.count() : 0.0, static_cast<unsigned long long>(r.bytes),
              static_cast<unsigned long long>(r.messages));
  return 0;
}
