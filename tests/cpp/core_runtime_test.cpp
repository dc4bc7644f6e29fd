#include <asio/steady_timer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "kavelo/core/runtime.h"

namespace kavelo::core {
namespace {

Task<int> sleep_then(int value, std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(ApiError::other("cancelled"));
  co_return value;
}

TEST(Runtime, BlockOnPlainReturnsTheResult) {
  auto r = block_on_plain(sleep_then(7, std::chrono::milliseconds(1)));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 7);
}

TEST(Runtime, CancelStopsATimer) {
  auto pending = Pending<int>::start(sleep_then(1, std::chrono::hours(1)));
  EXPECT_FALSE(pending.wait_for(std::chrono::milliseconds(10)));
  pending.cancel();
  ASSERT_TRUE(pending.wait_for(std::chrono::seconds(5)));
  auto r = pending.take();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ApiError::Kind::Other);
}

TEST(Runtime, NestedBlockingFailsInsteadOfDeadlocking) {
  auto outer = []() -> Task<int> {
    auto inner = block_on_plain(sleep_then(1, std::chrono::milliseconds(1)));
    if (inner) co_return 0;
    co_return fail(inner.error());
  };
  auto r = block_on_plain(outer());
  ASSERT_FALSE(r.has_value());
}

}  // namespace
}  // namespace kavelo::core
