/*
 * Tests TokenDirLock, which holds a lock on a token directory and reports its outcome as a state
 * rather than failing. Acquiring is a coroutine that waits up to a limit while another holder has
 * the lock, ending as Locked, TimedOut, Cancelled when the pending call is cancelled, or
 * Unavailable with an errno when the directory cannot be locked. The lock lasts as long as the
 * object holding it and does not pass to child processes.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "auth_tokens_util.h"
#include "fd_listing.h"
#include "kavelo/auth/token_lock.h"
#include "kavelo/core/runtime.h"

namespace kavelo::auth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using State = TokenDirLock::State;

core::Task<TokenDirLock> acquire(fs::path dir, std::chrono::milliseconds limit) {
  auto lock = co_await TokenDirLock::acquire(std::move(dir), limit);
  co_return std::move(lock);
}

TokenDirLock lock_now(const fs::path& dir, std::chrono::milliseconds limit) {
  // Runs the acquire coroutine to completion on this thread and takes the lock out of its result.
  return std::move(core::block_on_plain(acquire(dir, limit)).value());
}

class TokenDirLocks : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = kavelo::testing::make_temp_dir("kavelo-lock"); }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(TokenDirLocks, OneHolderAtATime) {
  auto first = lock_now(dir_, 1s);
  ASSERT_EQ(first.state(), State::Locked);
  auto start = Clock::now();
  // Two locks in one process exclude each other, so this waits the full 150ms before timing out.
  auto second = lock_now(dir_, 150ms);
  auto waited = Clock::now() - start;
  EXPECT_EQ(second.state(), State::TimedOut);
  EXPECT_GE(waited, 150ms);
  EXPECT_LT(waited, 2s);
  // Replacing the held lock with an empty one releases it, so an immediate attempt with no wait
  // then succeeds.
  first = TokenDirLock();  // lets go
  EXPECT_EQ(lock_now(dir_, 0ms).state(), State::Locked);
}

TEST_F(TokenDirLocks, WaitsUntilAnotherHolderLetsGo) {
  kavelo::testing::TokenDirHolder holder(dir_);
  std::thread release([&] {
    std::this_thread::sleep_for(200ms);
    holder.release();
  });
  auto start = Clock::now();
  auto lock = lock_now(dir_, 10s);
  auto waited = Clock::now() - start;
  release.join();
  EXPECT_EQ(lock.state(), State::Locked);
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 5s);
}

TEST_F(TokenDirLocks, DirectoriesThatCannotBeLocked) {
  std::ofstream(dir_ / "file") << "x";
  struct Case {
    const char* name;
    fs::path dir;
    int error;
  };
  for (const Case& c : {Case{"missing", dir_ / "missing", ENOENT}, Case{"a file", dir_ / "file", ENOTDIR}}) {
    SCOPED_TRACE(c.name);
    auto start = Clock::now();
    auto lock = lock_now(c.dir, 5s);
    EXPECT_EQ(lock.state(), State::Unavailable);
    EXPECT_EQ(lock.error(), c.error);
    // A missing directory or a plain file is reported at once, not retried until the limit runs
    // out.
    EXPECT_LT(Clock::now() - start, 1s);  // no waiting
  }
}

TEST_F(TokenDirLocks, CancellingTheCallEndsTheWait) {
  kavelo::testing::TokenDirHolder holder(dir_);
  auto pending = core::Pending<TokenDirLock>::start(acquire(dir_, 30s));
  // Still waiting after 100ms, as the holder keeps the lock.
  ASSERT_FALSE(pending.wait_for(100ms));
  auto start = Clock::now();
  pending.cancel();
  ASSERT_TRUE(pending.wait_for(5s));
  EXPECT_LT(Clock::now() - start, 1s);
  // Cancelling ends the wait well inside its 30s limit and still hands back a lock object, in the
  // Cancelled state.
  EXPECT_EQ(pending.take().value().state(), State::Cancelled);
}

TEST_F(TokenDirLocks, ChildProcessesDoNotInheritIt) {
  auto lock = lock_now(dir_, 1s);
  ASSERT_EQ(lock.state(), State::Locked);
  auto script = dir_ / "list-fds";
  kavelo::testing::write_fd_lister(script);
  auto fds = kavelo::testing::descriptors_of_plain_child(script, dir_ / "fds.log");
  ASSERT_FALSE(fds.empty());
  // Compared with the canonical path, so a temporary directory reached through a symlink still
  // matches the resolved target.
  for (const auto& [fd, target] : fds) EXPECT_NE(fs::path(target), fs::canonical(dir_)) << fd;
}

}  // namespace
}  // namespace kavelo::auth
