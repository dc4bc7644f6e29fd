/*
 * Opens a URL in the user's browser by spawning, in turn, each command from the BROWSER variable
 * and then xdg-open. It stops at the first launcher that either exits with status 0 within the
 * grace period or is still running when that period ends. Each child runs with descriptors above 2
 * closed. A launcher still running past the grace period counts as success and is reaped later by
 * a coroutine that polls once a second.
 */
#include "kavelo/auth/browser.h"

#include <spawn.h>
#include <sys/wait.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "kavelo/core/runtime.h"

extern char** environ;

namespace kavelo::auth {
namespace {

using namespace std::chrono_literals;

// How long a launcher may run before it is taken to be a browser left open.
constexpr auto kGrace = 3s;
constexpr auto kPoll = 50ms;

// Accepts only http or https URLs, prefix matched case-insensitively, with no spaces, control
// characters or DEL. This keeps the URL a single argument that cannot begin with a dash.
bool web_url(std::string_view url) {
  auto lower_starts = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
    return true;
  };
  if (!lower_starts("http://") && !lower_starts("https://")) return false;
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7F) return false;
  return true;
}

// The commands to try, each an argument vector with the URL in place.
std::vector<std::vector<std::string>> launchers(const std::string& url) {
  std::vector<std::vector<std::string>> out;
  if (const char* browser = std::getenv("BROWSER"); browser && *browser) {
    std::stringstream entries(browser);
    std::string entry;
    // BROWSER holds colon-separated commands, each split on whitespace. The first %s in a word
    // becomes the URL; without one, the URL is appended, so "open-it -n" runs open-it -n URL.
    while (std::getline(entries, entry, ':')) {
      std::stringstream words(entry);
      std::vector<std::string> argv;
      bool placed = false;
      for (std::string w; words >> w;) {
        if (auto at = w.find("%s"); at != std::string::npos) {
          w.replace(at, 2, url);
          placed = true;
        }
        argv.push_back(std::move(w));
      }
      if (argv.empty()) continue;
      if (!placed) argv.push_back(url);
      out.push_back(std::move(argv));
    }
  }
  // xdg-open is always tried last, including when BROWSER is unset or empty.
  out.push_back({"xdg-open", url});
  return out;
}

// The launcher (and the long-lived browser it may start) gets the standard descriptors only, none of the
// process's sockets or files (descriptors above 2 are closed in the child).
struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};

asio::awaitable<void> reap_later(pid_t pid) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (::waitpid(pid, nullptr, WNOHANG) == 0) {
    timer.expires_after(1s);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> open_browser(std::string url) {
  if (!web_url(url)) co_return std::unexpected(std::string("not an http or https URL"));
  std::string last_error = "no browser launcher found";
  asio::steady_timer timer(co_await asio::this_coro::executor);
  SpawnActions actions;
  for (auto& argv : launchers(url)) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    // A launcher that cannot be started records its error, and the next one is tried.
    if (int rc = ::posix_spawnp(&pid, args[0], &actions.actions, nullptr, args.data(), environ); rc != 0) {
      last_error = argv[0] + ": " + std::strerror(rc);
      continue;
    }
    auto deadline = std::chrono::steady_clock::now() + kGrace;
    for (;;) {
      int status = 0;
      pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        // A nonzero status or a signal moves on to the next launcher.
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) co_return std::expected<void, std::string>{};
        last_error = argv[0] + " failed with " +
                     (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status)) : "a signal");
        break;
      }
      // A launcher still running at the deadline is taken as success and reaped in the background.
      // When waitpid failed, nothing is left to reap.
      if (done < 0 || std::chrono::steady_clock::now() >= deadline) {
        if (done == 0) core::spawn(reap_later(pid));
        co_return std::expected<void, std::string>{};
      }
      timer.expires_after(kPoll);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  co_return std::unexpected(last_error);
}

}  // namespace kavelo::auth
