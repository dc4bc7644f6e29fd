// The lock that processes sharing one token directory take while they renew the pair stored there. Many identity
// providers hand out refresh tokens that are good once: without the lock, processes that find the same expired
// pair each spend its refresh token, and all but one are refused.
//
// The directory itself is locked (flock), so nothing is added to it. The lock is advisory and taken only around a
// renewal; a directory that cannot be locked is renewed without it, as is one whose holder keeps it too long.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <filesystem>

namespace kavelo::auth {

class TokenDirLock {
 public:
  enum class State {
    Locked,
    Unavailable,  // the directory cannot be opened or has no lock support
    TimedOut,     // another holder kept it for the whole wait
    Cancelled,    // the waiting call was cancelled
  };

  TokenDirLock() = default;
  TokenDirLock(TokenDirLock&& other) noexcept;
  TokenDirLock& operator=(TokenDirLock&& other) noexcept;
  TokenDirLock(const TokenDirLock&) = delete;
  TokenDirLock& operator=(const TokenDirLock&) = delete;
  ~TokenDirLock();  // releases the lock

  // Waits up to `limit` for the exclusive lock of `dir`. The wait polls with a timer on the calling coroutine's
  // executor, so no runtime worker blocks, and ends early when the coroutine is cancelled. The descriptor is
  // close-on-exec: a child process started meanwhile does not keep the lock.
  static asio::awaitable<TokenDirLock> acquire(std::filesystem::path dir, std::chrono::milliseconds limit);

  State state() const { return state_; }
  bool locked() const { return state_ == State::Locked; }
  int error() const { return error_; }  // why it is Unavailable

 private:
  TokenDirLock(State state, int fd, int error) : state_(state), fd_(fd), error_(error) {}

  State state_ = State::Unavailable;
  int fd_ = -1;
  int error_ = 0;
};

}  // namespace kavelo::auth
