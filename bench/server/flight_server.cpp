// A DoGet-only Flight server for the benches that is never the bottleneck: it serves FlightData messages that were
// encoded ahead of time, so a stream costs the server no more than writing bytes it already holds.
//
//     bench_flight_server
//
// Prints "{"port": N}" once listening, then serves until its standard input closes. A ticket is the path of a file
// of pre-encoded FlightData messages, each preceded by its length as a little-endian u64; the server loads a file on
// first use and keeps the most recent ones, up to 1.5 GiB, in memory.
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

using Messages = std::vector<grpc::ByteBuffer>;

// Decodes the Ticket request (field 1, bytes) without a protobuf dependency.
bool ticket_of(const grpc::ByteBuffer& request, std::string& out) {
  std::vector<grpc::Slice> slices;
  if (!request.Dump(&slices).ok()) return false;
  std::string bytes;
  for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
  size_t pos = 0;
  auto varint = [&](uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64 && pos < bytes.size(); shift += 7) {
      auto b = static_cast<uint8_t>(bytes[pos++]);
      v |= uint64_t(b & 0x7F) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  };
  uint64_t key, len;
  if (!varint(key) || key != 0x0A || !varint(len) || len > bytes.size() - pos) return false;
  out = bytes.substr(pos, len);
  return true;
}

std::shared_ptr<const Messages> load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  auto messages = std::make_shared<Messages>();
  for (;;) {
    uint64_t len;
    if (!in.read(reinterpret_cast<char*>(&len), sizeof len)) break;
    grpc::Slice slice(len);  // one slice per message, as a peer that built each message whole would send it
    if (!in.read(reinterpret_cast<char*>(const_cast<uint8_t*>(slice.begin())), static_cast<std::streamsize>(len)))
      return nullptr;
    messages->emplace_back(&slice, 1);
  }
  return messages;
}

class Cache {
 public:
  std::shared_ptr<const Messages> get(const std::string& path) {
    std::lock_guard lock(mutex_);
    for (auto& [p, m] : entries_)
      if (p == path) return m;
    auto m = load(path);
    if (!m) return nullptr;
    auto bytes = [](const Messages& ms) {
      size_t n = 0;
      for (const auto& b : ms) n += b.Length();
      return n;
    };
    total_ += bytes(*m);
    entries_.emplace_back(path, m);
    while (entries_.size() > 1 && total_ > kKeptBytes) {
      total_ -= bytes(*entries_.front().second);
      entries_.pop_front();
    }
    return m;
  }

 private:
  std::mutex mutex_;
  static constexpr size_t kKeptBytes = size_t{3} << 29;  // 1.5 GiB
  std::deque<std::pair<std::string, std::shared_ptr<const Messages>>> entries_;
  size_t total_ = 0;
};

class DoGet final : public grpc::ServerGenericBidiReactor {
 public:
  DoGet(grpc::GenericCallbackServerContext* context, Cache& cache) : context_(context), cache_(cache) {
    if (context->method() != "/arrow.flight.protocol.FlightService/DoGet") {
      Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "only DoGet is served"));
      return;
    }
    StartRead(&request_);
  }
  void OnReadDone(bool ok) override {
    std::string path;
    if (!ok || !ticket_of(request_, path)) return Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "ticket"));
    messages_ = cache_.get(path);
    if (!messages_) return Finish(grpc::Status(grpc::StatusCode::NOT_FOUND, "no such ticket file: " + path));
    next();
  }
  void OnWriteDone(bool ok) override {
    if (!ok) return Finish(grpc::Status(grpc::StatusCode::CANCELLED, "write failed"));
    next();
  }
  void OnDone() override { delete this; }

 private:
  void next() {
    if (index_ == messages_->size()) return Finish(grpc::Status::OK);
    current_ = (*messages_)[index_++];  // shares the slices
    StartWrite(&current_);
  }

  grpc::GenericCallbackServerContext* context_;
  Cache& cache_;
  grpc::ByteBuffer request_, current_;
  std::shared_ptr<const Messages> messages_;
  size_t index_ = 0;
};

class Service final : public grpc::CallbackGenericService {
 public:
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
    return new DoGet(context, cache_);
  }

 private:
  Cache cache_;
};

}  // namespace

int main() {
  Service service;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.SetMaxSendMessageSize(-1);
  builder.RegisterCallbackGenericService(&service);
  auto server = builder.BuildAndStart();
  if (!server) return 1;
  std::printf("{\"port\": %d}\n", port);
  std::fflush(stdout);
  std::string rest((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  server->Shutdown();
  return 0;
}
