#include "kavelo/arrow/flight_result.h"

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <variant>

#include "kavelo/arrow/flight_data.h"
#include "kavelo/arrow/helpers.h"
#include "kavelo/arrow/ipc_reader.h"
#include "kavelo/core/async_wait.h"
#include "kavelo/net/h2_client.h"

namespace kavelo::arrow {

namespace {

// Unbounded, first in first out; the poller sends, the worker takes everything there is at once.
class EndpointQueue {
 public:
  bool push(proto::FlightEndpoint endpoint) {
    std::unique_lock lock(mutex_);
    if (!receiver_) return false;
    items_.push_back(std::move(endpoint));
    changed_.notify_all(lock);
    return true;
  }
  // Everything queued (at least one), or nullopt once the sender is gone and nothing is left.
  asio::awaitable<std::optional<std::vector<proto::FlightEndpoint>>> take_all() {
    co_await changed_.wait(mutex_, [this] { return !items_.empty() || !sender_; }, [] { return true; });
    std::lock_guard lock(mutex_);
    if (items_.empty()) co_return std::nullopt;
    std::vector<proto::FlightEndpoint> out(std::make_move_iterator(items_.begin()),
                                           std::make_move_iterator(items_.end()));
    items_.clear();
    co_return out;
  }
  asio::awaitable<void> receiver_gone() {
    co_await changed_.wait(mutex_, [this] { return !receiver_; }, [] { return true; });
  }
  void sender_done() {
    std::unique_lock lock(mutex_);
    sender_ = false;
    changed_.notify_all(lock);
  }
  void receiver_done() {
    std::unique_lock lock(mutex_);
    receiver_ = false;
    items_.clear();
    changed_.notify_all(lock);
  }

 private:
  std::mutex mutex_;
  core::AsyncCondition changed_;
  std::deque<proto::FlightEndpoint> items_;
  bool sender_ = true, receiver_ = true;
};

// Runs `done` when the task ends, however it ends (finished, failed or aborted).
template <class F>
struct AtExit {
  F done;
  ~AtExit() { done(); }
};
template <class F>
AtExit(F) -> AtExit<F>;

std::string status_text(const grpc::Status& s) {
  auto e = core::ApiError::grpc(
      core::GrpcStatus{static_cast<int>(s.error_code()), s.error_message(), s.error_details(), {}, std::nullopt});
  return "Io error: " + e.display();
}

std::string api_error_text(const core::ApiError& e) {
  if (e.kind() == core::ApiError::Kind::GRPCError) return "Io error: " + e.display();
  return "Ipc error: " + e.display();
}

core::Task<void> flight_endpoint_poller(std::shared_ptr<FlightClient> client,
                                        std::optional<proto::FlightDescriptor> next,
                                        std::shared_ptr<EndpointQueue> queue, std::shared_ptr<ResultChannel> results,
                                        uint64_t announced) {
  AtExit finish{[queue, results] {
    queue->sender_done();
    results->sender_done();
  }};
  using namespace asio::experimental::awaitable_operators;
  while (next) {
    auto outcome = co_await (client->poll_flight_info(*next) || queue->receiver_gone());
    if (outcome.index() == 1) break;
    auto& polled = std::get<0>(outcome);
    if (!polled) {
      co_await results->send(std::unexpected(api_error_text(polled.error())));
      break;
    }
    if (!polled->has_info()) {
      co_await results->send(std::unexpected(std::string("Ipc error: PollInfo.info missing")));
      break;
    }
    const auto& endpoints = polled->info().endpoint();
    uint64_t count = static_cast<uint64_t>(endpoints.size());
    for (uint64_t i = announced; i < count; ++i)
      if (!queue->push(endpoints[static_cast<int>(i)])) break;
    if (count > announced) announced = count;
    if (polled->has_flight_descriptor())
      next = polled->flight_descriptor();
    else
      next.reset();
  }
  co_return core::ok();
}

// One FlightData message taken by the stream's decoder: nothing (app_metadata, a schema, a dictionary), an item at
// once (its error), or a record batch to decode. The stream's schema must match the result's.
std::variant<std::monostate, FlightItem, BatchJob> take_flight(StreamDecoder& decoder,
                                                               const std::shared_ptr<const Schema>& schema,
                                                               IpcResult<FlightMessage> data) {
  if (!data) return FlightItem(std::unexpected("Ipc error: " + data.error()));
  if (data->header.empty()) return std::monostate{};
  bool had_schema = decoder.schema() != nullptr;
  auto job = decoder.take(data->header, data->body);
  if (!job) return FlightItem(std::unexpected("Ipc error: " + job.error()));
  if (!had_schema && decoder.schema()) {
    std::string why;
    if (!same_layout(schema->fields, decoder.schema()->fields, &why))
      return FlightItem(std::unexpected("Ipc error: the stream's schema does not match the result schema: " + why));
  }
  if (!*job) return std::monostate{};
  return std::move(**job);
}

// A batch of the stream, decoded, as the reader's item: it carries the result's schema.
FlightItem run_flight(const BatchJob& job, const std::shared_ptr<const Schema>& schema) {
  auto batch = job.run();
  if (!batch) return std::unexpected("Ipc error: " + batch.error());
  batch->schema = schema;
  return std::move(*batch);
}

// One FlightData message into the stream's decoder: the item it makes, if any.
std::optional<FlightItem> decode_flight(StreamDecoder& decoder, const std::shared_ptr<const Schema>& schema,
                                        IpcResult<FlightMessage> data) {
  auto taken = take_flight(decoder, schema, std::move(data));
  if (auto* job = std::get_if<BatchJob>(&taken)) return run_flight(*job, schema);
  if (auto* item = std::get_if<FlightItem>(&taken)) return std::move(*item);
  return std::nullopt;
}

// The decoding of one DoGet stream's messages, which the reader does as it takes them. A message that fails to
// decode is the stream's one error item: the call is cancelled and what else of it is on the way is dropped.
class StreamForwarder final : public StreamDecoding {
 public:
  explicit StreamForwarder(std::shared_ptr<const Schema> schema) : schema_(std::move(schema)) {}

  std::optional<FlightItem> decode(const grpc::ByteBuffer& message) override {
    if (failed()) return std::nullopt;
    auto item = decode_one(message);
    if (item && !*item) fail();
    return item;
  }
  std::optional<FlightItem> end(std::string error) override {
    if (failed()) return std::nullopt;
    failed_.store(true, std::memory_order_release);
    return std::unexpected(std::move(error));
  }

  bool failed() const { return failed_.load(std::memory_order_acquire); }
  // The call whose messages these are, cancelled when one of them fails to decode.
  void attach(std::weak_ptr<net::GrpcServerStream> call) {
    std::lock_guard lock(mutex_);
    call_ = std::move(call);
  }

 private:
  std::optional<FlightItem> decode_one(const grpc::ByteBuffer& message) {
    return decode_flight(decoder_, schema_, parse_flight_data(message));
  }
  void fail() {
    failed_.store(true, std::memory_order_release);
    std::shared_ptr<net::GrpcServerStream> call;
    {
      std::lock_guard lock(mutex_);
      call = call_.lock();
    }
    if (call) call->cancel();
  }

  StreamDecoder decoder_;                 // used by one thread at a time, in message order
  std::shared_ptr<const Schema> schema_;  // the reader's, which every stream's schema must match
  std::atomic<bool> failed_ = false;
  std::mutex mutex_;
  std::weak_ptr<net::GrpcServerStream> call_;
};

// Reads one DoGet stream into the channel, undecoded. False when the reader is gone.
//
// Once the messages read ahead are through, each message is put in the channel on the thread where it arrives, and
// the next read starts as soon as it is in the slot: an item crosses threads once, and gRPC receives the next
// message while the reader decodes this one. The task only waits for the stream to end, or for the reader to fail
// it or go, and then reads the status.
asio::awaitable<bool> forward_stream(DoGetStream& stream, const std::shared_ptr<const Schema>& schema,
                                     const std::shared_ptr<ResultChannel>& results) {
  auto forwarder = std::make_shared<StreamForwarder>(schema);
  auto receiver_gone = std::make_shared<std::atomic<bool>>(false);
  for (;;) {
    if (auto call = stream.live()) {
      using Sink = net::GrpcServerStream::Sink;
      std::weak_ptr<net::GrpcServerStream> weak = call;
      forwarder->attach(weak);
      call->start_direct([forwarder, receiver_gone, results, weak](grpc::ByteBuffer& message) {
        if (forwarder->failed()) return Sink::Stop;
        auto resume = [weak] {
          if (auto c = weak.lock()) c->read_next();
        };
        switch (results->put(StreamPart{forwarder, std::move(message), {}}, std::move(resume))) {
          case ResultChannel::Put::Placed:
            return Sink::ReadNext;
          case ResultChannel::Put::Parked:
            return Sink::Wait;
          case ResultChannel::Put::Gone:
            break;
        }
        receiver_gone->store(true);
        return Sink::Stop;
      });
      if (!co_await call->direct_done()) co_return false;
      if (receiver_gone->load()) co_return false;
      if (forwarder->failed()) co_return true;
    }
    auto message = co_await stream.next();
    if (forwarder->failed()) co_return true;
    if (message && !*message) co_return true;
    bool ended = !message;
    // Built as a named local: an aggregate made inside a co_await statement would be destroyed twice.
    StreamPart part{forwarder, std::nullopt, {}};
    if (ended)
      part.error = status_text(message.error());
    else
      part.message = std::move(**message);
    ChannelItem item(std::move(part));
    if (!co_await results->send(std::move(item))) co_return false;
    if (ended) co_return true;
  }
}

// Hands a DoGet stream to the reader, which reads it straight from the transport, and waits until the next
// endpoint may be asked for: the reader has taken the stream (so it has taken every message of the one before) and
// the stream has ended on the wire. The next stream's messages then arrive while the reader is still on this one's,
// and at most two streams hold received messages. False when the reader is gone.
asio::awaitable<bool> forward_direct(H2DoGet call, const std::shared_ptr<ResultChannel>& results) {
  std::shared_ptr<net::H2Stream> wire = call.stream();
  ChannelItem item(std::make_shared<H2DoGet>(std::move(call)));
  if (!co_await results->send(std::move(item))) co_return false;
  if (!co_await results->taken()) co_return false;
  co_return co_await wire->ended();
}

core::Task<void> flight_fetch_worker(std::shared_ptr<FlightClient> client, std::shared_ptr<EndpointQueue> queue,
                                     std::shared_ptr<ResultChannel> results, bool ordered,
                                     std::shared_ptr<const Schema> schema) {
  AtExit finish{[queue, results] {
    queue->receiver_done();
    results->sender_done();
  }};
  std::deque<proto::FlightEndpoint> pending;
  for (;;) {
    auto taken = co_await queue->take_all();
    if (!taken) break;
    for (auto& e : *taken) pending.push_back(std::move(e));
    while (!pending.empty()) {
      proto::FlightEndpoint endpoint = std::move(pending.front());
      pending.pop_front();
      if (endpoint.location_size() > 0 || !endpoint.has_ticket()) {
        co_await results->send(std::unexpected(
            std::string(endpoint.has_ticket() ? "Ipc error: endpoint names other locations; only the scheduler is read"
                                              : "Ipc error: endpoint without a ticket")));
        break;
      }
      grpc::Status status;
      if (client->h2()) {
        auto call = co_await client->do_get_h2(endpoint.ticket());
        if (call) {
          // The reader is gone: nothing more is asked for while the abort is on its way.
          if (!co_await forward_direct(std::move(*call), results)) co_return core::ok();
          continue;
        }
        status = std::move(call.error());
      } else {
        auto stream = co_await client->do_get(endpoint.ticket());
        if (stream) {
          co_await forward_stream(*stream, schema, results);
          continue;
        }
        status = std::move(stream.error());
      }
      if (status.error_code() == grpc::StatusCode::UNAVAILABLE && status.error_message() == kMigratingPartition) {
        if (ordered) {
          pending.push_front(std::move(endpoint));
          asio::steady_timer timer(co_await asio::this_coro::executor, client->options().migrate_wait);
          co_await timer.async_wait(asio::use_awaitable);
        } else {
          pending.push_back(std::move(endpoint));
        }
        continue;
      }
      co_await results->send(std::unexpected(status_text(status)));
      break;
    }
  }
  co_return core::ok();
}

}  // namespace

// The DoGet streams of the HTTP/2 transport, read by the reader straight from each stream's queue. The reader takes
// each message off the stream in order and leaves the decoding of its batches to the helper threads, as many at
// once as there are threads and up to kAheadBytes of decoded batches (at least one), so that the next batches are
// decoded while the consumer takes this one; items come out in message order. Once a stream's end is taken, the
// window goes on with the next stream if the worker has handed it over already, so the first batches of the next
// endpoint are decoded while the consumer takes the last ones of this one. A batch that no helper has started by
// the time it is needed, the reader decodes itself, and it takes later batches too while it waits for one that a
// helper runs. A message that fails to decode is its stream's last item and resets the stream; dropping the window
// resets the stream it is on, and batches not yet started are not decoded.
class RecordBatchStreamReader::Direct {
 public:
  Direct(std::shared_ptr<const Schema> schema, std::shared_ptr<ResultChannel> channel)
      : schema_(std::move(schema)), channel_(std::move(channel)) {}
  ~Direct() { shared_->dropped.store(true, std::memory_order_relaxed); }

  // Goes on with `stream`; the last one's messages have all been taken.
  void adopt(std::shared_ptr<H2DoGet> stream) {
    current_ = std::move(stream);
    decoder_ = StreamDecoder();
    ++stream_number_;
  }
  // Whether it has more to give: a stream it is on, or items taken ahead.
  bool busy() const { return current_ || !ahead_.empty(); }

  // Waits until `deadline` at most: the next item (a batch, or an error that ends its stream), nothing inside once
  // it is no longer busy, or nothing when the deadline passed first.
  std::optional<std::optional<FlightItem>> next_until(std::chrono::steady_clock::time_point deadline) {
    using Out = std::optional<std::optional<FlightItem>>;
    for (;;) {
      take_arrived();
      if (!ahead_.empty()) {
        if (!finish_head(deadline)) return std::nullopt;
        auto slot = std::move(ahead_.front());
        ahead_.pop_front();
        ahead_bytes_ -= slot->bytes;
        if (!*slot->item) end_stream(slot->stream);
        return Out(std::move(slot->item));
      }
      if (!current_) return Out(std::optional<FlightItem>());
      if (!pull(deadline)) return std::nullopt;
    }
  }

 private:
  // Decoded batches (and the memory of their messages) ahead of the consumer, beyond which no more are started.
  static constexpr int64_t kAheadBytes = 32 << 20;
  // Below these decoded sizes a batch costs less to decode than to hand to a helper: the reader decodes it when it
  // comes to it. Decompressing is the costly part of decoding.
  static constexpr int64_t kHandOffCompressed = 64 << 10;
  static constexpr int64_t kHandOffPlain = 1 << 20;
  static constexpr int kTakeAtOnce = 64;

  struct Shared {
    std::mutex mutex;
    std::condition_variable finished;
    std::atomic<bool> dropped = false;
  };
  struct Slot {
    std::optional<BatchJob> job;
    std::atomic<bool> claimed = false;
    bool done = false;  // under Shared::mutex
    std::optional<FlightItem> item;
    int64_t bytes = 0;
    uint64_t stream = 0;  // the number of the stream it came from
  };

  // An error item ends its stream: what was taken of it beyond the error is dropped (a batch not yet started is
  // not decoded) and the call reset if the window is still on it.
  void end_stream(uint64_t number) {
    while (!ahead_.empty() && ahead_.front()->stream == number) {
      ahead_.front()->claimed.store(true, std::memory_order_release);
      ahead_bytes_ -= ahead_.front()->bytes;
      ahead_.pop_front();
    }
    if (current_ && stream_number_ == number) current_.reset();
  }

  // Runs the slot's batch unless another thread has claimed it. A helper may run it after the window is gone:
  // nothing of the window itself is touched.
  static void run(Shared& shared, Slot& slot, const std::shared_ptr<const Schema>& schema) {
    if (slot.claimed.exchange(true, std::memory_order_acq_rel)) return;
    auto item = run_flight(*slot.job, schema);
    slot.job.reset();
    std::lock_guard lock(shared.mutex);
    slot.item = std::move(item);
    slot.done = true;
    shared.finished.notify_all();
  }

  // Waits until the first slot is decoded, running it (or later slots) meanwhile; false when the deadline passed.
  bool finish_head(std::chrono::steady_clock::time_point deadline) {
    Slot& head = *ahead_.front();
    for (auto& slot : ahead_) {
      {
        std::lock_guard lock(shared_->mutex);
        if (head.done) return true;
      }
      if (!slot->claimed.load(std::memory_order_acquire)) run(*shared_, *slot, schema_);
    }
    std::unique_lock lock(shared_->mutex);
    return shared_->finished.wait_until(lock, deadline, [&] { return head.done; });
  }

  bool room() const { return ahead_.empty() || (ahead_.size() <= helper_count() && ahead_bytes_ < kAheadBytes); }

  // Takes what has arrived, as far as there is room, from this stream and then from the next one if the worker has
  // handed it over. Messages that make no item (app_metadata alone) use up no room: a bounded number at a time, so
  // that a server sending nothing else cannot keep the reader here.
  void take_arrived() {
    for (int n = 0; n < kTakeAtOnce && room(); ++n) {
      if (!current_) {
        auto next = channel_->take_stream();
        if (!next) return;
        adopt(std::move(next));
      }
      if (!pull(std::chrono::steady_clock::time_point::min())) return;
    }
  }

  // Takes the stream's next message, or its end; false when neither came before `deadline`.
  bool pull(std::chrono::steady_clock::time_point deadline) {
    net::H2Stream::Message message;
    grpc::Status end;
    switch (current_->stream()->next_until(deadline, message, end)) {
      case net::H2Stream::Next::Timeout:
        return false;
      case net::H2Stream::Next::End:
        if (!end.ok()) push_item(std::unexpected(status_text(end)));
        current_.reset();
        return true;
      case net::H2Stream::Next::Message:
        take(std::move(message));
        return true;
    }
    return false;
  }

  // An item that needs no decoding, in its place.
  void push_item(FlightItem item) {
    auto slot = std::make_shared<Slot>();
    slot->item = std::move(item);
    slot->done = true;
    slot->claimed = true;
    slot->stream = stream_number_;
    ahead_.push_back(std::move(slot));
  }

  void take(net::H2Stream::Message message) {
    auto bytes = std::string_view(reinterpret_cast<const char*>(message.data), message.size);
    int64_t size = static_cast<int64_t>(message.size);
    auto taken = take_flight(decoder_, schema_, parse_flight_data(bytes, std::move(message.owner)));
    if (std::holds_alternative<std::monostate>(taken)) return;
    if (auto* item = std::get_if<FlightItem>(&taken)) {
      // An error: the stream's last item. The rest of the stream is dropped and the call reset.
      push_item(std::move(*item));
      current_.reset();
      return;
    }
    auto& job = std::get<BatchJob>(taken);
    auto slot = std::make_shared<Slot>();
    slot->stream = stream_number_;
    // Until it is decoded, a compressed batch holds its message and its outputs; an uncompressed one is a view.
    // One batch alone may fill the window.
    slot->bytes = std::min(std::max(job.decoded_bytes(), size), kAheadBytes);
    bool handed = job.decoded_bytes() >= (job.compressed() ? kHandOffCompressed : kHandOffPlain);
    slot->job.emplace(std::move(job));
    ahead_.push_back(slot);
    ahead_bytes_ += slot->bytes;
    // A batch needed at once (nothing is ahead of it) the reader decodes itself, with no hand-over.
    if (handed && ahead_.size() > 1)
      run_on_helper([shared = shared_, slot, schema = schema_] {
        if (!shared->dropped.load(std::memory_order_relaxed)) run(*shared, *slot, schema);
      });
  }

  std::shared_ptr<const Schema> schema_;
  std::shared_ptr<ResultChannel> channel_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::deque<std::shared_ptr<Slot>> ahead_;
  int64_t ahead_bytes_ = 0;
  std::shared_ptr<H2DoGet> current_;  // the stream whose messages are being taken; dropping it resets the call
  StreamDecoder decoder_;             // of the current stream
  uint64_t stream_number_ = 0;        // of the current stream, counted from 1
};

RecordBatchStreamReader::RecordBatchStreamReader(std::vector<core::Pending<void>> tasks,
                                                 std::shared_ptr<const Schema> schema,
                                                 std::shared_ptr<ResultChannel> receiver, InterruptCheck interrupted)
    : tasks_(std::move(tasks)),
      schema_(std::move(schema)),
      receiver_(std::move(receiver)),
      interrupted_(std::move(interrupted)) {}

RecordBatchStreamReader::~RecordBatchStreamReader() {
  for (auto& t : tasks_) t.cancel();
  direct_.reset();
  receiver_->receiver_done();
}

struct RecordBatchStreamReader::Ahead {
  std::mutex mutex;
  std::condition_variable done;
  bool decoded = false;
  std::optional<FlightItem> item;  // nothing: the message made no item (a schema, a dictionary, ...)
};

std::optional<std::string> RecordBatchStreamReader::wait(
    const std::function<bool(std::chrono::steady_clock::time_point)>& ready) {
  // The wait checks for an interrupt when it starts and the last check is an interval old (so a consumer that
  // never has to wait still sees one), and after every interval it spends waiting.
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (now >= next_check_) {
      if (auto error = interrupted_ ? interrupted_() : std::nullopt) return "External error: " + error->display();
      next_check_ = now + kSignalCheckInterval;
    }
    if (ready(next_check_)) return std::nullopt;
  }
}

void RecordBatchStreamReader::adopt(std::shared_ptr<H2DoGet> stream) {
  if (!direct_) direct_ = std::make_unique<Direct>(schema_, receiver_);
  direct_->adopt(std::move(stream));
}

// Below this many message bytes, handing a message to another thread costs more than decoding it.
constexpr size_t kDecodeAheadBytes = 256 << 10;

void RecordBatchStreamReader::decode_ahead() {
  // Direct streams are read by the reader itself; the channel's next item waits until it is through with them.
  if (ahead_ || held_ || closed_ || (direct_ && direct_->busy())) return;
  auto taken = receiver_->receive_until(std::chrono::steady_clock::time_point::min());
  if (!taken) return;  // not there yet: decoded when asked for
  if (!*taken) {
    closed_ = true;
    return;
  }
  if (auto* stream = std::get_if<std::shared_ptr<H2DoGet>>(&**taken)) {
    adopt(std::move(*stream));
    return;
  }
  auto* part = std::get_if<StreamPart>(&**taken);
  if (part && (!part->message || part->message->Length() < kDecodeAheadBytes)) {
    held_ = std::move(**taken);
    return;
  }
  auto ahead = std::make_shared<Ahead>();
  if (part) {
    auto job = [ahead, part = std::make_shared<StreamPart>(std::move(*part))] {
      auto item = std::move(*part).finish();
      std::lock_guard lock(ahead->mutex);
      ahead->item = std::move(item);
      ahead->decoded = true;
      ahead->done.notify_all();
    };
    if (!run_on_helper(job)) job();
  } else {
    ahead->item = std::move(std::get<FlightItem>(**taken));
    ahead->decoded = true;
  }
  ahead_ = std::move(ahead);
}

IpcResult<std::optional<RecordBatch>> RecordBatchStreamReader::next() {
  if (ended_) return std::nullopt;
  std::optional<FlightItem> item;
  while (!item) {
    if (ahead_) {
      std::unique_lock lock(ahead_->mutex);
      auto interrupted =
          wait([&](auto deadline) { return ahead_->done.wait_until(lock, deadline, [&] { return ahead_->decoded; }); });
      if (interrupted) return ipc_fail(std::move(*interrupted));  // the decoded item waits for the next call
      item = std::move(ahead_->item);
      lock.unlock();
      ahead_.reset();
      continue;
    }
    if (direct_ && direct_->busy()) {
      std::optional<std::optional<FlightItem>> direct;
      if (auto interrupted = wait([&](auto deadline) { return (direct = direct_->next_until(deadline)).has_value(); }))
        return ipc_fail(std::move(*interrupted));
      if (*direct) item = std::move(**direct);
      continue;
    }
    if (closed_) {
      ended_ = true;
      return std::nullopt;
    }
    std::optional<std::optional<ChannelItem>> taken;
    // Through the wait even when an item was taken ahead, so that a consumer that never waits still sees interrupts.
    if (auto interrupted = wait([&](auto deadline) {
          if (held_)
            taken.emplace(std::exchange(held_, std::nullopt));
          else
            taken = receiver_->receive_until(deadline);
          return taken.has_value();
        }))
      return ipc_fail(std::move(*interrupted));
    if (!*taken) {
      ended_ = true;
      return std::nullopt;
    }
    if (auto* part = std::get_if<StreamPart>(&**taken))
      item = std::move(*part).finish();
    else if (auto* stream = std::get_if<std::shared_ptr<H2DoGet>>(&**taken))
      adopt(std::move(*stream));
    else
      item = std::move(std::get<FlightItem>(**taken));
  }
  decode_ahead();
  if (!*item) return ipc_fail(std::move(item->error()));
  return std::move(*item).value();
}

proto::FlightDescriptor query_descriptor(const std::string& query_id) {
  proto::FlightDescriptor d;
  d.set_type(proto::FlightDescriptor::PATH);
  d.add_path(query_id);
  return d;
}

core::Task<std::unique_ptr<RecordBatchStreamReader>> scan_flight_impl(std::shared_ptr<grpc::Channel> channel,
                                                                      std::string query_id, FlightOptions options,
                                                                      InterruptCheck interrupted,
                                                                      std::shared_ptr<net::H2Client> h2) {
  auto poller_client = std::make_shared<FlightClient>(channel, options);
  auto first = co_await poller_client->poll_flight_info(query_descriptor(query_id));
  if (!first) co_return std::unexpected(std::move(first.error()));
  co_return start_flight(std::move(channel), std::move(*first), options, std::move(interrupted), std::move(h2));
}

core::Result<std::unique_ptr<RecordBatchStreamReader>> start_flight(std::shared_ptr<grpc::Channel> channel,
                                                                    proto::PollInfo first, FlightOptions options,
                                                                    InterruptCheck interrupted,
                                                                    std::shared_ptr<net::H2Client> h2) {
  if (!first.has_info()) return std::unexpected(core::ApiError::other("Protocol error: PollInfo.info missing"));
  auto schema = decode_schema_message(first.info().schema());
  if (!schema) return std::unexpected(core::ApiError::other("Arrow error: Ipc error: " + schema.error()));
  auto shared_schema = std::make_shared<const Schema>(std::move(*schema));

  auto queue = std::make_shared<EndpointQueue>();
  for (const auto& e : first.info().endpoint()) queue->push(e);
  uint64_t announced = static_cast<uint64_t>(first.info().endpoint_size());
  auto results = std::make_shared<ResultChannel>(2);
  std::optional<proto::FlightDescriptor> next;
  if (first.has_flight_descriptor()) next = first.flight_descriptor();
  auto poller_client = std::make_shared<FlightClient>(channel, options);

  std::vector<core::Pending<void>> tasks;
  tasks.push_back(core::Pending<void>::start(
      flight_endpoint_poller(std::move(poller_client), std::move(next), queue, results, announced)));
  tasks.push_back(core::Pending<void>::start(flight_fetch_worker(
      std::make_shared<FlightClient>(channel, options, h2), queue, results, first.info().ordered(), shared_schema)));
  return std::make_unique<RecordBatchStreamReader>(std::move(tasks), shared_schema, std::move(results),
                                                   std::move(interrupted));
}

}  // namespace kavelo::arrow
