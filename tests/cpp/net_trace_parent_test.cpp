/*
 * Tests how the current span is tracked. Entering a span makes it current for the thread and
 * leaving restores the previous one; in_span carries a span id through a task across resumptions
 * on the runtime's executor; and the gRPC call opens its "RPC request" span as a child of
 * whichever span its calling task runs in. Capture records closed spans and events together with
 * their parent ids, and 0 stands for no span.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fake_process.h"
#include "kavelo/core/runtime.h"
#include "kavelo/net/grpc_call.h"
#include "kavelo/net/grpc_channel.h"
#include "kavelo/net/trace.h"
#include "kavelo/net/trace_task.h"

namespace kavelo::trace {
namespace {

using kavelo::testing::FakeProcess;

// Gives up the thread hops times by posting to its executor, then reads the current span; the id
// seen at the end shows whether in_span survived every resumption.
core::Task<uint64_t> current_after_hops(int hops) {
  auto executor = co_await asio::this_coro::executor;
  for (int i = 0; i < hops; ++i) co_await asio::post(executor, asio::use_awaitable);
  co_return current_span();
}

// The inner span is created while outer is entered, so outer becomes its parent; the event raised
// inside the inner scope gets the inner span as parent.
TEST(CurrentSpan, EnteredScopesNestAndRestore) {
  Capture capture(Level::Info);
  EXPECT_EQ(current_span(), 0u);
  Span outer("t", Level::Info, "outer", {});
  {
    Entered e(outer);
    EXPECT_EQ(current_span(), outer.id());
    Span inner("t", Level::Info, "inner", {});
    {
      Entered e2(inner);
      event("t", Level::Info, "inside");
      EXPECT_EQ(current_span(), inner.id());
    }
    EXPECT_EQ(current_span(), outer.id());
    uint64_t inner_id = inner.id();
    // The span shows up in closed_spans only after close.
    inner.close();
    auto spans = capture.closed_spans("inner");
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].parent, outer.id());
    auto events = capture.events("t");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].parent, inner_id);
  }
  EXPECT_EQ(current_span(), 0u);
  EXPECT_NE(outer.id(), 0u);
}

TEST(CurrentSpan, FollowsATaskAcrossResumptionsOnAnyThread) {
  // 20 hops under in_span(42, ...) still read 42; without in_span the task sees 0.
  auto r = core::block_on_plain(in_span(42, current_after_hops(20)));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 42u);
  auto none = core::block_on_plain(current_after_hops(3));
  EXPECT_EQ(*none, 0u);
}

TEST(CurrentSpan, TheRpcSpanIsAChildOfTheCallingTasksSpan) {
  Capture capture(Level::Info);
  // The Python fake prints "PORT n" as its first line and answers the call with one scripted empty
  // reply.
  FakeProcess fake({KAVELO_TEST_PYTHON, std::string(KAVELO_TEST_FAKES_DIR) + "/fakes/control_plane_grpc.py", "--script",
                    R"([{"bytes_hex": ""}])"});
  auto first = fake.line();
  ASSERT_TRUE(first && first->starts_with("PORT "));
  auto channel = net::make_grpc_channel("http://127.0.0.1:" + first->substr(5), {}).value();
  Span caller("t", Level::Info, "caller", {});
  auto call = [&] {
    return net::grpc_unary(channel, "/kavelo_cloud.control_plane.client.v1.ClientService/SubmitQuery", "", {});
  };
  // The call made inside in_span gets caller as parent; the same call made outside gets parent 0.
  ASSERT_TRUE(core::block_on_plain(in_span(caller.id(), call())).has_value());
  ASSERT_TRUE(core::block_on_plain(call()).has_value());
  auto spans = capture.closed_spans("RPC request");
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].parent, caller.id());
  EXPECT_EQ(spans[1].parent, 0u);
}

}  // namespace
}  // namespace kavelo::trace
