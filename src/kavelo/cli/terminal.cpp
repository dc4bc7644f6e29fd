/*
 * Binds the terminal's functions to descriptors 0, 1 and 2 and the browser opener, and builds the
 * prompt-and-answer step on them. Writes loop until every byte is out, reads stop at the first
 * line feed, and both retry when a signal interrupts them. Answers are checked as UTF-8 and
 * trimmed of Unicode white space, decoding backwards from the end so that a multi-byte space is
 * removed whole.
 */
#include "kavelo/cli/terminal.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "kavelo/auth/browser.h"
#include "kavelo/core/utf8.h"

namespace kavelo::cli {
namespace {

constexpr size_t kReadBuffer = 8 * 1024;

// print_to_stdout compares against this exact text to recognise a closed pipe, so both must build
// it the same way.
std::string os_error(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

std::expected<std::string, std::string> read_stdin_line() {
  std::string line;
  std::array<char, kReadBuffer> buffer;
  for (;;) {
    ssize_t n = ::read(0, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error(errno));
    if (n == 0) return line;
    std::string_view chunk(buffer.data(), static_cast<size_t>(n));
    if (auto lf = chunk.find('\n'); lf != std::string_view::npos) {
      // The line feed stays in the line, and bytes of the chunk after it are dropped rather than
      // kept for a later read.
      line.append(chunk.substr(0, lf + 1));
      return line;
    }
    line.append(chunk);
  }
}

// The code point starting at `pos`, with its length; invalid bytes read as themselves, one byte long.
std::pair<char32_t, size_t> decode_at(std::string_view s, size_t pos) {
  auto c = static_cast<unsigned char>(s[pos]);
  size_t len = core::utf8_sequence_length(s, pos);
  if (len == 0) return {c, 1};
  char32_t cp = c & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
  return {cp, len};
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::expected<void, std::string> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error(errno));
    // A write of zero bytes with no error would otherwise loop forever.
    if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

core::Result<void> print_to_stdout(const Terminal& terminal, std::string_view text) {
  auto written = terminal.out(text);
  // A closed pipe counts as success, so output piped into a reader that exits early does not fail
  // the command.
  if (written || written.error() == os_error(EPIPE)) return core::ok();
  return core::fail(core::ApiError::other("failed printing to stdout: " + written.error()));
}

Terminal Terminal::process() {
  Terminal t;
  t.out = [](std::string_view text) { return write_all(1, text); };
  t.err = [](std::string_view text) { return write_all(2, text); };
  t.read_line = read_stdin_line;
  t.open_browser = [](std::string url) { return auth::open_browser(std::move(url)); };
  return t;
}

std::string_view trim_unicode_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    auto [cp, len] = decode_at(text, begin);
    if (!is_unicode_space(cp)) break;
    begin += len;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    auto [cp, len] = decode_at(text, start);
    // When those bytes do not form one character ending exactly at `end`, only the last byte is
    // taken, as itself, so trimming there moves one byte at a time.
    if (start + len != end) start = end - 1, cp = static_cast<unsigned char>(text[start]);
    if (!is_unicode_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

core::Task<std::string> get_user_input(const Terminal& terminal, std::string prompt) {
  if (auto written = terminal.out(prompt); !written) co_return core::fail(core::ApiError::other(written.error()));
  // A blocking read on this worker: nothing else of the command runs meanwhile, and an interrupt ends the process.
  auto line = terminal.read_line();
  if (!line) co_return core::fail(core::ApiError::other(line.error()));
  if (!core::is_valid_utf8(*line)) co_return core::fail(core::ApiError::other("stream did not contain valid UTF-8"));
  co_return std::string(trim_unicode_space(*line));
}

}  // namespace kavelo::cli
