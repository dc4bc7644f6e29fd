// Where the command line writes, reads and opens links: the process's own file descriptors and browser, or a
// test's stand-ins. Output is written straight to the descriptors (not through any buffer), one message per write.
#pragma once

#include <asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "kavelo/core/task.h"

namespace kavelo::cli {

struct Terminal {
  // Standard output and standard error; a failed write gives the I/O error's text.
  std::function<std::expected<void, std::string>(std::string_view)> out;
  std::function<std::expected<void, std::string>(std::string_view)> err;
  // One line of standard input, blocking: the bytes up to and with the first line feed, or all that was left at
  // its end. Input after that line feed is discarded.
  std::function<std::expected<std::string, std::string>()> read_line;
  // Opens an http or https URL in the user's browser; the failure's reason otherwise.
  std::function<asio::awaitable<std::expected<void, std::string>>(std::string)> open_browser;

  static Terminal process();
};

// Writes all of `text` to a file descriptor; the I/O error's text when that fails.
std::expected<void, std::string> write_all(int fd, std::string_view text);

// Writes to the terminal's standard output for a command: a closed pipe (the reader went away) is no failure;
// any other failed write is "failed printing to stdout: " and the I/O error.
core::Result<void> print_to_stdout(const Terminal& terminal, std::string_view text);

// Asks one question on the terminal: the prompt on standard output, then one line of standard input with all
// leading and trailing white space removed. An interrupt meanwhile ends the process (the entry's listener).
core::Task<std::string> get_user_input(const Terminal& terminal, std::string prompt);

// Removes leading and trailing Unicode white space.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace kavelo::cli
