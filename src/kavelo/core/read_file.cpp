/*
 * Reads a whole file into a string in 64 KiB chunks, reporting failure as an errno value rather
 * than an exception.
 */
#include "kavelo/core/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kavelo::core {

std::expected<std::string, int> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string text;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // Reads interrupted by a signal are retried.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is saved before close, which could overwrite it.
      int error = n < 0 ? errno : 0;
      ::close(fd);
      if (error != 0) return std::unexpected(error);
      return text;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace kavelo::core
