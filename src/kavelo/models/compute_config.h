// Cluster mode, CPU architectures and log level: the compute configuration enumerations.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace kavelo::models {

enum class DBClusterModeModel { Proxy = 0, Direct = 1 };
enum class DBCPUArchitectureModel { X86_64 = 0, Arm64 = 1 };
enum class LogLevelModel { Trace = 0, Debug = 1, Info = 2 };

// The architecture list of instance specifications that give none: X86_64 alone.
std::vector<DBCPUArchitectureModel> default_cpu_architectures();

// Lower-case texts ("proxy", "x86_64", "info") and back; from_str of nothing gives the default member
// (Direct, X86_64, Info). A text that names no member gives nothing.
std::string_view as_str(DBClusterModeModel v);
std::string_view as_str(DBCPUArchitectureModel v);
std::string_view as_str(LogLevelModel v);
template <class E>
std::optional<E> from_str(std::optional<std::string_view> text);

}  // namespace kavelo::models
