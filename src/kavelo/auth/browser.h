// Opening a URL in the user's web browser: $BROWSER (":"-separated commands, "%s" standing for the URL) or
// xdg-open, started with an argument vector, never through a shell, and only for http and https URLs.
#pragma once

#include <asio/awaitable.hpp>
#include <expected>
#include <string>

namespace kavelo::auth {

// Success once a launcher exits with status 0 or is still running after a short grace period; otherwise the
// reason. A launcher left running is reaped by a runtime task when it exits.
asio::awaitable<std::expected<void, std::string>> open_browser(std::string url);

}  // namespace kavelo::auth
