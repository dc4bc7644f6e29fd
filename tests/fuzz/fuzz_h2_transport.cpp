// Our side of the HTTP/2 result transport driven by a hostile server: a server session of libnghttp2 sends what the
// input says (response headers with any status, content type and size, DATA holding gRPC messages whose length
// prefixes may lie, trailers with any status, resets, GOAWAY, SETTINGS, pings, raw bytes), while a consumer takes,
// keeps, drops and cancels. After every step each call holds no more than its read-ahead, and every call ends in
// exactly one end, after the messages it delivered. The input is read from the front, one operation after the
// other, so that seeds can be written by hand (tests/fuzz/h2_transport_seeds.py writes the corpus).
#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "kavelo/net/h2_blocks.h"
#include "kavelo/net/h2_session.h"
#include "kavelo/net/h2_stream.h"

namespace {

using kavelo::net::BlockPool;
using kavelo::net::H2Session;
using kavelo::net::H2Stream;

// The input, read from the front; past its end every number is 0.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  size_t remaining() const { return size_ - at_; }
  uint32_t number(int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<uint32_t>(at_ < size_ ? data_[at_++] : 0) << (8 * i);
    return v;
  }
  uint32_t byte() { return number(1); }
  uint32_t u16() { return number(2); }
  uint32_t u32() { return number(4); }
  bool flag() { return byte() & 1; }
  std::string bytes(size_t n) {
    n = std::min(n, remaining());
    std::string out(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

constexpr uint32_t kReadAhead = 64 * 1024;
constexpr int kStreams = 3;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// What the consumer side asks of the session, carried out between steps.
struct Link final : kavelo::net::H2Link {
  std::deque<std::pair<const H2Stream*, bool>> asked;  // (stream, cancel)
  void give_back(const H2Stream* s) override { asked.emplace_back(s, false); }
  void cancel(const H2Stream* s) override { asked.emplace_back(s, true); }
};

// The hostile server: a libnghttp2 server session whose output goes to our session.
struct Server {
  struct Out {
    std::string bytes;
    size_t sent = 0;
    bool end = false;
    bool busy = false;  // a DATA provider is outstanding
  };
  nghttp2_session* session = nullptr;
  std::vector<int32_t> ids;  // the streams our side opened, in order
  Out out[kStreams];

  static ssize_t read(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                      nghttp2_data_source* source, void*) {
    auto* o = static_cast<Out*>(source->ptr);
    size_t n = std::min(length, o->bytes.size() - o->sent);
    std::memcpy(buf, o->bytes.data() + o->sent, n);
    o->sent += n;
    if (o->sent == o->bytes.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (!o->end) *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      o->bytes.clear();
      o->sent = 0;
      o->busy = false;
    }
    (void)id;
    return static_cast<ssize_t>(n);
  }
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Server*>(user);
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST && self->ids.size() < kStreams)
      self->ids.push_back(frame->hd.stream_id);
    return 0;
  }

  Server() {
    nghttp2_session_callbacks* cb;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, on_begin_headers);
    nghttp2_option* option;
    nghttp2_option_new(&option);
    // The library refuses header blocks whose fields would be long uncompressed; HPACK makes a bomb short.
    nghttp2_option_set_max_send_header_block_length(option, 64 << 20);
    nghttp2_session_server_new2(&session, cb, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(cb);
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 1);
  }
  ~Server() { nghttp2_session_del(session); }
};

std::vector<nghttp2_nv> nvs(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::vector<nghttp2_nv> out;
  for (const auto& [k, v] : fields)
    out.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(k.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
  return out;
}

std::vector<std::pair<std::string, std::string>> status_fields(Input& in) {
  static const char* kMessages[] = {"", "busy", "Migrating Partition", "a%00b", "%zz%4", "%C3%A9", "%FF"};
  std::vector<std::pair<std::string, std::string>> f;
  uint32_t repeats = in.byte() % 3;  // none, one, or a repeated grpc-status
  for (uint32_t i = 0; i < repeats; ++i) {
    static const char* kCodes[] = {"0", "14", "13", "5", "17", "-1", "x", ""};
    f.emplace_back("grpc-status", kCodes[in.byte() % 8]);
  }
  if (in.flag()) f.emplace_back("grpc-message", kMessages[in.byte() % 7]);
  return f;
}

// Every operation reads all its arguments, whether or not it can be carried out.
void headers_op(Server& server, int32_t id, Input& in, bool trailers, bool now) {
  std::vector<std::pair<std::string, std::string>> f;
  if (!trailers) {
    static const char* kStatus[] = {"200", "503", "404", "100", "429", "400", "500", "204"};
    static const char* kTypes[] = {"application/grpc", "application/grpc+proto", "text/html", "APPLICATION/GRPC;x",
                                   "application/grpcx"};
    f.emplace_back(":status", kStatus[in.byte() % 8]);
    if (in.flag()) f.emplace_back("content-type", kTypes[in.byte() % 5]);
  }
  for (auto& field : status_fields(in)) f.push_back(std::move(field));
  // A header that HPACK indexes once and names again with a byte: the decoded list grows far beyond the wire.
  size_t copies = in.byte() % 4 == 0 ? in.u16() % 401 : 0;
  std::string big(1 + in.u16() % 4000, 'b');
  for (size_t i = 0; i < copies; ++i) f.emplace_back("x-big", big);
  auto nva = nvs(f);
  bool end = trailers || in.flag();
  if (!now) return;
  if (trailers)
    nghttp2_submit_trailer(server.session, id, nva.data(), nva.size());
  else
    nghttp2_submit_headers(server.session, end ? NGHTTP2_FLAG_END_STREAM : NGHTTP2_FLAG_NONE, id, nullptr, nva.data(),
                           nva.size(), nullptr);
}

std::string message(Input& in) {
  size_t size = in.byte() % 4 == 0 ? in.u32() % 200001 : in.u16() % 2001;
  uint32_t announced = static_cast<uint32_t>(size);
  switch (in.byte() % 8) {
    case 0:
      announced = in.u32();  // a prefix that lies
      break;
    case 1:
      announced = 0xFFFFFFFF;
      break;
    default:
      break;
  }
  std::string m(5, '\0');
  m[0] = in.byte() % 16 == 0 ? '\1' : '\0';
  for (int i = 0; i < 4; ++i) m[1 + i] = static_cast<char>(announced >> (24 - 8 * i));
  std::string body = in.bytes(std::min<size_t>(size, 64));
  body.resize(size, 'm');
  return m + body;
}

void data_op(Server& server, int index, Input& in, bool now) {
  auto& o = server.out[index];
  uint32_t messages = 1 + in.byte() % 4;
  std::string bytes;
  for (uint32_t i = 0; i < messages; ++i) bytes += message(in);
  bool end = in.byte() % 8 == 0;
  if (!now) return;
  o.bytes += bytes;
  if (o.busy) return;  // the provider still sending takes the new bytes too
  o.end = end;
  o.busy = true;
  nghttp2_data_provider provider;
  provider.source.ptr = &o;
  provider.read_callback = Server::read;
  if (nghttp2_submit_data(server.session, end ? NGHTTP2_FLAG_END_STREAM : NGHTTP2_FLAG_NONE,
                          server.ids[static_cast<size_t>(index)], &provider) != 0)
    o.busy = false;
}

struct Consumer {
  std::shared_ptr<H2Stream> stream;
  std::vector<H2Stream::Message> kept;
  bool ended = false;
  size_t messages = 0;
};

// Takes what is there without waiting; keeps some of it. Every byte of a message is read (ASan sees a message
// whose memory is gone or not committed).
void take(Consumer& c, int count, uint32_t keep) {
  for (int i = 0; i < count; ++i) {
    H2Stream::Message m;
    grpc::Status end;
    auto next = c.stream->next_until(std::chrono::steady_clock::time_point::min(), m, end);
    if (next == H2Stream::Next::Timeout) return;
    if (next == H2Stream::Next::End) {
      c.ended = true;
      return;
    }
    check(!c.ended, "a message after the end");
    ++c.messages;
    volatile uint8_t sum = 0;
    for (size_t k = 0; k < m.size; ++k) sum = static_cast<uint8_t>(sum + m.data[k]);
    if (i < 32 && (keep >> i & 1) && c.kept.size() < 8) c.kept.push_back(std::move(m));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  auto pool = std::make_shared<BlockPool>(256 * 1024, 1024 * 1024);
  auto link = std::make_shared<Link>();
  H2Session client(pool);
  if (!client.start(kReadAhead).empty()) return 0;
  Server server;

  std::vector<Consumer> consumers;
  for (int i = 0; i < kStreams; ++i) {
    kavelo::net::AlignAt align_at = nullptr;
    if (in.flag())
      align_at = [](const uint8_t*, size_t size, bool complete) -> int64_t {
        return complete ? static_cast<int64_t>(size / 2) : kavelo::net::kNeedMore;
      };
    auto s = H2Stream::make(align_at, kReadAhead, link);
    H2Session::Headers request{{":method", "POST"},   {":scheme", "http"}, {":path", "/p"},
                               {":authority", "a:1"}, {"te", "trailers"},  {"content-type", "application/grpc"}};
    client.submit(s, request, std::string("\0\0\0\0\0", 5));
    consumers.push_back({std::move(s), {}, false, 0});
  }

  auto pump = [&] {
    for (int round = 0; round < 64; ++round) {
      bool moved = false;
      std::string bytes;
      client.output(bytes, 1 << 20);
      if (!bytes.empty()) {
        moved = true;
        if (nghttp2_session_mem_recv(server.session, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) < 0)
          return;
      }
      for (;;) {
        const uint8_t* out;
        ssize_t n = nghttp2_session_mem_send(server.session, &out);
        if (n <= 0) break;
        moved = true;
        client.receive(out, static_cast<size_t>(n));
      }
      while (!link->asked.empty()) {
        auto [s, cancel] = link->asked.front();
        link->asked.pop_front();
        moved = true;
        if (cancel)
          client.reset(s);
        else
          client.give_back(s);
      }
      for (auto& c : consumers) {
        auto held = c.stream->held();
        check(held.queued + held.assembling <= kReadAhead, "a call holds more than its read-ahead");
        check(held.entries * 5 <= held.queued, "queued entries cost more than their bytes");
      }
      if (!moved) return;
    }
  };
  pump();

  while (in.remaining() > 0 && !client.failed()) {
    uint32_t op = in.byte() % 12;
    int index = static_cast<int>(in.byte() % kStreams);
    bool known = static_cast<size_t>(index) < server.ids.size();
    int32_t id = known ? server.ids[static_cast<size_t>(index)] : 1;
    switch (op) {
      case 0:
        headers_op(server, id, in, false, known);
        break;
      case 1:
      case 2:
      case 3:
        data_op(server, index, in, known);
        break;
      case 4:
        headers_op(server, id, in, true, known && !server.out[index].busy);
        break;
      case 5: {
        uint32_t code = in.byte() % 14;
        if (known) nghttp2_submit_rst_stream(server.session, NGHTTP2_FLAG_NONE, id, code);
        break;
      }
      case 6:
        nghttp2_submit_goaway(server.session, NGHTTP2_FLAG_NONE, 0, in.byte() % 8, nullptr, 0);
        break;
      case 7: {
        nghttp2_settings_entry s[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, in.u32() >> 1},
                                      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, 16384 + in.u32() % ((1 << 20) - 16384 + 1)}};
        nghttp2_submit_settings(server.session, NGHTTP2_FLAG_NONE, s, 2);
        nghttp2_submit_ping(server.session, NGHTTP2_FLAG_NONE, nullptr);
        break;
      }
      case 8: {
        auto raw = in.bytes(in.byte() % 65);
        client.receive(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
        break;
      }
      case 9:
      case 10: {
        int count = static_cast<int>(1 + in.byte() % 50);
        take(consumers[static_cast<size_t>(index)], count, in.u32());
      } break;
      case 11: {
        auto& c = consumers[static_cast<size_t>(index)];
        if (in.flag())
          c.stream->cancel();
        else
          c.kept.clear();
        break;
      }
    }
    pump();
  }

  // The connection goes: every call ends, once, after what it delivered.
  client.fail_all("the input ended");
  for (auto& c : consumers) {
    take(c, 1 << 30, 0);
    check(c.ended, "a call without an end");
    H2Stream::Message m;
    grpc::Status end;
    check(c.stream->next_until(std::chrono::steady_clock::time_point::min(), m, end) == H2Stream::Next::End,
          "the end is not sticky");
  }
  return 0;
}
