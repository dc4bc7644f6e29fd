// Reading a whole file on a close-on-exec descriptor, as every descriptor the client opens is: a program started
// meanwhile must not inherit it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace kavelo::core {

// The file's bytes, or the errno of the failure (EISDIR for a directory). Never throws.
std::expected<std::string, int> read_file(const std::filesystem::path& path);

}  // namespace kavelo::core
