/*
 * Takes an exclusive flock on a token directory without blocking the executor, and holds it as
 * long as the returned object lives. acquire opens the directory and retries a non-blocking flock
 * with growing pauses. It stops on success, on an error other than contention, on cancellation or
 * at the deadline, and records which in the State.
 */
#include "kavelo/auth/token_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <utility>

namespace kavelo::auth {
namespace {

using Clock = std::chrono::steady_clock;
// A renewal holds the lock for about one round trip to the identity provider: poll often at first.
constexpr std::chrono::milliseconds kFirstPause{2};
// The pauses run 2, 4, 8, 16, 32 ms, then 50 ms each.
constexpr std::chrono::milliseconds kLongestPause{50};

}  // namespace

// The moved-from object gets descriptor -1, so its destructor closes nothing.
TokenDirLock::TokenDirLock(TokenDirLock&& other) noexcept
    : state_(other.state_), fd_(std::exchange(other.fd_, -1)), error_(other.error_) {}

TokenDirLock& TokenDirLock::operator=(TokenDirLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    state_ = other.state_;
    fd_ = std::exchange(other.fd_, -1);
    error_ = other.error_;
  }
  return *this;
}

TokenDirLock::~TokenDirLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the only descriptor of the open directory releases its lock
}

asio::awaitable<TokenDirLock> TokenDirLock::acquire(std::filesystem::path dir, std::chrono::milliseconds limit) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) co_return TokenDirLock(State::Unavailable, -1, errno);
  // Held in `lock` so that every early return below closes the descriptor through its destructor.
  TokenDirLock lock(State::Unavailable, fd, 0);
  auto deadline = Clock::now() + limit;
  auto pause = kFirstPause;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      lock.state_ = State::Locked;
      co_return lock;
    }
    // An interrupted call is retried at once, without a pause.
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) co_return TokenDirLock(State::Unavailable, -1, errno);  // `lock` closes the directory
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      co_return TokenDirLock(State::Cancelled, -1, 0);
    auto now = Clock::now();
    // With a zero limit, the lock is tried once and then TimedOut is returned.
    if (now >= deadline) co_return TokenDirLock(State::TimedOut, -1, 0);
    // The last sleep is cut short at the deadline.
    timer.expires_at(std::min(now + pause, deadline));
    auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    // A timer error, such as the wait being aborted by cancellation, is reported as Cancelled.
    if (ec) co_return TokenDirLock(State::Cancelled, -1, 0);
    pause = std::min(pause * 2, kLongestPause);
  }
}

}  // namespace kavelo::auth
